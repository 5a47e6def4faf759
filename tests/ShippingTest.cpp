#include "daemons/shipping.h"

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
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemons/client.h"
#include "logger/qlftext.h"
#include "qlf_documents.h"
#include "report/qlfreader.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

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
    return "@" + date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " " + clock;
}

// A clock that moves only when the test moves it. A move wakes every wait
// of the shipping thread, which then does what has come due and waits
// again: isWaiting() turns true once it is done with what the move brought.
class ManualClock final : public ShippingClock {
public:
    time_point now() override {
        std::lock_guard<std::mutex> held(mutex_);
        return now_;
    }
    time_t wallSeconds() override {
        std::lock_guard<std::mutex> held(mutex_);
        return wallStart_ + static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count());
    }
    void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& held, time_point until) override {
        long long id;
        {
            std::lock_guard<std::mutex> own(mutex_);
            if (until <= now_) return;
            id = ++waits_;
            waiters_.push_back({id, &changed, held.mutex()});
        }
        changed.wait(held);
        std::lock_guard<std::mutex> own(mutex_);
        std::erase_if(waiters_, [&](const Waiter& waiter) { return waiter.id == id; });
    }
    // True while a wait that no move has ended yet goes on.
    bool isWaiting() {
        std::lock_guard<std::mutex> held(mutex_);
        return !waiters_.empty();
    }
    void advance(std::chrono::milliseconds by) {
        std::vector<Waiter> woken;
        {
            std::lock_guard<std::mutex> held(mutex_);
            now_ += by;
            woken.swap(waiters_);
        }
        // Under the waiter's own mutex: a wait about to begin sees the new time first.
        for (const Waiter& waiter : woken) {
            std::lock_guard<std::mutex> held(*waiter.mutex);
            waiter.changed->notify_all();
        }
    }

private:
    struct Waiter {
        long long id;
        std::condition_variable* changed;
        std::mutex* mutex;
    };
    std::mutex mutex_;
    const time_point start_ = std::chrono::steady_clock::now();
    const time_t wallStart_ = time(nullptr);
    time_point now_ = start_;
    long long waits_ = 0;
    std::vector<Waiter> waiters_;
};

