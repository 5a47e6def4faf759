#pragma once

// A machine's notifications as the fleet's overview ranks them: how many
// within the 24-hour window, the first and the latest with its text. A
// notification is trouble of level NOTIFICATION_TROUBLE_LEVEL (the level of
// the machine's own threshold crossed: the daemon decided it from its
// thresholds), lasting from the window's first notification to its latest.
// Pure: notificationsread reads the copies, the shard states keep this.

#include <cstddef>
#include <string>

#include "report/notificationwindow.h"

constexpr int NOTIFICATION_TROUBLE_LEVEL = 2;
// The latest message in the row's worst text is cut to this many bytes (at a
// character's start) with "…" after it: a row stays one line on a desktop.
constexpr size_t NOTIFICATION_TROUBLE_TEXT_MAX = 60;

struct NotificationSummary {
    long long count = 0;      // within the window; 0: none
    bool estimated = false;   // count is an upper bound
    long long first = 0;      // the time of the window's first kept one (or of the latest)
    long long latest = 0;     // the time of the latest; 0: none
    std::string latestKind, latestText;  // as the error log holds them (escaped)
    long long windowEnd = 0;  // the end of the window read

    bool operator==(const NotificationSummary&) const = default;
};

// The summary of FOUND, read for a window ending at WINDOW_END.
NotificationSummary notificationSummary(const WindowNotifications& found, long long windowEnd);

// SUMMARY as a window from WINDOW_START to WINDOW_END sees it, when it was
// read for an earlier one (a row kept from a state): none when its latest
// is before the window; its count an upper bound when its first is. (A
// notification after the window read would have stored a copy again, and the
// machine been read again.)
NotificationSummary notificationsWithin(const NotificationSummary& summary, long long windowStart,
                                        long long windowEnd);

// "3 notifications, latest 02:41 Disk Alert: sdc busy…" (at most, when
// estimated; the latest's date when it is not TODAY, YYYYMMDD); the
// message's first line, cut to NOTIFICATION_TROUBLE_TEXT_MAX bytes. Not
// escaped: the page escapes it.
std::string notificationTroubleText(const NotificationSummary& summary, long long today);
