#pragma once

#include <atomic>
#include <string>

#include "daemons/NetworkDaemon.h"

// The state of a run that start-up fills and the scheduler, the roll-over and
// the passes carry on. Only one thread at a time uses it: the scheduler waits
// for each pass it starts.

// The day's file being filled, the previous readings and the header totals.
extern std::string previousLogFileNameFull;
extern std::string previousLogFileName;
extern int measurementFlags;
extern float totalCPU;
extern long long totalRAM;
extern long long previousPageFaults;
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

// The loop's count of passes, the head of the job queue, and whether a pass
// is running (0 while it runs, 1 once it has ended).
extern int numberOfMeasurementsTaken;
extern struct Job* topJob;
extern std::atomic<int> hasThreadCompleted;
