/*
 * Keeps the notification records of at most two dates and uploads each date's copy whole to the
 * collector from one worker thread. noted merges a record into its day and marks the day changed;
 * work sends changed days and sets the pause before the next try by the outcome. Days, pauses and
 * flags are shared under mutex_, which is released during a send. The daemon's single instance is
 * started, noted to and finished through the free functions at the end.
 */
#include "daemons/notificationupload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "daemons/client.h"
#include "files/safefile.h"
#include "layout/qlfvocabulary.h"
#include "utilities/errorline.h"
#include "utilities/errorlog.h"
#include "utilities/utils.h"

namespace {

using Clock = ShippingClock;

// The longest pause between tries while the collector cannot be reached: an
// alert should not wait for the hour the days' uploads may wait.
constexpr int MOST_RETRY_MINUTES = 10;
// After a refusal, no copy is sent for this long.
constexpr int REFUSAL_PAUSE_MINUTES = 60;

// The date (YYYYMMDD) of the record TEXT begins, or 0.
long long recordDate(std::string_view text) {
    ErrorLogRecord record;
    // Only the first line is parsed; the 0 for an unreadable one makes noted drop the record.
    std::string_view first = text.substr(0, text.find('\n'));
    return parseErrorLogRecordLine(first, &record) ? record.date : 0;
}

// The last MOST bytes of the file at PATH, from the first line that begins
// in them; empty when it cannot be read.
std::string fileTail(const std::string& path, long long most) {
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return "";
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0) {
        // With most 300, a file of 1000 bytes is read from 700, one of 200 from 0.
        long long start = std::max(0LL, static_cast<long long>(st.st_size) - most);
        text.resize(static_cast<size_t>(static_cast<long long>(st.st_size) - start));
        size_t got = 0;
        // pread may return less than asked, and the file may have shrunk since fstat; the resize
        // below keeps only the bytes really read.
        while (got < text.size()) {
            ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(start) + static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        // A start inside the file can fall in the middle of a line, so everything up to the first
        // line end goes, or the whole text if there is none.
        if (start > 0) {
            size_t lineEnd = text.find('\n');
            text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
        }
    }
    close(fd);
    return text;
}

}  // namespace

NotificationUploads::NotificationUploads(const ShippingTarget& target, const std::string& dayFilePrefix,
                                         const std::string& errorLog, const ShippingSettings& settings,
                                         ShippingClock& clock)
    : target_(target), dayFilePrefix_(dayFilePrefix), errorLog_(errorLog), settings_(settings), clock_(clock) {
    if (target_.host.empty() || target_.port.empty()) return;
    // Both times begin at now, so the first changed day is sent without a pause. The thread comes
    // last because work uses these fields at once.
    notBefore_ = refusedUntil_ = clock_.now();
    running_ = true;
    thread_ = std::thread(&NotificationUploads::work, this);
}

// Destroying a std::thread that was not joined would terminate the process; finish joins it.
NotificationUploads::~NotificationUploads() { finish(); }

int NotificationUploads::acknowledgedUploads() const {
    std::lock_guard<std::mutex> held(mutex_);
    return acknowledged_;
}

// Needs mutex_ held. Days stay sorted by date: with the 1st and 2nd kept, the 3rd pushes out the
// 1st, while an older date is itself dropped and the 1st is returned. The caller can tell only by
// comparing the date.
NotificationUploads::Day& NotificationUploads::dayOf(long long date) {
    for (Day& day : days_)
        if (day.copy.date == date) return day;
    Day day;
    day.copy.date = date;
    auto later = std::find_if(days_.begin(), days_.end(), [&](const Day& kept) { return kept.copy.date > date; });
    auto placed = days_.insert(later, std::move(day));
    size_t index = static_cast<size_t>(placed - days_.begin());
    if (days_.size() > 2) {
        // The oldest goes: a day older than both kept comes and goes at once.
        days_.erase(days_.begin());
        // Erasing the front moves the placed day down by one.
        index = index == 0 ? 0 : index - 1;
    }
    return days_[std::min(index, days_.size() - 1)];
}

std::string NotificationUploads::uploadNameOf(long long date) const {
    std::string dayFile = qlfDayFileName(dayFilePrefix_, std::to_string(date));
    std::string copyName = notificationCopyName(dayFile);
    // The year is the date of sending's, as for the day's copy beside it;
    // the sender adds ".gz".
    copyName.resize(copyName.size() - QLF_COPY_SUFFIX.size());
    return uploadNameFor(target_.machineID, quarlaneLogFileDateStringAt(clock_.wallSeconds()), copyName);
}

void NotificationUploads::noted(const std::string& recordText) {
    long long date = recordDate(recordText);
    if (date <= 0) return;
    std::lock_guard<std::mutex> held(mutex_);
    // Once finishing, the worker may already have looked at the days for the last time.
    if (!running_ || finishing_) return;
    Day& day = dayOf(date);
    if (day.copy.date != date) return;  // older than the days kept
    addErrorLogTextToNotificationCopy(day.copy, recordText.ends_with('\n') ? recordText : recordText + "\n");
    day.changed = true;
    changed_.notify_all();
}