TEST(ShippingTestUnit, RetryPauseDoublesUpToTheMaximumWithJitter) {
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

TEST(ShippingTestUnit, EarlierDayFilesAreThoseOfThePrefixBeforeToday) {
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
TEST(ShippingTestUnit, AcknowledgementRecordsHoldForTheFileAsItWasSent) {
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
TEST(ShippingTestUnit, CatchUpClosesEarlierDaysThatKilledRunsLeftOpen) {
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
    }
    void TearDown() override { shipping.reset(); }
    // Shipping to TARGET on the test's clock.
    void start(const ShippingTarget& target) { shipping = std::make_unique<Shipping>(target, settings, clock); }
    // Waits until the shipping thread is done with what is due, then moves the clock on.
    void advanceOnceWaiting(std::chrono::milliseconds by) {
        ASSERT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
        clock.advance(by);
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
    ShippingSettings settings{.retryFirstSeconds = 1, .retryMaxSeconds = 2, .senderTimeoutSeconds = 5};
    ManualClock clock;
    std::unique_ptr<Shipping> shipping;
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
    start({"localhost", std::to_string(port), "node1"});
    shipping->shipDayFile(path, 0);
    // The first try refused, the thread waits for its pause to end.
    EXPECT_TRUE(waitFor([&] { return fileExists(path + ".gz") && clock.isWaiting(); }, 10));
    {
        tlstest::CollectorProcess dropping(certs.localhostCert, certs.localhostKey, storage(), dir / "dropping.log",
                                           {"--port", std::to_string(port), "--max-bytes", "2048"});
        clock.advance(std::chrono::hours(1));
        EXPECT_TRUE(dropping.waitForLog("more than 2048 bytes; nothing stored")) << dropping.log();
    }
    // The try that was dropped is over before the collector takes the port.
    EXPECT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--port", std::to_string(port)});
    clock.advance(std::chrono::hours(1));
    bool acknowledged = waitFor([&] { return fileExists(path + ".ack"); }, 20);
    shipping->finish();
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
        start({"localhost", std::to_string(collector.port()), "node1"});
        for (const auto& name : names) shipping->shipDayFile(dayFile(name, name + "\n"), 3500);
        shipping->shipDayFile(dir / names[0], 0);  // queued already: sent once
        shipping->finish();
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
    start({"localhost", std::to_string(closedPort()), "node1"});
    for (const auto& name : names) shipping->shipDayFile(dir / name, 3500);
    shipping->finish();
    std::string err = testutil::withoutThreadIds(testutil::withoutLineNumbers(testing::internal::GetCapturedStderr()));
    EXPECT_EQ(err, "localhost: Connection refused\nThread N is DEAD\n"
                   "ERROR: shipping.cpp:N shipDayFile - daemon.log.20240305.qlf was not acknowledged by the "
                       "collector; it is sent at the next start\n");
    for (const auto& name : names) EXPECT_FALSE(isAcknowledged(dir / name)) << name;
}

// One old day the collector always refuses (larger than its --max-bytes):
// the three newer days are stored meanwhile, and the old one is tried again
// on its own growing schedule, one line per try, never acknowledged.
TEST_F(ShippingTest, ADayTheCollectorRefusesDoesNotHoldTheNewerDays) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--max-bytes", "65536"});
    const std::string oldDay = "daemon.log.20240301.qlf";
    const std::vector<std::string> newer = {"daemon.log.20240302.qlf", "daemon.log.20240303.qlf",
                                            "daemon.log.20240304.qlf"};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start({"localhost", std::to_string(collector.port()), "node1"});
    shipping->shipDayFile(dayFile(oldDay, bulkText(3000000)), 0);
    for (const std::string& name : newer) shipping->shipDayFile(dayFile(name, name + "\n"), 0);
    bool newerStored = waitFor([&] {
        for (const std::string& name : newer)
            if (!fileExists(dir / (name + ".ack"))) return false;
        return true;
    }, 20);
    // The old day's next tries, each at the end of its pause.
    bool triedAgain = true;
    for (size_t tries = 1; tries < 3 && triedAgain; ++tries) {
        triedAgain = waitFor([&] {
            return countOf(collector.log(), "more than 65536 bytes") >= tries && clock.isWaiting();
        }, 30);
        clock.advance(std::chrono::hours(1));
    }
    triedAgain = triedAgain && waitFor([&] { return countOf(collector.log(), "more than 65536 bytes") >= 3; }, 30);
    std::string err = testutil::withoutLineNumbers(testing::internal::GetCapturedStderr());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(newerStored) << err << collector.log();
    EXPECT_TRUE(triedAgain) << collector.log();

    std::vector<std::string> expected;
    for (const std::string& name : newer) expected.push_back(wire(name));
    EXPECT_EQ(tlstest::filesBelow(storage()), expected);
    EXPECT_FALSE(fileExists(dir / (oldDay + ".ack")));
    // Each newer day went at the first pause of the old one, before its next try.
    std::string log = collector.log();
    size_t firstRefusal = log.find("more than 65536 bytes");
    size_t secondRefusal = log.find("more than 65536 bytes", firstRefusal + 1);
    for (const std::string& name : newer) {
        SCOPED_TRACE(name);
        size_t stored = log.find("stored " + wire(name));
        EXPECT_GT(stored, firstRefusal) << log;
        EXPECT_LT(stored, secondRefusal) << log;
    }
    size_t failures = 0;
    for (const std::string& line : linesOf(err)) {
        if (line.find("was not acknowledged") == std::string::npos) continue;
        ++failures;
        EXPECT_EQ(line.rfind("ERROR: shipping.cpp:N shipDayFile - " + oldDay +
                                 " was not acknowledged by the collector; next try in ",
                             0),
                  0u)
            << line;
    }
    EXPECT_GE(failures, 3u) << err;
}

// The collector cannot be reached: the whole queue pauses, so each pause
// ends in one try of the oldest day, not one of every day.
TEST_F(ShippingTest, AnUnreachableCollectorPausesTheWholeQueue) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start({"localhost", std::to_string(closedPort()), "node1"});
    // Due together, a second from now, whatever order they were queued in.
    for (const char* name : {"daemon.log.20240303.qlf", "daemon.log.20240301.qlf", "daemon.log.20240302.qlf"})
        shipping->shipDayFile(dayFile(name, std::string(name) + "\n"), 1);
    clock.advance(std::chrono::seconds(1));
    // Two pauses, each ended by the clock once the thread waits for it.
    for (int pause = 0; pause < 2; ++pause) advanceOnceWaiting(std::chrono::hours(1));
    EXPECT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
    std::string err = testutil::withoutLineNumbers(testing::internal::GetCapturedStderr());
    testing::internal::GetCapturedStdout();
    size_t failures = 0;
    for (const std::string& line : linesOf(err)) {
        if (line.find("was not acknowledged") == std::string::npos) continue;
        ++failures;
        EXPECT_EQ(line.rfind("ERROR: shipping.cpp:N shipDayFile - daemon.log.20240301.qlf was not acknowledged by "
                             "the collector; next try in ",
                             0),
                  0u)
            << line;
    }
    EXPECT_GE(failures, 2u) << err;
    EXPECT_EQ(countOf(err, "Connection refused"), failures) << err;
}

// A day's file being written: two records in its values block, no closing text.
const std::string OPEN_DAY =
    "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":100.0,\"totalram\":980,"
    "\"databusdevices\":[],\"networkinterfaces\":[]}]},\n\t{\"threshold\":[{\"timestamp\":1709625600,"
    "\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,\"ramswaptotal\":0,\"ramswapused\":0,\"databusiospgr\":0,"
    "\"databustotticks\":0,\"networkrx\":0,\"networktx\":0}]},\n\t{\"values\":[\n"
    "\t\t{\"m\":[{\"t\":1709625660,\"c\":[{\"u0\":3.5,\"s0\":1.0}],\"r\":[],\"d\":[],\"n\":[]}]},\n"
    "\t\t{\"m\":[{\"t\":1709625720,\"c\":[{\"u0\":1.0,\"s0\":0.5}],\"r\":[],\"d\":[],\"n\":[]}]}";

// The collector is down for a few intervals: the finished day is retried
// until it is stored, the partial copies of the day being written are
// dropped when their interval ends instead of piling up, and once the
// collector is back each interval brings one copy, closed in memory as a
// shut-down would close the file, which stays as it was. The copy's
// acknowledgement record names the bytes it held and does not count as the
// finished day's.
TEST_F(ShippingTest, PartialCopiesAreDroppedWhileTheCollectorIsDownAndTheFinishedDayIsRetried) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    settings.minuteSeconds = 1;
    const std::string finished = "daemon.log.20240304.qlf", today = "daemon.log.20240305.qlf";
    const std::string finishedPath = dayFile(finished, OPEN_DAY + QLF_CLOSING_TEXT);
    const std::string todayPath = dayFile(today, OPEN_DAY);
    int port = closedPort();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start({"localhost", std::to_string(port), "node1", 1});
    shipping->shipDayFile(finishedPath, 0);
    shipping->shipCopiesOfTheDay(todayPath);
    // Down for four seconds, then up: a second at a time, each once the thread is done with what it brought.
    for (int second = 0; second < 4; ++second) advanceOnceWaiting(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
    auto upSince = clock.now();
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--port", std::to_string(port)});
    bool arrived = false;
    for (int second = 0; second < 20 && !arrived; ++second) {
        advanceOnceWaiting(std::chrono::seconds(1));
        ASSERT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
        arrived = fileExists(finishedPath + ".ack") && fileExists(stored(today));
    }
    for (int second = 0; second < 3; ++second) advanceOnceWaiting(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return clock.isWaiting(); }, 30));
    shipping->finish();
    double upSeconds = std::chrono::duration<double>(clock.now() - upSince).count();
    testing::internal::GetCapturedStdout();
    std::string err = testutil::withoutLineNumbers(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(arrived) << err << collector.log();

    EXPECT_TRUE(isAcknowledged(finishedPath));
    EXPECT_NE(err.find(finished + " was not acknowledged by the collector; next try in "), std::string::npos) << err;
    // One copy per interval at most, none of those of the intervals it was
    // down: UP seconds touch at most UP + 2 intervals of one second (the one
    // in progress when it came up, the whole ones, the one it ended in).
    size_t copies = countOf(collector.log(), "stored " + wire(today));
    EXPECT_GE(copies, 2u) << collector.log();
    EXPECT_LE(static_cast<double>(copies), upSeconds + 2) << collector.log();
    EXPECT_EQ(tlstest::gunzip(readFile(stored(today))), OPEN_DAY + QLF_CLOSING_TEXT);
    EXPECT_EQ(readFile(todayPath), OPEN_DAY);
    EXPECT_FALSE(fileExists(todayPath + ".gz"));
    std::string record = readFile(todayPath + ".ack");
    EXPECT_NE(record.find("\npartial-copy-of-bytes " + std::to_string(OPEN_DAY.size()) + "\n"), std::string::npos)
        << record;
    EXPECT_FALSE(isAcknowledged(todayPath));
    // No temporary copy is left beside the day's files.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// The finished day queued while a partial copy of it is on its way (the
// roll-over) is sent after it, whatever became of the copy.
TEST_F(ShippingTest, TheFinishedDayTakesThePlaceOfItsPartialCopy) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    settings.minuteSeconds = 1;
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    const std::string today = "daemon.log.20240305.qlf";
    const std::string path = dayFile(today, OPEN_DAY);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start({"localhost", std::to_string(collector.port()), "node1", 1});
    shipping->shipCopiesOfTheDay(path);
    // The clock moves a second whenever the thread waits, until the copy is stored.
    ASSERT_TRUE(waitFor([&] {
        if (clock.isWaiting()) clock.advance(std::chrono::seconds(1));
        return fileExists(stored(today));
    }, 10));
    writeFile(path, OPEN_DAY + ",\n" + OPEN_DAY.substr(OPEN_DAY.rfind("\t\t{")) + QLF_CLOSING_TEXT);
    shipping->shipDayFile(path, 0);
    shipping->finish();
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_TRUE(isAcknowledged(path)) << readFile(path + ".ack");
    EXPECT_EQ(readFile(stored(today)), readFile(path + ".gz"));
    EXPECT_EQ(tlstest::gunzip(readFile(stored(today))), readFile(path));
}

