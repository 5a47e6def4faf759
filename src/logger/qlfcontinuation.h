#pragma once

#include <cstddef>
#include <string>

// The comment in the gzip header of a partial copy: a day's file sent while
// it was still being written, closed in memory (closingTextAfterPlan). The
// QLF text is that of any day's file; only the header tells the two apart.
extern const char* const QLF_PARTIAL_COPY_COMMENT;  // "quarld partial copy"

// Where an existing day's file stands when a new run continues it.
enum QLFContinuation {
    QLF_BEGIN_ANEW,        // empty: the opening text and the header are still to come
    QLF_NEEDS_HEADER,      // the opening text only: the header is still to come
    QLF_READY_FOR_RECORD,  // ends with a complete top-level record: a thresholds record may follow
};

// How a day's file that a run left behind is continued (logger/qlfrepair.h
// applies it), decided over its text: how many bytes to keep and what to
// append after them, so that every complete record stays and the next close
// yields one JSON document. HEAD is the file's first bytes (as many as the
// opening text), TAIL its last ones, FILESIZE its size. isQLF is false for a
// file that does not begin like a QLF log, and for a tail too short to show
// the last complete line.
struct QLFRepairPlan {
    bool isQLF = true;
    size_t keepBytes = 0;
    std::string append;
    QLFContinuation state = QLF_BEGIN_ANEW;
};
QLFRepairPlan planQLFContinuation(const std::string& head, const std::string& tail, size_t fileSize);

// What closes a file kept to PLAN's keepBytes into one JSON document: the
// closing text, after an empty values block when the kept part has none open
// (the plan's text is the closing text's first bytes when one is open).
// Applied in memory it gives the document a shut-down at that record would
// leave, without touching the file.
std::string closingTextAfterPlan(const QLFRepairPlan& plan);
