/*
 * Builds the keys and bodies of stored markers, reads both back, and does the date arithmetic that
 * goes with them. The building functions check nothing, so a key or body reads back only if its
 * parts already meet the parser's rules. Both parsers report a failure through refuse and write
 * the caller's results only once the whole text has passed. Nothing is kept between calls.
 */
#include "layout/storedmarker.h"

#include <cstdio>

#include "layout/civildays.h"

// Its 14 bytes are counted as a plain number in MAX_STORED_MARKER_KEY_LENGTH, so a change of
// length must be made there too.
const std::string STORED_MARKER_PREFIX = ".quarl-stored/";

namespace {

constexpr size_t DATE_LENGTH = 10;  // YYYY-MM-DD

bool refuse(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

// The day number of YYYY-MM-DD between the years 2000 and 9999; false for
// any other text or a day the month does not have.
bool dayOfDate(std::string_view date, long long* days) {
    // The size test comes first, so that the fixed indexes 4 and 7 lie inside the text.
    if (date.size() != DATE_LENGTH || date[4] != '-' || date[7] != '-') return false;
    int digits[8], n = 0;
    for (size_t i = 0; i < DATE_LENGTH; ++i) {
        if (i == 4 || i == 7) continue;
        if (date[i] < '0' || date[i] > '9') return false;
        digits[n++] = date[i] - '0';
    }
    long long year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    unsigned month = static_cast<unsigned>(digits[4] * 10 + digits[5]);
    unsigned day = static_cast<unsigned>(digits[6] * 10 + digits[7]);
    if (year < 2000 || month < 1 || month > 12 || day < 1) return false;
    static const unsigned LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The leap flag adds 1 to February only: 2024-02-29 passes against 28 + 1, while 2023-02-29 is
    // refused against 28.
    if (day > LENGTHS[month - 1] + (month == 2 && leap)) return false;
    *days = daysFromCivil(year, month, day);
    return true;
}

}  // namespace

std::string storedMarkerKey(const std::string& date, const UploadName& name) {
    std::string key = STORED_MARKER_PREFIX;
    key += date;
    key += '/';
    key += uploadNameOf(name);
    return key;
}

std::string storedMarkerDate(long long unixSeconds) {
    // Division truncates toward zero, so a moment before 1970 needs one day less: -1 second gives
    // 0 with remainder -1, hence day -1.
    long long days = unixSeconds / 86400 - (unixSeconds % 86400 < 0);
    return dashedDate(days);
}

std::string storedMarkerListStart(const std::string& date) {
    // "YYYY-MM-DD" sorts before "YYYY-MM-DD/..." and after every earlier day's keys.
    return STORED_MARKER_PREFIX + date;
}

std::string storedMarkerDateAdd(const std::string& date, int days) {
    long long n = 0;
    if (!dayOfDate(date, &n)) return "";
    return dashedDate(n + days);
}

bool parseStoredMarkerKey(std::string_view key, std::string* date, UploadName* name, std::string* reason) {
    if (key.size() > MAX_STORED_MARKER_KEY_LENGTH)
        return refuse(reason, "longer than " + std::to_string(MAX_STORED_MARKER_KEY_LENGTH) + " bytes");
    if (key.substr(0, STORED_MARKER_PREFIX.size()) != STORED_MARKER_PREFIX)
        return refuse(reason, "does not begin with " + STORED_MARKER_PREFIX);
    key.remove_prefix(STORED_MARKER_PREFIX.size());
    long long days = 0;
    // The size test guards the index after it and also demands at least one byte past the date.
    // The day number is discarded; only the date's validity counts here.
    if (key.size() <= DATE_LENGTH || key[DATE_LENGTH] != '/' || !dayOfDate(key.substr(0, DATE_LENGTH), &days))
        return refuse(reason, "no date YYYY-MM-DD after " + STORED_MARKER_PREFIX);
    std::string why;
    if (!checkUploadName(key.substr(DATE_LENGTH + 1), name, &why))
        return refuse(reason, "no stored copy's name: " + why);
    *date = std::string(key.substr(0, DATE_LENGTH));
    return true;
}

std::string storedMarkerBody(const StoredMarkerBody& body) {
    // The lines go out in the order parseStoredMarkerBody demands, and size is written even when
    // it is 0.
    std::string text = "size " + std::to_string(body.size) + "\n";
    if (!body.etag.empty()) text += "etag " + body.etag + "\n";
    if (!body.sha256.empty()) text += "sha256 " + body.sha256 + "\n";
    return text;
}

bool parseStoredMarkerBody(std::string_view text, StoredMarkerBody* body, std::string* reason) {
    if (text.size() > MAX_STORED_MARKER_BODY_LENGTH)
        return refuse(reason, "longer than " + std::to_string(MAX_STORED_MARKER_BODY_LENGTH) + " bytes");
    // Lines are collected here and copied to *body at the end, so a refusal halfway leaves the
    // caller's value as it was.
    StoredMarkerBody read;
    const char* const names[] = {"size", "etag", "sha256"};
    size_t next = 0;  // the first name still allowed
    int lines = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) return refuse(reason, "a line without its end");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const size_t space = line.find(' ');
        // Without a space the whole line becomes the name and the value is empty, which is refused
        // below.
        std::string_view name = line.substr(0, space), value = space == std::string_view::npos ? "" : line.substr(space + 1);
        // The search starts at the first name still allowed, so a repeated or earlier name runs on
        // to 3 and is refused. After "size" next is 1, and "sha256" may still match at 2, skipping
        // "etag".
        size_t which = next;
        while (which < 3 && name != names[which]) ++which;
        if (which == 3 || (lines == 0 && which != 0) || value.empty())
            return refuse(reason, "line " + std::to_string(lines + 1) + " is not size, etag, sha256 in that order");
        for (char c : value) {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            bool tag = c > ' ' && c < 0x7f && c != '"';
            if (which == 0 ? !(c >= '0' && c <= '9') : which == 2 ? !hex : !tag)
                return refuse(reason, std::string(names[which]) + " is not one");
        }
        if (which == 0) {
            // Eighteen digits always fit a long long, so std::stoll cannot throw on a value
            // already known to be all digits.
            if (value.size() > 18) return refuse(reason, "size is not one");
            read.size = std::stoll(std::string(value));
        } else if (which == 1) {
            read.etag = std::string(value);
        } else {
            if (value.size() != 64) return refuse(reason, "sha256 is not one");
            read.sha256 = std::string(value);
        }
        next = which + 1;
        ++lines;
    }
    if (lines == 0) return refuse(reason, "empty");
    *body = read;
    return true;
}
