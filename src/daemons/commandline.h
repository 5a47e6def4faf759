#pragma once

#include <string>

#include "config/config.h"
#include "layout/qlfvocabulary.h"

// The command line: its parser, the version line and the usage text.

// Parses the command line into the settings passed by pointer (in the order of
// the declarations of settings.h). Returns RC_OK when every argument was
// understood and converted (a --tls-groups list also usable by OpenSSL). Does not return for -V, -u, -h or an unrecognised
// option.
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
                         int* shipEveryMinutes = nullptr, std::string* tlsGroups = nullptr,
                         int* topProcesses = nullptr);

// The most processes --top-processes takes for each of its lists.
constexpr int MAX_TOP_PROCESSES = QLF_MAX_TOP_PROCESSES;

// Prints the version line on standard output and ends the process with status 0.
[[noreturn]] void version();
// Prints the usage text on standard error and ends the process with status 0.
[[noreturn]] void usage();
// The usage text itself, for tests of its layout.
std::string usageText();
