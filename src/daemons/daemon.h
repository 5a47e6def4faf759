#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "config/config.h"
#include "daemons/NetworkDaemon.h"

// State that start-up fills and the scheduler and passes carry on.
extern std::string previousLogFileNameFull;
extern std::string previousLogFileName;
extern int measurementFlags;
extern float totalCPU;
extern long long totalRAM;
extern long long previousPageFaults;
extern long long pageFaults;
extern long long* previousDataBus;
extern std::string* previousDataBusDeviceNames;
extern int previousDataBusNum;
extern NetworkInterfaceInformation previousNetworkInterfaceInformation;
extern std::string* totalDataBus;
extern std::string* totalNetwork;
extern int totalNetworkNum;
extern long long currentDate;
extern long long timestamp;
extern long long thresholdTimestamp;

extern int numberOfMeasurementsTaken;
extern struct Job* topJob;
extern pthread_t my_measurements;
extern std::atomic<int> hasThreadCompleted;

// The whole run: start-up, scheduler, shut-down. Returns the exit status.
int runDaemon(int argc, char** argv);
RC setManualLogFileName(std::string* manualQLFFilename);

// Start-up and roll-over share these: the header totals refer to the latest
// disk and network readings; the header and thresholds records of the day.
void referToLatestReadingsForHeader();
RC logHeaderOfLatestReadings();
RC logThresholdSettings();

RC performMeasurements();
// Starts each pass thread (pthread_create); tests put a failing one in its place.
extern int (*startPassThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void* takeMeasurementsThread(void* arg);

// Differences of a new disk reading against the previous one, paired by name
// (11 counters per disk); a disk without a previous reading gets 0s.
void diffDataBusByName(const long long* previous, const std::string* previousNames, int previousCount,
                       const long long* current, const std::string* currentNames, int currentCount,
                       long long* differences);
// Received/sent differences per interface (2 per interface), paired by name; a
// new interface keeps its name and gets 0s.
void diffNetworkByName(const NetworkInterfaceInformation& previous, const NetworkInterfaceInformation& current,
                       long long* differences, std::string* names);

// Begins the day's file when it does not exist yet (opening text and header);
// an existing file is made ready to be continued.
RC logHeader(long long* date, std::string* id, float* totalCPU, long long* totalRAM, std::string** totalDataBus,
             int* numTotalDataBus, std::string** totalNetwork, int* numTotalNetwork);
// The full name of the day's file that the last logHeader began or continued,
// and the remembering of it as the file being filled.
std::string dayFileBegun();
void rememberDayFileBegun();
RC logThresholds(long long* thresholdTimestamp, float* cpuUserPercentThreshold, float* cpuSystemPercentThreshold,
                 int* ramPageRateThreshold, int* ramSwapTotalThreshold, int* ramSwapUsedThreshold,
                 int* dataBusIosPgrThreshold, int* dataBusTotTicksThreshold, int* networkRxThreshold,
                 int* networkTxThreshold);
