#pragma once

// How much of one machine's listing a storage run takes. A machine names its
// own files, and a certified machine gone bad (or a wrong clock) could store
// tiny copies under millions of distinct names: past these bounds its copies
// are passed over with one line for the machine, never one line and one
// fetch per copy, and never memory that grows with the bucket.
//
// A machine sends one copy of each day's file (a partial copy is stored
// under the finished day's name), filed under the year it was sent: the last
// day of a year can be there twice. So per date in the copies' names
// (NAME.YYYYMMDD.qlf.gz), MAX_COPIES_PER_MACHINE_DAY is far above what a
// machine sends, and MAX_COPIES_PER_MACHINE over eleven years of days.
// Names without a date, or with eight digits that are no day of the
// calendar, count as one date. The listing is in key order (by
// year, then name); of more copies than the bound, the last ones are kept,
// the newest years.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

constexpr size_t MAX_COPIES_PER_MACHINE_DAY = 8;
constexpr size_t MAX_COPIES_PER_MACHINE = 4096;
// A machine's keys (copies, pages, anything) are listed up to this; the
// rest of its keys is passed over, with its line.
constexpr size_t MAX_LISTED_KEYS_PER_MACHINE = 65536;
// A machine's notification copies (NAME.YYYYMMDD.notifications.gz, one a
// day) are listed up to this many, the last in key order (the newest):
// the overview reads those of its 24 hours, a day's page that of its day.
constexpr size_t MAX_LISTED_NOTIFICATION_COPIES = 64;
// Keys that are no names of the tree (or no markers): a line for each of the
// first ones of a listing, then one line for the rest.
constexpr size_t MAX_KEY_PROBLEM_LINES = 16;

// The copies of one machine, taken one at a time in listing order.
template <typename Copy>
class MachineCopies {
public:
    // Takes COPY, named NAME; false when it is passed over (its date has
    // its bound of copies already).
    bool take(const std::string& name, Copy copy);
    // The copies kept, in listing order, and how many were passed over.
    std::vector<Copy> kept();
    size_t skipped() const { return skipped_; }

private:
    struct Kept {
        std::string date;
        Copy copy;
    };
    std::deque<Kept> kept_;
    std::map<std::string, size_t> ofDate_;
    size_t skipped_ = 0;
};

// The date part of a copy's name for the bound ("" when it has none, or
// its digits are no day of the calendar).
std::string copyDateForBound(const std::string& name);

// The line of a machine whose copies passed a bound.
std::string skippedCopiesText(size_t skipped);

template <typename Copy>
bool MachineCopies<Copy>::take(const std::string& name, Copy copy) {
    std::string date = copyDateForBound(name);
    size_t& count = ofDate_[date];
    if (count >= MAX_COPIES_PER_MACHINE_DAY) {
        ++skipped_;
        return false;
    }
    ++count;
    kept_.push_back({std::move(date), std::move(copy)});
    if (kept_.size() > MAX_COPIES_PER_MACHINE) {
        auto at = ofDate_.find(kept_.front().date);
        if (at != ofDate_.end() && --at->second == 0) ofDate_.erase(at);
        kept_.pop_front();
        ++skipped_;
    }
    return true;
}

template <typename Copy>
std::vector<Copy> MachineCopies<Copy>::kept() {
    std::vector<Copy> out;
    out.reserve(kept_.size());
    for (Kept& k : kept_) out.push_back(std::move(k.copy));
    kept_.clear();
    ofDate_.clear();
    return out;
}
