#pragma once

#include <string>

// Prints "ERROR: <file>:<line> <function> - <message>\n" on standard error and
// flushes it. <file> is the reporting unit's file name without its directory.
// The message is printed literally: a "%" in it is not a format directive.
void printErrorLine(const char* sourceFile, int line, const char* function, const std::string& message);

// printf-style formatting into a std::string, for messages with numbers in them.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every error report goes through this macro, so no call site formats the prefix.
#define ERROR_LINE(message) printErrorLine(__FILE__, __LINE__, __func__, (message))
// For a helper that reports on behalf of the operation it belongs to, so the
// line names that operation.
#define ERROR_LINE_AS(function, message) printErrorLine(__FILE__, __LINE__, (function), (message))
