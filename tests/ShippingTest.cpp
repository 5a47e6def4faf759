#include "shipping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "client.h"
#include "logger.h"
#include "qlf_documents.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utils.h"

namespace {

using testutil::linesOf;
using testutil::countOf;
using testutil::waitFor;

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

// A loopback port on which nothing listens, so connections are refused.
int closedPort() {
    int port = 0;
    int listener = tlstest::listenLoopback(1, &port);
    close(listener);
    return port;
}

// Poorly compressible text, so the gzip copy spans many chunks.
std::string bulkText(size_t size) {
    std::string text;
    unsigned state = 4711;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += std::to_string(state) + " " + std::to_string(state >> 9) + "\n";
    }
    return text;
}

using testutil::utcDate;

std::string faketimeAt(int days, const char* clock) {
    std::string date = utcDate(days);
    std::string moment(1, '@');
    moment.append(date, 0, 4).append(1, '-').append(date, 4, 2).append(1, '-').append(date, 6, 2);
    return moment.append(1, ' ').append(clock);
}

TEST(ShippingUnitTest, RetryPauseDoublesUpToTheMaximumWithJitter) {
    struct Row {
        int failures;
        unsigned random;
        long long expected;
    };
    const std::vector<Row> rows = {
        {1, 0, 30000},           {1, 0xffffffffu, 59999},    {2, 0, 60000},
        {3, 0x80000000u, 180000}, {7, 0, 1800000},            {7, 0xffffffffu, 3599999},
        {40, 0, 1800000},         {1000000, 0xffffffffu, 3599999},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.failures << " failures, random " << row.random);
        EXPECT_EQ(retryPauseMilliseconds(row.failures, row.random), row.expected);
    }
}

TEST(ShippingUnitTest, EarlierDayFilesAreThoseOfThePrefixBeforeToday) {
    testutil::TempDir dir;
    for (const char* name : {"daemon.log.20240306.qlf", "daemon.log.20240304.qlf", "daemon.log.20231231.qlf",
                             "daemon.log.20240305.qlf", "daemon.log.20240307.qlf", "daemon.log.20240304.qlf.gz",
                             "daemon.log.20240304.qlf.ack", "rack7.20240301.qlf", "daemon.log.2024030.qlf",
                             "daemon.log.2024030x.qlf", "xdaemon.log.20240301.qlf", "daemon.error.log"})
        writeFile(dir / name, "");
    EXPECT_EQ(earlierDayFiles(dir.path(), "daemon.log.", "daemon.log.20240306.qlf"),
              (std::vector<std::string>{dir / "daemon.log.20231231.qlf", dir / "daemon.log.20240304.qlf",
                                        dir / "daemon.log.20240305.qlf"}));
    EXPECT_EQ(earlierDayFiles(dir.path() + "/", "rack7.", "rack7.20240306.qlf"),
              std::vector<std::string>{dir / "rack7.20240301.qlf"});
    EXPECT_TRUE(earlierDayFiles(dir / "missing", "daemon.log.", "daemon.log.20240306.qlf").empty());
}

