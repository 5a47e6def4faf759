#pragma once

// Days since 1970-01-01 of a civil date on the proleptic Gregorian calendar,
// and back (Howard Hinnant's civil-date arithmetic). Any year; the callers
// check the ranges they take.
long long daysFromCivil(long long year, long long month, long long day);
void civilFromDays(long long days, long long* year, long long* month, long long* day);
