/*
 * Converts between calendar dates and day counts from 1970-01-01 with integer arithmetic on years
 * that begin in March. calendarDateDays goes there and back to test a date, and dashedDate prints
 * the way back.
 */
#include "layout/civildays.h"

#include <cstdio>

long long daysFromCivil(long long year, long long month, long long day) {
    // January and February count as months 10 and 11 of the year before, so a leap day comes last
    // in its year.
    year -= month <= 2;
    // Division truncates toward zero, so the 399 makes it round down: year -1 falls in era -1, not
    // 0.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(long long days, long long* year, long long* month, long long* day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp + (mp < 10 ? 3 : -9);
    *year = yoe + era * 400 + (*month <= 2);
}

bool calendarDateDays(std::string_view yyyymmdd, long long* days) {
    if (yyyymmdd.size() != 8) return false;
    long long number = 0;
    for (char c : yyyymmdd) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    long long year = number / 10000, month = number / 100 % 100, day = number % 100;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    long long found = daysFromCivil(year, month, day);
    long long y = 0, m = 0, d = 0;
    // An impossible day comes back as another date: 20230229 gives the count of 1 March 2023 and
    // is refused.
    civilFromDays(found, &y, &m, &d);
    if (y != year || m != month || d != day) return false;
    *days = found;
    return true;
}

std::string dashedDate(long long days) {
    long long year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    // Room for any year and the two fields as long long can print them
    // (g++ counts that far, whatever civilFromDays gives).
    char text[72];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
    return text;
}
