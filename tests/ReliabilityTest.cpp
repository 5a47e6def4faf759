// What a crash, a full disk or a broken installation does to the daemon's
// files: appends are whole records or nothing, a run killed at any moment is
// continued by the next one without losing a complete record, a full disk
// costs the records of its passes and nothing else, and a start-up that cannot
// work ends with its messages and leaves every file as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "config/config.h"
#include "testutil.h"
#include "utilities/errorlog.h"
#include "utilities/utils.h"

using nlohmann::json;
using testutil::makeInstallRoot;
using testutil::readFile;
using testutil::runProcess;
using testutil::TempDir;
using testutil::todaysLogFile;
using testutil::withoutLineNumbers;
using testutil::writeFile;

namespace {

using testutil::countOf;
using testutil::waitFor;

const std::string CLOSING = "\n\t]\n\t}\n]\n}\n";
const char* const SETPRIV = "/usr/bin/setpriv";

std::string readIfThere(const std::string& path) {
    return testutil::fileExists(path) ? readFile(path) : std::string();
}

// The timestamps of the measurement records of a day's file that are complete
// (their line parses), whatever state the file is in.
std::vector<long long> completeRecordTimestamps(const std::string& text) {
    std::vector<long long> stamps;
    size_t at = 0;
    while ((at = text.find("\n\t\t{\"m\"", at)) != std::string::npos) {
        size_t begin = at + 3;
        size_t end = text.find('\n', begin);
        std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!line.empty() && line.back() == ',') line.pop_back();
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) stamps.push_back(record["m"][0]["t"].get<long long>());
        at = begin;
    }
    return stamps;
}

std::vector<long long> documentTimestamps(const json& document) {
    std::vector<long long> stamps;
    for (const auto& entry : document["log"])
        if (entry.contains("values"))
            for (const auto& record : entry["values"]) stamps.push_back(record["m"][0]["t"].get<long long>());
    return stamps;
}

