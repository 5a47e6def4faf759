#pragma once

// The day's file written: its opening text, the records appended to it (the
// text from logger/qlftext.h) and its closing text, and the user's prefix of
// its name. Without a file name the day's file of the moment is meant.

#include <string>

#include "config/config.h"
#include "logger/qlftext.h"

// True when the next measurement record must open a values block.
extern bool isFirstMeasurement;

RC openJSONCompliantQLFLogFile();
RC openJSONCompliantQLFLogFile(std::string fileName);
// Appends the closing text; when no values block is open (isFirstMeasurement)
// an empty one is opened first so that the closed file is valid JSON.
RC closeJSONCompliantQLFLogFile();
RC closeJSONCompliantQLFLogFile(std::string fileName);

QLF_Header* createHeader(long long date, std::string id, float totalCPU, long long totalRAM,
                         std::string* totalDataBus, int* numTotalDataBus, std::string* totalNetwork,
                         int* numTotalNetwork);
RC insertHeader(QLF_Header* header);
RC insertHeader(QLF_Header* header, const std::string& fileName);

QLF_Thresholds* createThresholds(long long timestamp, float cpuUserPercentThreshold,
                                 float cpuSystemPercentThreshold, int ramPageRateThreshold,
                                 int ramSwapTotalThreshold, int ramSwapUsedThreshold,
                                 int dataBusIosPgrThreshold, int dataBusTotTicksThreshold,
                                 int networkRxThreshold, int networkTxThreshold);
RC insertThresholds(QLF_Thresholds* thresholds);
RC insertThresholds(QLF_Thresholds* thresholds, const std::string& fileName);

QLF_Measurement createMeasurement(long long timestamp, float* cpuMeasurement, int numCPUMeasurements,
                                  long long* ramMeasurement, long long* dataBusMeasurement,
                                  int numDataBusMeasurements, std::string* dataBusMeasurementDeviceNames,
                                  long long* networkMeasurement, int numNetworkMeasurements,
                                  std::string* networkMeasurementInterfaceNames);
RC insertMeasurement(QLF_Measurement measurement);
// The same, appended to the named file (the pass writes to the file it
// remembered, not to the one of the date at the moment of the append).
RC insertMeasurement(QLF_Measurement measurement, const std::string& fileName);

// Called once on the main thread when the log writer's entry sets a user prefix.
RC setLogFileName(std::string filename);
