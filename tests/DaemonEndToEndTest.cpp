/*
 * Runs the built daemon as a separate process in a temporary install root and judges it by its
 * exit status, its output and the day's log file parsed as JSON. runDaemon waits for runs that end
 * by themselves, while startDaemon and killHard serve runs that are cut off. The tests follow a
 * log file through creation, passes with and without records, restarts on the same day and
 * midnight, then turn to -f prefixes with directories and to how the daemon finds its root. Most
 * checks need the file closed, since open brackets would make json::parse throw.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "qlf_documents.h"
#include "testutil.h"

using nlohmann::json;
using testutil::makeInstallRoot;
using testutil::readFile;
using testutil::runProcess;
using testutil::logFiles;
using testutil::measurements;
using testutil::onlyLogFile;
using testutil::TempDir;
using testutil::todaysLogFile;

namespace {


// The binary goes in front of args as argv[0]; args is taken by value, so the insertion stays
// local. The call returns when the process has ended or its time is up, and timedOut in the result
// tells which.
testutil::ProcessResult runDaemon(const std::string& binary, std::vector<std::string> args,
                                  testutil::RunOptions options = {}) {
    args.insert(args.begin(), binary);
    return runProcess(args, options);
}


// Counts the entries of the log array that have the key themselves, not its uses deeper down. The
// document is const, so operator[] can't add a missing "log": the caller must pass a document that
// has one.
size_t countKey(const json& document, const char* key) {
    size_t count = 0;
    for (const auto& entry : document["log"]) count += entry.contains(key) ? 1 : 0;
    return count;
}

// Starts the daemon in the background; the caller kills it.
pid_t startDaemon(const std::string& binary, const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        // execv wants writable char pointers, so the strings are copied; the pointers in argv stay
        // valid only while copy and bin are left unchanged.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string bin = binary;
        argv.push_back(bin.data());
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // _exit ends the child without flushing the stdio buffers or running the exit handlers it
        // inherited from the test program. 126 stands for a failed redirection and 127 for a
        // failed execv, which returns only on failure.
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The line of the verbose memory table that begins with the label.
std::string tableRow(const std::string& out, const std::string& label) {
    // The leading line break ties the label to the start of a line, so a label on the very first
    // line of out isn't found. An absent label gives an empty string, which then fails the
    // callers' size checks.
    size_t at = out.find("\n" + label);
    if (at == std::string::npos) return "";
    ++at;
    return out.substr(at, out.find('\n', at) - at);
}

// Polls every 50 ms until the text is in the file, and gives false once the time is up. The file
// may not exist yet when the wait begins, hence the test before each read; steady_clock keeps the
// deadline clear of changes to the wall clock.
bool waitForText(const std::string& path, const std::string& text, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testutil::fileExists(path) && readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void killHard(pid_t pid) {
    // SIGKILL can't be caught, so the daemon gets no chance to close its file. Waiting for the
    // child makes sure that it has stopped writing before the test reads the file.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(DaemonEndToEndTestRun, OnePassWithAllResourcesWritesAValidDayFile) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    auto run = runDaemon(binary, {"-i", "1", "-pc", "1", "-pr", "1", "-pd", "1", "-pn", "1"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    std::string text = readFile(onlyLogFile(root));
    EXPECT_EQ(text.rfind("{\"log\":[\n\t{\"header\":[{\"date\":", 0), 0u);
    EXPECT_TRUE(text.ends_with("}]}\n\t]\n\t}\n]\n}\n"));
    json document = json::parse(text);
    ASSERT_EQ(document["log"].size(), 3u);
    const json& header = document["log"][0]["header"][0];
    // Each CPU counts 100, so 8 CPUs give a totalcpu of 800; the c entry has two figures for each
    // CPU, 16 in that case.
    EXPECT_EQ(header["totalcpu"].get<double>(), 100.0 * std::thread::hardware_concurrency());
    auto records = measurements(document);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["c"].size(), 1u);
    EXPECT_EQ(records[0]["c"][0].size(), 2 * std::thread::hardware_concurrency());
    EXPECT_EQ(records[0]["r"][0].size(), 7u);
    EXPECT_TRUE(records[0]["n"][0].contains("lo_rx"));
    EXPECT_EQ(records[0]["d"].size(), header["databusdevices"].empty() ? 0u : 1u);
}

// With -i -1 no pass is made, yet the file must still get its header, its thresholds record and
// its closing brackets.
TEST(DaemonEndToEndTestRun, NoPassesStillGivesAClosedValidFile) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    auto run = runDaemon(binary, {"-i", "-1"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    json document = json::parse(readFile(onlyLogFile(root)));
    EXPECT_EQ(countKey(document, "header"), 1u);
    EXPECT_EQ(countKey(document, "threshold"), 1u);
    EXPECT_TRUE(measurements(document).empty());
}

TEST(DaemonEndToEndTestRun, EachRecordHoldsTheResourcesThatWereDue) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    // The numbers after -pc and -pr are periods in seconds, and 0 turns a resource off. With -pr 3
    // the r reading falls due in the third pass only, i == 2, while c is due in each of the three.
    auto run = runDaemon(binary, {"-i", "3", "-pc", "1", "-pr", "3", "-pd", "0", "-pn", "0"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    auto records = measurements(json::parse(readFile(onlyLogFile(root))));
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]["c"].size(), 1u);
        EXPECT_EQ(records[i]["r"].size(), i == 2 ? 1u : 0u);
        EXPECT_TRUE(records[i]["d"].empty());
        EXPECT_TRUE(records[i]["n"].empty());
    }
}

TEST(DaemonEndToEndTestRun, ReadingsBelowEveryThresholdWriteNoRecordButCountTowardsTheLimit) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    // One CPU's share can't exceed 100, so thresholds of 1000 are never reached. If passes without
    // a record didn't count, -i 2 would not end the run; the timeout turns that into a failure
    // instead of a hang.
    auto run = runDaemon(binary, {"-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-tcu", "1000",
                                  "-tcs", "1000"},
                         {.env = {}, .workingDirectory = "", .timeoutSeconds = 20});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    json document = json::parse(readFile(onlyLogFile(root)));
    EXPECT_TRUE(measurements(document).empty());
    EXPECT_EQ(document["log"][1]["threshold"][0]["cpuuser"].get<double>(), 1000.0);
}

TEST(DaemonEndToEndTestRun, VerboseRunPrintsItsProgress) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    auto run = runDaemon(binary, {"-v", "-i", "1", "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> inOrder = {
        "Welcome to the Quarlane Daemon program!\n",
        "Date is: ",
        "First lets check if the Log File Exists:\n",
        "The Log File doesn't exist. Let's create it and insert a 'Header' record:\n",
        "The Log File has now been created and the header inserted into it.\n",
        "Insert a 'Thresholds' record:\n",
        "              total        used        free      shared  buff/cache   available\n",
        "Mem:    ",
        "Swap:   ",
        "Insert a 'Measurement' record:\n",
        "Goodbye!\n",
    };
    size_t at = 0;
    for (const auto& line : inOrder) {
        SCOPED_TRACE(line);
        size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << run.out;
        at = found + line.size();
    }
    // Each row: the label left-aligned in 7 columns, then one " %11s" per value.
    EXPECT_EQ(tableRow(run.out, "Mem:   ").size(), 7u + 6 * 12) << run.out;
    EXPECT_EQ(tableRow(run.out, "Swap:  ").size(), 7u + 3 * 12) << run.out;
    size_t date = run.out.find("Date is: ");
    std::string dateLine = run.out.substr(date, run.out.find('\n', date) - date);
    // "Date is: " takes 9 characters and the date 8 digits, so the next part begins at 17.
    EXPECT_EQ(dateLine.find(", current timestamp is: "), 17u) << dateLine;
    EXPECT_NE(dateLine.find(" and the machine ID is: "), std::string::npos) << dateLine;
    EXPECT_TRUE(dateLine.ends_with(".")) << dateLine;
}

TEST(DaemonEndToEndTestRestart, ASecondRunOnTheSameDayContinuesTheFile) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    // Each run leaves a closed document, which the next one has to continue. A run adds its own
    // thresholds record but no second header: after the third run, i == 2, there are 1 header, 3
    // thresholds records and 3 measurements.
    for (int i = 0; i < 3; ++i) {
        auto run = runDaemon(binary, {"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        json document = json::parse(readFile(onlyLogFile(root)));
        EXPECT_EQ(countKey(document, "header"), 1u);
        EXPECT_EQ(countKey(document, "threshold"), static_cast<size_t>(i + 1));
        EXPECT_EQ(measurements(document).size(), static_cast<size_t>(i + 1));
    }
}

TEST(DaemonEndToEndTestRestart, RunsKilledWhileFillingOrBeforeMeasuringLoseNoCompleteRecord) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    std::string path = todaysLogFile(root);
    // Killed in the middle of the day, values block open.
    pid_t filling = startDaemon(binary, {"-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    ASSERT_TRUE(waitForText(path, ",\n\t\t{\"m\"", 15));
    killHard(filling);
    std::string afterFirstKill = readFile(path);
    // The killed run left its brackets open, so the text can't be parsed as JSON yet and the
    // records are counted by their opening text.
    size_t recordsAtKill = 0;
    for (size_t at = afterFirstKill.find("{\"m\""); at != std::string::npos; at = afterFirstKill.find("{\"m\"", at + 1))
        ++recordsAtKill;
    ASSERT_GE(recordsAtKill, 1u);
    // Killed before any measurement.
    pid_t idle = startDaemon(binary, {"-pc", "60", "-pr", "0", "-pd", "0", "-pn", "0"});
    // Its own thresholds record written (the file holds the first run's too), no measurement yet.
    ASSERT_TRUE(testutil::waitFor([&] {
        // The ending shows that the thresholds record is complete, so the kill doesn't fall in the
        // middle of it. With a period of 60 seconds no measurement is due within the 10 seconds of
        // waiting.
        std::string text = readFile(path);
        return testutil::countOf(text, "{\"threshold\"") == 2 && text.ends_with("}]}");
    }, 10));
    killHard(idle);
    // A limited run ends the day's file.
    auto run = runDaemon(binary, {"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    json document = json::parse(readFile(path));
    EXPECT_EQ(countKey(document, "header"), 1u);
    EXPECT_EQ(countKey(document, "threshold"), 3u);
    EXPECT_EQ(measurements(document).size(), recordsAtKill + 1);
}

TEST(DaemonEndToEndTestRollOver, MidnightClosesTheOldFileAndBeginsTheNewOne) {
    if (!testutil::fileExists(testutil::FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
    TempDir root;
    std::string binary = makeInstallRoot(root);
    testutil::RunOptions options;
    // The faked clock starts three seconds before midnight, so five passes a second apart fall on
    // both sides of it. How they divide depends on the start-up time, hence the checks for a sum
    // of 5 and at least one record in each file.
    options.env = testutil::fakeClockEnvironment("@2024-03-05 23:59:57");
    options.timeoutSeconds = 60;
    auto run = runDaemon(binary, {"-i", "5", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    auto files = logFiles(root);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].ends_with("daemon.log.20240305.qlf"));
    EXPECT_TRUE(files[1].ends_with("daemon.log.20240306.qlf"));
    json oldDay = json::parse(readFile(files[0]));
    json newDay = json::parse(readFile(files[1]));
    EXPECT_EQ(oldDay["log"][0]["header"][0]["date"].get<long long>(), 20240305);
    EXPECT_EQ(newDay["log"][0]["header"][0]["date"].get<long long>(), 20240306);
    EXPECT_EQ(countKey(newDay, "threshold"), 1u);
    EXPECT_EQ(measurements(oldDay).size() + measurements(newDay).size(), 5u);
    EXPECT_GE(measurements(oldDay).size(), 1u);
    EXPECT_GE(measurements(newDay).size(), 1u);
}

TEST(DaemonEndToEndTestSoak, AMinuteOfOneSecondPassesWritesEveryRecordCleanly) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    testutil::RunOptions options;
    options.timeoutSeconds = 180;
    // Sixty passes a second apart take about a minute; the timeout of 180 seconds leaves room for
    // a slow machine. With every period at 1, all four resources are read in each pass.
    auto run = runDaemon(binary, {"-i", "60", "-pc", "1", "-pr", "1", "-pd", "1", "-pn", "1"}, options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    auto records = measurements(json::parse(readFile(onlyLogFile(root))));
    EXPECT_EQ(records.size(), 60u);
}

// -f with a directory below logs/: the name remembered for the day test keeps
// the directory, so the passes fill the one file (one thresholds record, every
// measurement) and the run ends after its passes.
TEST(DaemonEndToEndTestPrefix, APrefixWithADirectoryFillsOneFileInIt) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    std::filesystem::create_directory(root / "logs/sub");
    auto run = runDaemon(binary, {"-f", "sub/rack7", "-i", "3", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"},
                         {.env = {}, .workingDirectory = "", .timeoutSeconds = 30});
    EXPECT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(logFiles(root).empty());
    std::string today = todaysLogFile(root);
    // The last 12 characters of the path are the date and the extension, as in 20240305.qlf, so
    // the name becomes rack7.20240305.qlf.
    json document = json::parse(readFile(root / ("logs/sub/rack7." + today.substr(today.size() - 12))));
    EXPECT_EQ(countKey(document, "header"), 1u);
    EXPECT_EQ(countKey(document, "threshold"), 1u);
    EXPECT_EQ(measurements(document).size(), 3u);
}

TEST(DaemonEndToEndTestPrefix, APrefixWithADirectoryRollsOverAtMidnight) {
    if (!testutil::fileExists(testutil::FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
    TempDir root;
    std::string binary = makeInstallRoot(root);
    std::filesystem::create_directory(root / "logs/sub");
    testutil::RunOptions options;
    options.env = testutil::fakeClockEnvironment("@2024-03-05 23:59:57");
    options.timeoutSeconds = 60;
    auto run = runDaemon(binary, {"-f", "sub/rack7", "-i", "5", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"},
                         options);
    EXPECT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The directory in the prefix must survive the change of day: both files are expected in
    // logs/sub, each with one thresholds record.
    json oldDay = json::parse(readFile(root / "logs/sub/rack7.20240305.qlf"));
    json newDay = json::parse(readFile(root / "logs/sub/rack7.20240306.qlf"));
    EXPECT_EQ(countKey(oldDay, "threshold"), 1u);
    EXPECT_EQ(countKey(newDay, "threshold"), 1u);
    EXPECT_EQ(newDay["log"][0]["header"][0]["date"].get<long long>(), 20240306);
    EXPECT_EQ(measurements(oldDay).size() + measurements(newDay).size(), 5u);
    EXPECT_GE(measurements(newDay).size(), 1u);
}

// A name that would put the day's file outside logs/ ends the start-up with
// status 1 before any file is made.
TEST(DaemonEndToEndTestPrefix, NamesLeavingTheLogDirectoryAreRefused) {
    for (const char* given : {"../rack7", "sub/../../rack7", "ABSOLUTE/rack7"}) {
        SCOPED_TRACE(given);
        TempDir root;
        std::string binary = makeInstallRoot(root);
        std::string name = given;
        if (name.starts_with("ABSOLUTE")) name.replace(0, 8, root.path());
        auto run = runDaemon(binary, {"-f", name, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(testutil::withoutLineNumbers(run.err),
                  "ERROR: utils.cpp:N setQuarlaneLogFileName - The log file name must stay inside logs/ (no absolute "
                  "path, no \"..\"): " +
                      name +
                      "\n"
                      "ERROR: logger.cpp:N setLogFileName - Couldn't set Log File Name\n"
                      "ERROR: daemon.cpp:N setManualLogFileName - Couldn't set Log File Name\n"
                      "ERROR: daemon.cpp:N main - Couldn't set Log File Name\n");
        EXPECT_TRUE(std::filesystem::is_empty(root / "logs"));
        // All three names lead to rack7 directly in the root: "../" from logs/, "sub/../../" by a
        // detour, and the absolute path at once. A stray file would therefore appear here.
        for (const auto& entry : std::filesystem::directory_iterator(root.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("rack7")) << entry.path();
    }
}

// -f with a directory: a link anywhere below logs/ on the way to the day's
// file (logs/ being writable by others, say) is refused with the usual
// lines, and nothing is written where it leads, whether the day's file is
// there already or would be made.
TEST(DaemonEndToEndTestPrefix, ALinkBelowTheLogDirectoryIsNotFollowed) {
    struct LinkCase {
        const char* name;
        const char* prefix;     // -f
        const char* link;       // below logs/, to the outside directory
        bool fileThere;         // the day's file exists where the link leads
        const char* errorLines;  // after "ERROR: ", PATH for the day's file
    };
    // The refusal comes at a different step in each situation: a new file is refused when its
    // opening text is appended, an existing one already when logHeader reads it. Either way the
    // start-up ends with status 1.
    const std::vector<LinkCase> cases = {
        {"the first directory", "sub/rack7", "sub", false,
         "utils.cpp:N appendWholeRecord - Refused to append to PATH, which lies below a symbolic link\n"
         "ERROR: logger.cpp:N openJSONCompliantQLFLogFile - Couldn't Write Opening '{\"log\":[' to JSON Compliant "
         "log file: PATH: Too many levels of symbolic links\n"
         "ERROR: lifecycle.cpp:N logHeader - Couldn't open JSON Compliant log file\n"
         "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n"},
        {"a deeper directory", "sub/deep/rack7", "sub/deep", false,
         "utils.cpp:N appendWholeRecord - Refused to append to PATH, which lies below a symbolic link\n"
         "ERROR: logger.cpp:N openJSONCompliantQLFLogFile - Couldn't Write Opening '{\"log\":[' to JSON Compliant "
         "log file: PATH: Too many levels of symbolic links\n"
         "ERROR: lifecycle.cpp:N logHeader - Couldn't open JSON Compliant log file\n"
         "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n"},
        {"the day's file there already", "sub/rack7", "sub", true,
         "lifecycle.cpp:N logHeader - Couldn't read the existing Log File: PATH: lies below a symbolic link\n"
         "ERROR: daemon.cpp:N main - Couldn't Log Header to QLF Log File\n"},
    };
    for (const LinkCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir root, elsewhere;
        std::string binary = makeInstallRoot(root);
        if (std::string(row.link) != "sub") std::filesystem::create_directories(root / "logs/sub");
        std::filesystem::create_directory_symlink(elsewhere.path(), root / ("logs/" + std::string(row.link)));
        std::string today = todaysLogFile(root);
        std::string shortName = std::string(row.prefix) + "." + today.substr(today.size() - 12);
        // This is where a followed link would lead: sub/rack7.20240305.qlf below logs/ would be
        // rack7.20240305.qlf in the outside directory.
        std::string victim = elsewhere / shortName.substr(shortName.rfind('/') + 1);
        const std::string victimText = "not the daemon's\n";
        if (row.fileThere) testutil::writeFile(victim, victimText);
        auto run = runDaemon(binary, {"-f", row.prefix, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
        EXPECT_EQ(run.exitStatus, 1);
        std::string expected = std::string("ERROR: ") + row.errorLines;
        // The expected lines may name the path more than once, so the loop goes on until no PATH
        // is left. The inserted path must not contain PATH itself, or the loop would not end.
        for (size_t at; (at = expected.find("PATH")) != std::string::npos;)
            expected.replace(at, 4, root / ("logs/" + shortName));
        EXPECT_EQ(testutil::withoutLineNumbers(run.err), expected);
        if (row.fileThere) EXPECT_EQ(readFile(victim), victimText);
        else EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

// The root is found from the executable's real place, whatever name the
// daemon was started under.
TEST(DaemonEndToEndTestRoot, StartedThroughALinkOrUnderAnotherNameWritesBelowItsRoot) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    TempDir elsewhere;
    std::filesystem::create_directories(elsewhere / "sbin");
    std::filesystem::create_symlink(binary, elsewhere / "sbin/qd");
    // bash -c takes the argument after the command text as $0, here the binary. exec -a then gives
    // the daemon another argv[0] while the executable stays the same, so a root worked out from
    // argv[0] would be wrong.
    const std::vector<std::pair<const char*, std::vector<std::string>>> starts = {
        {"a link of another name", {elsewhere / "sbin/qd", "-i", "-1"}},
        {"exec -a with a shorter name", {"/bin/bash", "-c", "exec -a qd \"$0\" -i -1", binary}},
        {"exec -a with a longer name", {"/bin/bash", "-c", "exec -a quarl-monitoring-daemon \"$0\" -i -1", binary}},
    };
    for (const auto& [name, argv] : starts) {
        SCOPED_TRACE(name);
        // Without this the header from an earlier round would satisfy the count below; remove does
        // nothing if the file isn't there yet. -i -1 is enough for each start, as the header is
        // written without any pass.
        std::filesystem::remove(todaysLogFile(root));
        auto run = runProcess(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(countKey(json::parse(readFile(todaysLogFile(root))), "header"), 1u);
    }
}
