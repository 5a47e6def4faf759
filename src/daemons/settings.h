#pragma once

#include <string>

#include "config/config.h"

// Process-wide settings with their defaults. The command line parser writes
// them once on the main thread before any other thread exists; afterwards only
// the RAID monitor's start clears rocketRAIDMoritoringEnabled.
extern bool verboseOutput;
extern int CPUPeriod;
extern int RAMPeriod;
extern int DataBusPeriod;
extern int NetworkPeriod;
extern float cpuUserPercentThreshold;
extern float cpuSystemPercentThreshold;
extern int cpuWindowSize;
extern int cpuNotificationDelay;
extern int ramPageRateThreshold;
extern int ramSwapTotalThreshold;
extern int ramSwapUsedThreshold;
extern int ramWindowSize;
extern int ramNotificationDelay;
extern int dataBusIosPgrThreshold;
extern int dataBusTotTicksThreshold;
extern int dataBusWindowSize;
extern int dataBusNotificationDelay;
extern int networkRxThreshold;
extern int networkTxThreshold;
extern int networkWindowSize;
extern int networkNotificationDelay;
extern bool notificationsEnabled;
extern bool rocketRAIDMoritoringEnabled;
extern std::string manualQLFFilename;
extern int numberOfMeasurements;
extern std::string serverhostname;
extern std::string serverportnum;
// --ship-every: minutes between copies of the day's file sent during the day; 0: none.
extern int shipEveryMinutes;

extern const char* const QUARLD_VERSION;  // "0.19", the project's VERSION in CMakeLists.txt

// Parses the command line into the settings passed by pointer (in the order of
// the declarations above). Returns RC_OK when every argument was understood and
// converted. Does not return for -V, -u, -h or an unrecognised option.
RC getCommandLineOptions(int argc, char** argv, bool* verboseOutput, int* CPUPeriod, int* RAMPeriod,
                         int* DataBusPeriod, int* NetworkPeriod, float* cpuUserPercentThreshold,
                         float* cpuSystemPercentThreshold, int* cpuWindowSize, int* cpuNotificationDelay,
                         int* ramPageRateThreshold, int* ramSwapTotalThreshold, int* ramSwapUsedThreshold,
                         int* ramWindowSize, int* ramNotificationDelay, int* dataBusIosPgrThreshold,
                         int* dataBusTotTicksThreshold, int* dataBusWindowSize, int* dataBusNotificationDelay,
                         int* networkRxThreshold, int* networkTxThreshold, int* networkWindowSize,
                         int* networkNotificationDelay, bool* notificationsEnabled,
                         bool* rocketRAIDMoritoringEnabled, std::string* manualQLFFilename,
                         int* numberOfMeasurements, std::string* serverhostname, std::string* serverportnum,
                         int* shipEveryMinutes = nullptr);

// Prints the version line on standard output and ends the process with status 0.
[[noreturn]] void version();
// Prints the usage text on standard error and ends the process with status 0.
[[noreturn]] void usage();
// The usage text itself, for tests of its layout.
std::string usageText();
