#include "logger/qlfrepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/safefile.h"
#include "logger/logger.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

const char* const QLF_PARTIAL_COPY_COMMENT = "quarld partial copy";

// The six bytes of the closing text that close a values block and its object.
static const std::string VALUES_BLOCK_CLOSE = "\n\t]\n\t}";
static const size_t TAIL_CHUNK = 256 * 1024;
// The most of a day's file read to find its last complete line: far more than
// the longest record (a measurement of thousands of disks), and a bound on the
// memory a huge or hostile file can take.
static const size_t TAIL_MAX = 16 * 1024 * 1024;

static bool endsWith(const std::string& text, size_t end, const std::string& suffix) {
    return end >= suffix.size() && text.compare(end - suffix.size(), suffix.size(), suffix) == 0;
}

// A record line is complete when its brackets balance outside of strings.
static bool isCompleteRecordLine(const std::string& text, size_t begin, size_t end) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        if (depth < 0) return false;
    }
    return depth == 0 && !inString && endsWith(text, end, "}]}");
}

// `tail` holds the last bytes of the file, `fileSize` its size; offsets are
// worked out within the tail and turned into file offsets at the end.
QLFRepairPlan planQLFContinuation(const std::string& head, const std::string& tail, size_t fileSize) {
    QLFRepairPlan plan;
    const std::string opening = QLF_OPENING_TEXT;
    const std::string closing = QLF_CLOSING_TEXT;
    const std::string valuesOpen = QLF_VALUES_BLOCK_OPEN;
    if (fileSize == 0) {
        plan.state = QLF_BEGIN_ANEW;
        return plan;
    }
    size_t tailStart = fileSize - tail.size();
    size_t end = tail.size();  // bytes of the tail kept so far

    // A machine that went down before its last appends reached the disk can
    // leave the file's new size with zeros in place of their text: they are
    // no record, and what stands before them is judged as if they were not
    // there. A file of nothing but zeros never got its opening text.
    while (end > 0 && tail[end - 1] == '\0') --end;
    if (tailStart + end == 0) {
        plan.state = QLF_BEGIN_ANEW;
        return plan;
    }
    size_t headLength = std::min(head.size(), tailStart + end);
    if (head.compare(0, headLength, opening, 0, headLength) != 0) {
        plan.isQLF = false;
        return plan;
    }
    if (endsWith(tail, end, closing)) end -= closing.size();
    // A closing text torn by a crash: drop the part that reached the file.
    for (size_t k = closing.size() - 1; k > 0; --k) {
        if (endsWith(tail, end, closing.substr(0, k)) &&
            (endsWith(tail, end - k, "}]}") || endsWith(tail, end - k, "[\n"))) {
            end -= k;
            break;
        }
    }

    // A record torn right after the first byte of its ",\n" separator: what
    // stands before the comma (a record, or a values block closed by an
    // earlier restart) is complete.
    if (end >= 1 && tail[end - 1] == ',' &&
        (endsWith(tail, end - 1, "}]}") || endsWith(tail, end - 1, VALUES_BLOCK_CLOSE)))
        --end;

    for (int attempts = 0; attempts < 3; ++attempts) {
        size_t fileEnd = tailStart + end;
        if (fileEnd <= opening.size()) {
            // Nothing but (part of) the opening text.
            plan.keepBytes = fileEnd == opening.size() ? fileEnd : 0;
            plan.state = fileEnd == opening.size() ? QLF_NEEDS_HEADER : QLF_BEGIN_ANEW;
            return plan;
        }
        if (endsWith(tail, end, valuesOpen)) {
            plan.keepBytes = fileEnd;
            plan.append = VALUES_BLOCK_CLOSE;
            plan.state = QLF_READY_FOR_RECORD;
            return plan;
        }
        if (endsWith(tail, end, "\n\t]\n\t}")) {
            plan.keepBytes = fileEnd;
            plan.state = QLF_READY_FOR_RECORD;
            return plan;
        }
        size_t lineStart = tail.rfind('\n', end == 0 ? 0 : end - 1);
        if (lineStart == std::string::npos) break;  // tail too short to see a whole line
        ++lineStart;
        if (lineStart < end && isCompleteRecordLine(tail, lineStart, end)) {
            bool measurement = tail.compare(lineStart, 3, "\t\t{") == 0;
            plan.keepBytes = fileEnd;
            plan.append = measurement ? VALUES_BLOCK_CLOSE : "";
            plan.state = QLF_READY_FOR_RECORD;
            return plan;
        }
        // A torn record: it began with the ",\n" before its line (the header,
        // right after the opening text, has no separator).
        end = lineStart;
        if (end >= 2 && tail[end - 1] == '\n' && tail[end - 2] == ',') end -= 2;
    }
    // The tail did not reach back far enough; keep nothing questionable.
    plan.isQLF = false;
    return plan;
}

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

std::string closingTextAfterPlan(const QLFRepairPlan& plan) {
    // The plan appends only the close of an open values block, which the
    // closing text begins with.
    return qlfClosingText(!plan.append.empty());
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