// The record holds for the file as it was sent: a file continued afterwards,
// a record torn or missing, counts as not acknowledged.
TEST(ShippingUnitTest, AcknowledgementRecordsHoldForTheFileAsItWasSent) {
    testutil::TempDir dir;
    const std::string day = dir / "daemon.log.20240305.qlf";
    writeFile(day, "0123456789");
    EXPECT_FALSE(isAcknowledged(day));
    ASSERT_EQ(recordAcknowledgement(day, 10, 42, "node1/2024/daemon.log.20240305.qlf"), RC_OK);
    EXPECT_EQ(readFile(day + ".ack"),
              "acknowledged-bytes 42\nday-file-bytes 10\nupload-name node1/2024/daemon.log.20240305.qlf.gz\n");
    EXPECT_EQ(fs::status(day + ".ack").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(isAcknowledged(day));
    struct Row {
        const char* name;
        std::string record;
        std::string dayFile;
        bool acknowledged;
    };
    const std::vector<Row> rows = {
        {"as recorded", "acknowledged-bytes 42\nday-file-bytes 10\nupload-name n/2024/f.gz\n", "0123456789", true},
        {"file continued since", "acknowledged-bytes 42\nday-file-bytes 10\nupload-name n/2024/f.gz\n",
         "0123456789more", false},
        {"torn record", "acknowledged-bytes 42\nday-file-bytes 10\nupl", "0123456789", false},
        {"torn in the last line", "acknowledged-bytes 42\nday-file-bytes 10\nupload-name n/2024/f", "0123456789",
         false},
        {"no byte count", "day-file-bytes 10\nupload-name n/2024/f.gz\n", "0123456789", false},
        {"empty record", "", "0123456789", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(day, row.dayFile);
        writeFile(day + ".ack", row.record);
        EXPECT_EQ(isAcknowledged(day), row.acknowledged);
    }
    fs::remove(day + ".ack");
    fs::create_symlink(dir / "elsewhere", day + ".ack");
    writeFile(dir / "elsewhere", "acknowledged-bytes 42\nday-file-bytes 10\nupload-name n/2024/f.gz\n");
    writeFile(day, "0123456789");
    EXPECT_FALSE(isAcknowledged(day)) << "a record through a link is no record";
}

// Every earlier day's file is made one JSON document with its complete
// records; what cannot be made one is left as it is.
TEST(ShippingUnitTest, CatchUpClosesEarlierDaysThatKilledRunsLeftOpen) {
    const std::string closed = testutil::readFixture("qlf/sample-two-passes.qlf");
    const std::string open = closed.substr(0, closed.size() - std::strlen(QLF_CLOSING_TEXT));
    const std::string torn = open.substr(0, open.rfind("\t\t{\"m\"") + 40);
    struct Row {
        const char* name;
        std::string text;
        size_t measurements;  // of the document it becomes; npos: left as it is
        bool errorLine;
    };
    const size_t leftAlone = std::string::npos;
    const std::vector<Row> rows = {
        {"closed", closed, 2, false},
        {"values block open (killed)", open, 2, false},
        {"last record torn", torn, 1, false},
        {"opening text only", QLF_OPENING_TEXT, leftAlone, true},
        {"not a QLF log", "some other text\n", leftAlone, true},
    };
    testutil::TempDir dir;
    int day = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir / ("daemon.log.2024030" + std::to_string(++day) + ".qlf");
        writeFile(path, row.text);
        testing::internal::CaptureStderr();
        catchUpEarlierDays(dir.path(), "daemon.log.20240306.qlf");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("ERROR") != std::string::npos, row.errorLine) << err;
        std::string after = readFile(path);
        if (row.measurements == leftAlone) {
            EXPECT_EQ(after, row.text);
        } else {
            EXPECT_TRUE(after.ends_with(QLF_CLOSING_TEXT));
            json document = json::parse(after);
            EXPECT_EQ(testutil::measurements(document).size(), row.measurements);
        }
        if (row.text == closed) {
            EXPECT_EQ(after, closed);
        }
        fs::remove(path);
    }
    // Today's file is the run's own and is not touched.
    writeFile(dir / "daemon.log.20240306.qlf", open);
    catchUpEarlierDays(dir.path(), "daemon.log.20240306.qlf");
    EXPECT_EQ(readFile(dir / "daemon.log.20240306.qlf"), open);
    // Without a collector nothing is sent.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".gz") << entry.path();
}

class ShippingTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
        shippingRetryFirstSeconds = 1;
        shippingRetryMaxSeconds = 2;
        senderTimeoutSeconds = 5;
    }
    void TearDown() override {
        finishShipping();
        shippingRetryFirstSeconds = 60;
        shippingRetryMaxSeconds = 3600;
        senderTimeoutSeconds = SENDER_TIMEOUT_SECONDS;
    }
    std::string storage() const { return dir / "storage"; }
    static std::string wire(const std::string& shortName) {
        return "node1/" + getCurrentQuarlaneLogFileDateString().substr(0, 4) + "/" + shortName + ".gz";
    }
    std::string stored(const std::string& shortName) const { return storage() + "/" + wire(shortName); }
    std::string dayFile(const std::string& shortName, const std::string& text) {
        std::string path = dir / shortName;
        writeFile(path, text);
        return path;
    }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
};

// The collector is down, then drops the connection mid-upload, then takes
// the file: each failure is reported once with its reason and the next try
// follows after the pause; the file arrives once and is recorded.
TEST_F(ShippingTest, AFailedUploadIsRetriedUntilTheCollectorTakesIt) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    const std::string shortName = "daemon.log.20240305.qlf";
    const std::string path = dayFile(shortName, bulkText(3000000));
    int port = closedPort();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    startShipping({"localhost", std::to_string(port), "node1"});
    shipDayFile(path, 0);
    EXPECT_TRUE(waitFor([&] { return fileExists(path + ".gz"); }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        tlstest::CollectorProcess dropping(certs.localhostCert, certs.localhostKey, storage(), dir / "dropping.log",
                                           {"--port", std::to_string(port), "--max-bytes", "2048"});
        EXPECT_TRUE(dropping.waitForLog("more than 2048 bytes; nothing stored")) << dropping.log();
        // Its next try would be dropped too: the collector is replaced at once.
    }
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--port", std::to_string(port)});
    bool acknowledged = waitFor([&] { return fileExists(path + ".ack"); }, 20);
    finishShipping();
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(acknowledged) << err;

    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{wire(shortName)});
    EXPECT_EQ(readFile(stored(shortName)), readFile(path + ".gz"));
    EXPECT_EQ(countOf(collector.log(), "stored "), 1u) << collector.log();
    EXPECT_TRUE(isAcknowledged(path));
    // Every failed try: its reason, the end of its thread, then the one line of the shipper.
    std::vector<std::string> lines = linesOf(testutil::withoutLineNumbers(err));
    size_t failures = 0;
    bool refused = false, dropped = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("was not acknowledged") == std::string::npos) continue;
        ++failures;
        EXPECT_EQ(lines[i].rfind("ERROR: shipping.cpp:N shipDayFile - " + shortName +
                                     " was not acknowledged by the collector; next try in ",
                                 0),
                  0u)
            << lines[i];
        ASSERT_GE(i, 2u);
        EXPECT_EQ(lines[i - 1].rfind("Thread ", 0), 0u) << err;
        refused |= lines[i - 2] == "localhost: Connection refused";
        // The drop shows at the next write, or, when the rest fitted in the
        // socket's buffers, as a missing reply.
        dropped |= lines[i - 2] == "ERROR: client.cpp:N file_sender_thread - There was an error in writing a packet "
                                   "of " + wire(shortName) ||
                   lines[i - 2] == "There was an error in sending terminator" ||
                   lines[i - 2].find("Server reports receiving:  bytes") != std::string::npos;
    }
    EXPECT_GE(failures, 2u) << err;
    EXPECT_TRUE(refused) << err;
    EXPECT_TRUE(dropped) << err;
    EXPECT_LE(countOf(err, "There was an error in writing a packet"), failures) << err;
}

