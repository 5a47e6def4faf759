#include "daemons/thresholds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemons/settings.h"
#include "testutil.h"
#include "utilities/utils.h"

namespace {

using testutil::withoutLineNumbers;

const char* const kResourceTypes[] = {"CPU User %",      "CPU System %",      "RAM Page Rate",
                                      "RAM Swap Total",  "RAM Swap Used",     "DataBus Ios Pgr",
                                      "DataBus Tot Ticks", "Network Rx Bytes", "Network Tx Bytes"};

int* const kCounters[] = {&cpuUserThresholdCounter,       &cpuSystemThresholdCounter,
                          &ramPageRateThresholdCounter,   &ramSwapTotalThresholdCounter,
                          &ramSwapUsedThresholdCounter,   &dataBusIosPgrThresholdCounter,
                          &dataBusTotTicksThresholdCounter, &networkRxThresholdCounter,
                          &networkTxThresholdCounter};
bool* const kFlags[] = {&cpuUserThresholdNotificationDelayEnabled,       &cpuSystemThresholdNotificationDelayEnabled,
                        &ramPageRateThresholdNotificationDelayEnabled,   &ramSwapTotalThresholdNotificationDelayEnabled,
                        &ramSwapUsedThresholdNotificationDelayEnabled,   &dataBusIosPgrThresholdNotificationDelayEnabled,
                        &dataBusTotTicksThresholdNotificationDelayEnabled, &networkRxThresholdNotificationDelayEnabled,
                        &networkTxThresholdNotificationDelayEnabled};

void resetState() {
    for (int* counter : kCounters) *counter = 0;
    for (bool* flag : kFlags) *flag = false;
}

// Settings and roots as they were before the test, put back afterwards.
struct SavedSettings {
    int periods[4] = {CPUPeriod, RAMPeriod, DataBusPeriod, NetworkPeriod};
    float cpuThresholds[2] = {cpuUserPercentThreshold, cpuSystemPercentThreshold};
    int intThresholds[7] = {ramPageRateThreshold,   ramSwapTotalThreshold,    ramSwapUsedThreshold,
                            dataBusIosPgrThreshold, dataBusTotTicksThreshold, networkRxThreshold,
                            networkTxThreshold};
    int windows[4] = {cpuWindowSize, ramWindowSize, dataBusWindowSize, networkWindowSize};
    int delays[4] = {cpuNotificationDelay, ramNotificationDelay, dataBusNotificationDelay, networkNotificationDelay};
    bool notifications = notificationsEnabled;
    std::string logRoot = logFileRoot;
    std::string errorLog = errorLogFilename;
    std::string machineID = quarlaneMachineID;

    ~SavedSettings() {
        CPUPeriod = periods[0];
        RAMPeriod = periods[1];
        DataBusPeriod = periods[2];
        NetworkPeriod = periods[3];
        cpuUserPercentThreshold = cpuThresholds[0];
        cpuSystemPercentThreshold = cpuThresholds[1];
        ramPageRateThreshold = intThresholds[0];
        ramSwapTotalThreshold = intThresholds[1];
        ramSwapUsedThreshold = intThresholds[2];
        dataBusIosPgrThreshold = intThresholds[3];
        dataBusTotTicksThreshold = intThresholds[4];
        networkRxThreshold = intThresholds[5];
        networkTxThreshold = intThresholds[6];
        cpuWindowSize = windows[0];
        ramWindowSize = windows[1];
        dataBusWindowSize = windows[2];
        networkWindowSize = windows[3];
        cpuNotificationDelay = delays[0];
        ramNotificationDelay = delays[1];
        dataBusNotificationDelay = delays[2];
        networkNotificationDelay = delays[3];
        notificationsEnabled = notifications;
        logFileRoot = logRoot;
        errorLogFilename = errorLog;
        quarlaneMachineID = machineID;
        resetState();
    }
};

// Every setting at its default, counters at 0, the error log in a temp dir.
class ThresholdsTest : public ::testing::Test {
protected:
    void SetUp() override { useDefaults(); }

