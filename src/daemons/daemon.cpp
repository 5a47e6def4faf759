#include "daemons/daemon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemons/CpuDaemon.h"
#include "daemons/DiskDaemon.h"
#include "daemons/RamDaemon.h"
#include "daemons/RocketRAID.h"
#include "daemons/client.h"
#include "daemons/commandline.h"
#include "daemons/lifecycle.h"
#include "daemons/pgflt.h"
#include "daemons/pgfltbpf.h"
#include "daemons/privileges.h"
#include "daemons/runstate.h"
#include "daemons/scheduler.h"
#include "daemons/settings.h"
#include "daemons/notifications.h"
#include "daemons/notificationupload.h"
#include "daemons/shipping.h"
#include "daemons/tasktopbpf.h"
#include "daemons/topprocesses.h"
#include "files/safefile.h"
#include "logger/logger.h"
#include "utilities/errorline.h"
#include "utilities/queue.h"
#include "utilities/utils.h"


// Start-up and shut-down report from the program's entry point.
#define MAIN_ERROR(message) printErrorLine(__FILE__, __LINE__, "main", (message))

RC setManualLogFileName(std::string* manualQLFFilename) {
    if (manualQLFFilename->empty()) return RC_OK;
    RC result = setLogFileName(*manualQLFFilename);
    if (result != RC_OK) ERROR_LINE("Couldn't set Log File Name");
    return result;
}

static RC parseSettings(int argc, char** argv) {
    return getCommandLineOptions(
        argc, argv, &verboseOutput, &CPUPeriod, &RAMPeriod, &DataBusPeriod, &NetworkPeriod, &cpuUserPercentThreshold,
        &cpuSystemPercentThreshold, &cpuWindowSize, &cpuNotificationDelay, &ramPageRateThreshold,
        &ramSwapTotalThreshold, &ramSwapUsedThreshold, &ramWindowSize, &ramNotificationDelay, &dataBusIosPgrThreshold,
        &dataBusTotTicksThreshold, &dataBusWindowSize, &dataBusNotificationDelay, &networkRxThreshold,
        &networkTxThreshold, &networkWindowSize, &networkNotificationDelay, &notificationsEnabled,
        &rocketRAIDMoritoringEnabled, &manualQLFFilename, &numberOfMeasurements, &serverhostname, &serverportnum,
        &shipEveryMinutes, &tlsGroups, &topProcesses);
}

// The first readings, which the first passes measure their differences against.
static void takeInitialReadings(const KernelRoots& roots) {
    meminfo(roots);
    totalRAM = static_cast<long long>(kb_main_total);
    get_HZ();
    io_sys_init(roots);
    choosePageFaultSource();
    getPageFaults(&previousPageFaults, roots);
    startTopProcesses();
    previousDataBus = getDataBusMeasurement(&previousDataBusDeviceNames, &previousDataBusNum, false);
    previousNetworkInterfaceInformation = getNetworkInterfaceInformation(roots);
}

static void releaseReadings() {
    delete[] previousDataBus;
    delete[] previousDataBusDeviceNames;
    previousDataBus = nullptr;
    previousDataBusDeviceNames = nullptr;
    totalDataBus = nullptr;
}

