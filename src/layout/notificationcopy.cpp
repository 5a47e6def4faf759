/*
 * Builds, writes and reads the bounded summary of one day's notifications. On the building side,
 * error-log text is split into records, each is tallied by kind and put in the list of newest
 * ones, and the result becomes text and then gzip. The reading side inflates into a buffer of
 * fixed size, then parses the header lines and the records, and hands over a copy only when the
 * record count agrees. Record fields stay escaped all the way, and the name functions tie a copy
 * to its day.
 */
#include "layout/notificationcopy.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "layout/civildays.h"
#include "layout/qlfvocabulary.h"

namespace {

constexpr std::string_view MAGIC_LINE = "quarl-notifications 1";
constexpr std::string_view DATE_KEY = "date ";
constexpr std::string_view KIND_KEY = "kind ";
constexpr std::string_view RECORDS_KEY = "records ";

// Returns false so that a caller can give the reason and fail in one statement; a null reason is
// allowed.
bool refuse(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number of at most 18 digits at the start of TEXT, the rest after
// one space in *rest.
bool takeNumber(std::string_view text, long long* value, std::string_view* rest) {
    // "1709625660 86400 CPU User %" gives 1709625660 and leaves "86400 CPU User %". A 19th digit
    // is not a space, so a longer number fails instead of overflowing.
    size_t end = 0;
    long long number = 0;
    while (end < text.size() && end < 18 && text[end] >= '0' && text[end] <= '9') number = number * 10 + (text[end++] - '0');
    if (end == 0) return false;
    if (end < text.size()) {
        if (text[end] != ' ') return false;
        ++end;
    }
    *value = number;
    *rest = text.substr(end);
    return true;
}

// The record as the error log holds it; its fields are written as they are.
std::string recordText(const ErrorLogRecord& record) {
    // The fields were escaped when the error log was written. Passing them through errorLogField
    // again would double their backslashes.
    std::string text = "[" + std::to_string(record.date) + "][" + std::to_string(record.timestamp) + "][";
    text += record.machine;
    text += "] Resource Type: '";
    text += record.resourceType;
    text += "': Notification Message: ";
    text += record.message;
    return text;
}

// The next line of TEXT from *pos (without its newline); false at the end.
bool nextLine(std::string_view text, size_t* pos, std::string_view* line) {
    // After a last line without a newline *pos is one past the size, hence >= and not ==. A
    // newline at the very end gives no extra empty line, but empty lines in between are returned.
    if (*pos >= text.size()) return false;
    size_t end = text.find('\n', *pos);
    if (end == std::string_view::npos) end = text.size();
    *line = text.substr(*pos, end - *pos);
    *pos = end + 1;
    return true;
}

}  // namespace

std::string notificationCopyName(std::string_view dayFileName) {
    // The name must be strictly longer than date and extension together. That demands a prefix of
    // at least one character and keeps the subtractions below from wrapping around.
    if (dayFileName.size() <= QLF_DAY_DATE_LENGTH + QLF_DAY_FILE_EXTENSION.size() ||
        !dayFileName.ends_with(QLF_DAY_FILE_EXTENSION))
        return "";
    std::string_view stem = dayFileName.substr(0, dayFileName.size() - QLF_DAY_FILE_EXTENSION.size());
    if (!allDigits(stem.substr(stem.size() - QLF_DAY_DATE_LENGTH))) return "";
    return std::string(stem) + std::string(NOTIFICATION_COPY_EXTENSION);
}

bool parseNotificationCopyName(std::string_view file, std::string* date) {
    // As in notificationCopyName, the strict comparison demands a prefix and keeps the unsigned
    // subtractions in range.
    if (file.size() <= QLF_DAY_DATE_LENGTH + NOTIFICATION_COPY_EXTENSION.size() ||
        !file.ends_with(NOTIFICATION_COPY_EXTENSION))
        return false;
    std::string_view stem = file.substr(0, file.size() - NOTIFICATION_COPY_EXTENSION.size());
    std::string_view digits = stem.substr(stem.size() - QLF_DAY_DATE_LENGTH);
    if (!allDigits(digits)) return false;
    if (date) *date = std::string(digits);
    return true;
}

bool notificationCopyDays(std::string_view file, long long* days) {
    std::string date;
    return parseNotificationCopyName(file, &date) && calendarDateDays(date, days);
}

bool isNotificationCopyUpload(const UploadName& name) {
    long long days = 0;
    if (!notificationCopyDays(name.file, &days) || !allDigits(name.year) || name.year.size() != 4) return false;
    long long year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    // The year is known to be four digits here, so stoll cannot throw.
    const long long sent = std::stoll(name.year);
    // A copy of 20231231 is taken under 2023 or 2024, but not under 2025.
    return year == sent || year == sent - 1;
}

int notificationKindIndex(std::string_view kind) {
    for (size_t i = 0; i < NOTIFICATION_KINDS.size(); ++i)
        if (NOTIFICATION_KINDS[i] == kind) return static_cast<int>(i);
    return -1;
}

void addToNotificationCopy(NotificationCopy& copy, const ErrorLogRecord& record) {
    int kind = notificationKindIndex(record.resourceType);
    // A record of an unlisted kind skips the tally but is still kept below. The tally counts
    // records that later drop out of the newest, too.
    if (kind >= 0) {
        NotificationKindTally& tally = copy.kinds[static_cast<size_t>(kind)];
        ++tally.count;
        // The comparison keeps the latest time right even when records come out of time order.
        if (record.timestamp > tally.latest) tally.latest = record.timestamp;
    }
    ErrorLogRecord kept = record;
    if (kept.message.size() > NOTIFICATION_COPY_MESSAGE_MAX) {
        // The message is longer than the limit, so the byte at cut exists. If a two-byte character
        // occupies bytes 1023 and 1024, byte 1024 is a continuation byte, cut moves back to 1023
        // and the whole character goes.
        size_t cut = NOTIFICATION_COPY_MESSAGE_MAX;
        // Never in the middle of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(kept.message[cut]) & 0xC0) == 0x80) --cut;
        kept.message.resize(cut);
    }
    // The other fields are bounded by the line a reader takes (the daemon's
    // own are short).
    if (kept.machine.size() > 255) kept.machine.resize(255);
    if (kept.resourceType.size() > 255) kept.resourceType.resize(255);
    // Newest means added last: timestamps are not compared, so callers must add records in the
    // log's order.
    copy.newest.push_back(std::move(kept));
    if (copy.newest.size() > NOTIFICATION_COPY_NEWEST_RECORDS)
        copy.newest.erase(copy.newest.begin(),
                          copy.newest.begin() + static_cast<long>(copy.newest.size() - NOTIFICATION_COPY_NEWEST_RECORDS));
}

void addErrorLogTextToNotificationCopy(NotificationCopy& copy, std::string_view text, size_t maxLineBytes) {
    ErrorLogRecord record;
    // While this is false, the content of record is stale and following lines are dropped.
    bool inRecord = false;
    size_t pos = 0;
    std::string_view line;
    // The date is checked only when a record ends. A record of another day thus still collects its
    // own lines, which would otherwise be added to the record before it.
    auto finish = [&] {
        if (inRecord && record.date == copy.date) addToNotificationCopy(copy, record);
        inRecord = false;
    };
    while (nextLine(text, &pos, &line)) {
        ErrorLogRecord begun;
        if (line.size() <= maxLineBytes && parseErrorLogRecordLine(line, &begun)) {
            // The record before is complete only now, and must be stored before it is overwritten.
            finish();
            record = std::move(begun);
            inRecord = true;
        } else if (line.starts_with('[')) {
            finish();  // a first line too long, or damaged: its lines go with it
        } else if (inRecord) {
            // Once the message is over the limit, more lines cannot change what
            // addToNotificationCopy keeps, so they are not collected.
            if (record.message.size() <= NOTIFICATION_COPY_MESSAGE_MAX) continueErrorLogRecord(line, &record);
        }
    }
    // The last record is whole only when the text ends with its line's end.
    if (!text.empty() && text.back() == '\n') finish();
}

std::string notificationCopyText(const NotificationCopy& copy) {
    std::string text(MAGIC_LINE);
    text += '\n';
    char date[32];
    // Padded to eight digits because the parser takes a date line of exactly that width.
    snprintf(date, sizeof date, "%08lld", copy.date);
    text += std::string(DATE_KEY) + date + "\n";
    for (size_t i = 0; i < NOTIFICATION_KINDS.size(); ++i) {
        const NotificationKindTally& tally = copy.kinds[i];
        // A kind without a line reads back as zero, the tally's default.
        if (tally.count == 0) continue;
        text += std::string(KIND_KEY) + std::to_string(tally.latest) + " " + std::to_string(tally.count) + " " +
                std::string(NOTIFICATION_KINDS[i]) + "\n";
    }
    // The count lets the reader notice a text that was cut between two records.
    text += std::string(RECORDS_KEY) + std::to_string(copy.newest.size()) + "\n";
    for (const ErrorLogRecord& record : copy.newest) {
        text += recordText(record);
        text += '\n';
    }
    return text;
}

std::string notificationCopyBytes(const NotificationCopy& copy) {
    std::string text = notificationCopyText(copy);
    z_stream stream{};
    // 31: deflate with a gzip header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // deflateBound covers the worst case for this stream, so the single deflate call below can
    // finish without a loop.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // total_out must be read before deflateEnd releases the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : "";
}

bool parseNotificationCopyText(std::string_view text, NotificationCopy* copy, std::string* reason) {
    if (text.size() > MAX_NOTIFICATION_COPY_TEXT_BYTES)
        return refuse(reason, "longer than " + std::to_string(MAX_NOTIFICATION_COPY_TEXT_BYTES) + " bytes");
    size_t pos = 0;
    std::string_view line;
    if (!nextLine(text, &pos, &line) || line != MAGIC_LINE) return refuse(reason, "no notification copy");
    // Filled apart from *copy, which stays as it was when the text is refused.
    NotificationCopy parsed;
    std::string_view rest;
    if (!nextLine(text, &pos, &line) || !line.starts_with(DATE_KEY) ||
        line.size() != DATE_KEY.size() + QLF_DAY_DATE_LENGTH ||
        !allDigits(line.substr(DATE_KEY.size())) || !takeNumber(line.substr(DATE_KEY.size()), &parsed.date, &rest))
        return refuse(reason, "no date line");
    // Stays -1 until a records line is read, which tells a missing line from "records 0".
    long long records = -1;
    while (nextLine(text, &pos, &line)) {
        if (line.starts_with(KIND_KEY)) {
            NotificationKindTally tally;
            std::string_view afterLatest, kind;
            if (!takeNumber(line.substr(KIND_KEY.size()), &tally.latest, &afterLatest) ||
                !takeNumber(afterLatest, &tally.count, &kind))
                return refuse(reason, "damaged kind line");
            int index = notificationKindIndex(kind);
            // A kind this reader does not know is left out.
            if (index >= 0) parsed.kinds[static_cast<size_t>(index)] = tally;
            continue;
        }
        if (line.starts_with(RECORDS_KEY)) {
            if (!takeNumber(line.substr(RECORDS_KEY.size()), &records, &rest) || !rest.empty() ||
                records > static_cast<long long>(NOTIFICATION_COPY_NEWEST_RECORDS))
                return refuse(reason, "damaged records line");
            // Everything after this line belongs to records, so a message line that begins with
            // "kind " is not taken for a header line.
            break;
        }
        return refuse(reason, "unknown line");
    }
    if (records < 0) return refuse(reason, "no records line");
    ErrorLogRecord record;
    bool inRecord = false;
    while (nextLine(text, &pos, &line)) {
        ErrorLogRecord begun;
        if (parseErrorLogRecordLine(line, &begun)) {
            // A record is stored when the next one begins, as only then is its message known to be
            // complete.
            if (inRecord) parsed.newest.push_back(std::move(record));
            record = std::move(begun);
            inRecord = true;
        } else if (inRecord) {
            continueErrorLogRecord(line, &record);
        } else {
            // The first line after the header must open a record.
            return refuse(reason, "damaged record");
        }
    }
    // No further first line follows the last record, so it is stored here.
    if (inRecord) parsed.newest.push_back(std::move(record));
    if (parsed.newest.size() != static_cast<size_t>(records)) return refuse(reason, "records cut off");
    *copy = std::move(parsed);
    return true;
}

bool parseNotificationCopyBytes(std::string_view bytes, NotificationCopy* copy, std::string* reason) {
    if (bytes.size() > MAX_NOTIFICATION_COPY_GZIP_BYTES)
        return refuse(reason, "longer than " + std::to_string(MAX_NOTIFICATION_COPY_GZIP_BYTES) + " bytes");
    z_stream stream{};
    // 31 is the largest window, 15, plus 16 for a gzip wrapper; other formats make inflate fail.
    if (inflateInit2(&stream, 31) != Z_OK) return refuse(reason, "cannot inflate");
    // One byte over the bound tells a text that is too long.
    std::string text(MAX_NOTIFICATION_COPY_TEXT_BYTES + 1, '\0');
    // zlib's next_in is not const by default, but inflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(text.data());
    stream.avail_out = static_cast<uInt>(text.size());
    // One call into a fixed buffer: however far the input would expand, output stops at the
    // buffer's end.
    int result = inflate(&stream, Z_FINISH);
    text.resize(stream.total_out);
    inflateEnd(&stream);
    // Checked before result, since a text that overfills the buffer may also end without
    // Z_STREAM_END and would be reported as damaged.
    if (text.size() > MAX_NOTIFICATION_COPY_TEXT_BYTES)
        return refuse(reason, "text longer than " + std::to_string(MAX_NOTIFICATION_COPY_TEXT_BYTES) + " bytes");
    if (result != Z_STREAM_END) return refuse(reason, "damaged gzip");
    return parseNotificationCopyText(text, copy, reason);
}
