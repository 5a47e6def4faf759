/*
 * Turns epoch seconds into local text; the other functions all go through localTimeText, so each
 * must cope with the empty string it gives on failure.
 */
#include "report/timetext.h"

#include <ctime>

// FORMAT is checked where it is written, by the declaration's format attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string localTimeText(long long timestamp, const char* format) {
    time_t t = static_cast<time_t>(timestamp);
    tm local{};
    localtime_r(&t, &local);
    char text[40];
    // strftime returns 0 when the text and its terminator do not fit, and the buffer's contents
    // are then unspecified, so it must not be returned.
    if (strftime(text, sizeof text, format, &local) == 0) return "";
    return text;
}
#pragma GCC diagnostic pop

std::string clockTime(long long timestamp) { return localTimeText(timestamp, "%H:%M:%S"); }

std::string localISOTime(long long timestamp) {
    // +0100 -> +01:00
    std::string out = localTimeText(timestamp, "%Y-%m-%dT%H:%M:%S%z");
    // The colon goes before the last two digits; the length test keeps the insert position from
    // wrapping below zero on empty text.
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

std::string madeAtText(long long now) {
    std::string offset = localTimeText(now, "%z");
    if (offset.size() >= 5) offset.insert(offset.size() - 2, ":");
    const std::string zone = localTimeText(now, "%Z");
    return "Made " + localTimeText(now, "%Y-%m-%d %H:%M") + " " + zone + "; times are local, " + zone + " (UTC" +
           offset + ").";
}

long long localDateOf(long long timestamp) {
    long long date = 0;
    // Digits are added from the left: 2, 20, 202 and so on up to 20240305; empty text gives 0.
    for (char c : localTimeText(timestamp, "%Y%m%d"))
        if (c >= '0' && c <= '9') date = date * 10 + (c - '0');
    return date;
}
