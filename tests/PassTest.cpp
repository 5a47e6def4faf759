/*
 * Checks how two readings of disk and network counters become differences, and how one CPU-only
 * pass of the scheduler behaves when run inside the test process. The difference tests pass
 * hand-made readings to diffDataBusByName and diffNetworkByName and compare the buffers these
 * fill. The pass tests depend on process-wide settings, the job queue and the log file names,
 * which the fixture prepares before each test and clears or restores afterwards. They either call
 * the pass's thread function directly or let performMeasurements start it through a replaceable
 * thread starter.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>

#include "daemons/CpuDaemon.h"
#include "daemons/lifecycle.h"
#include "daemons/pass.h"
#include "daemons/runstate.h"
#include "daemons/scheduler.h"
#include "daemons/settings.h"
#include "logger/logger.h"
#include "utilities/queue.h"
#include "testutil.h"
#include "daemons/thresholds.h"
#include "utilities/utils.h"

using testutil::TempDir;

namespace {

// Lays out eleven consecutive values per disk, one disk after another: counters({100, 200}) gives
// 100 to 110, then 200 to 210. Two sets whose starts are 10 apart therefore differ by 10 in each
// slot.
std::vector<long long> counters(std::initializer_list<long long> firstOfEach) {
    std::vector<long long> all;
    for (long long v : firstOfEach)
        for (int j = 0; j < 11; ++j) all.push_back(v + j);
    return all;
}

}  // namespace

// Differences come out in the order of the current reading, whatever position a disk had before.
// In the second case sdb moves from index 0 to index 1 and still gives 210 - 200 = 10, while sda,
// which has no earlier reading, gives zeros instead of its whole count of 5 and up.
TEST(PassTestDifferences, DisksArePairedByName) {
    struct Case {
        const char* name;
        std::vector<std::string> previousNames;
        std::vector<long long> previous;
        std::vector<std::string> currentNames;
        std::vector<long long> current;
        std::vector<long long> expected;
    };
    const std::vector<long long> zeros(11, 0), tens(11, 10);
    auto concat = [](std::vector<long long> a, const std::vector<long long>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"same disks, same order", {"sda", "sdb"}, counters({100, 200}), {"sda", "sdb"}, counters({110, 210}),
         concat(tens, tens)},
        {"a disk did its first I/O in front of another", {"sdb"}, counters({200}), {"sda", "sdb"},
         counters({5, 210}), concat(zeros, tens)},
        {"a disk disappeared", {"sda", "sdb"}, counters({100, 200}), {"sdb"}, counters({210}), tens},
        {"no previous reading", {}, {}, {"sda"}, counters({7}), zeros},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // No row expects -999, so a slot that the function leaves unwritten shows up as a
        // mismatch.
        std::vector<long long> differences(row.current.size(), -999);
        // The counts passed are numbers of disks, not of values; each disk takes eleven values in
        // the arrays. The last case passes a count of 0 with empty vectors.
        diffDataBusByName(row.previous.data(), row.previousNames.data(), static_cast<int>(row.previousNames.size()),
                          row.current.data(), row.currentNames.data(), static_cast<int>(row.currentNames.size()),
                          differences.data());
        EXPECT_EQ(differences, row.expected);
    }
}

// A tick counter that falls is taken to have passed 2^32: 10 - (2^32 - 5) + 2^32 = 15. Slot 8 is a
// level rather than a running total, so its fall from top to top - 3 has to stay -3, with no 2^32
// added.
TEST(PassTestDifferences, MillisecondCountersWrapAt32BitsAndLevelsMayFall) {
    std::vector<std::string> names = {"sda"};
    std::vector<long long> previous(11, 100), current(11, 100);
    const long long top = (1LL << 32) - 5;
    for (int j : {4, 7, 8, 9, 10}) previous[j] = top;  // ticks near the wrap, and I/Os in progress
    for (int j : {4, 7, 9, 10}) current[j] = 10;       // wrapped past 2^32
    current[8] = top - 3;                              // fewer I/Os in progress than before
    std::vector<long long> differences(11);
    diffDataBusByName(previous.data(), names.data(), 1, current.data(), names.data(), 1, differences.data());
    for (int j : {4, 7, 9, 10}) EXPECT_EQ(differences[j], 15) << j;
    EXPECT_EQ(differences[8], -3);
    EXPECT_EQ(differences[0], 0);
}

// Readings of one disk "loop0" as (rd_ios, wr_ios, rd_ticks, tot_ticks); every
// other counter moves with rd_ios.
TEST(PassTestDifferences, TickCountersWrapOnlyWhileReadsAndWritesDidNotFall) {
    // Slot 8 is held at 0 in each reading so that it adds no difference of its own; the rows for a
    // re-created device can then be compared with eleven zeros.
    auto reading = [](long long reads, long long writes, long long readTicks, long long totTicks) {
        std::vector<long long> v(11, reads);
        v[2] = reads;
        v[5] = writes;
        v[4] = v[7] = v[10] = readTicks;
        v[9] = totTicks;
        v[8] = 0;
        return v;
    };
    const long long top = (1LL << 32) - 5;
    struct Case {
        const char* name;
        std::vector<long long> previous;
        std::vector<long long> current;
        long long reads, writes, readTicks, totTicks;  // expected differences
    };
    // In the first row reads and writes grow, so the falling ticks count as wrapped: 10 + 5 = 15
    // and 20 + 5 = 25. In the second, reads fell, and adding 2^32 to the read ticks would report
    // 30 - 4000000 + 2^32 = 4290967326 ms; zero is expected instead. Writes grew by 100 there, yet
    // they too must be zero, because one fallen counter discards the whole disk's difference.
    const std::vector<Case> cases = {
        {"ticks wrapped past 2^32", reading(1000, 500, top, top), reading(1010, 505, 10, 20), 10, 5, 15, 25},
        {"device re-created: reads fell", reading(900000, 500, 4000000, 4100000), reading(12, 600, 30, 40), 0, 0, 0,
         0},
        {"device re-created: writes fell", reading(1000, 800000, 4000000, 4100000), reading(1000, 3, 30, 40), 0, 0,
         0, 0},
        {"device re-created: both fell", reading(900000, 800000, 4000000, 4100000), reading(0, 0, 0, 0), 0, 0, 0, 0},
    };
    const std::vector<std::string> names = {"loop0"};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<long long> differences(11, -999);
        diffDataBusByName(row.previous.data(), names.data(), 1, row.current.data(), names.data(), 1,
                          differences.data());
        EXPECT_EQ(differences[2], row.reads);
        EXPECT_EQ(differences[5], row.writes);
        EXPECT_EQ(differences[4], row.readTicks);
        EXPECT_EQ(differences[9], row.totTicks);
        // A row expecting no reads and no writes stands for a re-created device, so the slots not
        // named in the table must be zero as well.
        if (row.reads == 0 && row.writes == 0) {
            EXPECT_EQ(differences, std::vector<long long>(11, 0));
        }
    }
}

// A fall in either direction zeroes both. In the third case the sent counter grew from 100 to 180,
// but the received one fell, so 0 is expected for each rather than 80 for the sent bytes.
TEST(PassTestDifferences, InterfaceCountersThatFellAreWrittenAsZero) {
    struct Case {
        const char* name;
        long long rxBefore, txBefore, rxNow, txNow;
        long long rx, tx;
    };
    const std::vector<Case> cases = {
        {"both grew", 1000, 2000, 1500, 2100, 500, 100},
        {"re-created: both fell", 5000000000LL, 7000000000LL, 300, 200, 0, 0},
        {"driver reset of the received counter", 5000000, 100, 40, 180, 0, 0},
        {"driver reset of the sent counter", 100, 5000000, 180, 40, 0, 0},
        {"no traffic", 100, 100, 100, 100, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto previous = std::make_unique<NetworkInterfaceInformation>();
        auto current = std::make_unique<NetworkInterfaceInformation>();
        previous->interfaceCount = current->interfaceCount = 1;
        previous->interfaceName[0] = current->interfaceName[0] = "veth0";
        previous->rxBytes[0] = row.rxBefore, previous->txBytes[0] = row.txBefore;
        current->rxBytes[0] = row.rxNow, current->txBytes[0] = row.txNow;
        // Each interface takes two slots, received bytes first and sent bytes second.
        std::vector<long long> differences(2, -999);
        std::vector<std::string> names(1);
        diffNetworkByName(*previous, *current, differences.data(), names.data());
        EXPECT_EQ(differences, (std::vector<long long>{row.rx, row.tx}));
        EXPECT_EQ(names[0], "veth0");
    }
}

// The two known interfaces swap places between the readings. Paired by name, eth0 gives 1153 -
// 1000 = 153 and 2087 - 2000 = 87; paired by index it would be measured against lo and give 1053.
// The new wg0 gets zeros, but its name must still be filled in, so that names and differences stay
// aligned.
TEST(PassTestDifferences, InterfacesArePairedByNameAndANewOneKeepsItsName) {
    auto previous = std::make_unique<NetworkInterfaceInformation>();
    auto current = std::make_unique<NetworkInterfaceInformation>();
    previous->interfaceCount = 2;
    previous->interfaceName[0] = "lo";
    previous->interfaceName[1] = "eth0";
    previous->rxBytes[0] = 100, previous->txBytes[0] = 100;
    previous->rxBytes[1] = 1000, previous->txBytes[1] = 2000;
    current->interfaceCount = 3;
    current->interfaceName[0] = "eth0";
    current->interfaceName[1] = "lo";
    current->interfaceName[2] = "wg0";
    current->rxBytes[0] = 1153, current->txBytes[0] = 2087;
    current->rxBytes[1] = 220, current->txBytes[1] = 220;
    current->rxBytes[2] = 5, current->txBytes[2] = 6;
    std::vector<long long> differences(6);
    std::vector<std::string> names(3);
    diffNetworkByName(*previous, *current, differences.data(), names.data());
    EXPECT_EQ(differences, (std::vector<long long>{153, 87, 120, 120, 0, 0}));
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "lo", "wg0"}));
}

// A pass of the CPU alone, run in this process.
class PassTestCpu : public ::testing::Test {
protected:
    // The order matters: the period is set before the job is created from it, and the old queue is
    // released before the new one is filled. Taking the full period off again makes the job due
    // without waiting five seconds.
    void SetUp() override {
        savedPeriod = CPUPeriod;
        savedMeasurements = numberOfMeasurements;
        CPUPeriod = 5;
        numberOfMeasurements = 3;
        numberOfMeasurementsTaken = 0;
        logFileRoot = dir.path() + "/";
        programRoot = dir.path() + "/";
        releaseQueue();
        int off = 0;
        // The other three periods are zero, which leaves the CPU as the only thing this pass
        // measures.
        createInitialJobs(&CPUPeriod, &off, &off, &off);
        decrmentPeriods(queue, CPUPeriod);  // due now
        initializeCPUDaemon("quarld");
        isFirstMeasurement = true;
        previousLogFileName = getQuarlaneLogFileNameShort();
        previousLogFileNameFull = getQuarlaneLogFileName();
    }
    // These globals outlive the fixture, so what a test changed would otherwise reach later tests
    // in the same process. The two roots are cleared because they name this fixture's own
    // directory.
    void TearDown() override {
        releaseQueue();
        resetCpuDaemonForTests();
        CPUPeriod = savedPeriod;
        numberOfMeasurements = savedMeasurements;
        cpuUserThresholdCounter = cpuSystemThresholdCounter = 0;
        logFileRoot.clear();
        programRoot.clear();
    }
    TempDir dir;
    int savedPeriod = 0;
    int savedMeasurements = 0;
};

TEST_F(PassTestCpu, WritesItsRecordAndPutsTheJobBackWithItsFullPeriod) {
    // Cleared first, so that the 1 read afterwards can only have been set by the pass.
    hasThreadCompleted.store(0);
    takeMeasurementsThread(nullptr);
    EXPECT_EQ(hasThreadCompleted.load(), 1);
    EXPECT_EQ(numberOfMeasurementsTaken, 1);
    ASSERT_NE(top(), nullptr);
    EXPECT_EQ(top()->jobType, CPU_JOB);
    EXPECT_EQ(top()->period, 5);
    std::string text = testutil::readFile(previousLogFileNameFull);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind(",\n\t{\"values\":[\n\t\t{\"m\":[{\"t\":", 0), 0u) << text;
    EXPECT_NE(text.find("\"c\":[{\"u0\":"), std::string::npos);
    EXPECT_NE(text.find("\"r\":[],\"d\":[],\"n\":[]}]}"), std::string::npos);
}

// The short name carries a past day while the full name still points at the file SetUp chose. The
// pass has to notice the different day and skip the record, yet still finish, count itself and
// requeue the job.
TEST_F(PassTestCpu, AfterMidnightBeforeTheRollOverNothingIsWritten) {
    previousLogFileName = "daemon.log.19991231.qlf";
    hasThreadCompleted.store(0);
    takeMeasurementsThread(nullptr);
    EXPECT_EQ(hasThreadCompleted.load(), 1);
    EXPECT_EQ(numberOfMeasurementsTaken, 1);  // the pass still counts towards -i
    EXPECT_FALSE(testutil::fileExists(previousLogFileNameFull));
    ASSERT_NE(top(), nullptr);
    EXPECT_EQ(top()->period, 5);
}

namespace {

// Holds the time of each start attempt, and its size also tells startFailingTwice which attempt it
// is on, so it must be emptied before the starter is used.
std::vector<std::chrono::steady_clock::time_point> passThreadAttempts;

// Fails the first two starts (as when the thread limit is reached), then starts the pass.
int startFailingTwice(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* arg) {
    passThreadAttempts.push_back(std::chrono::steady_clock::now());
    if (passThreadAttempts.size() <= 2) return EAGAIN;
    return pthread_create(thread, attributes, entry, arg);
}

}  // namespace

// A pass thread that cannot be started is tried again after a pause of a
// second, with the error line each time, not at once without end.
TEST_F(PassTestCpu, AThreadThatCannotBeStartedIsTriedAgainAfterAPause) {
    // One measurement is enough for performMeasurements to return once a pass has finally run; the
    // failed starts must not count towards it.
    numberOfMeasurements = 1;
    passThreadAttempts.clear();
    setPassThreadStartForTests(startFailingTwice);
    testing::internal::CaptureStderr();
    RC result = performMeasurements();
    std::string err = testing::internal::GetCapturedStderr();
    // The default starter is put back before the checks, since a failing ASSERT leaves the
    // function at once and would otherwise leave the failing one in place.
    setPassThreadStartForTests(nullptr);
    EXPECT_EQ(result, RC_OK);
    EXPECT_EQ(numberOfMeasurementsTaken, 1);
    // pthread_create returns its error number, so the value given by the starter appears in the
    // line itself.
    const std::string line = "ERROR: scheduler.cpp:N performMeasurements - Return code from pthread_create() is " +
                             std::to_string(EAGAIN) + "\n\n";
    EXPECT_EQ(testutil::withoutLineNumbers(err), line + line);
    ASSERT_EQ(passThreadAttempts.size(), 3u);
    // Three attempts leave two gaps to measure. The limit is 10 ms short of a second to allow some
    // slack in the timing.
    for (size_t i = 1; i < passThreadAttempts.size(); ++i)
        EXPECT_GE(passThreadAttempts[i] - passThreadAttempts[i - 1], std::chrono::milliseconds(990)) << i;
}