    void useDefaults() {
        CPUPeriod = RAMPeriod = DataBusPeriod = NetworkPeriod = 60;
        cpuUserPercentThreshold = cpuSystemPercentThreshold = 0;
        ramPageRateThreshold = ramSwapTotalThreshold = ramSwapUsedThreshold = 0;
        dataBusIosPgrThreshold = dataBusTotTicksThreshold = networkRxThreshold = networkTxThreshold = 0;
        cpuWindowSize = ramWindowSize = dataBusWindowSize = networkWindowSize = 10;
        cpuNotificationDelay = ramNotificationDelay = dataBusNotificationDelay = networkNotificationDelay = 3600;
        notificationsEnabled = false;
        logsDir = temp / "logs";
        mkdir(logsDir.c_str(), 0755);
        logFileRoot = logsDir + "/";
        errorLogFilename = "daemon.error.log";
        quarlaneMachineID = "testhost";
        resetState();
    }

    std::string errorLogPath() const { return logsDir + "/daemon.error.log"; }
    std::string errorLogText() const {
        return testutil::fileExists(errorLogPath()) ? testutil::readFile(errorLogPath()) : std::string();
    }

    // Resource type of every record in the error log, in order.
    std::vector<std::string> loggedResourceTypes() const {
        std::vector<std::string> types;
        std::string text = errorLogText();
        const std::string marker = "][testhost] Resource Type: '";
        for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
            pos += marker.size();
            types.push_back(text.substr(pos, text.find('\'', pos) - pos));
        }
        return types;
    }

    static RC windowCheck() {
        return checkThresholdWindowsOfSettings();
    }

    SavedSettings saved;
    testutil::TempDir temp;
    std::string logsDir;
};

// The counting operations, fed the way the measurement pass feeds them.
void countCPU(std::vector<float> values) {
    int count = static_cast<int>(values.size() / 2);
    checkAndSetCPUThresholdCounters(values.data(), &count, &cpuUserPercentThreshold, &cpuSystemPercentThreshold,
                                    &cpuUserThresholdCounter, &cpuSystemThresholdCounter,
                                    &cpuUserThresholdNotificationDelayEnabled,
                                    &cpuSystemThresholdNotificationDelayEnabled);
}
void countRAM(std::vector<long long> values) {
    checkAndSetRAMThresholdCounters(values.data(), &ramPageRateThreshold, &ramSwapTotalThreshold,
                                    &ramSwapUsedThreshold, &ramPageRateThresholdCounter,
                                    &ramSwapTotalThresholdCounter, &ramSwapUsedThresholdCounter,
                                    &ramPageRateThresholdNotificationDelayEnabled,
                                    &ramSwapTotalThresholdNotificationDelayEnabled,
                                    &ramSwapUsedThresholdNotificationDelayEnabled);
}
// One record of eleven differences per device; only ios_pgr (8) and tot_ticks (9) vary.
void countDataBus(std::vector<std::pair<long long, long long>> iosPgrAndTotTicks) {
    std::vector<long long> records;
    for (auto [iosPgr, totTicks] : iosPgrAndTotTicks) {
        std::vector<long long> record = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, iosPgr, totTicks, 1000};
        records.insert(records.end(), record.begin(), record.end());
    }
    int count = static_cast<int>(iosPgrAndTotTicks.size());
    checkAndSetDataBusThresholdCounters(records.data(), &count, &dataBusIosPgrThreshold, &dataBusTotTicksThreshold,
                                        &dataBusIosPgrThresholdCounter, &dataBusTotTicksThresholdCounter,
                                        &dataBusIosPgrThresholdNotificationDelayEnabled,
                                        &dataBusTotTicksThresholdNotificationDelayEnabled);
}
void countNetwork(std::vector<long long> rxTxPairs) {
    int count = static_cast<int>(rxTxPairs.size() / 2);
    checkAndSetNetworkThresholdCounters(rxTxPairs.data(), &count, &networkRxThreshold, &networkTxThreshold,
                                        &networkRxThresholdCounter, &networkTxThresholdCounter,
                                        &networkRxThresholdNotificationDelayEnabled,
                                        &networkTxThresholdNotificationDelayEnabled);
}
// Every resource measured with the value v for all nine quantities.
void countAll(long long v) {
    countCPU({static_cast<float>(v), static_cast<float>(v)});
    countRAM({0, 0, 0, 0, v, v, v});
    countDataBus({{v, v}});
    countNetwork({v, v});
}

