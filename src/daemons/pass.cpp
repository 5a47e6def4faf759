#include "daemons/pass.h"

#include <cstdio>

#include "daemons/CpuDaemon.h"
#include "daemons/DiskDaemon.h"
#include "daemons/NetworkDaemon.h"
#include "daemons/RamDaemon.h"
#include "daemons/pgflt.h"
#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "daemons/thresholds.h"
#include "daemons/topprocesses.h"
#include "layout/qlfvocabulary.h"
#include "logger/logger.h"
#include "utilities/errorline.h"
#include "utilities/queue.h"
#include "utilities/utils.h"


// Every step of a pass reports as the pass's thread function. The threshold
// updates and the below-thresholds test only count and compare, and always
// succeed: their results are not looked at. The window check can fail (the
// notification command or the error log), and so can the append.
#define PASS_ERROR(message) ERROR_LINE_AS("takeMeasurementsThread", (message))
long long pageFaults = 0;

// The millisecond counters that the kernel keeps in 32 bits (rd_ticks,
// wr_ticks, tot_ticks, rq_ticks); ios_pgr is a level, not a count.
static bool isWrappingTickCounter(int position) {
    return position == DISK_READ_TICKS || position == DISK_WRITE_TICKS || position == DISK_TOTAL_TICKS ||
           position == DISK_REQUEST_TICKS;
}

// Completed reads and writes never fall on a living device. When they did, the
// device was re-created under the same name (a loop, dm or md device) and all
// its counters began again: a fall of its tick counters is no wrap then.
static bool wereDiskCountersReset(const long long* before, const long long* now) {
    return now[DISK_READ_IOS] < before[DISK_READ_IOS] || now[DISK_WRITE_IOS] < before[DISK_WRITE_IOS];
}

// The values one pass collects; every array belongs to the pass.
struct PassValues {
    float* cpu = nullptr;
    int numCPU = 0;
    long long* ram = nullptr;
    long long* dataBus = nullptr;
    int numDataBus = 0;
    std::string* dataBusNames = nullptr;  // owned by the previous disk reading
    long long* network = nullptr;
    int numNetwork = 0;
    std::string* networkNames = nullptr;
    bool measuredAnything = false;

    ~PassValues() {
        delete[] cpu;
        delete[] ram;
        delete[] dataBus;
        delete[] network;
        delete[] networkNames;
    }
};

static int periodOf(JOB type) {
    switch (type) {
        case CPU_JOB: return CPUPeriod;
        case RAM_JOB: return RAMPeriod;
        case DISK_JOB: return DataBusPeriod;
        case NETWORK_JOB: return NetworkPeriod;
    }
    return 0;
}

static int findByName(const std::string* names, int count, const std::string& name, int hint) {
    if (hint < count && names[hint] == name) return hint;
    for (int i = 0; i < count; ++i)
        if (names[i] == name) return i;
    return -1;
}

void diffDataBusByName(const long long* previous, const std::string* previousNames, int previousCount,
                       const long long* current, const std::string* currentNames, int currentCount,
                       long long* differences) {
    for (int disk = 0; disk < currentCount; ++disk) {
        int partner = previous ? findByName(previousNames, previousCount, currentNames[disk], disk) : -1;
        // A reset device is written as one without a previous reading.
        if (partner >= 0 &&
            wereDiskCountersReset(previous + DISK_COUNTER_COUNT * partner, current + DISK_COUNTER_COUNT * disk))
            partner = -1;
        for (int j = 0; j < DISK_COUNTER_COUNT; ++j) {
            long long now = current[DISK_COUNTER_COUNT * disk + j];
            if (partner < 0) {
                differences[DISK_COUNTER_COUNT * disk + j] = 0;
                continue;
            }
            long long before = previous[DISK_COUNTER_COUNT * partner + j];
            long long difference = now - before;
            if (difference < 0 && isWrappingTickCounter(j)) difference += 1LL << 32;
            differences[DISK_COUNTER_COUNT * disk + j] = difference;
        }
    }
}

void diffNetworkByName(const NetworkInterfaceInformation& previous, const NetworkInterfaceInformation& current,
                       long long* differences, std::string* names) {
    for (int i = 0; i < current.interfaceCount; ++i) {
        names[i] = current.interfaceName[i];
        int partner = findByName(previous.interfaceName, previous.interfaceCount, current.interfaceName[i], i);
        // The byte counters are 64-bit and do not wrap: a fall is a reset (the
        // interface re-created under its name, a driver reset), written as a
        // new interface is.
        if (partner >= 0 && (current.rxBytes[i] < previous.rxBytes[partner] ||
                             current.txBytes[i] < previous.txBytes[partner]))
            partner = -1;
        differences[2 * i] = partner < 0 ? 0 : current.rxBytes[i] - previous.rxBytes[partner];
        differences[2 * i + 1] = partner < 0 ? 0 : current.txBytes[i] - previous.txBytes[partner];
    }
}

