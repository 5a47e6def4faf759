#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemons/shipping.h"
#include "layout/errorlogrecord.h"
#include "layout/notificationcopy.h"

// Getting the day's notifications to the collector soon after each one: the
// notification copy (layout/notificationcopy.h) of the day, sent by a thread
// of its own over the same mutual TLS as the days' uploads, apart from their
// queue (a long day's upload never holds a notification back, and nothing
// here touches a day's file or its acknowledgement).
//
// - A notification marks its day's copy as changed and wakes the thread;
//   the measurement thread and the RAID monitor only add the record under a
//   mutex, nothing that waits.
// - At most one upload a minute (ShippingSettings::minuteSeconds): the
//   notifications of that minute go together in the next copy, which holds
//   the whole day, so the newest replaces the older at the collector.
// - The collector not reached: tried again on the retry schedule of
//   shipping.h, its pauses at most ten minutes, until it answers; then the
//   newest state goes.
// - The collector reached but the copy refused (an older collector does not
//   take the name, or its store failed): one line, and that state is not
//   tried again; the next notification sends a new copy, an hour after the
//   refusal at the earliest, so an older collector costs one line an hour
//   at most while notifications go on.
// - At start the tail of the error log (its last MAX_ERROR_LOG_TAIL_BYTES)
//   gives today's notifications of earlier runs; when there are any, the copy
//   is sent once (the collector may have missed the newest).
// - The copies of two days are kept at most (today's and yesterday's while
//   it is still to be sent).
class NotificationUploads {
public:
    // The error log's last bytes read at start; records are appended in time
    // order, so today's are there (a machine notifying every second writes
    // about 15 MiB a day).
    static constexpr long long MAX_ERROR_LOG_TAIL_BYTES = 32LL * 1024 * 1024;

    // Uploads to TARGET's host and port as TARGET.machineID. dayFilePrefix:
    // the day's files' prefix (PREFIX + YYYYMMDD + ".qlf"), whose copy names
    // the notification copy's. errorLog: the error log's path, read once at
    // start; empty: none. The thread runs from construction, when the target
    // has a host and a port, until finish().
    NotificationUploads(const ShippingTarget& target, const std::string& dayFilePrefix, const std::string& errorLog,
                        const ShippingSettings& settings, ShippingClock& clock);
    ~NotificationUploads();
    NotificationUploads(const NotificationUploads&) = delete;
    NotificationUploads& operator=(const NotificationUploads&) = delete;

    // A record just written to the error log (its text as errorLogRecordText
    // makes it). Never waits beyond the mutex; no-op when not running.
    void noted(const std::string& recordText);
    // End of a limited run: a changed copy is tried once more at once
    // (bounded by the sender's timeouts; not within the hour after a
    // refusal), then the thread is joined.
    void finish();

    // What has been sent, for tests: acknowledged uploads so far.
    int acknowledgedUploads() const;

private:
    struct Day {
        NotificationCopy copy;
        bool changed = false;
    };

    void work();
    void readErrorLogTail();
    Day& dayOf(long long date);
    std::string uploadNameOf(long long date) const;

    const ShippingTarget target_;
    const std::string dayFilePrefix_;
    const std::string errorLog_;
    const ShippingSettings settings_;
    ShippingClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Day> days_;  // oldest first, two at most
    ShippingClock::time_point notBefore_;     // the next upload, not sooner
    ShippingClock::time_point refusedUntil_;  // after a refusal: not even at the end of a run
    int failuresInARow_ = 0;
    int acknowledged_ = 0;
    bool running_ = false;
    bool finishing_ = false;
    std::thread thread_;
};

// The daemon's instance, made by startNotificationUploads at start-up after
// startShipping and never destroyed while its thread may run; the functions
// are no-ops before it.
void startNotificationUploads(const ShippingTarget& target, const std::string& dayFileShortName,
                              const ShippingSettings& settings = ShippingSettings{});
void noteNotificationForUpload(const std::string& recordText);
void finishNotificationUploads();
