/*
 * Follows a day's records as they stream by and turns them into ranked findings and hourly peaks.
 * Measurements count only once a header has been seen; a start ends what is open and brings the
 * thresholds that hold from then on. Each reading first moves its resource's clock, then settles
 * figures that waited for a period, then raises the hour's peaks and feeds the stretches, which
 * become findings when they close. Stretches keep figures per reading, as the records give them,
 * and conversion to rates or percentages waits until a finding is made. The functions at the end
 * only put a finding into words.
 */
#include "report/findings.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "layout/qlfvocabulary.h"
#include "report/figuretext.h"
#include "report/timetext.h"

// The values index clocks_ and held_, and start() walks from CPU to NETWORK, so they must stay
// contiguous from 0 and within those arrays' size.
enum Resource { CPU = 0, MEMORY = 1, DISKS = 2, NETWORK = 3 };

// What sets one watched quantity apart from another. The key names its stretch in stretches_,
// alone or followed by "/" and a device, so a key must not contain a slash itself.
struct FindingsBuilder::Rule {
    const char* key;
    const char* quantity;
    int resource;
    // Chooses the test in finding(): a fixed limit needs few readings but a minimum time, a
    // threshold needs a full window of readings.
    bool limit;
    int level;
    const char* unit;
    const char* chart;
    const char* devices;  // what a mean is over ("CPUs"); empty: no mean
    // How its figures per reading become what the pages show: 0 as they
    // are, PER_SECOND over the period, BUSY_PERCENT busy ms over the period
    // as % of it; with the period unknown they stay per reading, in
    // unknownUnit.
    int perReading = 0;
    const char* unknownUnit = "";
};

namespace {

using Rule = FindingsBuilder::Rule;

constexpr int PER_SECOND = 1, BUSY_PERCENT = 2;

// A rule added here must also join the list in ruleOfKey; otherwise closeAll passes over its open
// stretches and result() leaves them out. Rules are also told apart by address, so they must not
// be copied.
const Rule CPU_USER{"cpu-user", "CPU user", CPU, false, 2, "%", "chart-cpu-user", "CPUs"};
const Rule CPU_SYSTEM{"cpu-system", "CPU system", CPU, false, 2, "%", "chart-cpu-system", "CPUs"};
const Rule CPU_BUSY{"cpu-busy", "CPU user + system", CPU, true, 1, "%", "chart-cpu-user", "CPUs"};
const Rule FAULTS{"faults", "major page faults", MEMORY, false, 2, "/s", "chart-faults", "", PER_SECOND, "/reading"};
const Rule SWAP_TOTAL{"swap-total", "swap total", MEMORY, false, 2, "kB", "chart-memory", ""};
const Rule SWAP_USED{"swap-used", "swap used", MEMORY, false, 2, "kB", "chart-memory", ""};
const Rule MEMORY_USED{"memory", "memory used", MEMORY, true, 3, "%", "chart-memory", ""};
const Rule SWAP_GROWING{"swap-growing", "swap used and growing", MEMORY, true, 3, "kB", "chart-memory", ""};
const Rule IN_PROGRESS{"in-progress", "I/Os in progress", DISKS, false, 2, "", "chart-disk-in-progress", "disks"};
const Rule DISK_BUSY_MEAN{"disk-busy-mean", "disk busy", DISKS, false, 2, "%", "chart-disk-busy", "disks",
                          BUSY_PERCENT, "ms/reading"};
const Rule DISK_BUSY{"disk-busy", "disk busy", DISKS, true, 3, "%", "chart-disk-busy", "", BUSY_PERCENT, "ms/reading"};
const Rule RECEIVED{"rx", "received", NETWORK, false, 2, "B/s", "chart-network-received", "interfaces", PER_SECOND,
                    "B/reading"};
const Rule SENT{"tx", "sent", NETWORK, false, 2, "B/s", "chart-network-sent", "interfaces", PER_SECOND, "B/reading"};

// What a figure per reading of RULE is at PERIOD (> 0).
double converted(const Rule& rule, double value, long long period) {
    // The period must be above 0 for both conversions. Busy milliseconds over a period in seconds:
    // ms / (period * 1000) * 100 is ms * 0.1 / period, so 54000 ms in 60 s is 90 %.
    if (rule.perReading == PER_SECOND) return value / static_cast<double>(period);
    if (rule.perReading == BUSY_PERCENT) return value * 0.1 / static_cast<double>(period);
    return value;
}

// Swap is growing while it stays above this share of its highest so far
// (a few pages given back do not end the stretch), and a stretch counts
// only when it grew by at least GREW_KB.
constexpr double SWAP_KEPT_SHARE = 0.99;
constexpr double SWAP_GREW_KB = 1024;

// A threshold of zero or less, or one that is not finite, switches its rule off; with the "at or
// above" comparison, 0 would otherwise flag every idle reading.
bool usable(double threshold) { return std::isfinite(threshold) && threshold > 0; }

// The daemon's mean over devices: the sum divided by their number,
// truncated toward zero (summed wider, so that no input overflows).
bool truncatedMean(const std::vector<double>& values, double* mean) {
    // One unusable value refuses the whole mean, since leaving it out would change the divisor.
    // 9e15 lies just under 2^53, where doubles still hold every integer. For 7 and 8 the result is
    // 15 / 2 = 7, not 7.5.
    if (values.empty()) return false;
    __int128 sum = 0;
    for (double v : values) {
        if (!std::isfinite(v) || std::fabs(v) > 9e15) return false;
        sum += static_cast<long long>(v);
    }
    *mean = static_cast<double>(sum / static_cast<__int128>(values.size()));
    return true;
}

// The index of the highest finite value, or -1.
long highestOf(const std::vector<double>& values) {
    // The strict comparison lets the first of equal values win, so a tie names the device listed
    // first.
    long best = -1;
    for (size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]) && (best < 0 || values[i] > values[static_cast<size_t>(best)]))
            best = static_cast<long>(i);
    return best;
}