TEST_F(ThresholdsTest, CountingOperations) {
    struct Row {
        const char* name;
        std::function<void()> setUp;   // thresholds, flags
        std::function<void()> count;   // one counting call
        std::vector<int> expected;     // the nine counters afterwards
    };
    const int S = 5;  // every counter starts here, so +1 gives 6 and a reset gives 0
    std::vector<Row> rows = {
        {"CPU means equal to the thresholds count",
         [] { cpuUserPercentThreshold = 50; cpuSystemPercentThreshold = 20; },
         [] { countCPU({40, 10, 60, 30}); }, {6, 6, S, S, S, S, S, S, S}},
        {"CPU means just below the thresholds reset",
         [] { cpuUserPercentThreshold = 50.5f; cpuSystemPercentThreshold = 20.5f; },
         [] { countCPU({40, 10, 60, 30}); }, {0, 0, S, S, S, S, S, S, S}},
        // (0.1f + 0.5f) / 2 equals 0.3f in single precision; in double it is below.
        {"CPU mean in single precision", [] { cpuUserPercentThreshold = 0.3f; cpuSystemPercentThreshold = 0.3f; },
         [] { countCPU({0.1f, 0.1f, 0.5f, 0.5f}); }, {6, 6, S, S, S, S, S, S, S}},
        {"no CPUs: the NaN mean counts as below", [] {}, [] { countCPU({}); }, {0, 0, S, S, S, S, S, S, S}},
        {"no CPU list with a count: no crash, below", [] {},
         [] {
             int count = 4;
             checkAndSetCPUThresholdCounters(nullptr, &count, &cpuUserPercentThreshold, &cpuSystemPercentThreshold,
                                             &cpuUserThresholdCounter, &cpuSystemThresholdCounter,
                                             &cpuUserThresholdNotificationDelayEnabled,
                                             &cpuSystemThresholdNotificationDelayEnabled);
         },
         {0, 0, S, S, S, S, S, S, S}},
        {"held CPU quantity keeps its countdown",
         [] { cpuUserThresholdNotificationDelayEnabled = true; cpuUserPercentThreshold = 99; cpuSystemPercentThreshold = 99; },
         [] { countCPU({1, 1}); }, {S, 0, S, S, S, S, S, S, S}},
        // Element 6 page faults, 4 total swap, 5 used swap.
        {"RAM compares elements 6, 4 and 5",
         [] { ramPageRateThreshold = 9; ramSwapTotalThreshold = 8; ramSwapUsedThreshold = 3; },
         [] { countRAM({100, 100, 100, 100, 7, 3, 9}); }, {S, S, 6, 0, 6, S, S, S, S}},
        {"RAM threshold widened to 64 bits",
         [] { ramPageRateThreshold = INT_MAX; ramSwapTotalThreshold = INT_MAX; ramSwapUsedThreshold = INT_MAX; },
         [] { countRAM({0, 0, 0, 0, 1LL << 40, (1LL << 32) + 1, INT_MAX - 1LL}); }, {S, S, 0, 6, 6, S, S, S, S}},
        {"RAM held quantities keep their countdowns",
         [] { ramSwapTotalThresholdNotificationDelayEnabled = true; ramSwapTotalThreshold = 99; },
         [] { countRAM({0, 0, 0, 0, 0, 0, 0}); }, {S, S, 6, S, 6, S, S, S, S}},
        {"data bus means of 1 and 2 give 1", [] { dataBusIosPgrThreshold = 1; dataBusTotTicksThreshold = 2; },
         [] { countDataBus({{1, 1}, {2, 2}}); }, {S, S, S, S, S, 6, 0, S, S}},
        {"data bus means of -1 and -2 give -1, below 0", [] {},
         [] { countDataBus({{-1, -1}, {-2, -2}}); }, {S, S, S, S, S, 0, 0, S, S}},
        {"data bus mean truncates toward zero", [] { dataBusIosPgrThreshold = -1; dataBusTotTicksThreshold = -1; },
         [] { countDataBus({{-1, -1}, {-2, -2}}); }, {S, S, S, S, S, 6, 6, S, S}},
        {"data bus ios_pgr and tot_ticks are elements 8 and 9",
         [] { dataBusIosPgrThreshold = 7; dataBusTotTicksThreshold = 8; },
         [] { countDataBus({{7, 3}}); }, {S, S, S, S, S, 6, 0, S, S}},
        {"data bus differences near the 64-bit limit",
         [] { dataBusIosPgrThreshold = INT_MAX; dataBusTotTicksThreshold = 0; },
         [] { countDataBus({{LLONG_MAX, LLONG_MIN}, {LLONG_MAX, LLONG_MIN}}); }, {S, S, S, S, S, 6, 0, S, S}},
        {"no disk devices", [] { dataBusTotTicksThresholdNotificationDelayEnabled = true; },
         [] { countDataBus({}); }, {S, S, S, S, S, 0, S, S, S}},
        {"no disk list with a count", [] {},
         [] {
             int count = 3;
             checkAndSetDataBusThresholdCounters(nullptr, &count, &dataBusIosPgrThreshold, &dataBusTotTicksThreshold,
                                                 &dataBusIosPgrThresholdCounter, &dataBusTotTicksThresholdCounter,
                                                 &dataBusIosPgrThresholdNotificationDelayEnabled,
                                                 &dataBusTotTicksThresholdNotificationDelayEnabled);
         },
         {S, S, S, S, S, 0, 0, S, S}},
        {"network received and transmitted means", [] { networkRxThreshold = 15; networkTxThreshold = 2001; },
         [] { countNetwork({10, 1000, 20, 3000}); }, {S, S, S, S, S, S, S, 6, 0}},
        {"no interfaces", [] {}, [] { countNetwork({}); }, {S, S, S, S, S, S, S, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useDefaults();
        for (int* counter : kCounters) *counter = S;
        row.setUp();
        row.count();
        std::vector<int> counters;
        for (int* counter : kCounters) counters.push_back(*counter);
        EXPECT_EQ(counters, row.expected);
    }
}

TEST_F(ThresholdsTest, WindowsAndHolds) {
    using Notified = std::map<std::string, std::vector<int>>;  // resource type -> passes that notified
    struct Row {
        const char* name;
        std::function<void()> setUp;
        int passes;
        std::function<void(int pass)> measure;
        Notified expected;  // types not listed must not be notified
    };
    auto allNine = [](std::vector<int> passes) {
        Notified result;
        for (const char* type : kResourceTypes) result[type] = passes;
        return result;
    };
    std::vector<Row> rows = {
        {"defaults: always above, notified at passes 10, 81, 152", [] {}, 152, [](int) { countAll(0); },
         allNine({10, 81, 152})},
        {"a value below after window - 1 counts resets the counter",
         [] { cpuUserPercentThreshold = 50; }, 25,
         [](int pass) { countCPU({pass == 10 ? 49.9f : 50.0f, -1}); }, {{"CPU User %", {20}}}},
        {"threshold equal to the value counts", [] { networkTxThreshold = 5000; }, 10,
         [](int) { countNetwork({-1, 5000}); }, {{"Network Tx Bytes", {10}}}},
        {"window 0: every ceil(delay / period) + 2 passes, whatever the readings",
         [] { cpuWindowSize = 0; cpuUserPercentThreshold = cpuSystemPercentThreshold = 100; }, 130,
         [](int) { countCPU({1, 1}); }, {{"CPU User %", {1, 63, 125}}, {"CPU System %", {1, 63, 125}}}},
        {"negative window behaves as 0",
         [] { networkWindowSize = -5; networkRxThreshold = networkTxThreshold = INT_MAX; }, 70,
         [](int) { countNetwork({1, 1}); }, {{"Network Rx Bytes", {1, 63}}, {"Network Tx Bytes", {1, 63}}}},
        {"delay 0: the next check ends the hold", [] {
             ramNotificationDelay = 0;
             ramSwapTotalThreshold = ramSwapUsedThreshold = INT_MAX;
         },
         40, [](int) { countRAM({0, 0, 0, 0, 0, 0, 0}); }, {{"RAM Page Rate", {10, 21, 32}}}},
        // A pass every 30 s: the CPU at every pass, the RAM at every second one.
        // The RAM hold is counted down by 60 at every pass, so it lasts half its delay.
        {"CPU period 30, RAM period 60", [] {
             CPUPeriod = 30;
             cpuSystemPercentThreshold = 100;
             ramSwapTotalThreshold = ramSwapUsedThreshold = INT_MAX;
         },
         150,
         [](int pass) {
             countCPU({0, 0});
             if (pass % 2 == 0) countRAM({0, 0, 0, 0, 0, 0, 0});
         },
         {{"CPU User %", {10, 141}}, {"RAM Page Rate", {20, 100}}}},
        {"data bus means -1 never notify, means 1 notify at threshold 1", [] { dataBusTotTicksThreshold = 1; }, 10,
         [](int) { countDataBus({{-1, 1}, {-2, 2}}); }, {{"DataBus Tot Ticks", {10}}}},
        {"no devices: the other resources go on", [] {}, 10,
         [](int) {
             countCPU({0, 0});
             countRAM({0, 0, 0, 0, 0, 0, 0});
             countDataBus({});
             countNetwork({0, 0});
         },
         [&] {
             Notified n = allNine({10});
             n.erase("DataBus Ios Pgr");
             n.erase("DataBus Tot Ticks");
             return n;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useDefaults();
        std::remove(errorLogPath().c_str());
        row.setUp();
        Notified notified;
        size_t recordsSoFar = 0;
        for (int pass = 1; pass <= row.passes; ++pass) {
            row.measure(pass);
            ASSERT_EQ(windowCheck(), RC_OK);
            std::vector<std::string> types = loggedResourceTypes();
            for (size_t i = recordsSoFar; i < types.size(); ++i) notified[types[i]].push_back(pass);
            recordsSoFar = types.size();
        }
        EXPECT_EQ(notified, row.expected);
    }
}

TEST_F(ThresholdsTest, HoldSetsCounterToDelayAndBelowTestSeesIt) {
    cpuNotificationDelay = 120;
    cpuSystemPercentThreshold = 100;
    for (int i = 0; i < 10; ++i) countCPU({0, 0});
    // Everything else stays at 0 measurements.
    ramPageRateThresholdCounter = -3;
    ASSERT_EQ(windowCheck(), RC_OK);
    EXPECT_TRUE(cpuUserThresholdNotificationDelayEnabled);
    EXPECT_EQ(cpuUserThresholdCounter, 120);

    struct Row {
        const char* name;
        int counterValue;  // given to the CPU user counter; the others are 0 or below
        bool initialFlag;
        bool expectedFlag;
    };
    std::vector<Row> rows = {
        {"held quantity: the record is written", 120, false, false},
        {"all zero or below", 0, false, true},
        {"negative countdown counts as below", -60, false, true},
        {"one positive counter leaves the flag unchanged", 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cpuUserThresholdCounter = row.counterValue;
        bool below = row.initialFlag;
        EXPECT_EQ(checkIfMeasurementsAreBelowThresholds(
                      &below, &cpuUserThresholdCounter, &cpuSystemThresholdCounter, &ramPageRateThresholdCounter,
                      &ramSwapTotalThresholdCounter, &ramSwapUsedThresholdCounter, &dataBusIosPgrThresholdCounter,
                      &dataBusTotTicksThresholdCounter, &networkRxThresholdCounter, &networkTxThresholdCounter),
                  RC_OK);
        EXPECT_EQ(below, row.expectedFlag);
    }
}

TEST_F(ThresholdsTest, NotificationMessageText) {
    struct Row {
        const char* name;
        std::function<void()> setUp;  // one quantity at its window
        std::string resourceType;
        std::string message;
    };
    std::vector<Row> rows = {
        {"float threshold with one decimal", [] { cpuUserPercentThreshold = 50.1f; cpuUserThresholdCounter = 10; },
         "CPU User %",
         "'CPU User %' has been detected to be above the threshold '50.1' for the last '10' measurements (window is "
         "set to '10').\nYou will not receive another notification for 'CPU User %' for at least '3600' seconds.\n"},
        {"float threshold 0 as 0.0, counter beyond the window",
         [] { cpuSystemThresholdCounter = 12; cpuNotificationDelay = 45; }, "CPU System %",
         "'CPU System %' has been detected to be above the threshold '0.0' for the last '12' measurements (window "
         "is set to '10').\nYou will not receive another notification for 'CPU System %' for at least '45' "
         "seconds.\n"},
        {"integer threshold", [] { networkRxThreshold = 10000; networkRxThresholdCounter = 10; }, "Network Rx Bytes",
         "'Network Rx Bytes' has been detected to be above the threshold '10000' for the last '10' measurements "
         "(window is set to '10').\nYou will not receive another notification for 'Network Rx Bytes' for at least "
         "'3600' seconds.\n"},
        {"non-finite float threshold as printf prints it",
         [] { cpuUserPercentThreshold = INFINITY; cpuUserThresholdCounter = 10; }, "CPU User %",
         "'CPU User %' has been detected to be above the threshold 'inf' for the last '10' measurements (window is "
         "set to '10').\nYou will not receive another notification for 'CPU User %' for at least '3600' seconds.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useDefaults();
        std::remove(errorLogPath().c_str());
        row.setUp();
        ASSERT_EQ(windowCheck(), RC_OK);
        // "[" eight digits "][" the timestamp "][testhost] " and the rest.
        std::string text = errorLogText();
        size_t idStart = text.find("][testhost] ");
        ASSERT_NE(idStart, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, 1) + text.substr(9, 2), "[][") << text;
        EXPECT_EQ(text.find_first_not_of("0123456789", 1), 9u) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789", 11), idStart) << text;
        EXPECT_EQ(text.substr(idStart + 12),
                  "Resource Type: '" + row.resourceType + "': Notification Message: " + row.message);
    }
}

TEST_F(ThresholdsTest, FailedErrorLogStepStopsTheCheck) {
    cpuUserThresholdNotificationDelayEnabled = true;  // before the failure: counted down
    cpuUserThresholdCounter = 100;
    ramSwapTotalThresholdCounter = 10;  // at its window: its notification fails
    networkTxThresholdNotificationDelayEnabled = true;  // after it: untouched
    networkTxThresholdCounter = 100;
    dataBusIosPgrThresholdCounter = 10;  // after it: not notified
    logFileRoot = temp / "missing/";

    testing::internal::CaptureStderr();
    EXPECT_EQ(windowCheck(), RC_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutLineNumbers(err),
              "ERROR: notifications.cpp:N writeNotificationDetailsToErrorLog - Couldn't Write To Error Log\n"
              "ERROR: thresholds.cpp:N checkThresholdWindowsAndSendNotification - "
              "Couldn't Write Notification Details to Error Log\n");
    EXPECT_EQ(cpuUserThresholdCounter, 40);
    EXPECT_EQ(ramSwapTotalThresholdCounter, 10);
    EXPECT_FALSE(ramSwapTotalThresholdNotificationDelayEnabled);
    EXPECT_EQ(networkTxThresholdCounter, 100);
    EXPECT_EQ(dataBusIosPgrThresholdCounter, 10);
    EXPECT_FALSE(dataBusIosPgrThresholdNotificationDelayEnabled);

    // The next pass tries again and, with the log writable, goes on to the end.
    logFileRoot = logsDir + "/";
    EXPECT_EQ(windowCheck(), RC_OK);
    EXPECT_EQ(loggedResourceTypes(), (std::vector<std::string>{"RAM Swap Total", "DataBus Ios Pgr"}));
    EXPECT_EQ(ramSwapTotalThresholdCounter, 3600);
    EXPECT_TRUE(ramSwapTotalThresholdNotificationDelayEnabled);
    EXPECT_EQ(networkTxThresholdCounter, 40);
}

}  // namespace