// Runs on the worker before its loop, so that reading the file holds up no notifying thread, and
// the first copy after a restart has today's earlier records too.
void NotificationUploads::readErrorLogTail() {
    if (errorLog_.empty()) return;
    std::string tail = fileTail(errorLog_, MAX_ERROR_LOG_TAIL_BYTES);
    long long today = std::atoll(quarlaneLogFileDateStringAt(clock_.wallSeconds()).c_str());
    NotificationCopy earlier;
    earlier.date = today;
    addErrorLogTextToNotificationCopy(earlier, tail);
    if (earlier.newest.empty()) return;
    std::lock_guard<std::mutex> held(mutex_);
    Day& day = dayOf(today);
    // Records noted meanwhile are in the error log's tail too, or were
    // written after it was read: those are added again on top.
    std::vector<ErrorLogRecord> noted = std::move(day.copy.newest);
    day.copy = std::move(earlier);
    for (const ErrorLogRecord& record : noted) {
        // Timestamp and resource type decide whether two records are the same; the message is not
        // compared.
        bool inTail = std::any_of(day.copy.newest.begin(), day.copy.newest.end(), [&](const ErrorLogRecord& kept) {
            return kept.timestamp == record.timestamp && kept.resourceType == record.resourceType;
        });
        if (!inTail) addToNotificationCopy(day.copy, record);
    }
    // No notify is needed: the worker itself runs this and looks at the days next.
    day.changed = true;
}

void NotificationUploads::work() {
    readErrorLogTail();
    std::unique_lock<std::mutex> held(mutex_);
    for (;;) {
        auto pending = std::find_if(days_.begin(), days_.end(), [](const Day& day) { return day.changed; });
        if (pending == days_.end()) {
            if (finishing_) return;
            clock_.waitUntil(changed_, held, Clock::time_point::max());
            continue;
        }
        // At the end a refusal's pause still holds and nothing more is sent, but the pause after a
        // success or a failed try is skipped.
        if (finishing_ && clock_.now() < refusedUntil_) return;
        if (!finishing_ && clock_.now() < notBefore_) {
            clock_.waitUntil(changed_, held, notBefore_);
            continue;
        }
        bool finishing = finishing_;
        // Copied and unmarked before the lock is released: a record noted during the send marks
        // the day again and goes with the next copy. Unmarking afterwards would lose it.
        NotificationCopy copy = pending->copy;
        pending->changed = false;
        held.unlock();
        std::string name = uploadNameOf(copy.date);
        UploadOutcome outcome = sendUploadBytes(target_.host, target_.port, notificationCopyBytes(copy), name,
                                                settings_.senderTimeoutSeconds);
        held.lock();
        Clock::time_point now = clock_.now();
        if (outcome.acknowledged) {
            ++acknowledged_;
            failuresInARow_ = 0;
            // Records noted during this pause go together in one copy.
            notBefore_ = now + std::chrono::seconds(settings_.minuteSeconds);
        } else if (!outcome.reached) {
            // Tried again until the collector answers (not after the end of
            // a limited run): the newest state goes then.
            ++failuresInARow_;
            // Looked up again by date, since days may have been inserted or erased during the
            // send. If finish came only during this send, the day is still marked and gets one
            // last try.
            for (Day& day : days_)
                if (day.copy.date == copy.date && !finishing) day.changed = true;
            ShippingSettings pauses = settings_;
            // With a 60-second minute and a maximum of 3600 seconds, the cap becomes 600.
            pauses.retryMaxSeconds = std::min(settings_.retryMaxSeconds, MOST_RETRY_MINUTES * settings_.minuteSeconds);
            long long pause = retryPauseMilliseconds(failuresInARow_, processRandomValue(), pauses);
            notBefore_ = now + std::chrono::milliseconds(pause);
            // Only the first failure in a row is reported, so a long outage gives one line.
            if (failuresInARow_ == 1)
                ERROR_LINE_AS("sendNotificationCopy",
                              name + ".gz was not sent: the collector could not be reached" +
                                  (finishing ? std::string("") : "; it is tried again until it answers"));
        } else {
            // The day is not marked again: a refused copy waits for another record of its date.
            failuresInARow_ = 0;
            notBefore_ = now + std::chrono::seconds(static_cast<long long>(REFUSAL_PAUSE_MINUTES) *
                                                    settings_.minuteSeconds);
            refusedUntil_ = notBefore_;
            ERROR_LINE_AS("sendNotificationCopy",
                          name + ".gz was refused by the collector (an older collector takes no notification "
                                 "copies); the next notification sends it again, in an hour at the earliest");
        }
    }
}

// Blocks until the worker's last send is over. The lock must be released before the join, because
// the worker needs it to see finishing_.
void NotificationUploads::finish() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (!running_ || finishing_) return;
        finishing_ = true;
        changed_.notify_all();
    }
    thread_.join();
    std::lock_guard<std::mutex> held(mutex_);
    running_ = false;
}

namespace {

// Never destroyed (see notificationupload.h).
NotificationUploads* daemonNotificationUploads = nullptr;

}  // namespace

void startNotificationUploads(const ShippingTarget& target, const std::string& dayFileShortName,
                              const ShippingSettings& settings) {
    // A second start leaves the first instance in place. The pointer has no lock, so the start
    // must come before other threads note records.
    if (daemonNotificationUploads || target.host.empty() || target.port.empty()) return;
    const size_t dateAndExtension = QLF_DAY_DATE_LENGTH + QLF_DAY_FILE_EXTENSION.size();
    // The name is read as prefix, date and extension; without a prefix no uploads are started.
    if (dayFileShortName.size() <= dateAndExtension) return;
    std::string prefix = dayFileShortName.substr(0, dayFileShortName.size() - dateAndExtension);
    daemonNotificationUploads =
        new NotificationUploads(target, prefix, getErrorLogFileName(), settings, steadyShippingClock());
}

void noteNotificationForUpload(const std::string& recordText) {
    if (daemonNotificationUploads) daemonNotificationUploads->noted(recordText);
}

void finishNotificationUploads() {
    if (daemonNotificationUploads) daemonNotificationUploads->finish();
}
