// --storage run as root over a tree that another user (here nobody, as the
// collector's user would) wrote, with links planted at the names the report
// writes and reads: nothing outside the tree is read or written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "report_test_support.h"
#include "testutil.h"

namespace {

using testutil::readFile;
using testutil::TempDir;

// Runs the shell SCRIPT as nobody.
testutil::ProcessResult asNobody(const std::string& script) {
    return testutil::runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                 "/bin/sh", "-ec", script});
}

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReportLinkTreeTest, RootFollowsNoLinkPlantedInATreeAnotherUserWrote) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    // What the planted links point at: root's own files and directories.
    const std::string secret = dir / "secret";
    mkdir(secret.c_str(), 0700);
    const std::string secretFile = secret + "/shadow";
    const std::string secretText = "root:secret:19000:0:99999:7:::\n";
    {
        FILE* f = fopen(secretFile.c_str(), "w");
        fputs(secretText.c_str(), f);
        fclose(f);
        chmod(secretFile.c_str(), 0600);
    }
    const std::string secretPage = secret + "/page.html";
    {
        FILE* f = fopen(secretPage.c_str(), "w");
        fputs("root's page\n", f);
        fclose(f);
        chmod(secretPage.c_str(), 0600);
    }
    // A machine directory of root's elsewhere, with a copy a link would bring in.
    const std::string elsewhere = secret + "/elsewhere";
    std::filesystem::create_directories(elsewhere + "/2024");
    const std::string source = dir / "source";
    mkdir(source.c_str(), 0755);
    const std::string copy = source + "/daemon.log.20240305.qlf.gz";
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "1", "--disks", "1", "--interfaces", "1",
                                           "--period", "600", "--records", "5", "--machine", "node1", "--date",
                                           "20240305", "--gzip", copy});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    chmod(copy.c_str(), 0644);
    std::filesystem::copy_file(copy, elsewhere + "/2024/daemon.log.20240305.qlf.gz");
    const auto secretBefore = entriesOf(secret);

    const std::string storage = dir / "storage";
    mkdir(storage.c_str(), 0755);
    ASSERT_EQ(chown(storage.c_str(), 65534, 65534), 0);
    auto planted = asNobody(
        "cd " + storage +
        "\n"
        "mkdir -p node1/2024\n"
        "cp " + copy + " node1/2024/daemon.log.20240305.qlf.gz\n"
        // The page and the index the report writes, as links to root's files.
        "ln -s " + secretPage + " node1/2024/daemon.log.20240305.qlf.html\n"
        "ln -s " + secretPage + " index.html\n"
        // A copy that is a link to a file the report must not read.
        "ln -s " + secretFile + " node1/2024/daemon.log.20240306.qlf.gz\n"
        // A machine and a year that are links to directories elsewhere.
        "ln -s " + elsewhere + " node2\n"
        "ln -s " + elsewhere + "/2024 node1/2025\n"
        // A FIFO where a copy would be.
        "mkfifo node1/2024/daemon.log.20240307.qlf.gz\n");
    ASSERT_EQ(planted.exitStatus, 0) << planted.err;

    // The report's process is made first, so that links can be planted at
    // the temporary names a writer that names them by its process id would
    // use, before it runs.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const std::string errPath = dir / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(127);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        execl(QUARL_REPORT_BINARY, QUARL_REPORT_BINARY, "--storage", storage.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    const std::string id = std::to_string(pid);
    auto byPid = asNobody("cd " + storage + "\nln -s " + secretPage + " index.html.tmp" + id + "\nln -s " + secretPage +
                          " node1/2024/daemon.log.20240305.qlf.html.tmp" + id + "\n");
    EXPECT_EQ(byPid.exitStatus, 0) << byPid.err;
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(errPath);
    EXPECT_EQ(readFile(errPath), "");

    // Nothing of root's changed, and nothing was written beside it.
    EXPECT_EQ(readFile(secretFile), secretText);
    EXPECT_EQ(readFile(secretPage), "root's page\n");
    EXPECT_EQ(entriesOf(secret), secretBefore);
    EXPECT_EQ(entriesOf(elsewhere + "/2024"), std::vector<std::string>{"daemon.log.20240305.qlf.gz"});

    // The links were replaced by pages of the report's own; the index lists
    // only the day that is a regular file in the tree.
    struct stat st;
    ASSERT_EQ(lstat((storage + "/index.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat((storage + "/node1/2024/daemon.log.20240305.qlf.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string index = readFile(storage + "/index.html") + reporttest::machinePages(storage);
    EXPECT_EQ(reporttest::count(index, "<tr class=\"day\">"), 1u);
    EXPECT_EQ(index.find("node2"), std::string::npos);
    EXPECT_EQ(index.find("20240306"), std::string::npos);
    EXPECT_EQ(index.find("secret"), std::string::npos);
    EXPECT_EQ(entriesOf(storage + "/node1/2024"),
              (std::vector<std::string>{"daemon.log.20240305.qlf.gz", "daemon.log.20240305.qlf.html",
                                        "daemon.log.20240305.qlf.html.tmp" + id, "daemon.log.20240306.qlf.gz",
                                        "daemon.log.20240307.qlf.gz"}));
}

}  // namespace