// The daemon running in the background, standard error into a file; killed
// with SIGKILL when it goes out of scope.
class BackgroundDaemon {
public:
    BackgroundDaemon(const std::string& binary, const std::vector<std::string>& args, const std::string& errPath) {
        std::vector<std::string> argvStrings = {binary};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : argvStrings) argv.push_back(a.data());
            argv.push_back(nullptr);
            int devNull = open("/dev/null", O_RDWR);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(err < 0 ? devNull : err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~BackgroundDaemon() { kill(); }
    BackgroundDaemon(const BackgroundDaemon&) = delete;
    BackgroundDaemon& operator=(const BackgroundDaemon&) = delete;

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------
// Whole-record appends

namespace {

struct AppendCase {
    const char* name;
    std::function<RC(const std::string& path, const std::string& text)> append;
};

const std::vector<AppendCase> APPENDERS = {
    {"writeToQuarlaneLogFile",
     [](const std::string& path, const std::string& text) { return writeToQuarlaneLogFile(path, text); }},
    {"writeToErrorLog",
     [](const std::string& path, const std::string& text) {
         std::string copy = text;
         return writeToErrorLog(path, &copy);
     }},
};

// Appends in a child whose file size limit is `room` bytes beyond the file's
// size, with SIGXFSZ ignored so the write comes back short (or with EFBIG).
// Returns the append's result as the child's exit status.
int appendWithRoom(const AppendCase& appender, const std::string& path, const std::string& text, off_t room) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct stat st;
        off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        struct rlimit limit = {static_cast<rlim_t>(size + room), static_cast<rlim_t>(size + room)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        _exit(appender.append(path, text) == RC_OK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(ReliabilityTestWholeRecordAppend, AShortWriteIsTakenBackAndReported) {
    const std::string before =
        "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":200.0,\"totalram\":980,"
        "\"databusdevices\":[],\"networkinterfaces\":[]}]}";
    const std::string record = ",\n\t{\"threshold\":[{\"timestamp\":1709625600,\"cpuuser\":90.0}]}";
    struct Row {
        const char* name;
        off_t room;     // bytes the file may still grow by
        int expected;   // 0: RC_OK, 1: RC_ERROR
    };
    const std::vector<Row> rows = {
        {"room for part of the record", 7, 1},
        {"room for all but its last byte", static_cast<off_t>(record.size()) - 1, 1},
        {"no room at all", 0, 1},
        {"room for exactly the record", static_cast<off_t>(record.size()), 0},
    };
    for (const AppendCase& appender : APPENDERS) {
        SCOPED_TRACE(appender.name);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            TempDir dir;
            std::string path = dir / "file";
            writeFile(path, before);
            EXPECT_EQ(appendWithRoom(appender, path, record, row.room), row.expected);
            EXPECT_EQ(readFile(path), row.expected == 0 ? before + record : before);
        }
    }
}

// ---------------------------------------------------------------------------
// Restarts after SIGKILL

TEST(ReliabilityTestKilledAndRestarted, EveryCompleteRecordOfEveryRunIsInTheFinalDocument) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    std::string path = todaysLogFile(root);
    const std::vector<std::string> args = {"-pc", "1", "-pr", "1", "-pd", "1", "-pn", "1"};
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // From during start-up to a pass or two in.
    std::uniform_int_distribution<int> lifetimeMs(50, 1500);

    std::set<long long> complete;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            BackgroundDaemon daemon(binary, args, root / "stderr");
            std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(random)));
        }
        for (long long stamp : completeRecordTimestamps(readIfThere(path))) complete.insert(stamp);
    }
    auto run = runProcess({binary, "-i", "1", "-pc", "1", "-pr", "1", "-pd", "1", "-pn", "1"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(readFile(root / "stderr"), "");

    json document = json::parse(readFile(path));  // throws (fails) unless one document
    EXPECT_EQ(document["log"][0].begin().key(), "header");
    size_t headers = 0;
    for (const auto& entry : document["log"]) headers += entry.contains("header") ? 1 : 0;
    EXPECT_EQ(headers, 1u);
    std::vector<long long> stamps = documentTimestamps(document);
    std::set<long long> inDocument(stamps.begin(), stamps.end());
    EXPECT_EQ(inDocument.size(), stamps.size()) << "a record is in the document twice";
    for (long long stamp : complete) EXPECT_TRUE(inDocument.count(stamp)) << "record of " << stamp << " lost";
    EXPECT_EQ(inDocument.size(), complete.size() + 1) << "the limited run adds one record";
}

// ---------------------------------------------------------------------------
// Full disk

namespace {

// A tmpfs on a directory, in a mount namespace of this thread's own so that
// it is gone with the process whatever happens; unmounted and the namespace
// left again at the end of scope.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::string& directory, const std::string& options) : directory_(directory) {
        originalNamespace_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (originalNamespace_ < 0) {
            why_ = "no /proc/self/ns/mnt";
        } else if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        } else {
            unshared_ = true;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                why_ = std::string("making / private: ") + strerror(errno);
            else if (mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                why_ = std::string("mount -t tmpfs: ") + strerror(errno);
            else
                mounted_ = true;
        }
    }
    ~PrivateTmpfs() {
        if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
        if (unshared_ && originalNamespace_ >= 0) setns(originalNamespace_, CLONE_NEWNS);
        if (originalNamespace_ >= 0) close(originalNamespace_);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string directory_;
    int originalNamespace_ = -1;
    bool unshared_ = false;
    bool mounted_ = false;
    std::string why_;
};

// Writes to the file until the file system has not a byte left.
void fillUp(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    for (size_t piece = block.size(); piece > 0; piece /= 2)
        while (write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    close(fd);
}

}  // namespace

// The thresholds record a run with the default settings begins with.
std::string defaultThresholdsRecord(long long timestamp) {
    return ",\n\t{\"threshold\":[{\"timestamp\":" + std::to_string(timestamp) +
           ",\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,\"ramswaptotal\":0,\"ramswapused\":0,"
           "\"databusiospgr\":0,\"databustotticks\":0,\"networkrx\":0,\"networktx\":0}]}";
}

// The disk fills twice: first before the run, so that the record that would
// open the values block is the first to fail, then while records are being
// added to the block. Each time the failed appends leave nothing behind, the
// daemon reports them and goes on, and once there is space again the next
// record is written where it belongs.
TEST(ReliabilityTestFullDisk, PassesFailWithTheirMessagesLeaveNoTornRecordAndWritingResumes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir root;
    std::string binary = makeInstallRoot(root);
    PrivateTmpfs logs(root / "logs", "size=256k,mode=0755");
    if (!logs.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << logs.why();
    std::string path = todaysLogFile(root);
    std::string errPath = root / "stderr";
    std::string filler = root / "logs/filler";
    auto insertFailures = [&] { return countOf(readIfThere(errPath), "Couldn't Insert Measurement\n"); };

    // An earlier run's file, sized so that this run's thresholds record ends
    // eight bytes before the end of a page: a full tmpfs keeps only that room.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string earlierThresholds = defaultThresholdsRecord(1700000000);
    const size_t fixed = std::string("{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"\",\"totalcpu\":100.0,"
                                     "\"totalram\":980,\"databusdevices\":[],\"networkinterfaces\":[]}]}")
                             .size() +
                         2 * earlierThresholds.size();
    const size_t idLength = (2 * page - 8 - fixed % page) % page;
    const std::string earlier = "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"" + std::string(idLength, 'x') +
                                "\",\"totalcpu\":100.0,\"totalram\":980,\"databusdevices\":[],\"networkinterfaces\":[]}]}" +
                                earlierThresholds;
    writeFile(path, earlier);
    fillUp(filler);

    BackgroundDaemon daemon(binary, {"-pc", "1", "-pr", "1", "-pd", "1", "-pn", "1"}, errPath);
    ASSERT_TRUE(waitFor([&] { return insertFailures() >= 2; }, 20)) << readIfThere(errPath);
    std::string started = readFile(path);
    ASSERT_EQ(started.size() % page, page - 8) << "the thresholds record did not end where it was meant to";
    EXPECT_EQ(started.rfind(earlier, 0), 0u);
    EXPECT_TRUE(started.ends_with(",\"networkrx\":0,\"networktx\":0}]}")) << "nothing after the thresholds record";
    EXPECT_TRUE(daemon.running());

    std::string errors = withoutLineNumbers(readFile(errPath));
    EXPECT_NE(errors.find(" - Couldn't write ',\n\t{\"values\":[\n\t\t{\"m\":[{\"t\":"), std::string::npos) << errors;
    EXPECT_NE(errors.find("}]}' to log file\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ERROR: pass.cpp:N takeMeasurementsThread - Couldn't Insert Measurement\n"),
              std::string::npos)
        << errors;

    // Space again: the next record opens the values block.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return completeRecordTimestamps(readFile(path)).size() >= 2; }, 20));
    {
        json document = json::parse(readFile(path) + CLOSING, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << "the first record written did not open the values block";
    }

    // Full again while the block is being filled.
    fillUp(filler);
    size_t failuresBefore = insertFailures();
    ASSERT_TRUE(waitFor([&] { return insertFailures() >= failuresBefore + 3; }, 20)) << readFile(errPath);
    EXPECT_TRUE(daemon.running());
    std::string whileFull = readFile(path);
    EXPECT_TRUE(whileFull.ends_with("}]}")) << whileFull.substr(whileFull.size() > 200 ? whileFull.size() - 200 : 0);
    json partial = json::parse(whileFull + CLOSING, nullptr, false);
    ASSERT_FALSE(partial.is_discarded()) << "a torn record";
    std::vector<long long> beforeSpace = documentTimestamps(partial);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return completeRecordTimestamps(readFile(path)).size() > beforeSpace.size(); }, 20));
    EXPECT_TRUE(daemon.running());
    daemon.kill();

    auto run = runProcess({binary, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    json document = json::parse(readFile(path));
    std::vector<long long> stamps = documentTimestamps(document);
    ASSERT_GT(stamps.size(), beforeSpace.size() + 1);
    for (size_t i = 0; i < beforeSpace.size(); ++i) EXPECT_EQ(stamps[i], beforeSpace[i]);
}

// ---------------------------------------------------------------------------
// Broken installations

namespace {

// Runs the daemon as the unprivileged user nobody, which root's bypass of
// permission bits would otherwise hide.
testutil::ProcessResult runAsNobody(const TempDir& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups",
                                     root / "bin/quarld"};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::RunOptions options;
    options.timeoutSeconds = 30;
    return runProcess(argv, options);
}

// PATH stands for the day's file.
std::string noLogDirectoryErrors(const std::string& reason) {
    return "ERROR: logger.cpp:N openJSONCompliantQLFLogFile - Couldn't Write Opening '{\"log\":[' to JSON Compliant "
           "log file: PATH: " +
           reason +
           "\n"
           "ERROR: lifecycle.cpp:N logHeader - Couldn't open JSON Compliant log file\n"
           "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n";
}

std::map<std::string, std::string> filesBelow(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && entry.path().filename() != "quarld")
            files[entry.path().string()] = readFile(entry.path().string());
    return files;
}

}  // namespace

