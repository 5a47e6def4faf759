/*
 * Writes error-log records as text and reads them back line by line. Writing escapes the values so
 * that neither a control byte nor a message line can pass for the start of a record. Reading finds
 * the fields by the same two marks but leaves the escapes in place; lines after the first go
 * through continueErrorLogRecord.
 */
#include "layout/errorlogrecord.h"

#include <cstdio>

namespace {

constexpr std::string_view TYPE_MARK = "] Resource Type: '";
constexpr std::string_view MESSAGE_MARK = "': Notification Message: ";
constexpr size_t MAX_NUMBER_DIGITS = 18;

// Stops after 18 digits, which a long long can hold. A 19th stays at *pos, where the caller
// expects "][", so the line is refused.
bool parseDigits(std::string_view line, size_t* pos, long long* out) {
    size_t begin = *pos;
    long long value = 0;
    while (*pos < line.size() && line[*pos] >= '0' && line[*pos] <= '9' && *pos - begin < MAX_NUMBER_DIGITS)
        value = value * 10 + (line[(*pos)++] - '0');
    *out = value;
    return *pos > begin;
}

}  // namespace

std::string errorLogField(std::string_view text, bool keepLineBreaks) {
    std::string field;
    field.reserve(text.size());
    bool lineStart = false;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    for (unsigned char c : text) {
        if (c == '\n' && keepLineBreaks) {
            field += '\n';
            lineStart = true;
            continue;
        }
        if (c == '\\') {
            field += "\\\\";
        } else if (c == '\n') {
            field += "\\n";
        } else if (c == '\t') {
            field += "\\t";
        } else if (c == '\r') {
            field += "\\r";
        } else if (c < 0x20 || c == 0x7f || (c == '[' && lineStart)) {
            // Room for a backslash, "x", two hex digits and the closing null: byte 0x1b becomes
            // \x1b.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            field += escaped;
        } else {
            field += static_cast<char>(c);
        }
        lineStart = false;
    }
    return field;
}

std::string errorLogRecordText(const ErrorLogRecord& record) {
    // The record ends where the message ends; nothing is added after it.
    return "[" + std::to_string(record.date) + "][" + std::to_string(record.timestamp) + "][" +
           errorLogField(record.machine, false) + std::string(TYPE_MARK) + errorLogField(record.resourceType, false) +
           std::string(MESSAGE_MARK) + errorLogField(record.message, true);
}

bool parseErrorLogRecordLine(std::string_view line, ErrorLogRecord* record) {
    size_t pos = 0;
    if (line.empty() || line[pos++] != '[' || !parseDigits(line, &pos, &record->date) ||
        line.compare(pos, 2, "][") != 0)
        return false;
    pos += 2;
    if (!parseDigits(line, &pos, &record->timestamp) || line.compare(pos, 2, "][") != 0) return false;
    pos += 2;
    // The search takes the first mark, so a message that repeats the mark's text keeps it.
    size_t typeAt = line.find(TYPE_MARK, pos);
    if (typeAt == std::string_view::npos) return false;
    size_t messageAt = line.find(MESSAGE_MARK, typeAt + TYPE_MARK.size());
    if (messageAt == std::string_view::npos) return false;
    record->machine = line.substr(pos, typeAt - pos);
    record->resourceType = line.substr(typeAt + TYPE_MARK.size(), messageAt - typeAt - TYPE_MARK.size());
    record->message = line.substr(messageAt + MESSAGE_MARK.size());
    return true;
}

void continueErrorLogRecord(std::string_view line, ErrorLogRecord* record) {
    // The line comes without its newline, so the break is put back here.
    record->message += '\n';
    record->message += line;
}
