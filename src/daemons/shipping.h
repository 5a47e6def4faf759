#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "layout/uploadprotocol.h"

// Getting every finished day's file to the collector: the upload queue and
// the thread that works it, the acknowledgement records, the retry schedule
// and the catch-up of earlier days at start-up.
//
// One background thread sends one file at a time, oldest first; measuring
// never waits for it. A file is acknowledged when the collector's reply is
// the byte count sent; the acknowledgement is recorded durably in
// FILE.ack. A file the collector refused is tried again after
// ShippingSettings::retryFirstSeconds, doubling up to retryMaxSeconds, each
// pause drawn between half and all of that; the files behind it go on. When
// the collector cannot be reached (or refuses two files in a row) the whole
// queue pauses on the same schedule.
//
// With copyEveryMinutes, a partial copy of the day being written is queued
// once per interval (counted from local midnight, at a random moment of the
// interval's first half); it is retried within its interval only, and the
// next copy or the finished day takes its place.

struct UploadOutcome;

// Where uploads go and under which machine identity; fixed at start.
struct ShippingTarget {
    std::string host;
    std::string port;
    std::string machineID;
    int copyEveryMinutes = 0;  // --ship-every; 0: no partial copies
};

// The bounds shipping works with. The daemon's are these defaults; a test
// lowers them so that it need not wait minutes.
struct ShippingSettings {
    int retryFirstSeconds = 60;  // the pause after the first failure
    int retryMaxSeconds = 3600;  // the longest pause
    int minuteSeconds = 60;      // the unit of ShippingTarget::copyEveryMinutes
    // Each connect attempt, the whole handshake and the wait for the reply of
    // an upload (client.h).
    int senderTimeoutSeconds = SENDER_TIMEOUT_SECONDS;
};

// The time the shipping thread reads and waits on. The daemon's is
// steadyShippingClock(); a test's is moved on by the test, so that a pause
// of an hour passes at once.
class ShippingClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~ShippingClock() = default;
    virtual time_point now() = 0;
    // Seconds since the epoch on the same clock, for the intervals counted
    // from local midnight.
    virtual time_t wallSeconds() = 0;
    // Waits on CHANGED, HELD locked by the caller, until it is notified or
    // now() reaches UNTIL (time_point::max(): no end). May return early; the
    // caller looks again.
    virtual void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& held,
                           time_point until) = 0;
};

// The steady clock and time(): never destroyed, for any number of users.
ShippingClock& steadyShippingClock();

// The pause after the given number of failures in a row (1 or more), in
// milliseconds: the base (first, doubled per further failure, at most the
// maximum) scaled by 1/2 + randomValue/2^33, so between half and all of it.
long long retryPauseMilliseconds(int failures, unsigned randomValue, const ShippingSettings& settings = {});

// FILE.ack, the acknowledgement record of a day's file.
std::string acknowledgementPathFor(const std::string& dayFile);
// True when FILE.ack records an acknowledgement of the file as it is now (its
// size): a day's file continued after it was acknowledged is sent again. The
// record of a partial copy (partial-copy-of-bytes, the bytes of the file the
// copy held) never counts: the finished day is still to be sent.
bool isAcknowledged(const std::string& dayFile);
// Writes FILE.ack durably (temporary file, fsync, rename, fsync of logs/).
RC recordAcknowledgement(const std::string& dayFile, long long dayFileBytes, long long gzipBytes,
                         const std::string& uploadName);

// The day's files in logDir with this prefix (PREFIX + YYYYMMDD + ".qlf") of
// days before todayShortName's day, full paths, oldest first.
std::vector<std::string> earlierDayFiles(const std::string& logDir, const std::string& prefix,
                                         const std::string& todayShortName);
// Closes an earlier day's file that a run killed before its end left open,
// with the continuation rules, so that it is one JSON document. A file
// already closed is left as it is. RC_ERROR (message printed, file left as
// it is) when it cannot be made whole; such a file is not sent.
RC closeEarlierDayFile(const std::string& path);

// The upload queue of one target and the thread that works it (the policy at
// the top of this file). The thread runs from construction, when the target
// has a host and a port, until finish(); the destructor finishes. The
// methods may be called from any thread (finish() by one at a time); the
// queue is under a mutex of its own.
class Shipping {
public:
    Shipping(const ShippingTarget& target, const ShippingSettings& settings, ShippingClock& clock);
    ~Shipping();
    Shipping(const Shipping&) = delete;
    Shipping& operator=(const Shipping&) = delete;

    // True from construction until finish() when the target has a host and a port.
    bool isRunning() const;
    // Puts a finished day's file in the queue, to be sent no sooner than
    // delaySeconds from now (the spread of uploads after local midnight).
    // No-op when not running or when the file is queued already.
    void shipDayFile(const std::string& path, int delaySeconds);
    // From now on partial copies are made of PATH, the day's file being
    // written, when the target asks for them.
    void shipCopiesOfTheDay(const std::string& path);
    // End of a limited run: waits and pauses are cut short, partial copies
    // are dropped, every queued file is tried once, oldest first, until the
    // collector cannot be reached (a file it refused waits for the next
    // start, the rest go on); then the thread is joined. Each try is bounded
    // by the sender's timeouts.
    void finish();

private:
    struct QueuedFile {
        std::string path;
        ShippingClock::time_point notBefore;
        bool partial = false;                // a partial copy of the day being written
        ShippingClock::time_point expires;   // a partial copy: the next copy takes its place then
        int failures = 0;                    // tries of this entry that failed in a row
        unsigned long long serial = 0;       // tells an entry from a later one of the same path
    };

    void work();
    bool waitForDueFile(std::unique_lock<std::mutex>& held, QueuedFile* next);
    void planNextCopy();
    void insertQueued(QueuedFile entry);
    void queueDueCopy();
    void scheduleRetry(const QueuedFile& file, const UploadOutcome& outcome, bool finishing);
    std::string uploadNameOf(const std::string& path) const;

    const ShippingTarget target_;
    const ShippingSettings settings_;
    ShippingClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedFile> queue_;           // oldest day first
    ShippingClock::time_point pausedUntil_;  // the whole queue: the collector could not be reached
    int failuresInARow_ = 0;                 // tries of any entry that failed one after another
    std::string lastFailed_;                 // the path of the last try that failed
    bool finishing_ = false;
    bool running_ = false;
    std::string dayInProgress_;              // the day's file partial copies are made of; empty: none
    ShippingClock::time_point nextCopyDue_;  // when the next partial copy is queued
    unsigned long long serials_ = 0;
    std::thread thread_;
};

// The daemon's shipping: one Shipping on the steady clock, made by
// startShipping at start-up and never destroyed while its thread may run (a
// run that ends on an error leaves the thread to the process's exit). The functions below are that
// instance's methods; each is a no-op before startShipping.

// Starts the shipping thread when the target has a host and a port, unless it
// runs already, with SETTINGS (the daemon keeps the defaults).
void startShipping(const ShippingTarget& target, const ShippingSettings& settings = ShippingSettings{});
bool isShippingEnabled();
void shipDayFile(const std::string& path, int delaySeconds);
void shipCopiesOfTheDay(const std::string& path);
// Catch-up at start-up: closes every earlier day's file of the prefix of
// todayShortName (PREFIX + YYYYMMDD + ".qlf") and queues those not
// acknowledged (when shipping is enabled).
void catchUpEarlierDays(const std::string& logDir, const std::string& todayShortName);
void finishShipping();