// The day's file is gone (or cannot be read): reported, and the queue goes on.
TEST_F(ShippingTest, AnUnreadableFileDoesNotHoldTheQueue) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start({"localhost", std::to_string(collector.port()), "node1"});
    shipping->shipDayFile(dir / "daemon.log.20240304.qlf", 1);
    shipping->shipDayFile(dayFile("daemon.log.20240305.qlf", "text\n"), 1);
    shipping->finish();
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
class ShippingTestEndToEnd : public ShippingTest {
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
TEST_F(ShippingTestEndToEnd, ADayLeftOpenByAKilledRunIsClosedAndSentByALaterStart) {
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
TEST_F(ShippingTestEndToEnd, MeasuringGoesOnWhileTheCollectorIsDownAtTheRollOver) {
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
TEST_F(ShippingTestEndToEnd, ManyEarlierDaysAreCaughtUpOneAfterAnotherWithFewDescriptors) {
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

// A day sent every interval while it is written, by the daemon built with
// its minute lowered to a second. A run earlier the same day left three
// records; the next run, with --ship-every 2, keeps the collector's copy of
// the day a few seconds old: every copy the collector holds is one JSON
// document with every record up to its moment, the earlier run's included,
// while the file on disk is filled as ever (no gap between the records) and
// gets no copy of its own. The run's end sends the finished day, which
// replaces the last copy and is acknowledged. quarl-report shows a copy as
// today as of its last record, and its page gives way to that of the day
// that replaces it.
TEST_F(ShippingTestEndToEnd, PartialCopiesKeepTheCollectorCurrentAndGiveWayToTheFinishedDay) {
    fs::copy_file(QUARLD_SECONDS_BINARY, binary, fs::copy_options::overwrite_existing);
    const std::string today = utcDate(0), path = logPath(today);
    auto earlier = run("", {"-i", "3", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"});
    ASSERT_EQ(earlier.exitStatus, 0) << earlier.err;

    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    const std::string copyPath = storage() + "/" + storedName(today);
    pid_t daemon = start("", {"-i", "12", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh", "localhost", "-sp",
                              std::to_string(collector.port()), "--ship-every", "2"});
    std::vector<std::string> copies;  // each partial copy as the collector held it
    int status = -1;
    for (int i = 0; i < 600 && waitpid(daemon, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fileExists(copyPath)) continue;
        std::string copy = readFile(copyPath);
        if (copies.empty() || copy != copies.back()) copies.push_back(copy);
        // A copy on disk only once the run has taken its last record.
        if (fileExists(path + ".gz")) {
            EXPECT_EQ(countOf(readFile(path), "{\"m\""), 15u) << "a copy on disk during the day";
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string finished = readFile(copyPath);
    ASSERT_FALSE(copies.empty());
    if (copies.back() == finished) copies.pop_back();  // the finished day, seen before the run ended
    ASSERT_GE(copies.size(), 3u) << collector.log();
    std::vector<long long> times;
    json day = json::parse(readFile(path));
    for (const json& record : testutil::measurements(day)) times.push_back(record["t"].get<long long>());
    ASSERT_EQ(times.size(), 15u);
    for (size_t i = 4; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 2) << "gap after record " << i;
    size_t previous = 0;
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE("copy " + std::to_string(i));
        EXPECT_TRUE(isPartialCopyHeader(copies[i]));
        json document = json::parse(tlstest::gunzip(copies[i]), nullptr, false);
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document["log"].size(), day["log"].size()) << "the header, two starts and a values block each";
        std::vector<json> records = testutil::measurements(document);
        ASSERT_GE(records.size(), 3u);
        EXPECT_GE(records.size(), previous);
        previous = records.size();
        for (size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k]["t"].get<long long>(), times[k]);
    }
    EXPECT_GT(previous, 3u) << "no copy held a record of the second run";
    EXPECT_FALSE(isPartialCopyHeader(finished));
    EXPECT_EQ(finished, readFile(path + ".gz"));
    EXPECT_TRUE(isAcknowledged(path));

    // The last partial copy in a storage tree, then the finished day in its place.
    testutil::TempDir tree;
    const std::string treeCopy = tree / storedName(today);
    fs::create_directories(fs::path(treeCopy).parent_path());
    writeFile(treeCopy, copies.back());
    std::vector<json> last = testutil::measurements(json::parse(tlstest::gunzip(copies.back())));
    time_t asOf = last.back()["t"].get<long long>();
    char clock[8];
    strftime(clock, sizeof clock, "%H:%M", gmtime(&asOf));
    const std::string label = std::string("today, as of ") + clock;
    const std::string page = treeCopy.substr(0, treeCopy.size() - 3) + ".html";
    testutil::RunOptions reportOptions;
    reportOptions.env = {{"TZ", "UTC"}, {"ASAN_OPTIONS", "detect_leaks=1"}};
    for (const bool isFinished : {false, true}) {
        SCOPED_TRACE(isFinished ? "finished" : "partial");
        if (isFinished) {
            writeFile(treeCopy, finished);
            fs::last_write_time(treeCopy, fs::last_write_time(page) + std::chrono::seconds(2));
        }
        auto report = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", tree.path()}, reportOptions);
        ASSERT_EQ(report.exitStatus, 0) << report.err;
        // The machine's page (MACHINE/index.html) lists its days; the
        // overview flags the latest.
        const std::string machinePage = (fs::path(treeCopy).parent_path().parent_path() / "index.html").string();
        std::string html = readFile(page), days = readFile(machinePage), index = readFile(tree / "index.html");
        EXPECT_EQ(html.find("Incomplete"), std::string::npos);
        EXPECT_EQ(html.find("<p class=\"partial\">" + label + "</p>") != std::string::npos, !isFinished);
        EXPECT_EQ(days.find(">" + today + " (" + label + ")</a>") != std::string::npos, !isFinished) << days;
        EXPECT_EQ(days.find("today, as of") == std::string::npos, isFinished) << days;
        EXPECT_EQ(index.find("today, as of") == std::string::npos, isFinished) << index;
    }
}

// Across local midnight with --ship-every: partial copies of the first day,
// then its finished file in their place, acknowledged; the new day's copies
// follow, and the passes go on without a gap.
TEST_F(ShippingTestEndToEnd, AtTheRollOverTheFinishedDayReplacesItsPartialCopy) {
    fs::copy_file(QUARLD_SECONDS_BINARY, binary, fs::copy_options::overwrite_existing);
    const std::string today = utcDate(0), tomorrow = utcDate(1);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    // The shipping thread's waits are on the monotonic clock, which the
    // kernel keeps, not libfaketime: it is left as it is.
    testutil::RunOptions options;
    options.env = environment(faketimeAt(0, "23:59:53"));
    options.env.push_back({"DONT_FAKE_MONOTONIC", "1"});
    options.workingDirectory = root.path();
    options.timeoutSeconds = 90;
    auto crossing = testutil::runProcess({binary, "-i", "12", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh",
                                          "localhost", "-sp", std::to_string(collector.port()), "--ship-every", "2"},
                                         options);
    ASSERT_EQ(crossing.exitStatus, 0) << crossing.err;
    EXPECT_EQ(crossing.err.find("ERROR"), std::string::npos) << crossing.err;
    std::vector<long long> times;
    for (const std::string& date : {today, tomorrow})
        for (const json& record : testutil::measurements(json::parse(readFile(logPath(date)))))
            times.push_back(record["t"].get<long long>());
    ASSERT_EQ(times.size(), 12u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 2) << "gap after record " << i;
    std::string log = collector.log();
    for (const std::string& date : {today, tomorrow}) {
        SCOPED_TRACE(date);
        std::string copy = readFile(storage() + "/" + storedName(date));
        EXPECT_FALSE(isPartialCopyHeader(copy));
        EXPECT_EQ(copy, readFile(logPath(date) + ".gz"));
        EXPECT_TRUE(isAcknowledged(logPath(date)));
        EXPECT_GE(countOf(log, "stored " + storedName(date)), 2u) << log;
    }
}

// A day already large (20,000 records of 16 CPUs, 4 disks and 4 interfaces
// at 1-s periods, 22 MB) whose copies are read and compressed on the
// shipping thread every two seconds while the passes go on at 1-s periods:
// the records of the run follow each other without a gap.
TEST_F(ShippingTestEndToEnd, CopiesOfALargeDayLeaveThePassesOnTime) {
    fs::copy_file(QUARLD_SECONDS_BINARY, binary, fs::copy_options::overwrite_existing);
    const std::string today = utcDate(0), path = logPath(today);
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--records", "20000", "--period", "1", "--date", today,
                                           "--machine", getQuarlaneMachineID(), "--unclosed", path});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    const std::string earlier = readFile(path);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    auto shipping = run("", {"-i", "8", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh", "localhost", "-sp",
                             std::to_string(collector.port()), "--ship-every", "2"});
    ASSERT_EQ(shipping.exitStatus, 0) << shipping.err;
    EXPECT_EQ(shipping.err.find("ERROR"), std::string::npos) << shipping.err;
    std::string day = readFile(path);
    EXPECT_TRUE(day.starts_with(earlier));
    std::vector<json> records = testutil::measurements(json::parse(day));
    ASSERT_EQ(records.size(), 20008u);
    for (size_t i = 20001; i < records.size(); ++i)
        EXPECT_LE(records[i]["t"].get<long long>() - records[i - 1]["t"].get<long long>(), 2) << "gap after " << i;
    // At least one copy besides the finished day, which replaced it.
    EXPECT_GE(countOf(collector.log(), "stored " + storedName(today)), 2u) << collector.log();
    EXPECT_EQ(readFile(storage() + "/" + storedName(today)), readFile(path + ".gz"));
}

}  // namespace
