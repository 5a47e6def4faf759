/*
 * Gives the local time zone's date of a moment, as text or as year * 10000 + month * 100 + day.
 */
#include "layout/localdate.h"

#include <cstdio>

std::string localDateText(time_t moment) {
    struct tm local;
    localtime_r(&moment, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(text, sizeof text, "%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

long long localDateNumber(time_t moment) {
    struct tm local;
    localtime_r(&moment, &local);
    return (local.tm_year + 1900LL) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}
