#pragma once

#include <string>

// Times of the pages and tables as the local wall clock shows them (the
// process's TZ).

// strftime's FORMAT of the local time of TIMESTAMP (at most 39 characters).
std::string localTimeText(long long timestamp, const char* format) __attribute__((format(strftime, 2, 0)));

// The local time of day, HH:MM:SS.
std::string clockTime(long long timestamp);

// Local time as ISO 8601 with its offset: 2024-03-05T09:01:00+01:00.
std::string localISOTime(long long timestamp);

// What a page says of when it was made and of its times' zone:
// "Made 2027-01-04 06:30 CET; times are local, CET (UTC+01:00)."
std::string madeAtText(long long now);

// The local date of TIMESTAMP as YYYYMMDD.
long long localDateOf(long long timestamp);
