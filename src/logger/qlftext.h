#pragma once

// The records of a QLF day's file as text, and the texts that open and close
// it: what the daemon appends (logger/logger.h) and what the tools write.
// A date or timestamp left 0 in a record is written as the current one.

#include <string>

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

// One process a measurement names (--top-processes): its figures for the
// period the record's window covers; ioBytes -1 when unreadable (left out),
// an empty unit when unknown (left out).
struct QLF_Process {
    int pid = 0;
    long long start = 0;  // clock ticks since boot
    std::string command;
    std::string unit;
    long long cpuMilliseconds = 0;
    long long majorFaults = 0;
    long long ioBytes = -1;
    long long rssKilobytes = 0;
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
    // Without namesProcesses the record has no "pw" and "p": as before the
    // option. With it, numProcesses may be 0.
    bool namesProcesses = false;
    const QLF_Process* processes = nullptr;
    int numProcesses = 0;
    long long processWindowSeconds = 0;
};

extern const char* const QLF_OPENING_TEXT;       // "{\"log\":[\n"
extern const char* const QLF_CLOSING_TEXT;       // "\n\t]\n\t}\n]\n}\n"
extern const char* const QLF_VALUES_BLOCK_OPEN;  // ",\n\t{\"values\":[\n"

// The text a close appends: the closing text, after an empty values block
// when none is open.
std::string qlfClosingText(bool valuesBlockOpen);

// The record texts, as insert* appends them (tests and benchmarks use these).
std::string headerText(const QLF_Header& header);
std::string thresholdsText(const QLF_Thresholds& thresholds);
// Without the leading separator (",\n" or the values block opening).
void appendMeasurementText(std::string& out, const QLF_Measurement& measurement);
// The record with its separator (the values block opening when it opens one),
// built into out (emptied first) with one allocation at most.
void buildMeasurementRecord(std::string& out, const QLF_Measurement& measurement, bool opensValuesBlock);

// Text forms used in the records: a JSON string with its quotes, and a float
// with one decimal (null when not finite).
void appendJSONString(std::string& out, const std::string& text);
void appendOneDecimal(std::string& out, float value);
