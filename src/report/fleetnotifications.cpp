#include "report/fleetnotifications.h"

#include <algorithm>

#include "report/timetext.h"

namespace {

// TEXT cut to at most MAX bytes at a character's start, "…" after it when cut.
std::string cutText(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t at = max;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return text.substr(0, at) + "\u2026";
}

}  // namespace

NotificationSummary notificationSummary(const WindowNotifications& found, long long windowEnd) {
    NotificationSummary s;
    s.windowEnd = windowEnd;
    if (found.total <= 0 && found.latest == 0) return s;
    // A record of a kind outside the list is kept but not counted: it counts here.
    s.count = std::max<long long>(found.total, static_cast<long long>(found.records.size()));
    s.estimated = found.estimated;
    s.latest = found.latest;
    s.first = found.records.empty() ? found.latest : found.records.front().timestamp;
    s.latestKind = found.latestKind;
    s.latestText = found.latestText.substr(0, 4 * NOTIFICATION_TROUBLE_TEXT_MAX);
    return s;
}

NotificationSummary notificationsWithin(const NotificationSummary& summary, long long windowStart,
                                        long long windowEnd) {
    (void)windowEnd;  // a notification after the fleet's last record is news still
    NotificationSummary s = summary;
    if (s.count == 0 || s.first >= windowStart) return s;
    if (s.latest < windowStart) {
        NotificationSummary none;
        none.windowEnd = summary.windowEnd;
        return none;
    }
    s.first = windowStart;
    s.estimated = true;
    return s;
}

std::string notificationTroubleText(const NotificationSummary& summary, long long today) {
    if (summary.count == 0) return "";
    std::string out = (summary.estimated ? "at most " : "") + std::to_string(summary.count) +
                      (summary.count == 1 ? " notification" : " notifications") + ", latest ";
    if (localDateOf(summary.latest) != today) out += localTimeText(summary.latest, "%Y-%m-%d ");
    out += localTimeText(summary.latest, "%H:%M") + " " + summary.latestKind;
    const std::string line = summary.latestText.substr(0, summary.latestText.find('\n'));
    if (!line.empty()) out += ": " + cutText(line, NOTIFICATION_TROUBLE_TEXT_MAX);
    return out;
}
