// Threshold counters, windows and notification holds of the nine watched
// quantities.

#include "daemons/thresholds.h"

#include <string>

#include "daemons/notifications.h"
#include "daemons/settings.h"
#include "layout/notificationkinds.h"
#include "layout/qlfvocabulary.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

// A counter has two meanings, chosen by its flag below. With the flag false it is the number of
// measurements in a row at or above the threshold; with the flag true it is what remains of the
// hold after a notification.
int cpuUserThresholdCounter = 0, cpuSystemThresholdCounter = 0;
int ramPageRateThresholdCounter = 0, ramSwapTotalThresholdCounter = 0, ramSwapUsedThresholdCounter = 0;
int dataBusIosPgrThresholdCounter = 0, dataBusTotTicksThresholdCounter = 0;
int networkRxThresholdCounter = 0, networkTxThresholdCounter = 0;
// checkWindow sets a flag once a notification has been sent and logged, and clears it when the
// hold has run out. Flag and counter have to change together, as the flag says how the counter is
// read.
bool cpuUserThresholdNotificationDelayEnabled = false, cpuSystemThresholdNotificationDelayEnabled = false;
bool ramPageRateThresholdNotificationDelayEnabled = false, ramSwapTotalThresholdNotificationDelayEnabled = false,
     ramSwapUsedThresholdNotificationDelayEnabled = false;
bool dataBusIosPgrThresholdNotificationDelayEnabled = false, dataBusTotTicksThresholdNotificationDelayEnabled = false;
bool networkRxThresholdNotificationDelayEnabled = false, networkTxThresholdNotificationDelayEnabled = false;