// Peaks begin at -1, so a reading of 0 counts as a reading and replaces it.
void raise(double& peak, double value) {
    if (std::isfinite(value) && value > peak) peak = value;
}

// The rule a stretch's key (RULE or RULE/DEVICE) follows.
const Rule* ruleOfKey(const std::string& key) {
    // Without a slash, find gives npos and the whole key is taken. Only the first slash cuts, so a
    // device name may hold others, and the exact comparison keeps "disk-busy-mean" apart from
    // "disk-busy".
    std::string rule = key.substr(0, key.find('/'));
    for (const Rule* r : {&CPU_USER, &CPU_SYSTEM, &CPU_BUSY, &FAULTS, &SWAP_TOTAL, &SWAP_USED, &MEMORY_USED,
                          &SWAP_GROWING, &IN_PROGRESS, &DISK_BUSY_MEAN, &DISK_BUSY, &RECEIVED, &SENT})
        if (rule == r->key) return r;
    return nullptr;
}

// The remainder of a negative time is negative in C++ and is lifted first, so that times round
// down: -1 gives r = 3599 and the hour -3600.
long long hourOf(long long time) {
    long long r = time % 3600;
    return time - (r < 0 ? r + 3600 : r);
}

}  // namespace

// Negated fields sort downwards, and !toEnd puts false, a stretch still going, first. Quantity and
// where settle the remaining ties, so that the order, and what the cap drops, does not depend on
// insertion.
bool findingWorse(const Finding& a, const Finding& b) {
    return std::make_tuple(-a.level, -a.duration(), !a.toEnd, a.start, a.quantity, a.where) <
           std::make_tuple(-b.level, -b.duration(), !b.toEnd, b.start, b.quantity, b.where);
}

// The first header wins; its total RAM is the base of every memory percentage.
void FindingsBuilder::header(const QLFHeaderFacts& facts) {
    if (sawHeader_) return;
    header_ = facts;
    sawHeader_ = true;
}

