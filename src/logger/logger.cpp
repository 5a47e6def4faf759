#include "logger/logger.h"

#include <cerrno>
#include <cstring>

#include "utilities/errorline.h"
#include "utilities/utils.h"

bool isFirstMeasurement = true;

namespace {

// Concatenated, not formatted: the record may hold a "%".
std::string recordWriteFailureMessage(const std::string& text) { return "Couldn't write '" + text + "' to log file"; }

}  // namespace

RC openJSONCompliantQLFLogFile() { return openJSONCompliantQLFLogFile(getQuarlaneLogFileName()); }

RC openJSONCompliantQLFLogFile(std::string fileName) {
    RC rc = writeToQuarlaneLogFile(fileName, QLF_OPENING_TEXT);
    if (rc != RC_OK)
        ERROR_LINE("Couldn't Write Opening '{\"log\":[' to JSON Compliant log file: " + fileName + ": " +
                   std::strerror(errno));
    return rc;
}

RC closeJSONCompliantQLFLogFile() { return closeJSONCompliantQLFLogFile(getQuarlaneLogFileName()); }

// The closing text closes a values block. When none is open (no measurement
// since the last thresholds record) an empty one is opened in the same append,
// so that the closed file is one JSON document. After a successful close no
// values block is open any more, so isFirstMeasurement is set: a measurement
// record always needs a new block after this point. A failed append leaves the
// file as it was (the append is whole or nothing), so the flag stays as it is.
RC closeJSONCompliantQLFLogFile(std::string fileName) {
    RC rc = writeToQuarlaneLogFile(fileName, qlfClosingText(!isFirstMeasurement));
    if (rc != RC_OK) {
        ERROR_LINE("Couldn't Write closing ']}]}' to JSON Compliant log file");
        return rc;
    }
    isFirstMeasurement = true;
    return rc;
}

QLF_Header* createHeader(long long date, std::string id, float totalCPU, long long totalRAM,
                         std::string* totalDataBus, int* numTotalDataBus, std::string* totalNetwork,
                         int* numTotalNetwork) {
    QLF_Header* header = new QLF_Header();
    header->date = (date == 0 || date == -1) ? getCurrentQuarlaneLogFileDate() : date;
    header->id = (id.empty() || id == "0" || id == "-1") ? getQuarlaneMachineID() : std::move(id);
    header->totalCPU = totalCPU;
    header->totalRAM = totalRAM;
    header->totalDataBus = totalDataBus;
    header->numTotalDataBus = numTotalDataBus != nullptr ? *numTotalDataBus : 0;
    header->totalNetwork = totalNetwork;
    header->numTotalNetwork = numTotalNetwork != nullptr ? *numTotalNetwork : 0;
    return header;
}

RC insertHeader(QLF_Header* header) { return insertHeader(header, getQuarlaneLogFileName()); }

RC insertHeader(QLF_Header* header, const std::string& fileName) {
    std::string text = headerText(*header);
    RC rc = writeToQuarlaneLogFile(fileName, text);
    if (rc != RC_OK) ERROR_LINE(recordWriteFailureMessage(text));
    return rc;
}

QLF_Thresholds* createThresholds(long long timestamp, float cpuUserPercentThreshold,
                                 float cpuSystemPercentThreshold, int ramPageRateThreshold,
                                 int ramSwapTotalThreshold, int ramSwapUsedThreshold,
                                 int dataBusIosPgrThreshold, int dataBusTotTicksThreshold,
                                 int networkRxThreshold, int networkTxThreshold) {
    QLF_Thresholds* thresholds = new QLF_Thresholds();
    thresholds->timestamp = (timestamp == 0 || timestamp == -1) ? getCurrentTimestamp() : timestamp;
    thresholds->cpuUserPercentThreshold = cpuUserPercentThreshold;
    thresholds->cpuSystemPercentThreshold = cpuSystemPercentThreshold;
    thresholds->ramPageRateThreshold = ramPageRateThreshold;
    thresholds->ramSwapTotalThreshold = ramSwapTotalThreshold;
    thresholds->ramSwapUsedThreshold = ramSwapUsedThreshold;
    thresholds->dataBusIosPgrThreshold = dataBusIosPgrThreshold;
    thresholds->dataBusTotTicksThreshold = dataBusTotTicksThreshold;
    thresholds->networkRxThreshold = networkRxThreshold;
    thresholds->networkTxThreshold = networkTxThreshold;
    return thresholds;
}