namespace {

// One counting step. A held quantity's counter is a countdown and is left alone.
template <typename Value, typename Threshold>
void countMeasurement(Value value, Threshold threshold, int* counter, bool* delayEnabled) {
    // Adding to or clearing a countdown would change the length of the hold. Otherwise only an
    // unbroken run counts, and a value equal to the threshold belongs to it: with a threshold of
    // 80, the values 80, 95 and 70 take the counter to 1, 2 and back to 0.
    if (*delayEnabled) {
        return;
    }
    // A NaN mean compares false and so counts as below.
    if (value >= threshold) {
        *counter += 1;
    } else {
        *counter = 0;
    }
}

// A resource with nothing to average (no device, no interface, no CPU list)
// has no mean: its counting counters drop to 0.
void countNoMean(int* counter, bool* delayEnabled) {
    // A hold must survive a pass without measurements: with its countdown set to 0 here, the next
    // checkWindow would end it at once.
    if (!*delayEnabled) {
        *counter = 0;
    }
}

// Mean of one column of a table of signed 64-bit records, truncated toward
// zero. The sum is taken wider than 64 bits so that large differences cannot
// overflow it; the mean of 64-bit values always fits in 64 bits, and equals the
// 64-bit result whenever that one does not overflow.
long long columnMean(const long long* records, int count, int recordSize, int column) {
    __int128 sum = 0;
    for (int i = 0; i < count; ++i) {
        // Records lie one after another, recordSize values each: with a recordSize of 11, column 8
        // of record 2 is at index 2 * 11 + 8 = 30. The index is widened before the multiplication
        // so that the product is not computed as an int.
        sum += records[static_cast<long>(i) * recordSize + column];
    }
    // count must be above 0, which the callers make sure of by returning early. Truncation moves
    // the mean toward zero: 3 and 4 give 3, while -3 and -4 give -3.
    return static_cast<long long>(sum / count);
}

// The threshold is kept as a pointer (one of the two) and written as text only
// for a notification, so a pass that notifies nobody formats nothing.
struct Quantity {
    // One row of the window check. Of the two threshold pointers one is set and the other null.
    // The counter and the flag point at the caller's variables, so checkWindow changes them for
    // good even through a const Quantity. The delay and the period must be in the same unit, as
    // the one is counted down by the other.
    const char* resourceType;
    const float* floatThreshold;
    const int* intThreshold;
    int* counter;
    bool* delayEnabled;
    int* window;
    int* delay;
    int* period;
};

std::string floatThresholdText(float threshold) {
    // One decimal is kept, so a threshold of 90 reads "90.0" in the message. The cast only makes
    // explicit the promotion that a float gets as a variadic argument.
    return formatText("%.1f", static_cast<double>(threshold));
}

std::string thresholdTextOf(const Quantity& quantity) {
    // The null test on floatThreshold decides the type, so intThreshold is read only when there is
    // no float one and must then be set.
    return quantity.floatThreshold ? floatThresholdText(*quantity.floatThreshold)
                                   : std::to_string(*quantity.intThreshold);
}

std::string notificationMessageFor(const Quantity& quantity) {
    std::string message = "'";
    message += quantity.resourceType;
    message += "' has been detected to be above the threshold '";
    message += thresholdTextOf(quantity);
    message += "' for the last '";
    // The counter still holds the number of measurements here. The message therefore has to be
    // built before checkWindow overwrites the counter with the delay, or it would report seconds
    // as measurements.
    message += std::to_string(*quantity.counter);
    message += "' measurements (window is set to '";
    message += std::to_string(*quantity.window);
    message += "').\n";
    message += "You will not receive another notification for '";
    message += quantity.resourceType;
    message += "' for at least '";
    message += std::to_string(*quantity.delay);
    message += "' seconds.\n";
    return message;
}

// The two failures are kept apart only so that the caller can print a different error line for
// each; both end the pass with RC_ERROR.
enum class WindowResult { CHECKED, SEND_FAILED, ERROR_LOG_FAILED };

// The window check of one quantity. When a notification step fails the
// quantity stays counting with its counter unchanged, to be tried again at the
// next pass.
WindowResult checkWindow(const Quantity& quantity) {
    // With a delay of 60 and a period of 25 the counter goes 60, 35, 10, -15 over three passes,
    // and the fourth finds it not above 0, sets it to 0 and ends the hold. The hold thus lasts one
    // pass longer than the countdown itself, and may be longer than the delay but not shorter in
    // counted periods.
    if (*quantity.delayEnabled) {
        // The hold counts down by the resource's period at every pass, whether
        // or not the resource was measured in it.
        if (*quantity.counter > 0) {
            *quantity.counter -= *quantity.period;
        } else {
            *quantity.counter = 0;
            *quantity.delayEnabled = false;
        }
        // The pass that ends a hold does not look at the window as well. The quantity starts again
        // from 0 and needs a full run of measurements before it notifies anew.
        return WindowResult::CHECKED;
    }
    // Reaching the window is enough: with a window of 3, the third measurement in a row at or
    // above the threshold notifies, while counts of 1 and 2 return here.
    if (*quantity.counter < *quantity.window) {
        return WindowResult::CHECKED;
    }

    // Locals rather than the process-wide copies: the RAID monitor may be
    // reading those while this pass notifies.
    long long currentDate = getCurrentQuarlaneLogFileDate();
    long long timestamp = getCurrentTimestamp();
    std::string quarlaneMachineID = getQuarlaneMachineID();
    // A std::string copy is made because sendNotification is given the address of a string,
    // whereas the Quantity holds only a character pointer.
    std::string resourceType = quantity.resourceType;
    std::string notificationMessage = notificationMessageFor(quantity);

    // The notification is sent first and logged second, and the hold begins only after both. If
    // either step fails, the flag and the counter stay as they are, so the next pass goes through
    // both steps again if the counter still meets the window.
    if (sendNotification(&currentDate, &timestamp, &quarlaneMachineID, &resourceType, &notificationMessage) !=
        RC_OK) {
        return WindowResult::SEND_FAILED;
    }
    if (writeNotificationDetailsToErrorLog(&currentDate, &timestamp, &quarlaneMachineID, &resourceType,
                                           &notificationMessage) != RC_OK) {
        return WindowResult::ERROR_LOG_FAILED;
    }
    *quantity.delayEnabled = true;
    *quantity.counter = *quantity.delay;
    // From here the counter is a countdown that starts at the full delay. It is first reduced at
    // the next pass, not in this one.
    return WindowResult::CHECKED;
}

}  // namespace

