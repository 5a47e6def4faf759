#include "logger/qlfrepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/safefile.h"
#include "logger/qlftext.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

static const size_t TAIL_CHUNK = 256 * 1024;
// The most of a day's file read to find its last complete line: far more than
// the longest record (a measurement of thousands of disks), and a bound on the
// memory a huge or hostile file can take.
static const size_t TAIL_MAX = 16 * 1024 * 1024;

static bool readAt(int fd, std::string& out, size_t offset, size_t length) {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool planQLFContinuationOfFile(int fd, size_t size, QLFRepairPlan* plan) {
    std::string head, tail;
    bool readOk = readAt(fd, head, 0, std::min(size, std::strlen(QLF_OPENING_TEXT)));
    // Widen the tail until it holds the last complete line, up to TAIL_MAX.
    for (size_t chunk = TAIL_CHUNK; readOk; chunk *= 4) {
        size_t length = std::min({size, chunk, TAIL_MAX});
        readOk = readAt(fd, tail, size - length, length);
        if (!readOk) break;
        *plan = planQLFContinuation(head, tail, size);
        if (plan->isQLF || length == size || length == TAIL_MAX) break;
    }
    return readOk;
}

RC prepareQLFLogFileForContinuation(const std::string& fileName, QLFContinuation* state) {
    std::string why;
    int fd = openRegularFile(fileName, O_RDWR, QUARL_FILE_MODE, &why);
    if (fd < 0) {
        ERROR_LINE("Couldn't open the Log File to continue it: " + fileName + ": " + why);
        return RC_ERROR;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return RC_ERROR;
    }
    size_t size = static_cast<size_t>(st.st_size);
    QLFRepairPlan plan;
    bool readOk = planQLFContinuationOfFile(fd, size, &plan);
    if (!readOk || !plan.isQLF) {
        close(fd);
        ERROR_LINE("The Log File is not a QLF log that can be continued; leaving it unchanged: " + fileName);
        return RC_ERROR;
    }
    RC result = RC_OK;
    if (plan.keepBytes < size && ftruncate(fd, static_cast<off_t>(plan.keepBytes)) != 0) {
        ERROR_LINE("Couldn't cut a torn record off the Log File: " + fileName + ": " + std::strerror(errno));
        result = RC_ERROR;
    }
    close(fd);
    if (result == RC_OK && !plan.append.empty()) result = appendWholeRecord(fileName, plan.append);
    if (result == RC_OK) *state = plan.state;
    return result;
}