// At the end of a limited run the waits are cut short and the files go
// oldest first; with the collector away one try ends it and nothing is lost.
TEST_F(ShippingTest, FinishingSendsWhatIsQueuedOldestFirstAndStopsAtTheFirstFailure) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    std::vector<std::string> names = {"daemon.log.20240307.qlf", "daemon.log.20240305.qlf",
                                      "daemon.log.20240306.qlf"};
    {
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(),
                                            dir / "collector.log");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        startShipping({"localhost", std::to_string(collector.port()), "node1"});
        for (const auto& name : names) shipDayFile(dayFile(name, name + "\n"), 3500);
        shipDayFile(dir / names[0], 0);  // queued already: sent once
        finishShipping();
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        std::string log = collector.log();
        size_t first = log.find("daemon.log.20240305"), second = log.find("daemon.log.20240306"),
               third = log.find("daemon.log.20240307");
        EXPECT_TRUE(first < second && second < third && third != std::string::npos) << log;
        EXPECT_EQ(countOf(log, "stored "), 3u) << log;
        for (const auto& name : names) EXPECT_TRUE(isAcknowledged(dir / name)) << name;
    }
    for (const auto& name : names) fs::remove(dir / (name + ".ack"));
    testing::internal::CaptureStderr();
    startShipping({"localhost", std::to_string(closedPort()), "node1"});
    for (const auto& name : names) shipDayFile(dir / name, 3500);
    finishShipping();
    std::string err = testutil::withoutThreadIds(testutil::withoutLineNumbers(testing::internal::GetCapturedStderr()));
    EXPECT_EQ(err, "localhost: Connection refused\nThread N is DEAD\n"
                   "ERROR: shipping.cpp:N shipDayFile - daemon.log.20240305.qlf was not acknowledged by the "
                       "collector; it is sent at the next start\n");
    for (const auto& name : names) EXPECT_FALSE(isAcknowledged(dir / name)) << name;
}