// The parameters have the same names as variables of this file and hide them, so the function
// works only on what its caller passes in. The same holds for the other functions here that take
// counters as arguments.
RC checkAndSetCPUThresholdCounters(float* cpuMeasurement, int* numCPUMeasurements, float* cpuUserPercentThreshold,
                                   float* cpuSystemPercentThreshold, int* cpuUserThresholdCounter,
                                   int* cpuSystemThresholdCounter, bool* cpuUserThresholdNotificationDelayEnabled,
                                   bool* cpuSystemThresholdNotificationDelayEnabled) {
    // A pass whose CPU reading failed may bring no list; a count of 0 or less
    // gives no mean (0 / 0 is not a number and counts as below).
    int count = cpuMeasurement != nullptr ? *numCPUMeasurements : 0;
    // Both counters go through countNoMean, so a run of high measurements is broken by a pass
    // without a reading, while a running hold goes on.
    if (count <= 0) {
        countNoMean(cpuUserThresholdCounter, cpuUserThresholdNotificationDelayEnabled);
        countNoMean(cpuSystemThresholdCounter, cpuSystemThresholdNotificationDelayEnabled);
        return RC_OK;
    }
    // Single precision throughout, summed in CPU order.
    float userSum = 0.0f;
    float systemSum = 0.0f;
    for (int i = 0; i < count; ++i) {
        // The list holds two floats per CPU, user and then system: CPU 3 is at indexes 6 and 7. It
        // must therefore have at least 2 * count values.
        userSum += cpuMeasurement[2 * i];
        systemSum += cpuMeasurement[2 * i + 1];
    }
    // The mean over the CPUs is what is compared, not the busiest one: two CPUs at 90 and 60 give
    // 75, which stays below a threshold of 80.
    float userMean = userSum / static_cast<float>(count);
    float systemMean = systemSum / static_cast<float>(count);
    countMeasurement(userMean, *cpuUserPercentThreshold, cpuUserThresholdCounter,
                     cpuUserThresholdNotificationDelayEnabled);
    // The two quantities are counted independently: a high system mean does not affect the user
    // counter, and one of them may be held while the other counts.
    countMeasurement(systemMean, *cpuSystemPercentThreshold, cpuSystemThresholdCounter,
                     cpuSystemThresholdNotificationDelayEnabled);
    return RC_OK;
}

// Memory has one reading for the whole machine, so the values are compared as they are, with no
// mean taken. Only the counters change here; notifying is left to the window check.
RC checkAndSetRAMThresholdCounters(long long* ramMeasurement, int* ramPageRateThreshold, int* ramSwapTotalThreshold,
                                   int* ramSwapUsedThreshold, int* ramPageRateThresholdCounter,
                                   int* ramSwapTotalThresholdCounter, int* ramSwapUsedThresholdCounter,
                                   bool* ramPageRateThresholdNotificationDelayEnabled,
                                   bool* ramSwapTotalThresholdNotificationDelayEnabled,
                                   bool* ramSwapUsedThresholdNotificationDelayEnabled) {
    // Without a reading the thresholds are not looked at. Each of the three counters is treated on
    // its own, so a held one keeps its countdown while the others drop to 0.
    if (ramMeasurement == nullptr) {
        countNoMean(ramPageRateThresholdCounter, ramPageRateThresholdNotificationDelayEnabled);
        countNoMean(ramSwapTotalThresholdCounter, ramSwapTotalThresholdNotificationDelayEnabled);
        countNoMean(ramSwapUsedThresholdCounter, ramSwapUsedThresholdNotificationDelayEnabled);
        return RC_OK;
    }
    // Page faults since the last reading, total swap, used swap.
    countMeasurement(ramMeasurement[MEM_PAGE_FAULTS], static_cast<long long>(*ramPageRateThreshold),
                     ramPageRateThresholdCounter, ramPageRateThresholdNotificationDelayEnabled);
    // The int threshold is widened to the 64-bit type of the measurement, so a reading larger than
    // an int is compared in full instead of being cut down.
    countMeasurement(ramMeasurement[MEM_SWAP_TOTAL], static_cast<long long>(*ramSwapTotalThreshold),
                     ramSwapTotalThresholdCounter, ramSwapTotalThresholdNotificationDelayEnabled);
    countMeasurement(ramMeasurement[MEM_SWAP_USED], static_cast<long long>(*ramSwapUsedThreshold),
                     ramSwapUsedThresholdCounter, ramSwapUsedThresholdNotificationDelayEnabled);
    return RC_OK;
}