int runDaemon(int argc, char** argv, const ShippingSettings& shipping) {
    // Verbose lines reach a pipe or file as they are printed, also when the
    // daemon is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (setExecutableName(argv[0]) != RC_OK) {
        MAIN_ERROR("Setting Executable Name");
        return RC_ERROR;
    }
    if (parseSettings(argc, argv) != RC_OK) {
        MAIN_ERROR("Couldn't get command line options");
        return RC_ERROR;
    }
    // The BPF programs are loaded while the rights to load them are held,
    // before any thread starts; then the daemon becomes the service's user
    // and gives up every capability (the readings take none). The source is
    // said with the first readings.
    loadPageFaultPrograms();
    // QUARLD_TASK_WALK=iterator: the task iterator's program even where the
    // loop loads (to compare the two on one kernel, or to avoid the loop).
    const char* taskWalk = std::getenv("QUARLD_TASK_WALK");
    if (topProcesses > 0) loadTaskTopPrograms(taskWalk && std::strcmp(taskWalk, "iterator") == 0);
    if (dropPrivilegesAfterStartUp() != RC_OK) {
        MAIN_ERROR("Couldn't give up the start-up rights");
        return RC_ERROR;
    }
    if (createInitialJobs(&CPUPeriod, &RAMPeriod, &DataBusPeriod, &NetworkPeriod) != RC_OK) {
        MAIN_ERROR("Failed to Create Initial Jobs");
        return RC_ERROR;
    }
    if (setManualLogFileName(&manualQLFFilename) != RC_OK) {
        MAIN_ERROR("Couldn't set Log File Name");
        return RC_ERROR;
    }
    previousLogFileNameFull = getQuarlaneLogFileName();
    previousLogFileName = getQuarlaneLogFileNameShort();
    // A directory given with -f (sub/rack7) is reached below logs/ without links.
    resolveWithoutLinksBelow(logFileRoot);
    startShipping({serverhostname, serverportnum, getQuarlaneMachineID(), shipEveryMinutes}, shipping);
    startNotificationUploads({serverhostname, serverportnum, getQuarlaneMachineID(), shipEveryMinutes},
                             previousLogFileName, shipping);
    observeNotifications(noteNotificationForUpload);
    // Days that earlier runs left open or unsent, before today's file begins.
    catchUpEarlierDays(logFileRoot, previousLogFileName);
    measurementFlags = FREE_HUMANREADABLE;
    measurementFlags = measurementFlags | FREE_SI;
    if (initializeCPUDaemon(argv[0]) != RC_OK) {
        MAIN_ERROR("Couldn't Initialize CPU Daemon");
        return RC_ERROR;
    }
    totalCPU = static_cast<float>(static_cast<double>(smp_num_cpus) * 100.0);
    takeInitialReadings(realKernelRoots());
    referToLatestReadingsForHeader();
    if (verboseOutput) std::printf("Welcome to the Quarlane Daemon program!\n");

    currentDate = getCurrentQuarlaneLogFileDate();
    quarlaneMachineID = getQuarlaneMachineID();
    timestamp = getCurrentTimestamp();
    if (verboseOutput)
        std::printf("Date is: %lld, current timestamp is: %lld and the machine ID is: %s.\n", currentDate, timestamp,
                    quarlaneMachineID.c_str());
    if (logHeaderOfLatestReadings() != RC_OK) {
        MAIN_ERROR("Couldn't Log Header to QLF Log File");
        return RC_ERROR;
    }
    thresholdTimestamp = timestamp;
    if (logThresholdSettings() != RC_OK) {
        MAIN_ERROR("Couldn't Log Thresholds to QLF Log File");
        return RC_ERROR;
    }
    // The file begun is the one to fill, also when local midnight fell
    // between fixing the names and beginning it.
    rememberDayFileBegun();
    shipCopiesOfTheDay(previousLogFileNameFull);
    if (monitorRocketRAID() != RC_OK) {
        MAIN_ERROR("Couldn't Monitor Rocket RAID Cards");
        return RC_ERROR;
    }
    if (performMeasurements() != RC_OK) {
        MAIN_ERROR("Performing Measurements");
        return RC_ERROR;
    }

    io_sys_free();
    releaseReadings();
    if (closeJSONCompliantQLFLogFile(previousLogFileNameFull) != RC_OK)
        MAIN_ERROR("Couldn't close JSON Compliant log file");
    // The final file goes at once; the run ends when the uploads in hand are done.
    shipDayFile(previousLogFileNameFull, 0);
    finishShipping();
    finishNotificationUploads();
    if (verboseOutput) std::printf("Goodbye!\n");
    return RC_OK;
}
