#include "logger/qlfcontinuation.h"

#include <algorithm>

#include "logger/qlftext.h"

const char* const QLF_PARTIAL_COPY_COMMENT = "quarld partial copy";

// The six bytes of the closing text that close a values block and its object.
static const std::string VALUES_BLOCK_CLOSE = "\n\t]\n\t}";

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

std::string closingTextAfterPlan(const QLFRepairPlan& plan) {
    // The plan appends only the close of an open values block, which the
    // closing text begins with.
    return qlfClosingText(!plan.append.empty());
}