RC checkAndSetDataBusThresholdCounters(long long* dataBusMeasurement, int* numDataBusMeasurements,
                                       int* dataBusIosPgrThreshold, int* dataBusTotTicksThreshold,
                                       int* dataBusIosPgrThresholdCounter, int* dataBusTotTicksThresholdCounter,
                                       bool* dataBusIosPgrThresholdNotificationDelayEnabled,
                                       bool* dataBusTotTicksThresholdNotificationDelayEnabled) {
    // The list is tested before the count is read, so numDataBusMeasurements is not dereferenced
    // when there is no list.
    int count = dataBusMeasurement != nullptr ? *numDataBusMeasurements : 0;
    // Returning here also keeps columnMean from dividing by a count of 0.
    if (count <= 0) {
        countNoMean(dataBusIosPgrThresholdCounter, dataBusIosPgrThresholdNotificationDelayEnabled);
        countNoMean(dataBusTotTicksThresholdCounter, dataBusTotTicksThresholdNotificationDelayEnabled);
        return RC_OK;
    }
    // Eleven differences per device.
    countMeasurement(columnMean(dataBusMeasurement, count, DISK_COUNTER_COUNT, DISK_IOS_IN_PROGRESS),
                     static_cast<long long>(*dataBusIosPgrThreshold),
                     dataBusIosPgrThresholdCounter, dataBusIosPgrThresholdNotificationDelayEnabled);
    // The mean is over all devices in the list, so idle ones pull it down: 0, 0 and 900 give 300,
    // which does not reach a threshold of 500.
    countMeasurement(columnMean(dataBusMeasurement, count, DISK_COUNTER_COUNT, DISK_TOTAL_TICKS),
                     static_cast<long long>(*dataBusTotTicksThreshold),
                     dataBusTotTicksThresholdCounter, dataBusTotTicksThresholdNotificationDelayEnabled);
    return RC_OK;
}

// Works as the data bus check does, with a shorter record per interface. The values are compared
// per reading and not divided by the time between readings, so the thresholds are in bytes per
// measurement.
RC checkAndSetNetworkThresholdCounters(long long* networkMeasurement, int* numNetworkMeasurements,
                                       int* networkRxThreshold, int* networkTxThreshold,
                                       int* networkRxThresholdCounter, int* networkTxThresholdCounter,
                                       bool* networkRxThresholdNotificationDelayEnabled,
                                       bool* networkTxThresholdNotificationDelayEnabled) {
    int count = networkMeasurement != nullptr ? *numNetworkMeasurements : 0;
    // A count of 0 or less breaks both runs and must not reach columnMean, which divides by it.
    if (count <= 0) {
        countNoMean(networkRxThresholdCounter, networkRxThresholdNotificationDelayEnabled);
        countNoMean(networkTxThresholdCounter, networkTxThresholdNotificationDelayEnabled);
        return RC_OK;
    }
    // Received, then transmitted bytes per interface.
    countMeasurement(columnMean(networkMeasurement, count, NET_COUNTER_COUNT, NET_RX_BYTES),
                     static_cast<long long>(*networkRxThreshold),
                     networkRxThresholdCounter, networkRxThresholdNotificationDelayEnabled);
    // The mean is an integer before it is compared: 999 and 1000 transmitted bytes give 999, so a
    // threshold of 1000 is not reached and the counter drops to 0.
    countMeasurement(columnMean(networkMeasurement, count, NET_COUNTER_COUNT, NET_TX_BYTES),
                     static_cast<long long>(*networkTxThreshold),
                     networkTxThresholdCounter, networkTxThresholdNotificationDelayEnabled);
    return RC_OK;
}

