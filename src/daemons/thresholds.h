/*
 * Holds the state of the threshold checks for CPU, RAM, data bus and network measurements and
 * declares the functions that work on it. Each watched quantity has a counter and a delay flag,
 * and the two are read as a pair. The four check-and-set functions each take one group's
 * measurements, thresholds, counters and flags through pointers, while the window check takes all
 * four groups at once. checkThresholdWindowsOfSettings is the entry without arguments, which
 * supplies the process-wide variables itself.
 */
#pragma once

#include "config/config.h"

// Counters: consecutive measurements at or above the threshold while counting,
// the remaining notification delay in seconds while held (delay flag set).
extern int cpuUserThresholdCounter, cpuSystemThresholdCounter;
extern int ramPageRateThresholdCounter, ramSwapTotalThresholdCounter, ramSwapUsedThresholdCounter;
extern int dataBusIosPgrThresholdCounter, dataBusTotTicksThresholdCounter;
extern int networkRxThresholdCounter, networkTxThresholdCounter;
// The flag decides what its counter means: 3 with the flag clear is three measurements in a row at
// or above the threshold, 3 with the flag set is three seconds of delay left. Code that changes
// one has to keep the other in step, or a count is taken for a time.
extern bool cpuUserThresholdNotificationDelayEnabled, cpuSystemThresholdNotificationDelayEnabled;
extern bool ramPageRateThresholdNotificationDelayEnabled, ramSwapTotalThresholdNotificationDelayEnabled,
    ramSwapUsedThresholdNotificationDelayEnabled;
extern bool dataBusIosPgrThresholdNotificationDelayEnabled, dataBusTotTicksThresholdNotificationDelayEnabled;
extern bool networkRxThresholdNotificationDelayEnabled, networkTxThresholdNotificationDelayEnabled;

// The counter and flag parameters bear the names of the globals above and hide them in a
// definition that keeps these names, so such a body changes what the caller passed. CPU thresholds
// are float, those of the other groups int.
RC checkAndSetCPUThresholdCounters(float* cpuMeasurement, int* numCPUMeasurements, float* cpuUserPercentThreshold,
                                   float* cpuSystemPercentThreshold, int* cpuUserThresholdCounter,
                                   int* cpuSystemThresholdCounter, bool* cpuUserThresholdNotificationDelayEnabled,
                                   bool* cpuSystemThresholdNotificationDelayEnabled);
// Unlike the other three, this one takes no number of measurements. The measurements are long long
// but the thresholds int, so a threshold cannot be set above the int range.
RC checkAndSetRAMThresholdCounters(long long* ramMeasurement, int* ramPageRateThreshold, int* ramSwapTotalThreshold,
                                   int* ramSwapUsedThreshold, int* ramPageRateThresholdCounter,
                                   int* ramSwapTotalThresholdCounter, int* ramSwapUsedThresholdCounter,
                                   bool* ramPageRateThresholdNotificationDelayEnabled,
                                   bool* ramSwapTotalThresholdNotificationDelayEnabled,
                                   bool* ramSwapUsedThresholdNotificationDelayEnabled);
RC checkAndSetDataBusThresholdCounters(long long* dataBusMeasurement, int* numDataBusMeasurements,
                                       int* dataBusIosPgrThreshold, int* dataBusTotTicksThreshold,
                                       int* dataBusIosPgrThresholdCounter, int* dataBusTotTicksThresholdCounter,
                                       bool* dataBusIosPgrThresholdNotificationDelayEnabled,
                                       bool* dataBusTotTicksThresholdNotificationDelayEnabled);
RC checkAndSetNetworkThresholdCounters(long long* networkMeasurement, int* numNetworkMeasurements,
                                       int* networkRxThreshold, int* networkTxThreshold,
                                       int* networkRxThresholdCounter, int* networkTxThresholdCounter,
                                       bool* networkRxThresholdNotificationDelayEnabled,
                                       bool* networkTxThresholdNotificationDelayEnabled);

// Each group runs in the same order: period, thresholds, window size, counters, notification
// delay, flags. Neighbouring arguments are mostly int pointers, so two swapped ones still compile;
// a new quantity needs its place in all three runs of its group.
RC checkThresholdWindowsAndSendNotification(
    int* CPUPeriod, float* cpuUserPercentThreshold, float* cpuSystemPercentThreshold, int* cpuWindowSize,
    int* cpuUserThresholdCounter, int* cpuSystemThresholdCounter, int* cpuNotificationDelay,
    bool* cpuUserThresholdNotificationDelayEnabled, bool* cpuSystemThresholdNotificationDelayEnabled,
    int* RAMPeriod, int* ramPageRateThreshold, int* ramSwapTotalThreshold, int* ramSwapUsedThreshold,
    int* ramWindowSize, int* ramPageRateThresholdCounter, int* ramSwapTotalThresholdCounter,
    int* ramSwapUsedThresholdCounter, int* ramNotificationDelay, bool* ramPageRateThresholdNotificationDelayEnabled,
    bool* ramSwapTotalThresholdNotificationDelayEnabled, bool* ramSwapUsedThresholdNotificationDelayEnabled,
    int* DataBusPeriod, int* dataBusIosPgrThreshold, int* dataBusTotTicksThreshold, int* dataBusWindowSize,
    int* dataBusIosPgrThresholdCounter, int* dataBusTotTicksThresholdCounter, int* dataBusNotificationDelay,
    bool* dataBusIosPgrThresholdNotificationDelayEnabled, bool* dataBusTotTicksThresholdNotificationDelayEnabled,
    int* NetworkPeriod, int* networkRxThreshold, int* networkTxThreshold, int* networkWindowSize,
    int* networkRxThresholdCounter, int* networkTxThresholdCounter, int* networkNotificationDelay,
    bool* networkRxThresholdNotificationDelayEnabled, bool* networkTxThresholdNotificationDelayEnabled);

// The window check over the process-wide settings, counters and delay flags,
// in the order above: what every measurement pass calls.
RC checkThresholdWindowsOfSettings();

// The answer comes back through the first pointer, apart from the RC returned. Only counters are
// passed, without their flags, so the arguments alone do not tell a count of measurements from
// seconds of delay left.
RC checkIfMeasurementsAreBelowThresholds(bool* areMeasurementsBelowThresholds, int* cpuUserThresholdCounter,
                                         int* cpuSystemThresholdCounter, int* ramPageRateThresholdCounter,
                                         int* ramSwapTotalThresholdCounter, int* ramSwapUsedThresholdCounter,
                                         int* dataBusIosPgrThresholdCounter, int* dataBusTotTicksThresholdCounter,
                                         int* networkRxThresholdCounter, int* networkTxThresholdCounter);
