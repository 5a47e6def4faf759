/*
 * Finds, reads and sums up the notification copies that a machine's pages show.
 * readMachineNotifications chooses copies by the date in their names, reads them one by one and
 * hands the parsed ones to notificationsInWindow; notificationProblemText turns what went wrong on
 * the way into one line. readDayNotificationCopy instead looks for the single copy that belongs to
 * one day's file. Both read through readCopy, so the size bound and the form of the error are the
 * same.
 */
#include "report/notificationsread.h"

#include <algorithm>
#include <ctime>

#include "layout/localdate.h"

namespace {

long long dateOf(long long seconds) {
    return localDateNumber(static_cast<time_t>(seconds));
}

// Reads the copy at PATH, bounded; false with *error (its location and why).
bool readCopy(StorageTree& tree, const std::string& path, NotificationCopy* copy, std::string* error) {
    std::string bytes, why;
    if (tree.readSmall(path, MAX_NOTIFICATION_COPY_GZIP_BYTES, &bytes, &why) &&
        parseNotificationCopyBytes(bytes, copy, &why))
        return true;
    *error = tree.location(path) + ": " + why;
    return false;
}

}  // namespace

WindowNotifications readMachineNotifications(StorageTree& tree, const std::vector<TreeFile>& files,
                                             long long fromSeconds, long long toSeconds) {
    // Dates are compared as YYYYMMDD numbers. A window from noon on 4 March to noon on 5 March
    // 2024 takes copies dated 20240303 to 20240306; the exact seconds are left to
    // notificationsInWindow.
    const long long firstDate = dateOf(fromSeconds - 86400), lastDate = dateOf(toSeconds + 86400);
    // The copies of the window's dates, newest first.
    std::vector<std::pair<long long, const TreeFile*>> wanted;
    for (const TreeFile& file : files) {
        std::string date;
        if (!parseNotificationCopyName(file.name, &date)) continue;
        long long day = std::stoll(date);
        if (day < firstDate || day > lastDate) continue;
        wanted.emplace_back(day, &file);
    }
    // Sorting has to come before the cut below, which drops the tail: of 10 copies the 2 with the
    // oldest dates go. Being stable, it leaves copies of one date in listing order.
    std::stable_sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int passedOver = 0;
    if (wanted.size() > MAX_NOTIFICATION_COPIES_READ) {
        passedOver = static_cast<int>(wanted.size() - MAX_NOTIFICATION_COPIES_READ);
        wanted.resize(MAX_NOTIFICATION_COPIES_READ);
    }
    std::vector<NotificationCopy> copies;
    int unreadable = 0;
    std::string reason;
    for (const auto& [day, file] : wanted) {
        NotificationCopy copy;
        std::string error;
        if (!readCopy(tree, file->path(), &copy, &error)) {
            // Only the first failure gives the reason; later ones just count, and the remaining
            // copies are still read.
            if (unreadable++ == 0) reason = error;
            continue;
        }
        copies.push_back(std::move(copy));
    }
    WindowNotifications found = notificationsInWindow(copies, fromSeconds, toSeconds);
    // Set after the call, because its result replaces the whole struct and is given only the
    // copies that could be read.
    found.unreadable = unreadable;
    found.unreadableReason = reason;
    found.passedOver = passedOver;
    return found;
}

std::string notificationProblemText(const WindowNotifications& found) {
    if (found.unreadable == 0 && found.passedOver == 0) return "";
    std::string out;
    if (found.unreadable > 0)
        out = (found.unreadable == 1 ? std::string("a notification copy not read: ")
                                     : std::to_string(found.unreadable) + " notification copies not read; the first: ") +
              found.unreadableReason;
    // Both parts can appear, joined by "; ", so the reason of an unread copy stands before the
    // count of those passed over.
    if (found.passedOver > 0)
        out += (out.empty() ? "" : "; ") + std::to_string(found.passedOver) + " notification copies of the window beyond " +
               std::to_string(MAX_NOTIFICATION_COPIES_READ) + " passed over";
    return out;
}

bool readDayNotificationCopy(StorageTree& tree, const TreeFile& dayCopy, const std::set<std::string>& listed,
                             NotificationCopy* copy, std::string* error) {
    // False has two meanings told apart by *error, so text left from an earlier call must not
    // survive into a "there is none".
    error->clear();
    std::string dayFile = dayCopy.name;
    if (dayFile.ends_with(".gz")) dayFile.resize(dayFile.size() - 3);
    const std::string name = notificationCopyName(dayFile);
    if (name.empty()) return false;
    std::vector<std::string> years{dayCopy.year};
    // The last notifications of 31 December may be sent, and filed, in the next year.
    std::string date;
    // Four digits only, so stoi can neither throw nor overflow: a 20241231 copy under 2024 is also
    // looked for under 2025.
    if (parseNotificationCopyName(name, &date) && date.ends_with("1231") && dayCopy.year.size() == 4 &&
        std::all_of(dayCopy.year.begin(), dayCopy.year.end(), [](char c) { return c >= '0' && c <= '9'; }))
        years.push_back(std::to_string(std::stoi(dayCopy.year) + 1));
    for (const std::string& year : years) {
        const std::string path = uploadNameOf({dayCopy.machine, year, name});
        if (listed.count(path) == 0) continue;
        // The first listed path decides: when it cannot be read, the next year is not tried.
        return readCopy(tree, path, copy, error);
    }
    return false;
}

// The larger of the tallied count and the number of records is used: tallies of 7 and 5 with 10
// records give 12, no tallies with 10 records give 10. An empty copy gives "0:0".
std::string notificationCopyMark(const NotificationCopy& copy) {
    long long told = 0, latest = 0;
    for (const NotificationKindTally& tally : copy.kinds) told += tally.count, latest = std::max(latest, tally.latest);
    for (const ErrorLogRecord& r : copy.newest) latest = std::max(latest, r.timestamp);
    return std::to_string(std::max(told, static_cast<long long>(copy.newest.size()))) + ":" + std::to_string(latest);
}