// Closing only marks the entry and never erases it, so the map can be walked meanwhile. The closed
// entry is reused when its key next rises.
void FindingsBuilder::closeAll(int resource) {
    for (auto& [key, stretch] : stretches_) {
        const Rule* r = ruleOfKey(key);
        if (stretch.open && r != nullptr && r->resource == resource) close(*r, stretch);
    }
}

void FindingsBuilder::start(const QLFStart& start) {
    // The daemon's counters begin again at a start: every stretch ends.
    for (int r = CPU; r <= NETWORK; ++r) {
        closeAll(r);
        noteStart(clocks_[r], start.timestamp);
    }
    thresholds_ = start;
    started_ = true;
}

// The period is taken before this reading is noted, so that a long gap cannot stretch the very
// period it is measured against. At 60 s, a gap of 120 s still continues a stretch and one of 121
// s counts as missed; the caller must then close the resource's stretches before following the new
// reading.
bool FindingsBuilder::tick(int resource, long long time) {
    RecordTimes& c = clocks_[resource];
    const long long period = periodSoFar(c);
    bool missed = c.previousIsReading && period > 0 && time - c.previous > 2 * period;
    noteReading(c, time);
    return missed;
}

// The reference points into a std::map, so it stays valid while later hours are added.
HourPeaks& FindingsBuilder::hour(long long time) {
    long long from = hourOf(time);
    auto at = hours_.find(from);
    if (at != hours_.end()) return at->second;
    // Past the bound (a clock that jumped about) the last hour kept takes the rest.
    if (hours_.size() >= MAX_HOURS_PER_DAY) return std::prev(hours_.end())->second;
    HourPeaks& h = hours_[from];
    h.from = from;
    return h;
}

// Each disk has its own stretch, keyed by name. PERIOD must be above 0.
void FindingsBuilder::diskLimits(const std::vector<std::string>& names, const std::vector<double>& ticks,
                                 long long time, long long period) {
    for (size_t i = 0; i < names.size() && i < ticks.size(); ++i) {
        if (!std::isfinite(ticks[i])) continue;
        Stretch& s = stretches_[std::string(DISK_BUSY.key) + "/" + names[i]];
        // Compared as a percentage but noted in raw milliseconds, because finding() converts the
        // peak later.
        note(DISK_BUSY, s, converted(DISK_BUSY, ticks[i], period) >= DISK_BUSY_LIMIT, ticks[i], time, names[i], -1);
        // Set after note(), which wipes the stretch when it opens one. This bound is already a
        // percentage, and finding() leaves a limit's bound unconverted.
        if (s.open) s.bound = DISK_BUSY_LIMIT, s.meanOf = 0, s.period = period;
    }
}

// One figure per hour is enough: a single period will later convert them all, so the highest raw
// figure is also the highest converted one. Once the map is full, further hours are dropped.
void FindingsBuilder::hold(int resource, long long time, double value, const std::string& name) {
    if (!std::isfinite(value)) return;
    std::map<long long, Held>& held = held_[resource];
    auto at = held.find(hourOf(time));
    if (at == held.end()) {
        if (held.size() >= MAX_HOURS_PER_DAY) return;
        at = held.emplace(hourOf(time), Held{}).first;
    }
    if (value > at->second.value) at->second = Held{value, name};
}

// Applies one period, which must be above 0, to everything that waited, across all its hours.
// Clearing the map afterwards keeps a later call from converting the same figures again.
void FindingsBuilder::settle(int resource, long long period) {
    for (const auto& [from, h] : held_[resource]) {
        HourPeaks& peaks = hour(from);
        if (resource == MEMORY) raise(peaks.faults, converted(FAULTS, h.value, period));
        if (resource == DISKS && converted(DISK_BUSY, h.value, period) > peaks.disk)
            peaks.disk = converted(DISK_BUSY, h.value, period), peaks.disk_name = h.name;
        if (resource == NETWORK && converted(RECEIVED, h.value, period) > peaks.network)
            peaks.network = converted(RECEIVED, h.value, period), peaks.network_name = h.name;
    }
    held_[resource].clear();
    // The held disk reading is used only if no period entry was added since it was stored; one
    // held at index 2 needs a size of 3 now. After another start it belongs to a stretch already
    // ended and is dropped.
    if (resource != DISKS) return;
    // The first reading of this start, compared now that the start has its period.
    if (heldDisks_.any && heldDisks_.segment + 1 == clocks_[DISKS].period.size())
        diskLimits(heldDisks_.names, heldDisks_.ticks, heldDisks_.time, period);
    heldDisks_ = HeldDisks{};
}