// The new reading becomes the previous one. Only its valid entries are taken
// over (entries at and above interfaceCount carry no meaning), and the names
// are swapped rather than copied: the pass's reading ends with the pass.
static void keepAsPreviousNetworkReading(NetworkInterfaceInformation& current) {
    NetworkInterfaceInformation& previous = previousNetworkInterfaceInformation;
    previous.maxInterfaces = current.maxInterfaces;
    previous.interfaceCount = current.interfaceCount;
    for (int i = 0; i < current.interfaceCount; ++i) {
        previous.interfaceName[i].swap(current.interfaceName[i]);
        previous.txBytes[i] = current.txBytes[i];
        previous.rxBytes[i] = current.rxBytes[i];
    }
}

static void measureCPU(PassValues& values) {
    values.cpu = get_and_print_cpus(cpus_refresh(), 0);
    // Without a table the pass records an empty CPU list.
    if (!values.cpu) return;
    values.numCPU = static_cast<int>(smp_num_cpus);
    checkAndSetCPUThresholdCounters(values.cpu, &values.numCPU, &cpuUserPercentThreshold, &cpuSystemPercentThreshold,
                                    &cpuUserThresholdCounter, &cpuSystemThresholdCounter,
                                    &cpuUserThresholdNotificationDelayEnabled,
                                    &cpuSystemThresholdNotificationDelayEnabled);
}

static void printMemoryRow(const char* label, const unsigned long long* sizes, int count) {
    std::printf("%-7s", label);
    for (int i = 0; i < count; ++i) std::printf(" %11s", scale_size(sizes[i], measurementFlags, 1));
    std::printf("\n");
}

static void printMemoryTable() {
    std::printf("              total        used        free      shared  buff/cache   available\n");
    const unsigned long long mem[] = {kb_main_total,  kb_main_used, kb_main_free, kb_main_shared,
                                      kb_main_buffers + kb_main_cached, kb_main_available};
    const unsigned long long swap[] = {kb_swap_total, kb_swap_used, kb_swap_free};
    printMemoryRow("Mem:", mem, 6);
    printMemoryRow("Swap:", swap, 3);
}

static void measureRAM(PassValues& values) {
    meminfo();
    if (verboseOutput) printMemoryTable();
    getPageFaults(&pageFaults);
    long long countNow = pageFaults;
    // Processes that ended take their faults with them: never a negative rate.
    pageFaults = countNow - previousPageFaults;
    if (pageFaults < 0) pageFaults = 0;
    previousPageFaults = countNow;
    values.ram = new long long[MEM_VALUE_COUNT]{static_cast<long long>(kb_main_used),   static_cast<long long>(kb_main_shared),
                                  static_cast<long long>(kb_main_buffers), static_cast<long long>(kb_main_cached),
                                  static_cast<long long>(kb_swap_total),   static_cast<long long>(kb_swap_used),
                                  pageFaults};
    checkAndSetRAMThresholdCounters(values.ram, &ramPageRateThreshold, &ramSwapTotalThreshold, &ramSwapUsedThreshold,
                                    &ramPageRateThresholdCounter, &ramSwapTotalThresholdCounter,
                                    &ramSwapUsedThresholdCounter, &ramPageRateThresholdNotificationDelayEnabled,
                                    &ramSwapTotalThresholdNotificationDelayEnabled,
                                    &ramSwapUsedThresholdNotificationDelayEnabled);
}

static void measureDataBus(PassValues& values) {
    std::string* names = nullptr;
    int count = 0;
    long long* raw = getDataBusMeasurement(&names, &count, true);
    values.dataBus = new long long[static_cast<size_t>(DISK_COUNTER_COUNT) * (count > 0 ? count : 1)];
    diffDataBusByName(previousDataBus, previousDataBusDeviceNames, previousDataBusNum, raw, names, count,
                      values.dataBus);
    delete[] previousDataBus;
    delete[] previousDataBusDeviceNames;
    previousDataBus = raw;
    previousDataBusDeviceNames = names;
    previousDataBusNum = count;
    values.numDataBus = count;
    values.dataBusNames = names;
    checkAndSetDataBusThresholdCounters(values.dataBus, &values.numDataBus, &dataBusIosPgrThreshold,
                                        &dataBusTotTicksThreshold, &dataBusIosPgrThresholdCounter,
                                        &dataBusTotTicksThresholdCounter,
                                        &dataBusIosPgrThresholdNotificationDelayEnabled,
                                        &dataBusTotTicksThresholdNotificationDelayEnabled);
}

