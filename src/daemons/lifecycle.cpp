#include "daemons/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "files/safefile.h"
#include "logger/logger.h"
#include "logger/qlfrepair.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

static void verboseLine(const char* text) {
    if (verboseOutput) std::printf("%s\n", text);
}

// The day's file that the last logHeader began or continued. logThresholds
// writes to the same file and start-up and roll-over remember it, so that a
// local midnight between these steps cannot split them over two files.
static std::string dayFileInUse;

std::string dayFileBegun() { return dayFileInUse; }

void rememberDayFileBegun() {
    previousLogFileNameFull = dayFileInUse;
    // The short name keeps the prefix as given, directories (-f sub/rack7) included,
    // as the day test compares it.
    bool belowLogRoot = dayFileInUse.compare(0, logFileRoot.size(), logFileRoot) == 0;
    previousLogFileName = belowLogRoot ? dayFileInUse.substr(logFileRoot.size()) : dayFileInUse;
}

void referToLatestReadingsForHeader() {
    totalDataBus = previousDataBusDeviceNames;
    totalNetwork = previousNetworkInterfaceInformation.interfaceName;
    totalNetworkNum = previousNetworkInterfaceInformation.interfaceCount;
}

RC logHeaderOfLatestReadings() {
    return logHeader(&currentDate, &quarlaneMachineID, &totalCPU, &totalRAM, &totalDataBus, &previousDataBusNum,
                     &totalNetwork, &totalNetworkNum);
}

RC logThresholdSettings() {
    return logThresholds(&thresholdTimestamp, &cpuUserPercentThreshold, &cpuSystemPercentThreshold,
                         &ramPageRateThreshold, &ramSwapTotalThreshold, &ramSwapUsedThreshold,
                         &dataBusIosPgrThreshold, &dataBusTotTicksThreshold, &networkRxThreshold,
                         &networkTxThreshold);
}

static RC insertNewHeader(long long* date, std::string* id, float* totalCPU, long long* totalRAM,
                          std::string** totalDataBus, int* numTotalDataBus, std::string** totalNetwork,
                          int* numTotalNetwork) {
    QLF_Header* header =
        createHeader(*date, *id, *totalCPU, *totalRAM, *totalDataBus, numTotalDataBus, *totalNetwork, numTotalNetwork);
    RC result = insertHeader(header, dayFileInUse);
    if (result != RC_OK) ERROR_LINE_AS("logHeader", "Couldn't insert Header into QLF Log File");
    delete header;
    return result;
}

RC logHeader(long long* date, std::string* id, float* totalCPU, long long* totalRAM, std::string** totalDataBus,
             int* numTotalDataBus, std::string** totalNetwork, int* numTotalNetwork) {
    dayFileInUse = getQuarlaneLogFileName();
    // Only a regular file counts, and a link is not followed: a FIFO planted
    // at the name cannot block the start, a device cannot be written to.
    std::string whyNotReadable;
    int existing = openRegularFile(dayFileInUse, O_RDONLY, QUARL_FILE_MODE, &whyNotReadable);
    bool exists = existing >= 0;
    struct stat entry;
    bool absent = !exists && lstat(dayFileInUse.c_str(), &entry) != 0;
    if (exists) close(existing);
    verboseLine("First lets check if the Log File Exists:");
    // A file that is there but cannot be read would be taken as absent and get
    // a second opening text and header: it is left as it is.
    if (!exists && !absent) {
        ERROR_LINE("Couldn't read the existing Log File: " + dayFileInUse + ": " + whyNotReadable);
        return RC_ERROR;
    }
    QLFContinuation state = QLF_BEGIN_ANEW;
    if (exists) {
        verboseLine("The Log File already Exists! Lets move on.");
        // A restart on the same day: continue the file so that it stays one
        // JSON document with a single header.
        if (prepareQLFLogFileForContinuation(dayFileInUse, &state) != RC_OK) return RC_ERROR;
        if (state == QLF_READY_FOR_RECORD) return RC_OK;
    } else {
        verboseLine("The Log File doesn't exist. Let's create it and insert a 'Header' record:");
    }
    if (state == QLF_BEGIN_ANEW && openJSONCompliantQLFLogFile(dayFileInUse) != RC_OK) {
        ERROR_LINE("Couldn't open JSON Compliant log file");
        return RC_ERROR;
    }
    RC result = insertNewHeader(date, id, totalCPU, totalRAM, totalDataBus, numTotalDataBus, totalNetwork,
                                numTotalNetwork);
    if (result == RC_OK) verboseLine("The Log File has now been created and the header inserted into it.");
    return result;
}

RC logThresholds(long long* thresholdTimestamp, float* cpuUserPercentThreshold, float* cpuSystemPercentThreshold,
                 int* ramPageRateThreshold, int* ramSwapTotalThreshold, int* ramSwapUsedThreshold,
                 int* dataBusIosPgrThreshold, int* dataBusTotTicksThreshold, int* networkRxThreshold,
                 int* networkTxThreshold) {
    verboseLine("Insert a 'Thresholds' record:");
    QLF_Thresholds* thresholds =
        createThresholds(*thresholdTimestamp, *cpuUserPercentThreshold, *cpuSystemPercentThreshold,
                         *ramPageRateThreshold, *ramSwapTotalThreshold, *ramSwapUsedThreshold,
                         *dataBusIosPgrThreshold, *dataBusTotTicksThreshold, *networkRxThreshold, *networkTxThreshold);
    if (dayFileInUse.empty()) dayFileInUse = getQuarlaneLogFileName();
    RC result = insertThresholds(thresholds, dayFileInUse);
    if (result != RC_OK) ERROR_LINE("Something went wrong during thresholds insertion");
    delete thresholds;
    return result;
}