// Sorts only on overflow, so between calls findings_ is in no particular order; the 33rd finding
// pushes out the one ranked last.
void FindingsBuilder::keep(Finding f) {
    findings_.push_back(std::move(f));
    if (findings_.size() <= MAX_FINDINGS_PER_DAY) return;
    std::sort(findings_.begin(), findings_.end(), findingWorse);
    findings_.resize(MAX_FINDINGS_PER_DAY);
}

// The one place where a stretch opens, goes on or ends. A reading below closes it; the first one
// above resets the entry, so nothing from an earlier stretch under the same key leaks in.
void FindingsBuilder::note(const Rule& rule, Stretch& s, bool above, double value, long long time,
                           const std::string& where, double whereValue) {
    if (!above) {
        if (s.open) close(rule, s);
        return;
    }
    if (!s.open) {
        s = Stretch{};
        s.open = true;
        s.start = time;
        s.first = value;
        s.peak = value;
        s.peakTime = time;
        s.peakWhere = where;
        s.peakWhereValue = whereValue;
    }
    s.last = time;
    s.latest = value;
    ++s.readings;
    // Strictly greater, so a peak reached several times keeps its first moment and the device that
    // was highest then.
    if (value > s.peak) s.peak = value, s.peakTime = time, s.peakWhere = where, s.peakWhereValue = whereValue;
}

bool FindingsBuilder::finding(const Rule& rule, const Stretch& s, bool toEnd, Finding* f) {
    // With readings every 60 s, three above a limit span only 120 s and do not count; six span 300
    // s and do. A threshold looks at the number of readings alone, and ten are enough.
    bool counts = rule.limit ? s.readings >= FEWEST_LIMIT_READINGS && s.last - s.start >= LIMIT_SECONDS
                             : s.readings >= THRESHOLD_WINDOW_READINGS;
    // Measured from the first reading to the latest, not to the peak: starting at 5000 kB, the
    // stretch counts from 6024 kB on.
    if (&rule == &SWAP_GROWING) counts = counts && s.latest - s.first >= SWAP_GREW_KB;
    if (!counts) return false;
    f->quantity = rule.quantity;
    f->where = s.peakWhere;
    f->whereValue = s.meanOf > 0 ? s.peakWhereValue : -1;
    f->meanOf = s.meanOf;
    f->meanOfWord = rule.devices;
    f->limit = rule.limit;
    f->bound = s.bound;
    f->peak = s.peak;
    f->unit = rule.unit;
    // Peak, bound and the device's own value must change units together, or the text would compare
    // unlike figures. With a 60 s period, a threshold of 6000000 B per reading becomes 100000 B/s.
    // Without a period all of them stay raw and the unit says so.
    if (rule.perReading != 0 && s.period > 0) {
        if (!rule.limit) f->bound = converted(rule, s.bound, s.period);
        f->peak = converted(rule, s.peak, s.period);
        if (f->whereValue >= 0) f->whereValue = converted(rule, f->whereValue, s.period);
    } else if (rule.perReading != 0) {
        f->unit = rule.unknownUnit;
    }
    f->level = rule.level;
    f->start = s.start;
    f->end = s.last;
    f->period = s.period;
    f->toEnd = toEnd;
    f->peakTime = s.peakTime;
    f->chart = rule.chart;
    return true;
}

