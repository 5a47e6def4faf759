#include "layout/storedmarker.h"

#include <cstdio>

#include "layout/civildays.h"

const std::string STORED_MARKER_PREFIX = ".quarl-stored/";

namespace {

constexpr size_t DATE_LENGTH = 10;  // YYYY-MM-DD

bool refuse(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

std::string dateOfDays(long long days) {
    long long y = 0, m = 0, d = 0;
    civilFromDays(days, &y, &m, &d);
    char text[48];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", y, m, d);
    return text;
}

// The day number of YYYY-MM-DD between the years 2000 and 9999; false for
// any other text or a day the month does not have.
bool dayOfDate(std::string_view date, long long* days) {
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
    long long days = unixSeconds / 86400 - (unixSeconds % 86400 < 0);
    return dateOfDays(days);
}

std::string storedMarkerListStart(const std::string& date) {
    // "YYYY-MM-DD" sorts before "YYYY-MM-DD/..." and after every earlier day's keys.
    return STORED_MARKER_PREFIX + date;
}

std::string storedMarkerDateAdd(const std::string& date, int days) {
    long long n = 0;
    if (!dayOfDate(date, &n)) return "";
    return dateOfDays(n + days);
}

bool parseStoredMarkerKey(std::string_view key, std::string* date, UploadName* name, std::string* reason) {
    if (key.size() > MAX_STORED_MARKER_KEY_LENGTH)
        return refuse(reason, "longer than " + std::to_string(MAX_STORED_MARKER_KEY_LENGTH) + " bytes");
    if (key.substr(0, STORED_MARKER_PREFIX.size()) != STORED_MARKER_PREFIX)
        return refuse(reason, "does not begin with " + STORED_MARKER_PREFIX);
    key.remove_prefix(STORED_MARKER_PREFIX.size());
    long long days = 0;
    if (key.size() <= DATE_LENGTH || key[DATE_LENGTH] != '/' || !dayOfDate(key.substr(0, DATE_LENGTH), &days))
        return refuse(reason, "no date YYYY-MM-DD after " + STORED_MARKER_PREFIX);
    std::string why;
    if (!checkUploadName(key.substr(DATE_LENGTH + 1), name, &why))
        return refuse(reason, "no stored copy's name: " + why);
    *date = std::string(key.substr(0, DATE_LENGTH));
    return true;
}

std::string storedMarkerBody(long long size, const std::string& sha256) {
    return "size " + std::to_string(size) + "\nsha256 " + sha256 + "\n";
}
