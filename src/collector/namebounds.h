#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "layout/uploadname.h"

// What a machine may store, beyond a name of the right shape: a day's copy
// NAME.YYYYMMDD.qlf.gz (layout/qlfvocabulary.h) of a plausible date, and at
// most a few distinct names a day. So a machine gone bad, or one whose clock
// is years off, cannot fill the storage (and a bucket's listing, through the
// markers of what was stored each day) with copies under ever new names, nor
// date a copy 9999-12-31.
//
// Plausible: from maxDayAge days before the collector's UTC date to
// daysAhead after it (a sender's local date is up to 14 hours ahead of UTC;
// a partial copy of its day being written is dated that day), and YEAR (the
// year the copy was sent) from the copy's own year to the year of the
// collector's date plus daysAhead. The distinct names of a machine are
// counted per UTC day of the collector's clock, the day a bucket's marker
// carries; sending the same name again (a partial copy replaced, a day sent
// again) counts once. The default bound is above --max-day-age's, so a
// machine back after being away for that long catches up on every day it
// missed at once; with a lower bound it has the rest refused until the next
// day, when it sends them again.
//
// The counts are held for at most maxMachines machines a day (about 100 bytes
// each, and 8 per name): past it, the machine counted first that day is
// forgotten and may store as many names again. The memory is bounded
// whatever the number of machines.
struct NameBoundsLimits {
    int maxDayAge = 400;          // --max-day-age
    int daysAhead = 1;
    int namesPerDay = 500;        // --max-names-per-day: more than --max-day-age, so that a machine
                                  // away for that long catches up in one day
    size_t maxMachines = 1 << 18;
};

class UploadNameBounds {
public:
    explicit UploadNameBounds(NameBoundsLimits limits) : limits_(limits) {}
    UploadNameBounds(const UploadNameBounds&) = delete;
    UploadNameBounds& operator=(const UploadNameBounds&) = delete;

    // True when NAME may be stored on TODAY (the collector's UTC date, as
    // days since 1970-01-01); it is then counted among its machine's names of
    // that day. False with *why otherwise. Any thread.
    bool admit(const UploadName& name, long long today, std::string* why);

private:
    std::mutex mutex_;
    const NameBoundsLimits limits_;
    long long day_ = 0;  // of the counts below
    std::unordered_map<uint64_t, std::vector<uint64_t>> names_;  // by machine: its names' hashes
    std::deque<uint64_t> order_;  // the machines in the order they were first counted
};

// The collector's UTC date at Unix second NOW, as days since 1970-01-01.
long long utcDayOf(long long unixSeconds);
