#pragma once

#include <string>

#include "config/config.h"

// The day's file from its beginning to its records: the opening text and
// header of a new file, the continuation of an existing one, the thresholds
// record. Start-up and the roll-over at midnight both begin a day this way.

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

// Start-up and roll-over share these: the header totals refer to the latest
// disk and network readings; the header and thresholds records of the day,
// from the daemon's globals and settings.
void referToLatestReadingsForHeader();
RC logHeaderOfLatestReadings();
RC logThresholdSettings();
