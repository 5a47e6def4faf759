/*
 * Counts a machine's notifications that fall in a time span and names the latest of them.
 * notificationsInWindow goes through each copy's kept records, then adds what the copy's tallies
 * counted beyond them when the span may reach those too. Such additions are upper bounds by kind
 * and bring no records, so the counts can exceed the records returned.
 */
#include "report/notificationwindow.h"

#include <algorithm>
#include <ctime>

namespace {

// Local midnight at the start of DATE (YYYYMMDD).
long long startOfDate(long long date) {
    struct tm local {};
    local.tm_year = static_cast<int>(date / 10000) - 1900;
    local.tm_mon = static_cast<int>(date / 100 % 100) - 1;
    local.tm_mday = static_cast<int>(date % 100);
    // Lets mktime decide whether daylight saving holds on that date; a fixed 0 would put a summer
    // midnight an hour off.
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local));
}

}  // namespace

WindowNotifications notificationsInWindow(const std::vector<NotificationCopy>& copies, long long fromSeconds,
                                          long long toSeconds) {
    WindowNotifications found;
    for (const NotificationCopy& copy : copies) {
        long long kept = static_cast<long long>(copy.newest.size());
        long long told = 0;
        for (const NotificationKindTally& tally : copy.kinds) told += tally.count;
        long long oldestKept = copy.newest.empty() ? 0 : copy.newest.front().timestamp;
        std::array<long long, NOTIFICATION_KINDS.size()> keptOfKind{};
        for (const ErrorLogRecord& record : copy.newest) {
            int kind = notificationKindIndex(record.resourceType);
            if (kind >= 0) ++keptOfKind[static_cast<size_t>(kind)];
            if (record.timestamp < fromSeconds || record.timestamp > toSeconds) continue;
            found.records.push_back(record);
            if (kind >= 0) ++found.counts[static_cast<size_t>(kind)];
            // Of records with equal times, the one read last gives the kind and text.
            if (record.timestamp >= found.latest) {
                found.latest = record.timestamp;
                found.latestKind = record.resourceType;
                found.latestText = record.message;
            }
        }
        // Records the copy did not keep are older than its oldest kept one.
        if (told > kept && (copy.newest.empty() || fromSeconds < oldestKept) && toSeconds >= startOfDate(copy.date)) {
            // A kind tallied 150 times with 60 kept adds 90, wherever in the day those fell. The
            // kept ones are taken off whether inside the window or not, as the loop above has
            // judged them.
            for (size_t i = 0; i < NOTIFICATION_KINDS.size(); ++i)
                found.counts[i] += std::max(0LL, copy.kinds[i].count - keptOfKind[i]);
            found.estimated = true;
        }
    }
    std::stable_sort(found.records.begin(), found.records.end(),
                     [](const ErrorLogRecord& a, const ErrorLogRecord& b) { return a.timestamp < b.timestamp; });
    for (long long count : found.counts) found.total += count;
    return found;
}