// The reading of the network pass, kept from pass to pass (only the pass
// thread uses it, one pass at a time).
static NetworkInterfaceInformation currentNetworkReading;

static void measureNetwork(PassValues& values) {
    NetworkInterfaceInformation& current = currentNetworkReading;
    getNetworkInfo(&current);
    int count = current.interfaceCount;
    values.numNetwork = count;
    values.network = new long long[static_cast<size_t>(2) * (count > 0 ? count : 1)];
    values.networkNames = new std::string[count > 0 ? count : 1];
    if (verboseOutput)
        for (int i = 0; i < count; ++i)
            std::printf("interface=%s { rx_bytes=%lld tx_bytes=%lld }\n", current.interfaceName[i].c_str(),
                        current.rxBytes[i], current.txBytes[i]);
    diffNetworkByName(previousNetworkInterfaceInformation, current, values.network, values.networkNames);
    keepAsPreviousNetworkReading(current);
    checkAndSetNetworkThresholdCounters(values.network, &values.numNetwork, &networkRxThreshold, &networkTxThreshold,
                                        &networkRxThresholdCounter, &networkTxThresholdCounter,
                                        &networkRxThresholdNotificationDelayEnabled,
                                        &networkTxThresholdNotificationDelayEnabled);
}

static void measureDueResource(JOB type, PassValues& values) {
    values.measuredAnything = true;
    switch (type) {
        case CPU_JOB: measureCPU(values); break;
        case RAM_JOB: measureRAM(values); break;
        case DISK_JOB: measureDataBus(values); break;
        case NETWORK_JOB: measureNetwork(values); break;
    }
}

static bool areAllBelowThresholds() {
    bool areMeasurementsBelowThresholds = false;
    checkIfMeasurementsAreBelowThresholds(&areMeasurementsBelowThresholds, &cpuUserThresholdCounter,
                                          &cpuSystemThresholdCounter, &ramPageRateThresholdCounter,
                                          &ramSwapTotalThresholdCounter, &ramSwapUsedThresholdCounter,
                                          &dataBusIosPgrThresholdCounter, &dataBusTotTicksThresholdCounter,
                                          &networkRxThresholdCounter, &networkTxThresholdCounter);
    return areMeasurementsBelowThresholds;
}

static void checkWindows() {
    if (checkThresholdWindowsOfSettings() != RC_OK)
        PASS_ERROR("Couldn't Check Threshold Windows and Send Notification");
}

static RC writeMeasurementRecord(long long measurementTimestamp, PassValues& values) {
    if (verboseOutput) std::printf("Insert a 'Measurement' record:\n");
    QLF_Measurement measurement =
        createMeasurement(measurementTimestamp, values.cpu, values.numCPU, values.ram, values.dataBus,
                          values.numDataBus, values.dataBusNames, values.network, values.numNetwork,
                          values.networkNames);
    // Only a pass that writes a record walks the processes (--top-processes).
    static std::vector<QLF_Process> namedProcesses;
    long long window = 0;
    if (takeTopProcesses(namedProcesses, &window)) {
        measurement.namesProcesses = true;
        measurement.processes = namedProcesses.data();
        measurement.numProcesses = static_cast<int>(namedProcesses.size());
        measurement.processWindowSeconds = window;
    }
    return insertMeasurement(measurement, previousLogFileNameFull);
}

static void takeMeasurements() {
    long long measurementTimestamp = getCurrentTimestamp();
    PassValues values;
    topJob = top();
    while (!empty() && topJob->period <= 0) {
        Job* due = pop();
        JOB type = due->jobType;
        delete due;
        push(new Job{periodOf(type), type});
        measureDueResource(type, values);
        topJob = top();
    }
    if (!values.measuredAnything) return;
    if (numberOfMeasurements != 0) ++numberOfMeasurementsTaken;
    checkWindows();
    if (areAllBelowThresholds()) return;
    // After local midnight and before the scheduler's roll-over nothing is written.
    if (!isCurrentQuarlaneLogFileNameShort(previousLogFileName)) return;
    if (writeMeasurementRecord(measurementTimestamp, values) != RC_OK) PASS_ERROR("Couldn't Insert Measurement");
}

void* takeMeasurementsThread(void*) {
    takeMeasurements();
    hasThreadCompleted.store(1);
    return nullptr;
}
