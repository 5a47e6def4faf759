#include "shipping.h"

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

#include "client.h"
#include "errorline.h"
#include "logger.h"
#include "qlfrepair.h"
#include "safefile.h"
#include "utils.h"

int shippingRetryFirstSeconds = 60;
int shippingRetryMaxSeconds = 3600;

namespace {

using Clock = std::chrono::steady_clock;

struct QueuedFile {
    std::string path;
    Clock::time_point notBefore;
};

// Everything the shipping thread shares with the main thread, under `lock`.
struct Shipper {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QueuedFile> queue;  // oldest day first; the front is the one in hand
    Clock::time_point pausedUntil;
    int failuresInARow = 0;
    bool finishing = false;
    bool running = false;
    ShippingTarget target;  // copied at start, read-only afterwards
    std::thread thread;
};

// Never destroyed: a run that ends on an error leaves the thread to the
// process's exit instead of a destructor that would end it with terminate.
Shipper& shipper = *new Shipper;

const char* const ACK_BYTES_KEY = "acknowledged-bytes ";
const char* const DAY_FILE_BYTES_KEY = "day-file-bytes ";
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

std::string readSmallFile(const std::string& path) {
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) return "";
    std::string text;
    char buffer[512];
    ssize_t n;
    while (text.size() < 4096 && (n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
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

bool isDayFileName(const std::string& name, const std::string& prefix) {
    const std::string extension = ".qlf";
    if (name.size() != prefix.size() + 8 + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(prefix.size() + 8, extension.size(), extension) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()),
                       name.begin() + static_cast<long>(prefix.size() + 8),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string uploadNameOf(const std::string& path) {
    return uploadNameFor(shipper.target.machineID, getCurrentQuarlaneLogFileDateString(), shortNameOf(path));
}

// The front of the queue once it is due, or false when the thread should end.
bool waitForDueFile(std::unique_lock<std::mutex>& held, QueuedFile* next) {
    for (;;) {
        if (shipper.queue.empty()) {
            if (shipper.finishing) return false;
            shipper.changed.wait(held);
            continue;
        }
        if (shipper.finishing) break;
        Clock::time_point due = std::max(shipper.queue.front().notBefore, shipper.pausedUntil);
        if (Clock::now() >= due) break;
        shipper.changed.wait_until(held, due);
    }
    *next = shipper.queue.front();
    return true;
}

void reportFailure(const std::string& path, const UploadOutcome& outcome, long long pauseMilliseconds) {
    if (outcome.fileUnreadable) {
        ERROR_LINE_AS("shipDayFile", shortNameOf(path) + " could not be read for its upload; it is sent again "
                                                         "at the next start");
    } else if (pauseMilliseconds < 0) {
        ERROR_LINE_AS("shipDayFile", shortNameOf(path) + " was not acknowledged by the collector; it is sent at "
                                                         "the next start");
    } else {
        ERROR_LINE_AS("shipDayFile", formatText("%s was not acknowledged by the collector; next try in %lld s",
                                                shortNameOf(path).c_str(), (pauseMilliseconds + 999) / 1000));
    }
}

void shippingThread() {
    std::unique_lock<std::mutex> held(shipper.lock);
    QueuedFile next;
    while (waitForDueFile(held, &next)) {
        held.unlock();
        long long dayFileBytes = fileSize(next.path);
        std::string uploadName = uploadNameOf(next.path);
        pthread_t sender;
        UploadOutcome outcome =
            sendNamedQLFLogFile(shipper.target.host, shipper.target.port, next.path, uploadName, 0, &sender);
        if (outcome.acknowledged) recordAcknowledgement(next.path, dayFileBytes, outcome.bytesSent, uploadName);
        held.lock();
        if (outcome.acknowledged || outcome.fileUnreadable) {
            // A file that cannot be read would block the queue; the next start tries it again.
            if (outcome.fileUnreadable) reportFailure(next.path, outcome, 0);
            // An older file may have been put in front of it meanwhile.
            std::erase_if(shipper.queue, [&](const QueuedFile& queued) { return queued.path == next.path; });
            shipper.failuresInARow = 0;
            continue;
        }
        if (shipper.finishing) {
            // The collector is not there: what is left waits for the next start.
            reportFailure(next.path, outcome, -1);
            shipper.queue.clear();
            break;
        }
        ++shipper.failuresInARow;
        long long pause = retryPauseMilliseconds(shipper.failuresInARow, processRandomValue());
        shipper.pausedUntil = Clock::now() + std::chrono::milliseconds(pause);
        reportFailure(next.path, outcome, pause);
    }
}

}  // namespace

long long retryPauseMilliseconds(int failures, unsigned randomValue) {
    long long base = shippingRetryFirstSeconds * 1000LL;
    long long most = shippingRetryMaxSeconds * 1000LL;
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
    std::string text = std::string(ACK_BYTES_KEY) + std::to_string(gzipBytes) + "\n" + DAY_FILE_BYTES_KEY +
                       std::to_string(dayFileBytes) + "\n" + UPLOAD_NAME_KEY + uploadName + ".gz\n";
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
    std::string today = todayShortName.substr(0, prefix.size() + 8);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Names of the same length and prefix sort by their date.
        if (isDayFileName(name, prefix) && name.compare(0, today.size(), today) < 0) found.push_back(name);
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

void startShipping(const ShippingTarget& target) {
    if (target.host.empty() || target.port.empty() || shipper.running) return;
    shipper.target = target;
    shipper.finishing = false;
    shipper.failuresInARow = 0;
    shipper.pausedUntil = Clock::now();
    shipper.running = true;
    shipper.thread = std::thread(shippingThread);
}

bool isShippingEnabled() { return shipper.running; }

void shipDayFile(const std::string& path, int delaySeconds) {
    if (!shipper.running) return;
    std::lock_guard<std::mutex> held(shipper.lock);
    auto sameOrLater = std::find_if(shipper.queue.begin(), shipper.queue.end(),
                                    [&](const QueuedFile& queued) { return queued.path >= path; });
    if (sameOrLater != shipper.queue.end() && sameOrLater->path == path) return;
    shipper.queue.insert(sameOrLater, {path, Clock::now() + std::chrono::seconds(delaySeconds)});
    shipper.changed.notify_all();
}

void catchUpEarlierDays(const std::string& logDir, const std::string& todayShortName) {
    const size_t dateAndExtension = 8 + std::strlen(".qlf");
    if (todayShortName.size() < dateAndExtension) return;
    std::string prefix = todayShortName.substr(0, todayShortName.size() - dateAndExtension);
    for (const std::string& path : earlierDayFiles(logDir, prefix, todayShortName)) {
        if (closeEarlierDayFile(path) != RC_OK) continue;
        if (isShippingEnabled() && !isAcknowledged(path)) shipDayFile(path, 0);
    }
}

void finishShipping() {
    if (!shipper.running) return;
    {
        std::lock_guard<std::mutex> held(shipper.lock);
        shipper.finishing = true;
        shipper.changed.notify_all();
    }
    shipper.thread.join();
    shipper.running = false;
    shipper.queue.clear();
}
