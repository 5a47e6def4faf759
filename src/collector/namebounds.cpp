/*
 * Decides whether a machine may store under a given name today. admit() first checks the name's
 * date and year against the collector's day, then counts, under a mutex, the different names each
 * machine has used that day. names_ and order_ hold the same machines, order_ by arrival, so they
 * must change together.
 */
#include "collector/namebounds.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "layout/civildays.h"
#include "layout/notificationcopy.h"
#include "layout/qlfvocabulary.h"

namespace {

long long yearOf(long long days) {
    long long year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    return year;
}

}  // namespace

// Rounds down before 1970 too, where plain division would round towards zero: -1 gives day -1, not
// 0.
long long utcDayOf(long long unixSeconds) {
    return unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
}

bool UploadNameBounds::admit(const UploadName& name, long long today, std::string* why) {
    long long days = 0;
    // A day's copy, or the notification copy beside it: the same dates and
    // the same count of names hold for both.
    if (!dayFileDays(name.file, &days) && !notificationCopyDays(name.file, &days)) {
        *why = "FILE is not a day's copy NAME.YYYYMMDD.qlf.gz, nor its notification copy "
               "NAME.YYYYMMDD.notifications.gz, of a date";
        return false;
    }
    if (days < today - limits_.maxDayAge || days > today + limits_.daysAhead) {
        *why = "the day " + dashedDate(days) + " is not from " + dashedDate(today - limits_.maxDayAge) + " to " +
               dashedDate(today + limits_.daysAhead) + " (by this collector's clock)";
        return false;
    }
    long long year = std::stoll(name.year);  // four digits: checkUploadName
    // A copy of 31 December stored on 1 January may stand under either year.
    if (year < yearOf(days) || year > yearOf(today + limits_.daysAhead)) {
        *why = "YEAR " + name.year + " is not from the copy's year to this collector's";
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (today != day_) {
        names_.clear();
        order_.clear();
        day_ = today;
    }
    uint64_t machine = std::hash<std::string_view>()(name.machine);
    uint64_t file = std::hash<std::string_view>()(uploadNameOf(name));
    auto found = names_.find(machine);
    if (found == names_.end()) {
        // At the limit the machine that entered first makes room, and its count goes with it.
        if (names_.size() >= limits_.maxMachines && !order_.empty()) {
            names_.erase(order_.front());
            order_.pop_front();
        }
        found = names_.emplace(machine, std::vector<uint64_t>()).first;
        order_.push_back(machine);
    }
    std::vector<uint64_t>& seen = found->second;
    // Tested before the limit, so a name already counted today is admitted again even when the
    // machine has reached its limit.
    if (std::find(seen.begin(), seen.end(), file) != seen.end()) return true;
    if (static_cast<int>(seen.size()) >= limits_.namesPerDay) {
        *why = "machine " + name.machine + " stored " + std::to_string(limits_.namesPerDay) +
               " other names today (UTC) already";
        return false;
    }
    seen.push_back(file);
    return true;
}
