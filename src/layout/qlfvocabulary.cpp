#include "layout/qlfvocabulary.h"

#include "layout/civildays.h"

std::string_view dayFileDate(std::string_view name) {
    std::string_view rest = name;
    if (rest.ends_with(QLF_COPY_EXTENSION))
        rest.remove_suffix(QLF_COPY_EXTENSION.size());
    else if (rest.ends_with(QLF_DAY_FILE_EXTENSION))
        rest.remove_suffix(QLF_DAY_FILE_EXTENSION.size());
    else
        return {};
    if (rest.size() < QLF_DAY_DATE_LENGTH + 1 || rest[rest.size() - QLF_DAY_DATE_LENGTH - 1] != '.') return {};
    std::string_view date = rest.substr(rest.size() - QLF_DAY_DATE_LENGTH);
    for (char c : date)
        if (c < '0' || c > '9') return {};
    return date;
}

bool dayFileDays(std::string_view name, long long* days) {
    std::string_view date = dayFileDate(name);
    if (date.empty()) return false;
    long long number = 0;
    for (char c : date) number = number * 10 + (c - '0');
    long long year = number / 10000, month = number / 100 % 100, day = number % 100;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    long long found = daysFromCivil(year, month, day);
    long long y = 0, m = 0, d = 0;
    civilFromDays(found, &y, &m, &d);
    if (y != year || m != month || d != day) return false;  // 31 April, 29 February of a common year
    *days = found;
    return true;
}
