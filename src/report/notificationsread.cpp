#include "report/notificationsread.h"

#include <ctime>

#include "layout/localdate.h"

namespace {

long long dateOf(long long seconds) {
    return localDateNumber(static_cast<time_t>(seconds));
}

}  // namespace

WindowNotifications readMachineNotifications(StorageTree& tree, const std::vector<TreeFile>& files,
                                             long long fromSeconds, long long toSeconds) {
    const long long firstDate = dateOf(fromSeconds - 86400), lastDate = dateOf(toSeconds + 86400);
    std::vector<NotificationCopy> copies;
    int unreadable = 0;
    for (const TreeFile& file : files) {
        std::string date;
        if (!parseNotificationCopyName(file.name, &date)) continue;
        long long day = std::stoll(date);
        if (day < firstDate || day > lastDate) continue;
        std::string bytes, error;
        NotificationCopy copy;
        if (!tree.readSmall(file.path(), MAX_NOTIFICATION_COPY_GZIP_BYTES, &bytes, &error) ||
            !parseNotificationCopyBytes(bytes, &copy, &error)) {
            ++unreadable;
            continue;
        }
        copies.push_back(std::move(copy));
    }
    WindowNotifications found = notificationsInWindow(copies, fromSeconds, toSeconds);
    found.unreadable = unreadable;
    return found;
}