// A stretch that does not count simply vanishes. toEnd is false here, as something has ended it: a
// reading below, a gap or a start.
void FindingsBuilder::close(const Rule& rule, Stretch& s) {
    if (!s.open) return;
    s.open = false;
    Finding f;
    if (finding(rule, s, false, &f)) keep(std::move(f));
}

// Each resource is handled on its own, and one absent from the record leaves its clock and
// stretches alone. Within a resource the order matters: tick, close after a gap, settle what
// waited, then the new reading, so that stretches see readings in time order.
void FindingsBuilder::measurement(const QLFMeasurement& m) {
    if (!sawHeader_) return;
    const long long t = m.timestamp;
    // A stretch is followed with what the reading says of it; the bound and
    // the number of devices are the stretch's own.
    struct Top {
        std::string name;
        double value = -1;
    };
    // KEY must begin with RULE's own key, since closeAll and result() find the rule again from it.
    // The bound, device count and period are written after note() because opening a stretch clears
    // them; the latest reading's values stand.
    auto follow = [&](const Rule& rule, const std::string& key, bool above, double value, const Top& where,
                      double bound, int meanOf, long long period) {
        // A value beyond what a double holds tells nothing (nor ends a stretch).
        if (!std::isfinite(value)) return;
        Stretch& s = stretches_[key];
        note(rule, s, above, value, t, where.name, std::isfinite(where.value) ? where.value : -1);
        if (s.open) s.bound = bound, s.meanOf = meanOf, s.period = period;
    };

    if (!m.cpus.empty()) {
        if (tick(CPU, t)) closeAll(CPU);
        std::vector<double> user, system, busy;
        // CPUs that are absent or unreadable are skipped, so a position in the vectors is not a
        // CPU number. With cpu1 absent, position 1 holds cpu2, and this vector leads back to it.
        std::vector<size_t> number;
        for (size_t i = 0; i < m.cpus.size(); ++i) {
            const QLFCpu& c = m.cpus[i];
            if (!c.present || !std::isfinite(c.user.number) || !std::isfinite(c.system.number)) continue;
            user.push_back(c.user.number);
            system.push_back(c.system.number);
            busy.push_back(c.user.number + c.system.number);
            number.push_back(i);
        }
        if (!user.empty()) {
            // The mean is over the CPUs actually counted, and unlike the disk and network means it
            // is not truncated.
            double n = static_cast<double>(user.size()), u = 0, sy = 0;
            for (size_t i = 0; i < user.size(); ++i) u += user[i], sy += system[i];
            u /= n, sy /= n;
            // (A sum of two huge values is not finite, and no CPU the highest.)
            auto name = [&](const std::vector<double>& values) {
                long top = highestOf(values);
                if (top < 0) return Top{};
                return Top{"cpu" + std::to_string(number[static_cast<size_t>(top)]), values[static_cast<size_t>(top)]};
            };
            HourPeaks& h = hour(t);
            raise(h.cpuUser, u);
            raise(h.cpuSystem, sy);
            const int meanOf = static_cast<int>(user.size());
            const long long period = periodSoFar(clocks_[CPU]);
            if (started_ && usable(thresholds_.cpuUser))
                follow(CPU_USER, CPU_USER.key, u >= thresholds_.cpuUser, u, name(user), thresholds_.cpuUser, meanOf,
                       period);
            if (started_ && usable(thresholds_.cpuSystem))
                follow(CPU_SYSTEM, CPU_SYSTEM.key, sy >= thresholds_.cpuSystem, sy, name(system),
                       thresholds_.cpuSystem, meanOf, period);
            // A fixed limit needs no thresholds, so it is followed even before the first start
            // record.
            follow(CPU_BUSY, CPU_BUSY.key, u + sy >= CPU_BUSY_LIMIT, u + sy, name(busy), CPU_BUSY_LIMIT, meanOf,
                   period);
        }
    }

    if (m.hasMemory) {
        if (tick(MEMORY, t)) closeAll(MEMORY);
        const long long period = periodSoFar(clocks_[MEMORY]);
        if (period > 0 && !held_[MEMORY].empty()) settle(MEMORY, period);
        const double used = m.memory[MEM_USED].number, swapUsed = m.memory[MEM_SWAP_USED].number,
                     swapTotal = m.memory[MEM_SWAP_TOTAL].number, faults = m.memory[MEM_PAGE_FAULTS].number;
        HourPeaks& h = hour(t);
        // With a total RAM of 0 there is no percentage to give, and neither the peak nor the limit
        // is touched.
        if (std::isfinite(used) && header_.totalRAM > 0) {
            double percent = used * 100.0 / static_cast<double>(header_.totalRAM);
            raise(h.memory, percent);
            follow(MEMORY_USED, MEMORY_USED.key, percent >= MEMORY_USED_LIMIT, percent, {}, MEMORY_USED_LIMIT, 0,
                   period);
        }
        if (std::isfinite(faults)) {
            // Per second once a period is known; compared per reading, as the daemon does.
            if (period > 0) raise(h.faults, converted(FAULTS, faults, period));
            else hold(MEMORY, t, faults, "");
            if (started_ && usable(thresholds_.ramPageRate))
                follow(FAULTS, FAULTS.key, faults >= thresholds_.ramPageRate, faults, {}, thresholds_.ramPageRate, 0,
                       period);
        }
        if (std::isfinite(swapTotal) && started_ && usable(thresholds_.ramSwapTotal))
            follow(SWAP_TOTAL, SWAP_TOTAL.key, swapTotal >= thresholds_.ramSwapTotal, swapTotal, {},
                   thresholds_.ramSwapTotal, 0, period);
        if (std::isfinite(swapUsed)) {
            raise(h.swap, swapUsed);
            if (started_ && usable(thresholds_.ramSwapUsed))
                follow(SWAP_USED, SWAP_USED.key, swapUsed >= thresholds_.ramSwapUsed, swapUsed, {},
                       thresholds_.ramSwapUsed, 0, period);
            // In use and not given back: a fall ends the stretch, and a new one
            // may begin at the lower level.
            Stretch& s = stretches_[SWAP_GROWING.key];
            // Measured against the stretch's peak, not the previous reading, so that slow decline
            // adds up: with a peak of 100000 kB, 99000 goes on and 98999 ends it.
            bool kept = swapUsed > 0 && (!s.open || swapUsed >= SWAP_KEPT_SHARE * s.peak);
            // Must close here, since the call below tests only for swap above 0 and would carry
            // the old stretch on. That call then opens the new one with this same reading.
            if (!kept && s.open) close(SWAP_GROWING, s);
            follow(SWAP_GROWING, SWAP_GROWING.key, swapUsed > 0, swapUsed, {}, 0, 0, period);
        }
    }

    if (!m.disks.empty()) {
        if (tick(DISKS, t)) closeAll(DISKS);
        const long long period = periodSoFar(clocks_[DISKS]);
        // Before the current reading is compared, so that the held one enters each disk's stretch
        // first.
        if (period > 0 && (heldDisks_.any || !held_[DISKS].empty())) settle(DISKS, period);
        std::vector<double> ticks, inProgress;
        std::vector<std::string> names;
        for (const QLFDisk& d : m.disks) {
            ticks.push_back(d.counters[DISK_TOTAL_TICKS].number);
            inProgress.push_back(d.counters[DISK_IOS_IN_PROGRESS].number);
            names.push_back(d.name);
        }
        // Highest raw milliseconds means highest percentage too, as all disks of a reading share
        // one period.
        long busiest = highestOf(ticks);
        HourPeaks& h = hour(t);
        if (busiest >= 0 && period > 0 && converted(DISK_BUSY, ticks[static_cast<size_t>(busiest)], period) > h.disk) {
            h.disk = converted(DISK_BUSY, ticks[static_cast<size_t>(busiest)], period);
            h.disk_name = m.disks[static_cast<size_t>(busiest)].name;
        } else if (busiest >= 0 && period == 0) {
            hold(DISKS, t, ticks[static_cast<size_t>(busiest)], m.disks[static_cast<size_t>(busiest)].name);
        }
        // Each disk against the limit, a share of the period: a reading
        // before its start's period is known waits for it (a start whose
        // only reading it is cannot make a stretch long enough).
        if (period > 0) diskLimits(names, ticks, t, period);
        else heldDisks_ = HeldDisks{true, clocks_[DISKS].period.size() - 1, t, names, ticks};
        double mean = 0;
        const int meanOf = static_cast<int>(m.disks.size());
        // The threshold is compared with raw milliseconds per reading, so no period is needed,
        // unlike the per-disk limit above.
        if (started_ && usable(thresholds_.dataBusTotTicks) && truncatedMean(ticks, &mean))
            follow(DISK_BUSY_MEAN, DISK_BUSY_MEAN.key, mean >= thresholds_.dataBusTotTicks, mean,
                   busiest >= 0 ? Top{m.disks[static_cast<size_t>(busiest)].name, ticks[static_cast<size_t>(busiest)]}
                                : Top{},
                   thresholds_.dataBusTotTicks, meanOf, period);
        long most = highestOf(inProgress);
        if (started_ && usable(thresholds_.dataBusIosPgr) && truncatedMean(inProgress, &mean))
            follow(IN_PROGRESS, IN_PROGRESS.key, mean >= thresholds_.dataBusIosPgr, mean,
                   most >= 0 ? Top{m.disks[static_cast<size_t>(most)].name, inProgress[static_cast<size_t>(most)]}
                             : Top{},
                   thresholds_.dataBusIosPgr, meanOf, period);
    }

    if (m.hasNetwork) {
        if (tick(NETWORK, t)) closeAll(NETWORK);
        const long long period = periodSoFar(clocks_[NETWORK]);
        if (period > 0 && !held_[NETWORK].empty()) settle(NETWORK, period);
        // Both vectors keep the order of m.interfaces, so an index from highestOf names the right
        // interface.
        std::vector<double> rx, tx;
        for (const QLFInterface& i : m.interfaces) rx.push_back(i.rx.number), tx.push_back(i.tx.number);
        HourPeaks& h = hour(t);
        // Both directions compete for one hourly peak. RECEIVED's conversion serves for sent bytes
        // too, as both rules divide by the period.
        for (size_t i = 0; i < m.interfaces.size(); ++i)
            for (double v : {rx[i], tx[i]})
                if (period == 0) hold(NETWORK, t, v, m.interfaces[i].name);
                else if (std::isfinite(v) && converted(RECEIVED, v, period) > h.network)
                    h.network = converted(RECEIVED, v, period), h.network_name = m.interfaces[i].name;
        const int meanOf = static_cast<int>(m.interfaces.size());
        for (bool received : {true, false}) {
            const Rule& rule = received ? RECEIVED : SENT;
            const std::vector<double>& values = received ? rx : tx;
            const double threshold = received ? thresholds_.networkRx : thresholds_.networkTx;
            double mean = 0;
            long top = highestOf(values);
            if (started_ && usable(threshold) && truncatedMean(values, &mean))
                follow(rule, rule.key, mean >= threshold, mean,
                       top >= 0 ? Top{m.interfaces[static_cast<size_t>(top)].name, values[static_cast<size_t>(top)]}
                                : Top{},
                       threshold, meanOf, period);
        }
    }
}

