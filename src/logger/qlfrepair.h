#pragma once

// The continuation plan (logger/qlfcontinuation.h) of a day's file on disk:
// worked out from a bounded part of the file, and applied to it when a new
// run continues the file.

#include <cstddef>
#include <string>

#include "config/config.h"
#include "logger/qlfcontinuation.h"

// Makes an existing day's file ready to take a thresholds record, whatever
// state a run that ended (normally, by SIGKILL or with the machine) left it in:
// a closing text is taken back, a values block left open is closed, and a torn
// last record (or torn closing text) is cut off, so that every complete record
// stays and the next close yields one JSON document. A file that does not
// begin like a QLF log is left untouched and RC_ERROR is returned.
RC prepareQLFLogFileForContinuation(const std::string& fileName, QLFContinuation* state);

// The plan for the file open at FD, SIZE bytes long, from its head and as much
// of its tail as it takes to see its last complete line (a bounded part of a
// huge file). False when the file cannot be read.
bool planQLFContinuationOfFile(int fd, size_t size, QLFRepairPlan* plan);