TEST(ReliabilityTestBrokenInstallation, MissingDirectoriesEndTheStartUpWithTheirMessages) {
    struct Row {
        const char* name;
        std::vector<const char*> removed;
        std::string err;  // ROOT stands for the installation root
    };
    const std::vector<Row> rows = {
        {"logs/ missing", {"logs"}, noLogDirectoryErrors("No such file or directory")},
        {"logs/ and config/ missing", {"config", "logs"}, noLogDirectoryErrors("No such file or directory")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        std::string binary = makeInstallRoot(root);
        writeFile(root / "logs/daemon.error.log", "[20240305][1709625600][node1] Resource Type: 'CPU User %': x\n");
        for (const char* directory : row.removed) std::filesystem::remove_all(root / directory);
        auto before = filesBelow(root.path());
        auto run = runProcess({binary, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        std::string expected = row.err;
        for (size_t at; (at = expected.find("ROOT/")) != std::string::npos;) expected.replace(at, 4, root.path());
        if (size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, todaysLogFile(root));
        EXPECT_EQ(withoutLineNumbers(run.err), expected);
        EXPECT_EQ(filesBelow(root.path()), before);
    }
}

// config/ holds only the notification command file, which is read at each
// notification: a run without it measures as usual.
TEST(ReliabilityTestBrokenInstallation, MissingConfigurationDirectoryDoesNotStopMeasuring) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    std::filesystem::remove_all(root / "config");
    auto run = runProcess({binary, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto files = filesBelow(root / "logs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files.begin()->second.find("{\"m\""), std::string::npos);
}

TEST(ReliabilityTestBrokenInstallation, UnwritableLogsEndTheStartUpAndChangeNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as an unprivileged user";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::string dayFile =
        "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":200.0,\"totalram\":980,"
        "\"databusdevices\":[],\"networkinterfaces\":[]}]},\n\t{\"threshold\":[{\"timestamp\":1709625600,"
        "\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,\"ramswaptotal\":0,\"ramswapused\":0,"
        "\"databusiospgr\":0,\"databustotticks\":0,\"networkrx\":0,\"networktx\":0}]}";
    struct Row {
        const char* name;
        mode_t dayFileMode;  // 0: no day's file
        std::string err;     // PATH stands for the day's file
    };
    const std::vector<Row> rows = {
        {"logs/ not writable", 0, noLogDirectoryErrors("Permission denied")},
        {"the day's file not writable", 0644,
         "ERROR: qlfrepair.cpp:N prepareQLFLogFileForContinuation - Couldn't open the Log File to continue it: PATH: "
         "Permission denied\n"
         "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n"},
        {"the day's file not readable", 0600,
         "ERROR: lifecycle.cpp:N logHeader - Couldn't read the existing Log File: PATH: Permission denied\n"
         "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        makeInstallRoot(root);
        // nobody may reach the binary, but logs/ and its files stay root's.
        chmod(root.path().c_str(), 0755);
        chmod((root / "bin").c_str(), 0755);
        std::string path = todaysLogFile(root);
        if (row.dayFileMode != 0) {
            writeFile(path, dayFile);
            chmod(path.c_str(), row.dayFileMode);
        }
        auto before = filesBelow(root.path());
        auto run = runAsNobody(root, {"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        std::string expected = row.err;
        if (size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
        EXPECT_EQ(withoutLineNumbers(run.err), withoutLineNumbers(expected));
        EXPECT_EQ(filesBelow(root.path()), before);
    }
}
