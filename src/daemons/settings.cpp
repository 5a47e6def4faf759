/*
 * Defines the storage behind the extern settings of settings.h, each starting at the value that
 * holds until something overwrites it; a new setting needs both its declaration there and its
 * definition here.
 */
#include "daemons/settings.h"

#include "tls/groups.h"

bool verboseOutput = false;
int CPUPeriod = 60;
int RAMPeriod = 60;
int DataBusPeriod = 60;
int NetworkPeriod = 60;
float cpuUserPercentThreshold = 0;
float cpuSystemPercentThreshold = 0;
int cpuWindowSize = 10;
int cpuNotificationDelay = 3600;
int ramPageRateThreshold = 0;
int ramSwapTotalThreshold = 0;
int ramSwapUsedThreshold = 0;
int ramWindowSize = 10;
int ramNotificationDelay = 3600;
int dataBusIosPgrThreshold = 0;
int dataBusTotTicksThreshold = 0;
int dataBusWindowSize = 10;
int dataBusNotificationDelay = 3600;
int networkRxThreshold = 0;
int networkTxThreshold = 0;
int networkWindowSize = 10;
int networkNotificationDelay = 3600;
bool notificationsEnabled = false;
bool rocketRAIDMoritoringEnabled = false;
std::string manualQLFFilename;
int numberOfMeasurements = 0;
std::string serverhostname;
std::string serverportnum;
int shipEveryMinutes = 0;
std::string tlsGroups = DEFAULT_TLS_GROUPS;
int topProcesses = 0;

// A const pointer at namespace scope has internal linkage by default; the extern declaration
// included from settings.h is what lets other files link to it.
const char* const QUARLD_VERSION = QUARLD_VERSION_TEXT;  // the project's VERSION in CMakeLists.txt
