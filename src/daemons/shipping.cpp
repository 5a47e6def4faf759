#include "daemons/shipping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "daemons/client.h"
#include "files/boundedread.h"
#include "files/safefile.h"
#include "layout/qlfvocabulary.h"
#include "logger/logger.h"
#include "logger/qlfrepair.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

namespace {

using Clock = ShippingClock;

class SteadyShippingClock final : public ShippingClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    time_t wallSeconds() override { return time(nullptr); }
    void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& held, time_point until) override {
        if (until == time_point::max()) changed.wait(held);
        else changed.wait_until(held, until);
    }
};

const char* const ACK_BYTES_KEY = "acknowledged-bytes ";
const char* const DAY_FILE_BYTES_KEY = "day-file-bytes ";
const char* const PARTIAL_COPY_BYTES_KEY = "partial-copy-of-bytes ";
const char* const UPLOAD_NAME_KEY = "upload-name ";

std::string shortNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The number after KEY at the start of a line of TEXT, or -1.
long long numberAfter(const std::string& text, const char* key) {
    size_t at = text.rfind(std::string("\n") + key);
    if (at != std::string::npos) ++at;
    else if (text.rfind(key, 0) == 0) at = 0;
    else return -1;
    const char* digits = text.c_str() + at + std::strlen(key);
    if (*digits < '0' || *digits > '9') return -1;
    return std::strtoll(digits, nullptr, 10);
}

// The start of an acknowledgement record, which is a few lines long.
std::string readSmallFile(const std::string& path) {
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return "";
    std::string text = readFileStart(fd, 4096);
    close(fd);
    return text;
}

bool endsWithClosingText(const std::string& path) {
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return false;
    size_t length = std::strlen(QLF_CLOSING_TEXT);
    struct stat st;
    std::string tail(length, '\0');
    bool closed = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= length &&
                  pread(fd, tail.data(), length, st.st_size - static_cast<off_t>(length)) ==
                      static_cast<ssize_t>(length) &&
                  tail == QLF_CLOSING_TEXT;
    close(fd);
    return closed;
}

std::string acknowledgementText(const char* sizeKey, long long dayFileBytes, long long gzipBytes,
                                const std::string& uploadName) {
    return std::string(ACK_BYTES_KEY) + std::to_string(gzipBytes) + "\n" + sizeKey + std::to_string(dayFileBytes) +
           "\n" + UPLOAD_NAME_KEY + uploadName + ".gz\n";
}

// Seconds from NOW to the start of the next interval of INTERVAL seconds,
// intervals counted from local midnight; the next midnight starts one too.
long long secondsToNextInterval(time_t now, long long interval) {
    struct tm local;
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t midnight = mktime(&local);
    local.tm_mday += 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t nextMidnight = mktime(&local);
    long long elapsed = static_cast<long long>(now - midnight);
    long long next = (elapsed / interval + 1) * interval - elapsed;
    return std::max(1LL, std::min(next, static_cast<long long>(nextMidnight - now)));
}

std::string describedName(const std::string& path, bool partial) {
    return partial ? "The partial copy of " + shortNameOf(path) : shortNameOf(path);
}

void reportFailure(const std::string& path, bool partial, const UploadOutcome& outcome, long long pauseMilliseconds) {
    if (outcome.fileUnreadable) {
        ERROR_LINE_AS("shipDayFile", describedName(path, partial) + (partial ? " could not be made; the next copy "
                                                                               "follows in its interval"
                                                                             : " could not be read for its upload; it "
                                                                               "is sent again at the next start"));
    } else if (pauseMilliseconds < 0) {
        ERROR_LINE_AS("shipDayFile", describedName(path, partial) + (partial ? " was not acknowledged by the "
                                                                               "collector; the next copy takes its "
                                                                               "place"
                                                                             : " was not acknowledged by the "
                                                                               "collector; it is sent at the next "
                                                                               "start"));
    } else {
        ERROR_LINE_AS("shipDayFile", formatText("%s was not acknowledged by the collector; next try in %lld s",
                                                describedName(path, partial).c_str(), (pauseMilliseconds + 999) / 1000));
    }
}

