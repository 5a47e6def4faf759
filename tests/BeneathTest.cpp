/*
 * Checks how directories and regular files are opened relative to a directory descriptor when the
 * name may be a link, a FIFO or absent. Two tests build an EntryTree and run a table of names
 * through an opener, comparing the descriptor and the FileFault kind it reports. The third needs
 * no tree and checks the message text of hand-built faults. Rows share one tree, so a row must
 * leave it unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/beneath.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

// A directory with one entry of every kind the openers meet in a tree others
// can write to.
struct EntryTree {
    TempDir dir;
    int fd = -1;
    EntryTree() {
        testutil::writeFile(dir / "file", "text\n");
        mkdir((dir / "sub").c_str(), 0755);
        mkfifo((dir / "fifo").c_str(), 0600);
        // Link targets are relative, so they resolve against the directory holding the link,
        // whatever the working directory. Nothing creates "missing", so following "dangling" ends
        // in ENOENT.
        EXPECT_EQ(symlink("file", (dir / "link-to-file").c_str()), 0);
        EXPECT_EQ(symlink("sub", (dir / "link-to-sub").c_str()), 0);
        EXPECT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
        fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~EntryTree() { close(fd); }
};

}  // namespace

TEST(BeneathTest, OpensOnlyADirectoryAndNeverThroughALink) {
    EntryTree tree;
    ASSERT_GE(tree.fd, 0);
    struct Row {
        const char* name;
        FileFault::Kind kind;
        int error;  // errno after a failure
    } rows[] = {
        {"sub", FileFault::NONE, 0},
        {"link-to-sub", FileFault::SYMBOLIC_LINK, ELOOP},
        {"dangling", FileFault::SYMBOLIC_LINK, ELOOP},
        {"file", FileFault::NOT_A_DIRECTORY, ENOTDIR},
        {"fifo", FileFault::NOT_A_DIRECTORY, ENOTDIR},
        {"missing", FileFault::CANNOT_OPEN, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileFault fault;
        int fd = openDirectoryBeneath(tree.fd, row.name, &fault);
        EXPECT_EQ(fault.kind, row.kind);
        if (row.kind == FileFault::NONE) {
            EXPECT_GE(fd, 0);
            struct stat st;
            EXPECT_TRUE(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode));
            close(fd);
            continue;
        }
        EXPECT_EQ(fd, -1);
        // errno must still hold the opener's own failure here, so cleanup inside the opener may
        // not overwrite it. A link gives ELOOP even when its target is absent, as "dangling"
        // shows.
        EXPECT_EQ(errno, row.error);
    }
}

TEST(BeneathTest, OpensOnlyARegularFileAndNeitherFollowsALinkNorWaitsOnAFifo) {
    EntryTree tree;
    ASSERT_GE(tree.fd, 0);
    struct Row {
        const char* name;
        bool followLink;
        FileFault::Kind kind;
    } rows[] = {
        {"file", false, FileFault::NONE},
        {"link-to-file", false, FileFault::SYMBOLIC_LINK},
        {"link-to-file", true, FileFault::NONE},  // the operator's own link
        {"dangling", false, FileFault::SYMBOLIC_LINK},
        {"dangling", true, FileFault::CANNOT_OPEN},
        {"fifo", false, FileFault::NOT_REGULAR},  // opened without a writer, not waited on
        {"fifo", true, FileFault::NOT_REGULAR},
        {"sub", false, FileFault::NOT_REGULAR},
        {"link-to-sub", true, FileFault::NOT_REGULAR},
        {"missing", false, FileFault::CANNOT_OPEN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.followLink ? ", following links" : ""));
        FileFault fault;
        int fd = openRegularFileAt(tree.fd, row.name, row.followLink, &fault);
        EXPECT_EQ(fault.kind, row.kind);
        if (row.kind != FileFault::NONE) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        // A FIFO without a writer can be opened for reading at once only under O_NONBLOCK; that
        // flag must not reach the caller.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // a plain descriptor to read from
        char buffer[16];
        // The file holds "text\n", 5 bytes, so a full count also shows that the opener left the
        // offset at the start.
        EXPECT_EQ(read(fd, buffer, sizeof buffer), 5);
        close(fd);
    }
    // A path from the working directory, as for a file named on the command line.
    FileFault fault;
    // This call has no followLink argument and must refuse the link just as the rows with false
    // do.
    int fd = openRegularFileBeneath(AT_FDCWD, tree.dir / "link-to-file", &fault);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fault.kind, FileFault::SYMBOLIC_LINK);
}

// The fragments that follow an entry's name in the messages.
TEST(BeneathTest, FaultTexts) {
    struct Row {
        // Fields are the kind, an errno value and a byte limit. The size faults put the limit into
        // their text; the last two rows expect the wording glibc gives the errno in the C locale.
        FileFault fault;
        const char* text;
    } rows[] = {
        {{FileFault::SYMBOLIC_LINK, 0, 0}, "is a symbolic link"},
        {{FileFault::NOT_A_DIRECTORY, 0, 0}, "is not a directory"},
        {{FileFault::NOT_REGULAR, 0, 0}, "is not a regular file"},
        {{FileFault::TOO_LARGE, 0, 4096}, "is larger than 4096 bytes"},
        {{FileFault::GREW, 0, 4096}, "grew past 4096 bytes while it was read"},
        {{FileFault::CANNOT_OPEN, ENOENT, 0}, "No such file or directory"},
        {{FileFault::CANNOT_READ, EIO, 0}, "Input/output error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.fault.text(), row.text);
    }
}
