#pragma once

// A machine's notifications within a window of time, as its notification
// copies (layout/notificationcopy.h) tell them: which, how many by kind, and
// the latest with its text. Pure: the copies are read by notificationsread.

#include <array>
#include <string>
#include <vector>

#include "layout/notificationcopy.h"
struct WindowNotifications {
    // The records kept in the copies (a day's newest 100) within the window,
    // oldest first.
    std::vector<ErrorLogRecord> records;
    // Per kind (in the order of NOTIFICATION_KINDS), the notifications within
    // the window: exact when the copies kept every record of the window's
    // days, otherwise at most this many (a day's records not kept are counted
    // when the window begins before the oldest kept).
    std::array<long long, NOTIFICATION_KINDS.size()> counts{};
    long long total = 0;
    bool estimated = false;  // some count is an upper bound
    long long latest = 0;    // the time of the latest within the window; 0: none
    std::string latestKind, latestText;
    int unreadable = 0;      // copies that could not be read or were damaged
    std::string unreadableReason;  // the first such copy's location and why
    int passedOver = 0;      // copies of the window beyond the bound of a machine, not read
};

// The notifications of COPIES (a machine's, any days, any order) from
// FROM_SECONDS to TO_SECONDS (both included).
WindowNotifications notificationsInWindow(const std::vector<NotificationCopy>& copies, long long fromSeconds,
                                          long long toSeconds);