void recordOutcome(const std::string& path, bool partial, long long dayFileBytes, const std::string& uploadName,
                   const UploadOutcome& outcome) {
    if (!outcome.acknowledged) return;
    if (!partial) {
        recordAcknowledgement(path, dayFileBytes, outcome.bytesSent, uploadName);
        return;
    }
    std::string why;
    if (replaceFileDurably(acknowledgementPathFor(path),
                           acknowledgementText(PARTIAL_COPY_BYTES_KEY, outcome.dayFileBytes, outcome.bytesSent,
                                               uploadName),
                           &why) != RC_OK)
        ERROR_LINE_AS("recordAcknowledgement",
                      formatText("Couldn't record the acknowledgement of the partial copy of %s: %s", path.c_str(),
                                 why.c_str()));
}

}  // namespace

ShippingClock& steadyShippingClock() {
    static ShippingClock& clock = *new SteadyShippingClock;
    return clock;
}

long long retryPauseMilliseconds(int failures, unsigned randomValue, const ShippingSettings& settings) {
    long long base = settings.retryFirstSeconds * 1000LL;
    long long most = settings.retryMaxSeconds * 1000LL;
    for (int i = 1; i < failures && base < most; ++i) base *= 2;
    base = std::min(base, most);
    // Jitter: hosts whose uploads failed together do not all come back together.
    return base / 2 + static_cast<long long>((static_cast<unsigned long long>(base) * randomValue) >> 33);
}

std::string acknowledgementPathFor(const std::string& dayFile) { return dayFile + ".ack"; }

bool isAcknowledged(const std::string& dayFile) {
    std::string record = readSmallFile(acknowledgementPathFor(dayFile));
    // A whole record ends with its upload-name line.
    if (!record.ends_with("\n") || record.find(std::string("\n") + UPLOAD_NAME_KEY) == std::string::npos)
        return false;
    long long recorded = numberAfter(record, DAY_FILE_BYTES_KEY);
    return recorded >= 0 && recorded == fileSize(dayFile) && numberAfter(record, ACK_BYTES_KEY) >= 0;
}

RC recordAcknowledgement(const std::string& dayFile, long long dayFileBytes, long long gzipBytes,
                         const std::string& uploadName) {
    std::string text = acknowledgementText(DAY_FILE_BYTES_KEY, dayFileBytes, gzipBytes, uploadName);
    std::string why;
    RC result = replaceFileDurably(acknowledgementPathFor(dayFile), text, &why);
    if (result != RC_OK)
        ERROR_LINE(formatText("Couldn't record the acknowledgement of %s: %s; it will be sent again",
                              dayFile.c_str(), why.c_str()));
    return result;
}