// Puts the nine quantities into one table and runs the same check on each in table order.
// Quantities of one resource share its window, delay and period, but have their own threshold,
// counter and flag, so they notify and are held separately. Calling it once per pass matters,
// since each call takes one period off every hold it reaches.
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
    bool* networkRxThresholdNotificationDelayEnabled, bool* networkTxThresholdNotificationDelayEnabled) {
    // The rows are filled by position: type, float threshold, int threshold, counter, flag,
    // window, delay, period. Several neighbours are int pointers, so the compiler would accept two
    // of them swapped. Order also decides who goes first when a failure cuts the pass short.
    const Quantity quantities[] = {
        {NOTIFY_CPU_USER, cpuUserPercentThreshold, nullptr, cpuUserThresholdCounter,
         cpuUserThresholdNotificationDelayEnabled, cpuWindowSize, cpuNotificationDelay, CPUPeriod},
        {NOTIFY_CPU_SYSTEM, cpuSystemPercentThreshold, nullptr, cpuSystemThresholdCounter,
         cpuSystemThresholdNotificationDelayEnabled, cpuWindowSize, cpuNotificationDelay, CPUPeriod},
        {NOTIFY_RAM_PAGE_RATE, nullptr, ramPageRateThreshold, ramPageRateThresholdCounter,
         ramPageRateThresholdNotificationDelayEnabled, ramWindowSize, ramNotificationDelay, RAMPeriod},
        {NOTIFY_RAM_SWAP_TOTAL, nullptr, ramSwapTotalThreshold, ramSwapTotalThresholdCounter,
         ramSwapTotalThresholdNotificationDelayEnabled, ramWindowSize, ramNotificationDelay, RAMPeriod},
        {NOTIFY_RAM_SWAP_USED, nullptr, ramSwapUsedThreshold, ramSwapUsedThresholdCounter,
         ramSwapUsedThresholdNotificationDelayEnabled, ramWindowSize, ramNotificationDelay, RAMPeriod},
        {NOTIFY_DISK_IOS_IN_PROGRESS, nullptr, dataBusIosPgrThreshold, dataBusIosPgrThresholdCounter,
         dataBusIosPgrThresholdNotificationDelayEnabled, dataBusWindowSize, dataBusNotificationDelay, DataBusPeriod},
        {NOTIFY_DISK_TOTAL_TICKS, nullptr, dataBusTotTicksThreshold, dataBusTotTicksThresholdCounter,
         dataBusTotTicksThresholdNotificationDelayEnabled, dataBusWindowSize, dataBusNotificationDelay,
         DataBusPeriod},
        {NOTIFY_NETWORK_RX, nullptr, networkRxThreshold, networkRxThresholdCounter,
         networkRxThresholdNotificationDelayEnabled, networkWindowSize, networkNotificationDelay, NetworkPeriod},
        {NOTIFY_NETWORK_TX, nullptr, networkTxThreshold, networkTxThresholdCounter,
         networkTxThresholdNotificationDelayEnabled, networkWindowSize, networkNotificationDelay, NetworkPeriod},
    };
    // A failed notification step stops the whole check: the quantities after
    // it are neither examined nor counted down in this pass.
    for (const Quantity& quantity : quantities) {
        // Quantities handled before a failure keep their changes: a hold already counted down or
        // newly begun is not undone by the RC_ERROR of a later one.
        switch (checkWindow(quantity)) {
            case WindowResult::CHECKED:
                break;
            case WindowResult::SEND_FAILED:
                ERROR_LINE("Couldn't Send Notification");
                return RC_ERROR;
            case WindowResult::ERROR_LOG_FAILED:
                ERROR_LINE("Couldn't Write Notification Details to Error Log");
                return RC_ERROR;
        }
    }
    return RC_OK;
}