// The day's file is gone (or cannot be read): reported, and the queue goes on.
TEST_F(ShippingTest, AnUnreadableFileDoesNotHoldTheQueue) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    startShipping({"localhost", std::to_string(collector.port()), "node1"});
    shipDayFile(dir / "daemon.log.20240304.qlf", 1);
    shipDayFile(dayFile("daemon.log.20240305.qlf", "text\n"), 1);
    finishShipping();
    testing::internal::GetCapturedStdout();
    std::string err = testutil::withoutLineNumbers(testing::internal::GetCapturedStderr());
    EXPECT_NE(err.find("ERROR: client.cpp:N file_sender_thread - fopen: " + (dir / "daemon.log.20240304.qlf") +
                       ": No such file or directory\nERROR: shipping.cpp:N shipDayFile - daemon.log.20240304.qlf "
                       "could not be read for its upload; it is sent again at the next start\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(isAcknowledged(dir / "daemon.log.20240305.qlf")) << err;
}

// Runs of the real daemon in a temporary root, with the clock set by libfaketime.
class ShippingEndToEndTest : public ShippingTest {
protected:
    void SetUp() override {
        if (!fileExists(testutil::FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
        ShippingTest::SetUp();
        binary = testutil::makeInstallRoot(root);
    }
    std::vector<std::pair<std::string, std::string>> environment(const std::string& faketime) const {
        std::vector<std::pair<std::string, std::string>> env =
            faketime.empty() ? std::vector<std::pair<std::string, std::string>>{
                                   {"TZ", "UTC"}, {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}}
                             : testutil::fakeClockEnvironment(faketime);
        env.push_back({"SSL_CERT_FILE", certs.ca});
        return env;
    }
    testutil::ProcessResult run(const std::string& faketime, std::vector<std::string> args) {
        args.insert(args.begin(), binary);
        testutil::RunOptions options;
        options.env = environment(faketime);
        options.workingDirectory = root.path();
        options.timeoutSeconds = 90;
        return testutil::runProcess(args, options);
    }
    // An unlimited run in the background, its output discarded.
    pid_t start(const std::string& faketime, std::vector<std::string> args) {
        pid_t pid = fork();
        if (pid == 0) {
            for (const auto& [name, value] : environment(faketime)) setenv(name.c_str(), value.c_str(), 1);
            args.insert(args.begin(), binary);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
    std::string logPath(const std::string& date) const { return root / "logs" + "/daemon.log." + date + ".qlf"; }
    std::string storedName(const std::string& date) const {
        return getQuarlaneMachineID() + "/" + utcDate(0).substr(0, 4) + "/daemon.log." + date + ".qlf.gz";
    }

    testutil::TempDir root;
    std::string binary;
};

// A run killed on one day; the next start, on a later day, closes that
// day's file with every complete record, sends it and begins its own. Later
// starts do not send it again; a lost acknowledgement record means one more
// send, never a lost day.
TEST_F(ShippingEndToEndTest, ADayLeftOpenByAKilledRunIsClosedAndSentByALaterStart) {
    const std::string yesterday = utcDate(-1), today = utcDate(0);
    pid_t killed = start("-1d", {"-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    ASSERT_TRUE(waitFor([&] { return countOf(fileExists(logPath(yesterday)) ? readFile(logPath(yesterday)) : "",
                                                 "{\"m\"") >= 2; },
                        20));
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    std::string atKill = readFile(logPath(yesterday));
    ASSERT_FALSE(atKill.ends_with(QLF_CLOSING_TEXT));
    size_t recordsAtKill = 0;
    for (const std::string& line : linesOf(atKill))
        recordsAtKill += line.starts_with("\t\t{\"m\"") && (line.ends_with("]}]}") || line.ends_with("]}]},"));
    ASSERT_GE(recordsAtKill, 1u);

    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    const std::vector<std::string> oneRun = {"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh",
                                             "localhost", "-sp", std::to_string(collector.port())};
    auto second = run("", oneRun);
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err.find("ERROR"), std::string::npos) << second.err;
    json closedDay = json::parse(readFile(logPath(yesterday)));
    EXPECT_EQ(testutil::measurements(closedDay).size(), recordsAtKill);
    EXPECT_EQ(readFile(storage() + "/" + storedName(yesterday)), readFile(logPath(yesterday) + ".gz"));
    EXPECT_TRUE(fileExists(logPath(yesterday) + ".ack"));
    EXPECT_EQ(testutil::measurements(json::parse(readFile(logPath(today)))).size(), 1u);
    EXPECT_EQ(readFile(storage() + "/" + storedName(today)), readFile(logPath(today) + ".gz"));
    // The earlier day goes first.
    std::string log = collector.log();
    EXPECT_LT(log.find("daemon.log." + yesterday), log.find("daemon.log." + today)) << log;

    auto third = run("", oneRun);
    ASSERT_EQ(third.exitStatus, 0) << third.err;
    EXPECT_EQ(countOf(collector.log(), "stored " + storedName(yesterday)), 1u) << collector.log();
    EXPECT_EQ(countOf(collector.log(), "stored " + storedName(today)), 2u) << collector.log();

    // A crash between the reply and the record: the record is missing, or
    // (had it been written in place) torn.
    for (const std::string& left : {std::string("none"), std::string("torn")}) {
        SCOPED_TRACE(left);
        std::string record = readFile(logPath(yesterday) + ".ack");
        fs::remove(logPath(yesterday) + ".ack");
        if (left == "torn") writeFile(logPath(yesterday) + ".ack", record.substr(0, record.size() / 2));
        size_t before = countOf(collector.log(), "stored " + storedName(yesterday));
        auto again = run("", oneRun);
        ASSERT_EQ(again.exitStatus, 0) << again.err;
        EXPECT_EQ(countOf(collector.log(), "stored " + storedName(yesterday)), before + 1) << collector.log();
        EXPECT_EQ(readFile(logPath(yesterday) + ".ack"), record);
    }
}

// The collector is down at local midnight: the passes go on through the
// random delay and the failed upload, and the day arrives with a later start.
TEST_F(ShippingEndToEndTest, MeasuringGoesOnWhileTheCollectorIsDownAtTheRollOver) {
    const std::string today = utcDate(0), tomorrow = utcDate(1);
    int port = closedPort();
    auto first = run(faketimeAt(0, "23:59:57"), {"-i", "6", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh",
                                                  "localhost", "-sp", std::to_string(port)});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    std::vector<long long> times;
    for (const std::string& date : {today, tomorrow})
        for (const json& record : testutil::measurements(json::parse(readFile(logPath(date)))))
            times.push_back(record["t"].get<long long>());
    ASSERT_EQ(times.size(), 6u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 2) << "gap after record " << i;
    EXPECT_NE(first.err.find("daemon.log." + today + ".qlf was not acknowledged by the collector"), std::string::npos)
        << first.err;
    EXPECT_FALSE(fileExists(logPath(today) + ".ack"));
    EXPECT_FALSE(fileExists(logPath(tomorrow) + ".ack"));

    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--port", std::to_string(port)});
    auto second = run(faketimeAt(1, "00:00:30"), {"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh",
                                                  "localhost", "-sp", std::to_string(port)});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err.find("ERROR"), std::string::npos) << second.err;
    for (const std::string& date : {today, tomorrow}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(countOf(collector.log(), "daemon.log." + date + ".qlf.gz ("), 1u) << collector.log();
        EXPECT_TRUE(fileExists(logPath(date) + ".ack"));
    }
}


// A machine that was offline for months: at the next start its earlier days
// (some left open by killed runs) are closed and sent one after another,
// oldest first, while the run measures, and every upload gives back what it
// took: the daemon runs with few descriptors, fewer than one per file.
TEST_F(ShippingEndToEndTest, ManyEarlierDaysAreCaughtUpOneAfterAnotherWithFewDescriptors) {
    if (!fileExists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const int days = 150;
    auto begun = run("", {"-i", "-1"});
    ASSERT_EQ(begun.exitStatus, 0) << begun.err;
    const std::string closedDay = readFile(logPath(utcDate(0)));
    const std::string openDay = closedDay.substr(0, closedDay.size() - std::string(QLF_CLOSING_TEXT).size());
    fs::remove(logPath(utcDate(0)));
    for (int day = 1; day <= days; ++day) writeFile(logPath(utcDate(-day)), day % 10 == 0 ? openDay : closedDay);

    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    testutil::RunOptions options;
    options.env = environment("");
    options.workingDirectory = root.path();
    options.timeoutSeconds = 240;
    auto caughtUp = testutil::runProcess({"/usr/bin/prlimit", "--nofile=64:64", "--", binary, "-i", "2", "-pc", "1",
                                          "-pr", "1", "-pd", "1", "-pn", "1", "-sh", "localhost", "-sp",
                                          std::to_string(collector.port())},
                                         options);
    ASSERT_EQ(caughtUp.exitStatus, 0) << caughtUp.err;
    EXPECT_EQ(caughtUp.err.find("ERROR"), std::string::npos) << caughtUp.err.substr(0, 2000);
    EXPECT_EQ(testutil::measurements(json::parse(readFile(logPath(utcDate(0))))).size(), 2u);

    std::string log = collector.log();
    size_t previous = 0;
    for (int day = days; day >= 1; --day) {
        SCOPED_TRACE(utcDate(-day));
        std::string path = logPath(utcDate(-day));
        EXPECT_TRUE(json::parse(readFile(path)).is_object());
        EXPECT_TRUE(readFile(path).ends_with(QLF_CLOSING_TEXT));
        EXPECT_TRUE(fileExists(path + ".ack"));
        size_t stored = log.find("stored " + storedName(utcDate(-day)));
        ASSERT_NE(stored, std::string::npos);
        EXPECT_GT(stored, previous) << "not oldest first";
        previous = stored;
    }
    EXPECT_EQ(countOf(log, "stored "), static_cast<size_t>(days) + 1) << log.substr(0, 2000);
}

}  // namespace
