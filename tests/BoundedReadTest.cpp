/*
 * Checks reading files into memory under a byte limit, in two styles. The bounded readers are all
 * or nothing: a file over the limit is a fault and the caller's string keeps its old value.
 * readFileStart instead cuts the result at the limit and reports no fault. The tests go from
 * paths, through a descriptor whose size says too little, to the truncating read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files/boundedread.h"
#include "testutil.h"

using testutil::TempDir;

TEST(BoundedReadTest, ReadsARegularFileWholeUpToItsBound) {
    TempDir dir;
    const std::string large(100000, 'x');  // more than one read's buffer
    testutil::writeFile(dir / "small", "abc\n");
    testutil::writeFile(dir / "empty", "");
    testutil::writeFile(dir / "large", large);
    mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_EQ(symlink("small", (dir / "link").c_str()), 0);
    struct Row {
        const char* name;
        std::string path;
        // The bound is inclusive: the 100000-byte file passes with 100000 and fails with 99999,
        // and an empty file passes with 0.
        size_t maxBytes;
        bool followLink;
        FileFault::Kind kind;
        std::string text;  // what is read on success
    } rows[] = {
        {"small", dir / "small", 4, false, FileFault::NONE, "abc\n"},
        {"empty", dir / "empty", 0, false, FileFault::NONE, ""},
        {"exactly the bound", dir / "large", large.size(), false, FileFault::NONE, large},
        {"one byte over", dir / "large", large.size() - 1, false, FileFault::TOO_LARGE, ""},
        {"a link refused", dir / "link", 100, false, FileFault::SYMBOLIC_LINK, ""},
        {"a link followed", dir / "link", 100, true, FileFault::NONE, "abc\n"},
        {"a FIFO, not waited on", dir / "fifo", 100, false, FileFault::NOT_REGULAR, ""},
        {"a directory", dir.path(), 100, true, FileFault::NOT_REGULAR, ""},
        {"missing", dir / "missing", 100, false, FileFault::CANNOT_OPEN, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A non-empty start value tells the outcomes apart: a failure must leave "before", while
        // reading the empty file must replace it with "".
        std::string text = "before";
        FileFault fault;
        bool read = readRegularFileBounded(row.path, row.maxBytes, &text, &fault, row.followLink);
        EXPECT_EQ(read, row.kind == FileFault::NONE);
        EXPECT_EQ(fault.kind, row.kind);
        EXPECT_EQ(text, read ? row.text : "before");  // untouched on failure
        if (row.kind == FileFault::TOO_LARGE) {
            EXPECT_EQ(fault.limit, row.maxBytes);
        }
    }
}

// A file whose size was within the bound when it was looked at, yet more comes:
// a FIFO's size is 0, so a descriptor of one stands for a file that grows.
TEST(BoundedReadTest, MoreThanTheBoundFromAFileThatGrewIsRefused) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "0123456789", 10), 10);
    // With the write end closed, a reader that drains the 10 bytes meets end of file instead of
    // blocking. Ten bytes against a bound of 9 is the smallest excess.
    close(pipeEnds[1]);
    std::string text = "before";
    FileFault fault;
    EXPECT_FALSE(readOpenFileBounded(pipeEnds[0], 9, &text, &fault));
    EXPECT_EQ(fault.kind, FileFault::GREW);
    EXPECT_EQ(fault.limit, 9u);
    EXPECT_EQ(text, "before");
    close(pipeEnds[0]);
}

TEST(BoundedReadTest, TheStartOfAFileIsAtMostTheBound) {
    TempDir dir;
    testutil::writeFile(dir / "page", "line 1\nline 2\n");
    struct Row {
        const char* name;
        size_t maxBytes;
        std::string start;
    } rows[] = {
        {"shorter than the file", 7, "line 1\n"},
        {"the whole file", 14, "line 1\nline 2\n"},
        {"more than the file", 1000, "line 1\nline 2\n"},
        {"nothing", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fd = open((dir / "page").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readFileStart(fd, row.maxBytes), row.start);
        close(fd);
    }
}
