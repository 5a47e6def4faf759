/*
 * Runs the open, create, replace and trust-check functions of safefile.h on a real file system and
 * compares descriptors, reason texts, modes and contents with what is expected. The files, links
 * and directories a test needs are built in its own TempDir, and the helpers inspect results with
 * plain library calls, not through the functions being tested. In the table-driven tests an empty
 * reason stands for success, any other for the exact refusal text. The umask belongs to the whole
 * process, so the tests that change it do so through a scope guard.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <algorithm>

#include "files/safefile.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

// Follows links, so reading through a link gives its target's text. A file that cannot be opened
// gives an empty string.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, flushed and closed at the end of its statement. The mode is then set
// by chmod, because the umask would trim a mode given at creation.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Uses lstat, so a link is not followed. Only permission and special bits are kept: 0100640 comes
// back as 0640.
mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because readdir promises no order; expected lists must therefore be written in sorted
// order.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    while (dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for the scope of a test.
class WithUmask {
public:
    // umask() sets the new mask and returns the old one, so a single call does both.
    explicit WithUmask(mode_t mask) : saved_(umask(mask)) {}
    // Runs as well when a failed ASSERT returns early, so a changed mask does not reach the tests
    // that follow.
    ~WithUmask() { umask(saved_); }

private:
    mode_t saved_;
};

}  // namespace

TEST(SafeFileTest, OpensOnlyRegularFilesAndNeverFollowsAFinalLink) {
    TempDir dir;
    writeFile(dir / "regular", "kept");
    writeFile(dir / "target", "secret");
    EXPECT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // An open with O_CREAT that followed this link would create "absent", which is looked for
    // after the loop.
    EXPECT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_EQ(symlink("/dev/null", (dir / "devnull").c_str()), 0);
    // A plain blocking open of a FIFO waits for the other end, so an implementation that did so
    // would hang in the FIFO rows instead of failing.
    mkfifo((dir / "fifo").c_str(), 0600);
    mkdir((dir / "directory").c_str(), 0700);

    struct Row {
        const char* name;
        std::string path;
        int flags;
        std::string why;  // empty: opens
    };
    const int append = O_WRONLY | O_APPEND | O_CREAT;
    std::vector<Row> rows = {
        {"existing file for appending", dir / "regular", append, ""},
        {"existing file for reading", dir / "regular", O_RDONLY, ""},
        {"link to a file, appending", dir / "link", append, "is a symbolic link"},
        {"link to a file, reading", dir / "link", O_RDONLY, "is a symbolic link"},
        {"dangling link with create", dir / "dangling", append, "is a symbolic link"},
        {"link to a device", dir / "devnull", append, "is a symbolic link"},
        {"device itself", "/dev/null", append, "is not a regular file"},
        {"FIFO without a reader, writing", dir / "fifo", append, "is not a regular file"},
        {"FIFO without a writer, reading", dir / "fifo", O_RDONLY, "is not a regular file"},
        {"directory, writing", dir / "directory", append, "is not a regular file"},
        {"directory, reading", dir / "directory", O_RDONLY, "is not a regular file"},
        {"missing file, reading", dir / "missing", O_RDONLY, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        int fd = openRegularFile(row.path, row.flags, QUARL_FILE_MODE, &why);
        if (row.why.empty()) {
            ASSERT_GE(fd, 0) << why;
            // Refusing a FIFO without waiting calls for a non-blocking open, yet the caller must
            // get a descriptor with ordinary blocking behaviour.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            // Without this flag the descriptor would pass to programs the process executes.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(why, row.why);
        }
    }
    EXPECT_EQ(contentOf(dir / "target"), "secret");
    EXPECT_EQ(access((dir / "absent").c_str(), F_OK), -1) << "the dangling link's target was created";
    EXPECT_EQ(access((dir / "missing").c_str(), F_OK), -1);
}

TEST(SafeFileTest, MissingFileGivesENOENT) {
    TempDir dir;
    // Cleared first, so that an ENOENT seen below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(openRegularFile(dir / "missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SafeFileTest, CreatedFilesGetTheirModeWhateverTheUmask) {
    // The umask alone would turn a requested 0640 into 0600 under 077 and into 0 under 0777, so
    // the mode has to be set apart from creation.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
        // Printed in decimal: 077 appears as 63, 0777 as 511.
        SCOPED_TRACE(mask);
        WithUmask withMask(mask);
        TempDir dir;
        int fd = openRegularFile(dir / "new", O_WRONLY | O_APPEND | O_CREAT);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(modeOf(dir / "new"), 0640u);

        std::string temporary;
        fd = createTemporaryFileIn(dir.path(), "tmp.", &temporary);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(modeOf(temporary), 0640u);
    }
}

TEST(SafeFileTest, AnExistingFileKeepsItsMode) {
    TempDir dir;
    // 0600 differs from the 0640 that new files get, so a mode reset on opening would show.
    writeFile(dir / "day", "x", 0600);
    int fd = openRegularFile(dir / "day", O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(modeOf(dir / "day"), 0600u);
}

TEST(SafeFileTest, TemporaryFilesAreNewEachTime) {
    TempDir dir;
    std::string first, second;
    int a = createTemporaryFileIn(dir.path(), "upload.", &first);
    int b = createTemporaryFileIn(dir.path(), "upload.", &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_NE(first, second);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the name
    // returned includes the directory.
    EXPECT_EQ(first.rfind(dir / "upload.", 0), 0u);
}

TEST(SafeFileTest, ReplaceFileDurablyReplacesALinkInsteadOfFollowingIt) {
    TempDir dir;
    writeFile(dir / "target", "secret");
    EXPECT_EQ(symlink((dir / "target").c_str(), (dir / "record").c_str()), 0);
    ASSERT_EQ(replaceFileDurably(dir / "record", "1234\n"), RC_OK);
    EXPECT_EQ(contentOf(dir / "record"), "1234\n");
    EXPECT_EQ(modeOf(dir / "record") & S_IFMT, 0u);  // lstat: the link is gone
    struct stat st;
    // lstat and not stat, which would follow a remaining link and report its target as a regular
    // file.
    ASSERT_EQ(lstat((dir / "record").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contentOf(dir / "target"), "secret");

    // Now over a regular file and with shorter text: writing in place without truncating would
    // leave "99\n4\n".
    ASSERT_EQ(replaceFileDurably(dir / "record", "99\n"), RC_OK);
    EXPECT_EQ(contentOf(dir / "record"), "99\n");
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"record", "target"})) << "a temporary file was left";
}

TEST(SafeFileTest, ReplaceFileDurablyReportsAMissingDirectory) {
    TempDir dir;
    std::string why;
    EXPECT_EQ(replaceFileDurably(dir / "absent/record", "1\n", &why), RC_ERROR);
    EXPECT_EQ(why, "No such file or directory");
}

TEST(SafeFileTest, SteeringFilesMustBeOwnedAndWritableOnlyByTheTrusted) {
    TempDir dir;
    const std::string trusted = dir / "conf";
    mkdir(trusted.c_str(), 0755);
    const std::string open = dir / "open";
    mkdir(open.c_str(), 0700);
    // mkdir's mode is subject to the umask (0777 under 022 gives 0755), so the write bits are set
    // by chmod.
    chmod(open.c_str(), 0777);
    writeFile(trusted + "/command", "true\n", 0644);
    // 0664 and 0646 each add one write bit to 0644, so group and others are tested separately.
    writeFile(trusted + "/groupwritable", "true\n", 0664);
    writeFile(trusted + "/otherwritable", "true\n", 0646);
    writeFile(trusted + "/key", "k", 0600);
    writeFile(trusted + "/readablekey", "k", 0640);
    writeFile(open + "/command", "true\n", 0644);
    EXPECT_EQ(symlink((trusted + "/command").c_str(), (trusted + "/link").c_str()), 0);

    struct Row {
        const char* name;
        std::string path;
        bool mustBePrivate;
        std::string why;  // empty: trusted
    };
    std::vector<Row> rows = {
        {"owned, 0644, in a 0755 directory", trusted + "/command", false, ""},
        {"group-writable", trusted + "/groupwritable", false, "is writable by group or others"},
        {"other-writable", trusted + "/otherwritable", false, "is writable by group or others"},
        {"private key 0600", trusted + "/key", true, ""},
        {"key readable by group", trusted + "/readablekey", true, "is readable by group or others"},
        {"in a world-writable directory", open + "/command", false,
         "is in " + open + ", which is writable by group or others"},
        {"a link", trusted + "/link", false, "is a symbolic link"},
        {"a directory", trusted, false, "is not a regular file"},
        {"missing", trusted + "/absent", false, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_EQ(isTrustedSteeringFile(row.path, &why, row.mustBePrivate), row.why.empty());
        // Also checks that the reason stays empty when the file is accepted.
        EXPECT_EQ(why, row.why);
    }
}

TEST(SafeFileTest, SteeringFilesOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    const std::string conf = dir / "conf";
    mkdir(conf.c_str(), 0755);
    writeFile(conf + "/command", "true\n", 0644);
    ASSERT_EQ(chown((conf + "/command").c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(isTrustedSteeringFile(conf + "/command", &why));
    EXPECT_EQ(why, "is owned by uid 65534");

    // The file goes back to root first, leaving the directory's owner as the only ground for
    // refusal.
    ASSERT_EQ(chown((conf + "/command").c_str(), 0, 0), 0);
    ASSERT_EQ(chown(conf.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(isTrustedSteeringFile(conf + "/command", &why));
    EXPECT_EQ(why, "is in " + conf + ", which is owned by uid 65534");
}

// The same beneath a directory descriptor: a link at the name is replaced,
// the mode is the one asked for whatever the umask, and a failed rename
// leaves neither the file changed nor a temporary file behind.
TEST(SafeFileTest, ReplaceFileDurablyAtReplacesALinkAndLeavesNothingWhenItFails) {
    TempDir dir;
    // Under 077 a mode of 0644 would be cut to 0600 if it were only passed at creation.
    WithUmask mask(077);
    writeFile(dir / "target", "secret", 0600);
    EXPECT_EQ(symlink((dir / "target").c_str(), (dir / "page.html").c_str()), 0);
    mkdir((dir / "a-directory").c_str(), 0755);
    writeFile(dir / "a-directory/inside", "kept");
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);

    ASSERT_EQ(replaceFileDurablyAt(directory, "page.html", "<html>\n", 0644), RC_OK);
    EXPECT_EQ(contentOf(dir / "page.html"), "<html>\n");
    EXPECT_EQ(modeOf(dir / "page.html"), 0644u);
    EXPECT_EQ(contentOf(dir / "target"), "secret");

    std::string why;
    // A file cannot be renamed over a directory, so the failure comes at the rename, when a
    // temporary file has already been written.
    EXPECT_EQ(replaceFileDurablyAt(directory, "a-directory", "x", 0644, &why), RC_ERROR);
    EXPECT_EQ(why, "Is a directory");
    EXPECT_EQ(contentOf(dir / "a-directory/inside"), "kept");
    close(directory);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"a-directory", "page.html", "target"}))
        << "a temporary file was left";
}

// The collector keeps an upload's temporary file open for reading back
// (O_RDWR) before it is stored; its mode is the stored files' whatever the umask.
TEST(SafeFileTest, TemporaryFilesAtMayBeOpenForReadingBack) {
    // Made before the mask is set: under 0277 a directory created with 0700 would become 0500, and
    // its owner could create nothing in it.
    TempDir dir;
    // Takes away the owner's write bit too: 0600 would become 0400.
    WithUmask mask(0277);
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    std::string name;
    int fd = createTemporaryFileAt(directory, ".incoming-", &name, 0600, nullptr, O_RDWR);
    ASSERT_GE(fd, 0);
    // Here the name is relative to the directory descriptor, whereas createTemporaryFileIn gives a
    // path.
    EXPECT_EQ(name.rfind(".incoming-", 0), 0u);
    EXPECT_EQ(modeOf(dir / name), 0600u);
    ASSERT_TRUE(writeAllBytes(fd, "uploaded"));
    char back[8];
    // Reads from offset 0 whatever the file position, which the write has moved to the end. The
    // eight bytes carry no terminator, hence the explicit length below.
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 8);
    EXPECT_EQ(std::string(back, sizeof back), "uploaded");
    EXPECT_EQ(syncAndClose(fd), RC_OK);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
    std::string why;
    // The same number is used again on purpose. Nothing may be opened in between, as a new
    // descriptor could take that number and be closed here.
    EXPECT_EQ(syncAndClose(fd, &why), RC_ERROR);
    EXPECT_EQ(why, "Bad file descriptor");
    close(directory);
}
