#pragma once

#include <string>

#include "config/config.h"

class QLF_Header {
public:
    QLF_Header();
    ~QLF_Header();

    long long date = 0;
    std::string id;
    float totalCPU = 0;
    long long totalRAM = 0;
    std::string* totalDataBus = nullptr;  // not owned
    int numTotalDataBus = 0;
    std::string* totalNetwork = nullptr;  // not owned
    int numTotalNetwork = 0;
};

struct QLF_Thresholds {
    long long timestamp;
    float cpuUserPercentThreshold;
    float cpuSystemPercentThreshold;
    int ramPageRateThreshold;
    int ramSwapTotalThreshold;
    int ramSwapUsedThreshold;
    int dataBusIosPgrThreshold;
    int dataBusTotTicksThreshold;
    int networkRxThreshold;
    int networkTxThreshold;
};

// The arrays belong to the measurement pass; the record only points at them.
struct QLF_Measurement {
    long long timestamp;
    float* cpuMeasurement;
    int numCPUMeasurements;
    long long* ramMeasurement;
    long long* dataBusMeasurement;
    int numDataBusMeasurements;
    std::string* dataBusMeasurementDeviceNames;
    long long* networkMeasurement;
    int numNetworkMeasurements;
    std::string* networkMeasurementInterfaceNames;
};

// True when the next measurement record must open a values block.
extern bool isFirstMeasurement;

extern const char* const QLF_OPENING_TEXT;       // "{\"log\":[\n"
extern const char* const QLF_CLOSING_TEXT;       // "\n\t]\n\t}\n]\n}\n"
extern const char* const QLF_VALUES_BLOCK_OPEN;  // ",\n\t{\"values\":[\n"

// The text a close appends: the closing text, after an empty values block
// when none is open.
std::string qlfClosingText(bool valuesBlockOpen);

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

// The record texts, as insert* appends them (tests and benchmarks use these).
std::string headerText(const QLF_Header& header);
std::string thresholdsText(const QLF_Thresholds& thresholds);
// Without the leading separator (",\n" or the values block opening).
void appendMeasurementText(std::string& out, const QLF_Measurement& measurement);

// Text forms used in the records: a JSON string with its quotes, and a float
// with one decimal (null when not finite).
void appendJSONString(std::string& out, const std::string& text);
void appendOneDecimal(std::string& out, float value);

// Called once on the main thread when the log writer's entry sets a user prefix.
RC setLogFileName(std::string filename);
