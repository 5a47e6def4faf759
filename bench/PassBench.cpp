// Costs of the pass's own work beside the collectors: the differences against
// the previous readings (disks and interfaces paired by name), the threshold
// counting and window check of all nine quantities, and the text of the
// measurement record. Arguments are the numbers of disks and interfaces.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "daemons/NetworkDaemon.h"
#include "daemons/pass.h"
#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "daemons/thresholds.h"
#include "logger/logger.h"

namespace {

// Times the in-memory work of a pass on made-up readings, so the results do not depend on the
// disks and interfaces of the machine. Two small helpers generate device names and counter values,
// and each benchmark lays them out in the flat arrays that the daemon's functions take: two values
// per CPU, eleven per disk and two per interface. The inputs are built before the timed loop. The
// threshold benchmark works on the daemon's global settings and counters, and changes them as it
// runs.
constexpr int CPUS = 16;

// Appends the index to the stem, so "vd" with a count of 3 gives vd0, vd1 and vd2. The names are
// distinct, which pairing by name relies on; a count of 0 gives an empty vector.
std::vector<std::string> names(const char* stem, int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(stem + std::to_string(i));
    return result;
}

// Gives evenly spaced, distinct values: a base of 3 yields 3, 7922, 15841 and so on. The LL suffix
// makes the multiplication 64 bits wide.
std::vector<long long> counters(int count, long long base) {
    std::vector<long long> result;
    for (int i = 0; i < count; ++i) result.push_back(base + 7919LL * i);
    return result;
}

void BM_DiffDataBusByName(benchmark::State& state) {
    int disks = static_cast<int>(state.range(0));
    std::vector<std::string> diskNames = names("vd", disks);
    std::vector<long long> previous = counters(11 * disks, 1000000);
    // Both readings use the same spacing, so values at the same position differ by 1500000 -
    // 1000000 = 500000. Every disk keeps its name and place, so this measures pairing when nothing
    // was added, removed or reordered.
    std::vector<long long> current = counters(11 * disks, 1500000);
    std::vector<long long> differences(static_cast<size_t>(11 * disks));
    for (auto _ : state) {
        diffDataBusByName(previous.data(), diskNames.data(), disks, current.data(), diskNames.data(), disks,
                          differences.data());
        benchmark::DoNotOptimize(differences.data());
    }
    state.counters["disks"] = disks;
}
BENCHMARK(BM_DiffDataBusByName)->Arg(1)->Arg(16)->Arg(500);

void BM_DiffNetworkByName(benchmark::State& state) {
    int interfaces = static_cast<int>(state.range(0));
    auto previous = std::make_unique<NetworkInterfaceInformation>();
    auto current = std::make_unique<NetworkInterfaceInformation>();
    std::vector<std::string> interfaceNames = names("eth", interfaces);
    for (int i = 0; i < interfaces; ++i) {
        // The writes go by index without a bounds check, so the structure must have room for the
        // largest argument registered below, 1024.
        previous->interfaceName[i] = current->interfaceName[i] = interfaceNames[static_cast<size_t>(i)];
        previous->rxBytes[i] = 1000 * i;
        previous->txBytes[i] = 2000 * i;
        // Both directions grow by 500 * i. Interface 3 goes from 3000 to 4500 received and from
        // 6000 to 7500 sent, a difference of 1500 each; interface 0 stays at zero.
        current->rxBytes[i] = 1500 * i;
        current->txBytes[i] = 2500 * i;
    }
    previous->interfaceCount = current->interfaceCount = interfaces;
    // Two differences per interface, so 1024 interfaces need 2048 slots; the paired names need one
    // slot each.
    std::vector<long long> differences(static_cast<size_t>(2 * interfaces));
    std::vector<std::string> pairedNames(static_cast<size_t>(interfaces));
    for (auto _ : state) {
        diffNetworkByName(*previous, *current, differences.data(), pairedNames.data());
        benchmark::DoNotOptimize(differences.data());
    }
    state.counters["interfaces"] = interfaces;
}
BENCHMARK(BM_DiffNetworkByName)->Arg(4)->Arg(64)->Arg(1024);

// The four counter updates, the below-thresholds test and the window check
// of one pass with all four resources due. The counters are reset before each
// pass so that no window fills and nothing is notified.
void BM_ThresholdCounting(benchmark::State& state) {
    int disks = static_cast<int>(state.range(0));
    int interfaces = static_cast<int>(state.range(1));
    // One user and one system figure for each CPU, 32 values in all, every one at 12.5.
    std::vector<float> cpu(2 * CPUS, 12.5f);
    std::vector<long long> ram = {312, 10, 100, 400, 800, 0, 12};
    std::vector<long long> disk = counters(11 * disks, 3);
    std::vector<long long> net = counters(2 * interfaces, 153);
    int numCPU = CPUS;
    // These are the daemon's globals, set to 1,073,741,824 measurements and not put back
    // afterwards, so a benchmark added later in this program would find them changed.
    cpuWindowSize = ramWindowSize = dataBusWindowSize = networkWindowSize = 1 << 30;
    for (auto _ : state) {
        // The nine resets sit inside the timed loop and count towards the result; they are plain
        // assignments beside four passes over the arrays.
        cpuUserThresholdCounter = cpuSystemThresholdCounter = 0;
        ramPageRateThresholdCounter = ramSwapTotalThresholdCounter = ramSwapUsedThresholdCounter = 0;
        dataBusIosPgrThresholdCounter = dataBusTotTicksThresholdCounter = 0;
        networkRxThresholdCounter = networkTxThresholdCounter = 0;
        checkAndSetCPUThresholdCounters(cpu.data(), &numCPU, &cpuUserPercentThreshold, &cpuSystemPercentThreshold,
                                        &cpuUserThresholdCounter, &cpuSystemThresholdCounter,
                                        &cpuUserThresholdNotificationDelayEnabled,
                                        &cpuSystemThresholdNotificationDelayEnabled);
        checkAndSetRAMThresholdCounters(ram.data(), &ramPageRateThreshold, &ramSwapTotalThreshold,
                                        &ramSwapUsedThreshold, &ramPageRateThresholdCounter,
                                        &ramSwapTotalThresholdCounter, &ramSwapUsedThresholdCounter,
                                        &ramPageRateThresholdNotificationDelayEnabled,
                                        &ramSwapTotalThresholdNotificationDelayEnabled,
                                        &ramSwapUsedThresholdNotificationDelayEnabled);
        checkAndSetDataBusThresholdCounters(disk.data(), &disks, &dataBusIosPgrThreshold, &dataBusTotTicksThreshold,
                                            &dataBusIosPgrThresholdCounter, &dataBusTotTicksThresholdCounter,
                                            &dataBusIosPgrThresholdNotificationDelayEnabled,
                                            &dataBusTotTicksThresholdNotificationDelayEnabled);
        checkAndSetNetworkThresholdCounters(net.data(), &interfaces, &networkRxThreshold, &networkTxThreshold,
                                            &networkRxThresholdCounter, &networkTxThresholdCounter,
                                            &networkRxThresholdNotificationDelayEnabled,
                                            &networkTxThresholdNotificationDelayEnabled);
        // Takes no arguments, so unlike its neighbours it gets its windows and counters from
        // shared state. A quantity added to the pass must also be reset above, or its counter
        // would carry over between iterations.
        checkThresholdWindowsOfSettings();
        // Declared anew in each iteration, so that one pass's answer cannot carry over into the
        // next.
        bool below = false;
        checkIfMeasurementsAreBelowThresholds(&below, &cpuUserThresholdCounter, &cpuSystemThresholdCounter,
                                              &ramPageRateThresholdCounter, &ramSwapTotalThresholdCounter,
                                              &ramSwapUsedThresholdCounter, &dataBusIosPgrThresholdCounter,
                                              &dataBusTotTicksThresholdCounter, &networkRxThresholdCounter,
                                              &networkTxThresholdCounter);
        benchmark::DoNotOptimize(below);
    }
}
// The pairs are disks, then interfaces. The largest, 500 and 1024, makes the checks go over 5,500
// disk values and 2,048 network values.
BENCHMARK(BM_ThresholdCounting)->Args({1, 4})->Args({16, 64})->Args({500, 1024});

// The text of one record with 16 CPUs, appended to a kept string as the
// writer does.
void BM_MeasurementRecordText(benchmark::State& state) {
    int disks = static_cast<int>(state.range(0));
    int interfaces = static_cast<int>(state.range(1));
    std::vector<float> cpu;
    // Values run from 0 to about 11.47 in steps of 0.37, so the formatting meets varied fractions
    // instead of one repeated number.
    for (int i = 0; i < 2 * CPUS; ++i) cpu.push_back(0.37f * static_cast<float>(i));
    std::vector<long long> ram = {312540, 10240, 100352, 4000128, 8388604, 0, 12};
    std::vector<long long> disk = counters(11 * disks, 3);
    std::vector<std::string> diskNames = names("vd", disks);
    std::vector<long long> net = counters(2 * interfaces, 153);
    std::vector<std::string> interfaceNames = names("eth", interfaces);
    // Built once before the loop, so only turning it into text is timed. The vectors whose
    // pointers it receives are declared earlier and therefore outlive it.
    QLF_Measurement measurement =
        createMeasurement(1709625660, cpu.data(), CPUS, ram.data(), disk.data(), disks, diskNames.data(), net.data(),
                          interfaces, interfaceNames.data());
    std::string text;
    for (auto _ : state) {
        // The text is appended, so without this it would grow with every iteration and the bytes
        // counter would cover all the records. Clearing leaves the string's capacity in place in
        // the usual libraries, so later iterations need not allocate it again.
        text.clear();
        appendMeasurementText(text, measurement);
        benchmark::DoNotOptimize(text.data());
    }
    // After the loop the string holds just the last record, so this is the size of one record.
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MeasurementRecordText)->Args({1, 4})->Args({16, 64})->Args({500, 1024});

}  // namespace