// Only ever writes true, so the caller has to set the flag to false beforehand to tell the two
// outcomes apart. The return value is RC_OK either way and does not carry the answer.
RC checkIfMeasurementsAreBelowThresholds(bool* areMeasurementsBelowThresholds, int* cpuUserThresholdCounter,
                                         int* cpuSystemThresholdCounter, int* ramPageRateThresholdCounter,
                                         int* ramSwapTotalThresholdCounter, int* ramSwapUsedThresholdCounter,
                                         int* dataBusIosPgrThresholdCounter, int* dataBusTotTicksThresholdCounter,
                                         int* networkRxThresholdCounter, int* networkTxThresholdCounter) {
    const int* counters[] = {cpuUserThresholdCounter,       cpuSystemThresholdCounter,
                             ramPageRateThresholdCounter,   ramSwapTotalThresholdCounter,
                             ramSwapUsedThresholdCounter,   dataBusIosPgrThresholdCounter,
                             dataBusTotTicksThresholdCounter, networkRxThresholdCounter,
                             networkTxThresholdCounter};
    for (const int* counter : counters) {
        // The counters are read without their flags, so a countdown above 0 also counts as not
        // below, even when the latest measurement was low. A countdown that has gone to 0 or less,
        // such as -15, passes although its hold ends only at the next window check.
        if (*counter > 0) {
            return RC_OK;  // left unchanged
        }
    }
    *areMeasurementsBelowThresholds = true;
    return RC_OK;
}

RC checkThresholdWindowsOfSettings() {
    // Binds the check to the process-wide thresholds, windows, delays and periods and to this
    // file's counters and flags. The arguments are matched by position only, and most are int
    // pointers, so their order has to follow the parameter list exactly: a swap within one
    // resource would still compile.
    return checkThresholdWindowsAndSendNotification(
            &CPUPeriod, &cpuUserPercentThreshold, &cpuSystemPercentThreshold, &cpuWindowSize,
            &cpuUserThresholdCounter, &cpuSystemThresholdCounter, &cpuNotificationDelay,
            &cpuUserThresholdNotificationDelayEnabled, &cpuSystemThresholdNotificationDelayEnabled, &RAMPeriod,
            &ramPageRateThreshold, &ramSwapTotalThreshold, &ramSwapUsedThreshold, &ramWindowSize,
            &ramPageRateThresholdCounter, &ramSwapTotalThresholdCounter, &ramSwapUsedThresholdCounter,
            &ramNotificationDelay, &ramPageRateThresholdNotificationDelayEnabled,
            &ramSwapTotalThresholdNotificationDelayEnabled, &ramSwapUsedThresholdNotificationDelayEnabled,
            &DataBusPeriod, &dataBusIosPgrThreshold, &dataBusTotTicksThreshold, &dataBusWindowSize,
            &dataBusIosPgrThresholdCounter, &dataBusTotTicksThresholdCounter, &dataBusNotificationDelay,
            &dataBusIosPgrThresholdNotificationDelayEnabled, &dataBusTotTicksThresholdNotificationDelayEnabled,
            &NetworkPeriod, &networkRxThreshold, &networkTxThreshold, &networkWindowSize, &networkRxThresholdCounter,
            &networkTxThresholdCounter, &networkNotificationDelay, &networkRxThresholdNotificationDelayEnabled,
            &networkTxThresholdNotificationDelayEnabled);
}
