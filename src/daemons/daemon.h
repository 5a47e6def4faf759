#pragma once

#include <string>

#include "config/config.h"
#include "daemons/NetworkDaemon.h"
#include "daemons/shipping.h"

// State that start-up fills and the scheduler and passes carry on.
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

// The whole run: start-up, scheduler, shut-down, with SHIPPING's bounds (the
// daemon keeps the defaults; a test program lowers them). Returns the exit status.
int runDaemon(int argc, char** argv, const ShippingSettings& shipping = ShippingSettings{});
// The day's file prefix given with -f (nothing when empty).
RC setManualLogFileName(std::string* manualQLFFilename);