// Open stretches are read but not closed, so this can be called midway and the records can go on
// afterwards.
DayFindings FindingsBuilder::result() const {
    DayFindings out;
    out.findings = findings_;
    for (const auto& [key, stretch] : stretches_) {
        const Rule* r = ruleOfKey(key);
        Finding f;
        // Reaching the end takes more than being open: the stretch's last reading must also be its
        // resource's last. A disk missing from the final readings thus leaves an open stretch that
        // is not marked toEnd.
        if (stretch.open && r != nullptr && finding(*r, stretch, clocks_[r->resource].previousIsReading && stretch.last == clocks_[r->resource].previous, &f))
            out.findings.push_back(std::move(f));
    }
    std::sort(out.findings.begin(), out.findings.end(), findingWorse);
    // The builder may already hold a full list, and the open stretches come on top, so the cap is
    // applied again after sorting.
    if (out.findings.size() > MAX_FINDINGS_PER_DAY) out.findings.resize(MAX_FINDINGS_PER_DAY);
    for (const auto& [from, h] : hours_) out.hours.push_back(h);
    return out;
}

// The handlers hold BUILDER by reference and run only during the read. The result is taken whether
// or not the read succeeded.
bool findingsOfQLFText(const std::string& text, DayFindings* out, std::string* error) {
    FindingsBuilder builder;
    QLFRecordHandlers handlers;
    handlers.header = [&](const QLFHeaderFacts& f) { builder.header(f); };
    handlers.start = [&](const QLFStart& s) { builder.start(s); };
    handlers.measurement = [&](const QLFMeasurement& m) { builder.measurement(m); };
    bool ok = readQLFText(text, handlers, error);
    *out = builder.result();
    return ok;
}

