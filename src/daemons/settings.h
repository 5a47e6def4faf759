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
// --tls-groups: the key exchange groups the sender offers, in order (default DEFAULT_TLS_GROUPS).
extern std::string tlsGroups;
// --top-processes: how many processes each of a record's four lists names; 0: none (no "p" in records).
extern int topProcesses;

extern const char* const QUARLD_VERSION;  // "0.19", the project's VERSION in CMakeLists.txt