std::vector<std::string> earlierDayFiles(const std::string& logDir, const std::string& prefix,
                                         const std::string& todayShortName) {
    std::vector<std::string> found;
    DIR* dir = opendir(logDir.c_str());
    if (!dir) return found;
    std::string today = todayShortName.substr(0, prefix.size() + QLF_DAY_DATE_LENGTH);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Names of the same length and prefix sort by their date.
        if (isQlfDayFileName(name, prefix) && name.compare(0, today.size(), today) < 0) found.push_back(name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::string directory = logDir.ends_with("/") ? logDir : logDir + "/";
    for (std::string& name : found) name = directory + name;
    return found;
}

RC closeEarlierDayFile(const std::string& path) {
    if (endsWithClosingText(path)) return RC_OK;
    QLFContinuation state = QLF_BEGIN_ANEW;
    if (prepareQLFLogFileForContinuation(path, &state) != RC_OK) return RC_ERROR;
    if (state != QLF_READY_FOR_RECORD) {
        // Nothing but (part of) the opening text: no header to make a document of.
        ERROR_LINE(path + " holds no header record; left as it is and not sent");
        return RC_ERROR;
    }
    // The continuation leaves no values block open: the close opens an empty one.
    isFirstMeasurement = true;
    return closeJSONCompliantQLFLogFile(path);
}

Shipping::Shipping(const ShippingTarget& target, const ShippingSettings& settings, ShippingClock& clock)
    : target_(target), settings_(settings), clock_(clock) {
    if (target_.host.empty() || target_.port.empty()) return;
    pausedUntil_ = clock_.now();
    running_ = true;
    thread_ = std::thread(&Shipping::work, this);
}

Shipping::~Shipping() { finish(); }

bool Shipping::isRunning() const {
    std::lock_guard<std::mutex> held(mutex_);
    return running_;
}

std::string Shipping::uploadNameOf(const std::string& path) const {
    // The year is the date of sending's, on shipping's clock.
    return uploadNameFor(target_.machineID, quarlaneLogFileDateStringAt(clock_.wallSeconds()), shortNameOf(path));
}

// Arranges the next partial copy: at the start of the next interval plus a
// random delay within the interval's first half, so that a fleet's copies
// are spread and a failed one has the second half for its retries.
void Shipping::planNextCopy() {
    // A day at most: intervals begin again at every midnight.
    long long interval =
        std::min(static_cast<long long>(target_.copyEveryMinutes) * settings_.minuteSeconds, 86400LL);
    long long toStart = secondsToNextInterval(clock_.wallSeconds(), interval);
    long long delayMilliseconds = static_cast<long long>(processRandomValue() % static_cast<unsigned>(interval * 500));
    nextCopyDue_ = clock_.now() + std::chrono::seconds(toStart) + std::chrono::milliseconds(delayMilliseconds);
}

// Puts ENTRY in its place in the queue (by path, oldest day first).
void Shipping::insertQueued(QueuedFile entry) {
    entry.serial = ++serials_;
    auto later = std::find_if(queue_.begin(), queue_.end(),
                              [&](const QueuedFile& queued) { return queued.path > entry.path; });
    queue_.insert(later, std::move(entry));
}

// The partial copy whose time has come, in the queue until the next copy is due.
void Shipping::queueDueCopy() {
    if (dayInProgress_.empty() || finishing_ || clock_.now() < nextCopyDue_) return;
    Clock::time_point due = nextCopyDue_;
    planNextCopy();
    auto same = std::find_if(queue_.begin(), queue_.end(),
                             [&](const QueuedFile& queued) { return queued.path == dayInProgress_; });
    if (same != queue_.end()) {
        if (!same->partial) return;  // the finished day goes anyway
        queue_.erase(same);          // an older copy not yet sent: this one takes its place
    }
    QueuedFile copy;
    copy.path = dayInProgress_;
    copy.notBefore = due;
    copy.partial = true;
    copy.expires = nextCopyDue_;
    insertQueued(std::move(copy));
}

// The entry to send next once it is due, or false when the thread should end.
// Partial copies whose time is over are dropped on the way.
bool Shipping::waitForDueFile(std::unique_lock<std::mutex>& held, QueuedFile* next) {
    for (;;) {
        queueDueCopy();
        Clock::time_point now = clock_.now();
        std::erase_if(queue_, [&](const QueuedFile& queued) {
            return queued.partial && (finishing_ || queued.expires <= now);
        });
        if (queue_.empty() && finishing_) return false;
        Clock::time_point wakeUp = Clock::time_point::max();
        for (const QueuedFile& queued : queue_) {
            Clock::time_point due = std::max(queued.notBefore, pausedUntil_);
            if (finishing_ || due <= now) {
                *next = queued;
                return true;
            }
            wakeUp = std::min(wakeUp, queued.partial ? std::min(due, queued.expires) : due);
        }
        if (!dayInProgress_.empty()) wakeUp = std::min(wakeUp, nextCopyDue_);
        clock_.waitUntil(changed_, held, wakeUp);
    }
}

// After a try of FILE that failed: its own next try, and a pause of the
// whole queue when the collector could not be reached or refused two
// different files in a row (it is not there, or refuses everything: the
// queue does not knock at every entry). One file refused again and again
// does not hold the others. A partial copy whose next try would come after
// the next copy is dropped.
// FINISHING: the try began after finish(); one that began before it counts
// as an ordinary try, and the end's own tries follow.
void Shipping::scheduleRetry(const QueuedFile& file, const UploadOutcome& outcome, bool finishing) {
    auto entry = std::find_if(queue_.begin(), queue_.end(),
                              [&](const QueuedFile& queued) { return queued.serial == file.serial; });
    if (outcome.fileUnreadable) {
        // A file that cannot be read would block the queue; the next start tries it again.
        reportFailure(file.path, file.partial, outcome, 0);
        if (entry != queue_.end()) queue_.erase(entry);
        return;
    }
    bool pauseAll = !outcome.reached || (failuresInARow_ > 0 && lastFailed_ != file.path);
    ++failuresInARow_;
    lastFailed_ = file.path;
    Clock::time_point now = clock_.now();
    if (pauseAll)
        pausedUntil_ = now + std::chrono::milliseconds(
                                 retryPauseMilliseconds(failuresInARow_, processRandomValue(), settings_));
    if (finishing) {
        // What is left waits for the next start: all of it when the collector
        // is not there, only this file when it refused it.
        reportFailure(file.path, file.partial, outcome, -1);
        if (!outcome.reached) queue_.clear();
        else if (entry != queue_.end()) queue_.erase(entry);
        return;
    }
    if (entry == queue_.end()) return;  // replaced meanwhile (the finished day, a newer copy)
    ++entry->failures;
    if (outcome.reached)
        entry->notBefore =
            now + std::chrono::milliseconds(retryPauseMilliseconds(entry->failures, processRandomValue(), settings_));
    Clock::time_point nextTry = std::max(entry->notBefore, pausedUntil_);
    if (entry->partial && nextTry >= entry->expires) {
        reportFailure(file.path, file.partial, outcome, -1);
        queue_.erase(entry);
        return;
    }
    long long pause = std::chrono::duration_cast<std::chrono::milliseconds>(nextTry - now).count();
    reportFailure(file.path, file.partial, outcome, std::max(0LL, pause));
}

void Shipping::work() {
    std::unique_lock<std::mutex> held(mutex_);
    QueuedFile next;
    while (waitForDueFile(held, &next)) {
        bool finishing = finishing_;
        held.unlock();
        long long dayFileBytes = fileSize(next.path);
        std::string uploadName = uploadNameOf(next.path);
        int timeout = settings_.senderTimeoutSeconds;
        UploadOutcome outcome =
            next.partial ? sendPartialQLFLogFile(target_.host, target_.port, next.path, uploadName, timeout)
                         : sendNamedQLFLogFile(target_.host, target_.port, next.path, uploadName, 0, timeout);
        recordOutcome(next.path, next.partial, dayFileBytes, uploadName, outcome);
        held.lock();
        if (outcome.acknowledged) {
            // Entries may have been put in front of it meanwhile, or the
            // finished day in its place: only this one is done.
            std::erase_if(queue_, [&](const QueuedFile& queued) { return queued.serial == next.serial; });
            failuresInARow_ = 0;
            continue;
        }
        scheduleRetry(next, outcome, finishing);
        if (finishing && !outcome.reached && !outcome.fileUnreadable) break;
    }
}

void Shipping::shipDayFile(const std::string& path, int delaySeconds) {
    std::lock_guard<std::mutex> held(mutex_);
    if (!running_) return;
    // The finished day: no more partial copies of it, and one still queued
    // gives way to it.
    if (dayInProgress_ == path) dayInProgress_.clear();
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedFile& queued) { return queued.path == path; });
    if (same != queue_.end()) {
        if (!same->partial) return;
        queue_.erase(same);
    }
    QueuedFile entry;
    entry.path = path;
    entry.notBefore = clock_.now() + std::chrono::seconds(delaySeconds);
    insertQueued(std::move(entry));
    changed_.notify_all();
}

