// The daemon's own files in a logs/ directory that others may be able to
// write: links, FIFOs, devices and huge files planted at their names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "logger/qlfrepair.h"
#include "testutil.h"
#include "utilities/errorlog.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;
using testutil::withoutLineNumbers;
using testutil::writeFile;

mode_t modeOf(const std::string& path) {
    struct stat entry;
    return lstat(path.c_str(), &entry) == 0 ? entry.st_mode & 07777 : 0;
}

TEST(DaemonFilesTest, AppendsNeitherFollowLinksNorWriteToSpecialFiles) {
    TempDir dir;
    writeFile(dir / "victim", "root's own\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"a link to a file", dir / "to-victim", "is a symbolic link"},
        {"a link to where a file would be made", dir / "to-new", "is a symbolic link"},
        {"a link to a device", dir / "to-null", "is a symbolic link"},
        {"a FIFO, which must not block", dir / "fifo", "is not a regular file"},
        {"a directory", dir.path(), "is not a regular file"},
    };
    fs::create_symlink(dir / "victim", dir / "to-victim");
    fs::create_symlink(dir / "new", dir / "to-new");
    fs::create_symlink("/dev/null", dir / "to-null");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(appendWholeRecord(row.path, "forged record\n"), RC_ERROR);
        EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStderr()),
                  "ERROR: utils.cpp:N appendWholeRecord - Refused to append to " + row.path + ", which " + row.reason +
                      "\n");
    }
    EXPECT_EQ(readFile(dir / "victim"), "root's own\n");
    EXPECT_FALSE(testutil::fileExists(dir / "new"));

    // The error log takes the same way, and its caller says so as before.
    std::string record = "[20240305][1][node1] Resource Type: 'x': Notification Message: y\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeToErrorLog(dir / "to-victim", &record), RC_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Refused to append to " + (dir / "to-victim")),
              std::string::npos);
    EXPECT_EQ(readFile(dir / "victim"), "root's own\n");
}

TEST(DaemonFilesTest, NewFilesGetTheirModeWhateverTheUmask) {
    TempDir dir;
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        SCOPED_TRACE(mask);
        mode_t saved = umask(mask);
        std::string path = dir / ("mask" + std::to_string(mask) + ".qlf");
        EXPECT_EQ(appendWholeRecord(path, "x"), RC_OK);
        umask(saved);
        EXPECT_EQ(modeOf(path), 0640u);
    }
    // A file that exists keeps the mode its owner gave it.
    writeFile(dir / "kept.qlf", "");
    chmod((dir / "kept.qlf").c_str(), 0600);
    EXPECT_EQ(appendWholeRecord(dir / "kept.qlf", "x"), RC_OK);
    EXPECT_EQ(modeOf(dir / "kept.qlf"), 0600u);
}

// A day's file of 4 GB (sparse: its tail is zeros) is no day's file that can
// be continued; finding that out reads only a bounded tail. The check runs in
// a child whose address space is limited far below the file's size, so that
// reading it whole fails there (the sanitizers reserve address space of their
// own, so only the plain build limits it).
TEST(DaemonFilesTest, AHugeDayFileIsJudgedByABoundedTail) {
    TempDir dir;
    std::string path = dir / "daemon.log.20240305.qlf";
    const std::string start = "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":100.0,"
                              "\"totalram\":980,\"databusdevices\":[],\"networkinterfaces\":[]}]}";
    writeFile(path, start);
    const off_t size = 4LL << 30;
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int quiet = open("/dev/null", O_WRONLY);  // the refusal's error line, checked by its result
        dup2(quiet, 2);
#ifndef __SANITIZE_ADDRESS__
        rlimit space{1LL << 30, 1LL << 30};
        setrlimit(RLIMIT_AS, &space);
#endif
        QLFContinuation state = QLF_BEGIN_ANEW;
        _exit(prepareQLFLogFileForContinuation(path, &state) == RC_ERROR ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, size);  // left unchanged
}

// Root's daemon with logs/ writable by an unprivileged user, who plants what
// stands at the day's file name before the start.
TEST(DaemonFilesTest, WhatAnotherUserPlantsAtTheDayFileEndsTheStartUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as an unprivileged user";
    if (!testutil::fileExists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    struct Row {
        const char* name;
        std::vector<std::string> plant;  // run as nobody; PATH stands for the day's file, ROOT for the root
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"a link to a file only root may read", {"/bin/ln", "-s", "ROOT/victim", "PATH"}, "is a symbolic link"},
        {"a link to where root would create a file", {"/bin/ln", "-s", "ROOT/created", "PATH"},
         "is a symbolic link"},
        {"a link to a device", {"/bin/ln", "-s", "/dev/null", "PATH"}, "is a symbolic link"},
        {"a FIFO, at which the start would hang", {"/usr/bin/mkfifo", "PATH"}, "is not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        std::string binary = testutil::makeInstallRoot(root);
        chmod(root.path().c_str(), 0755);
        ASSERT_EQ(chown((root / "logs").c_str(), 65534, 65534), 0);
        writeFile(root / "victim", "root's secret\n");
        chmod((root / "victim").c_str(), 0600);
        std::string path = testutil::todaysLogFile(root);
        std::vector<std::string> plant = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (std::string argument : row.plant) {
            if (argument == "PATH") argument = path;
            if (argument.rfind("ROOT/", 0) == 0) argument = root.path() + argument.substr(4);
            plant.push_back(argument);
        }
        ASSERT_EQ(testutil::runProcess(plant).exitStatus, 0);
        testutil::RunOptions options;
        options.timeoutSeconds = 30;
        auto run = testutil::runProcess({binary, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(withoutLineNumbers(run.err),
                  "ERROR: lifecycle.cpp:N logHeader - Couldn't read the existing Log File: " + path + ": " +
                      row.reason + "\nERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n");
        EXPECT_EQ(readFile(root / "victim"), "root's secret\n");
        EXPECT_FALSE(testutil::fileExists(root / "created"));
        std::vector<std::string> inLogs;
        for (const auto& entry : fs::directory_iterator(root / "logs")) inLogs.push_back(entry.path().string());
        EXPECT_EQ(inLogs, std::vector<std::string>{path});
    }
}

}  // namespace
