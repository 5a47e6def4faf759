#pragma once

// Days since 1970-01-01 of a civil date on the proleptic Gregorian calendar,
// and back (Howard Hinnant's civil-date arithmetic). Any year; the callers
// check the ranges they take.
long long daysFromCivil(long long year, long long month, long long day);
void civilFromDays(long long days, long long* year, long long* month, long long* day);

#include <string>
#include <string_view>

// The day DAYS since 1970-01-01 as YYYY-MM-DD (as pages and messages give dates).
std::string dashedDate(long long days);

// The days since 1970-01-01 of YYYYMMDD (eight digits, as day's files and
// copies carry their dates): false unless it is a date of the calendar,
// years 1 to 9999 (not 31 April, nor 29 February of a common year).
bool calendarDateDays(std::string_view yyyymmdd, long long* days);