RC insertThresholds(QLF_Thresholds* thresholds) { return insertThresholds(thresholds, getQuarlaneLogFileName()); }

RC insertThresholds(QLF_Thresholds* thresholds, const std::string& fileName) {
    // Every thresholds record starts a new values block, written or not.
    isFirstMeasurement = true;
    std::string text = thresholdsText(*thresholds);
    RC rc = writeToQuarlaneLogFile(fileName, text);
    if (rc != RC_OK) ERROR_LINE(recordWriteFailureMessage(text));
    return rc;
}

QLF_Measurement createMeasurement(long long timestamp, float* cpuMeasurement, int numCPUMeasurements,
                                  long long* ramMeasurement, long long* dataBusMeasurement,
                                  int numDataBusMeasurements, std::string* dataBusMeasurementDeviceNames,
                                  long long* networkMeasurement, int numNetworkMeasurements,
                                  std::string* networkMeasurementInterfaceNames) {
    QLF_Measurement measurement;
    measurement.timestamp = (timestamp == 0 || timestamp == -1) ? getCurrentTimestamp() : timestamp;
    measurement.cpuMeasurement = cpuMeasurement;
    measurement.numCPUMeasurements = numCPUMeasurements;
    measurement.ramMeasurement = ramMeasurement;
    measurement.dataBusMeasurement = dataBusMeasurement;
    measurement.numDataBusMeasurements = numDataBusMeasurements;
    measurement.dataBusMeasurementDeviceNames = dataBusMeasurementDeviceNames;
    measurement.networkMeasurement = networkMeasurement;
    measurement.numNetworkMeasurements = numNetworkMeasurements;
    measurement.networkMeasurementInterfaceNames = networkMeasurementInterfaceNames;
    return measurement;
}

namespace {

// Measurement records are built in one text kept for the life of the process,
// so a pass allocates nothing for its record once the text has grown to the
// size of the largest record. Records are inserted by the measurement pass,
// one pass at a time; the RAID monitor writes only the error log.
std::string& keptRecordText() {
    static std::string text;
    return text;
}

// Builds the record in the kept text and appends it; the text stays there for
// the caller's error message.
RC appendMeasurementRecord(QLF_Measurement measurement, const std::string* fileName) {
    if (measurement.timestamp == 0) measurement.timestamp = getCurrentTimestamp();
    std::string& text = keptRecordText();
    buildMeasurementRecord(text, measurement, isFirstMeasurement);
    RC rc = fileName ? writeToQuarlaneLogFile(*fileName, text) : writeToQuarlaneLogFile(text);
    // Appends are whole or nothing: after a failed one the values block is
    // still to be opened, so the next record must open it.
    if (rc == RC_OK) isFirstMeasurement = false;
    return rc;
}

}  // namespace

// The timestamp is fixed before the text is built, so that the text written
// and the text in the error message are the same.
RC insertMeasurement(QLF_Measurement measurement) {
    RC rc = appendMeasurementRecord(measurement, nullptr);
    if (rc != RC_OK) ERROR_LINE(recordWriteFailureMessage(keptRecordText()));
    return rc;
}

RC insertMeasurement(QLF_Measurement measurement, const std::string& fileName) {
    RC rc = appendMeasurementRecord(measurement, &fileName);
    if (rc != RC_OK) ERROR_LINE(recordWriteFailureMessage(keptRecordText()));
    return rc;
}

RC setLogFileName(std::string filename) {
    RC rc = setQuarlaneLogFileName(std::move(filename));
    if (rc != RC_OK) ERROR_LINE("Couldn't set Log File Name");
    return rc;
}
