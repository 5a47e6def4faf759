#pragma once

#include <ctime>
#include <string>

// The local date of a moment, YYYYMMDD: the date a day's file is named by
// (the text) and the date its header records (the number, 20240305).
std::string localDateText(time_t moment);
long long localDateNumber(time_t moment);
