#pragma once

// What quarl-report says about an input it could not use: one line on
// standard error, made here only, and the exit statuses that go with it.

#include <string>

// Exit statuses of the program.
enum ReportStatus { REPORT_OK = 0, REPORT_INPUT_FAILED = 1, REPORT_USAGE = 2 };

// "quarl-report: WHAT: MESSAGE" on standard error, with control characters
// and bytes that are not UTF-8 as \xNN (both may come from a store or a file).
void reportError(const std::string& what, const std::string& message);