std::string findingPeakText(const Finding& f) { return figureWithUnit(f.peak, f.unit); }

std::string findingBoundText(const Finding& f) {
    // This rule's bound is stored as 0, a figure that would mean nothing to a reader, so words
    // replace it.
    if (f.limit && f.quantity == SWAP_GROWING.quantity) return "limit: in use and growing";
    return std::string(f.limit ? "limit " : "threshold ") + figureWithUnit(f.bound, f.unit);
}

namespace {

// HH:MM, with the date before it when it is not TODAY's (YYYYMMDD; 0: never).
std::string shortTime(long long time, long long today) {
    std::string clock = localTimeText(time, "%H:%M");
    // A stretch from 23:50 to 00:20 seen with the second day as TODAY has a date before its start
    // only.
    if (today == 0 || localDateOf(time) == today) return clock;
    return localTimeText(time, "%Y-%m-%d ") + clock;
}

}  // namespace

std::string findingStretchText(const Finding& f, bool still, long long today) {
    // Both are needed: on a finished day, a stretch that reached the last reading is shown as an
    // ordinary range.
    if (f.toEnd && still) return "from " + shortTime(f.start, today) + " (still)";
    return shortTime(f.start, today) + "\u2013" + shortTime(f.end, today);
}

std::string findingLabel(const Finding& f) {
    // For a mean the device is only the highest of several, so it is left to findingWhereText. For
    // a single disk, "disk " gives way to its name; substr(4) keeps the space, so "disk busy" on
    // sdc reads "sdc busy".
    if (f.meanOf > 0 || f.where.empty()) return f.quantity;
    // "sdc busy", "cpu3 user".
    if (f.quantity.rfind("disk ", 0) == 0) return f.where + f.quantity.substr(4);
    return f.where + " " + f.quantity;
}

std::string findingWhereText(const Finding& f) {
    if (f.meanOf <= 0) return f.where;
    std::string devices = f.meanOfWord;
    // Makes the singular by dropping the last letter, which works because the rules' words all end
    // in a plain s: "mean of 1 disk".
    if (f.meanOf == 1 && !devices.empty()) devices.pop_back();
    std::string out = "mean of " + std::to_string(f.meanOf) + " " + devices;
    if (f.where.empty()) return out;
    // The highest device's own figure, or its name alone.
    return out + "; " + f.where + (f.whereValue >= 0 ? " " + figureWithUnit(f.whereValue, f.unit) : " highest");
}

std::string findingText(const Finding& f, bool still, long long today) {
    std::string out = findingLabel(f) + " " + findingPeakText(f);
    // Only a mean gets the brackets; otherwise the label already names the device and would repeat
    // it.
    if (f.meanOf > 0) out += " (" + findingWhereText(f) + ")";
    out += " " + findingStretchText(f, still, today);
    if (!f.who.empty()) out += " \u2014 " + f.who;
    return out;
}
