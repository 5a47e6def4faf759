#pragma once

#include <string>

#include "config/config.h"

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

// Makes an existing day's file ready to take a thresholds record, whatever
// state a run that ended (normally, by SIGKILL or with the machine) left it in:
// a closing text is taken back, a values block left open is closed, and a torn
// last record (or torn closing text) is cut off, so that every complete record
// stays and the next close yields one JSON document. A file that does not
// begin like a QLF log is left untouched and RC_ERROR is returned.
RC prepareQLFLogFileForContinuation(const std::string& fileName, QLFContinuation* state);

// The same decision over a file's text: how many bytes to keep and what to
// append after them. Exposed for tests.
struct QLFRepairPlan {
    bool isQLF = true;
    size_t keepBytes = 0;
    std::string append;
    QLFContinuation state = QLF_BEGIN_ANEW;
};
QLFRepairPlan planQLFContinuation(const std::string& head, const std::string& tail, size_t fileSize);

// The plan for the file open at FD, SIZE bytes long, from its head and as much
// of its tail as it takes to see its last complete line (a bounded part of a
// huge file). False when the file cannot be read.
bool planQLFContinuationOfFile(int fd, size_t size, QLFRepairPlan* plan);

// What closes a file kept to PLAN's keepBytes into one JSON document: the
// closing text, after an empty values block when the kept part has none open
// (the plan's text is the closing text's first bytes when one is open).
// Applied in memory it gives the document a shut-down at that record would
// leave, without touching the file.
std::string closingTextAfterPlan(const QLFRepairPlan& plan);