void Shipping::shipCopiesOfTheDay(const std::string& path) {
    std::lock_guard<std::mutex> held(mutex_);
    if (!running_ || target_.copyEveryMinutes <= 0) return;
    dayInProgress_ = path;
    planNextCopy();
    changed_.notify_all();
}

void Shipping::finish() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (!running_ || finishing_) return;
        finishing_ = true;
        dayInProgress_.clear();
        changed_.notify_all();
    }
    thread_.join();
    std::lock_guard<std::mutex> held(mutex_);
    running_ = false;
    queue_.clear();
}

namespace {

// Never destroyed (see shipping.h).
Shipping* daemonShipping = nullptr;

}  // namespace

void startShipping(const ShippingTarget& target, const ShippingSettings& settings) {
    if (isShippingEnabled()) return;
    // One made before has joined its thread, or never started one.
    delete daemonShipping;
    daemonShipping = new Shipping(target, settings, steadyShippingClock());
}

bool isShippingEnabled() { return daemonShipping && daemonShipping->isRunning(); }

void shipDayFile(const std::string& path, int delaySeconds) {
    if (daemonShipping) daemonShipping->shipDayFile(path, delaySeconds);
}

void shipCopiesOfTheDay(const std::string& path) {
    if (daemonShipping) daemonShipping->shipCopiesOfTheDay(path);
}

void catchUpEarlierDays(const std::string& logDir, const std::string& todayShortName) {
    const size_t dateAndExtension = QLF_DAY_DATE_LENGTH + QLF_DAY_FILE_EXTENSION.size();
    if (todayShortName.size() < dateAndExtension) return;
    std::string prefix = todayShortName.substr(0, todayShortName.size() - dateAndExtension);
    for (const std::string& path : earlierDayFiles(logDir, prefix, todayShortName)) {
        if (closeEarlierDayFile(path) != RC_OK) continue;
        if (isShippingEnabled() && !isAcknowledged(path)) shipDayFile(path, 0);
    }
}

void finishShipping() {
    if (daemonShipping) daemonShipping->finish();
}
