#pragma once

#include <string>
#include <string_view>

// One record of the daemon's error log, the trace a notification leaves:
//   [20240305][1709625660][node1] Resource Type: 'CPU User %': Notification Message: TEXT
// where TEXT may run over several lines. A record is whatever begins with "["
// at the start of a line and such a first line; the lines after it up to the
// next record belong to its message. The daemon writes records, quarl-report
// reads them: both through this unit.
struct ErrorLogRecord {
    long long date = 0;       // YYYYMMDD of the day's file
    long long timestamp = 0;  // seconds since 1970
    std::string machine;
    std::string resourceType;  // one of the notification kinds (layout/notificationkinds.h)
    std::string message;
};

// TEXT as it is written into a record. A backslash becomes "\\", tab,
// carriage return and newline "\t", "\r" and "\n", every other control byte
// (below 0x20, and 0x7f) "\xNN" in lower-case hex; other bytes, UTF-8
// included, stay. With keepLineBreaks (the message, whose lines end in
// newlines) a newline stays as it is and a "[" that begins a following line
// becomes "\x5b", so no value can start a record of its own.
std::string errorLogField(std::string_view text, bool keepLineBreaks);

// The record's text as the error log gets it: machine and resource type
// written with errorLogField, the message with its line breaks kept. The
// record ends where the message ends; nothing is added after it.
std::string errorLogRecordText(const ErrorLogRecord& record);

// Reads LINE (without its newline) as the first line of a record: its date,
// time, machine, resource type and the message's first line, the values as
// they were written (escapes are not undone). False, leaving *record in an
// unspecified state, when the line begins no record. Date and time are taken
// to at most 18 digits.
bool parseErrorLogRecordLine(std::string_view line, ErrorLogRecord* record);

// Adds LINE, a line that follows a record's first line and begins no record,
// to the record's message.
void continueErrorLogRecord(std::string_view line, ErrorLogRecord* record);
