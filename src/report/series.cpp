/*
 * Reduces one file's records, as they stream by, to a DayReport of bounded size. A measurement is
 * first placed in a time bucket; its values then go to their series, which keep the bucket's
 * extremes and sum and a histogram for the percentile. Buckets are merged in pairs when time runs
 * past the last one or when new names raise the number of series, and histogram keys are merged
 * when they pass their limit. The series share one bucket origin, width and count, held in the
 * report, so a change of these has to reach them all at once.
 */
#include "report/series.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// DATE is a decimal YYYYMMDD: 20240131 gives year 124, month 0 and day 31. The end asks for day
// 32, which mktime turns into 1 February, so the axis follows a change of clocks instead of adding
// 24 hours.
DayAxis localDayAxis(long long date) {
    auto midnight = [](long long d, int extraDays) {
        tm day{};
        day.tm_year = static_cast<int>(d / 10000) - 1900;
        day.tm_mon = static_cast<int>(d / 100 % 100) - 1;
        day.tm_mday = static_cast<int>(d % 100) + extraDays;
        day.tm_isdst = -1;
        return static_cast<long long>(mktime(&day));
    };
    DayAxis axis;
    axis.begin = midnight(date, 0);
    axis.end = midnight(date, 1);
    // mktime answers -1 when it fails, so a negative begin, or an end not after it, falls back to
    // a day of 86400 seconds.
    if (axis.begin < 0 || axis.end <= axis.begin) axis.end = axis.begin + 86400;
    return axis;
}

TimeBucket mergedTimeBuckets(const TimeBucket& earlier, const TimeBucket& later) {
    if (!earlier.used) return later;
    if (!later.used) return earlier;
    TimeBucket b = earlier;
    // Strict comparisons keep the earlier time when both buckets have the same extreme.
    if (later.min < b.min) b.min = later.min, b.minTime = later.minTime;
    if (later.max > b.max) b.max = later.max, b.maxTime = later.maxTime;
    b.sum += later.sum;
    b.count += later.count;
    return b;
}

size_t segmentOf(const DayReport& day, long long time) {
    // The search needs the starts in ascending time. With starts at 100 and 200, time 99 gives 0,
    // 100 gives 1 and 250 gives 2.
    auto after = std::upper_bound(day.starts.begin(), day.starts.end(), time,
                                  [](long long t, const QLFStart& s) { return t < s.timestamp; });
    return static_cast<size_t>(after - day.starts.begin());
}

// Histogram keys: tenths below 100, else steps of 0.5 % on a log scale;
// each coarseness twice as wide.
static double histogramKey(double value, int coarseness) {
    const double scale = std::ldexp(1.0, coarseness);
    // At coarseness 0, 12.34 becomes round(123.4) / 10 = 12.3; at coarseness 1 the scale is 2 and
    // it becomes round(61.7) * 2 / 10 = 12.4.
    if (std::fabs(value) < 100) return std::round(value * 10 / scale) * scale / 10;
    double step = std::log(1.005) * scale;
    double magnitude = std::exp(std::round(std::log(std::fabs(value)) / step) * step);
    return value < 0 ? -magnitude : magnitude;
}

namespace {

size_t slotOf(double key, size_t mask) {
    // The two zeros differ in their sign bit but compare equal, so hashing them apart could give
    // one key two slots.
    if (key == 0) key = 0;  // -0.0 and 0.0 alike
    uint64_t bits;
    memcpy(&bits, &key, sizeof bits);
    // Doubles such as 1.0 and 2.0 differ only in high bits while the mask keeps the low ones, so
    // the high bits are folded down.
    bits ^= bits >> 29;
    bits *= 0xbf58476d1ce4e5b9ULL;
    bits ^= bits >> 32;
    return static_cast<size_t>(bits) & mask;
}

}  // namespace

long long& KeyCounts::operator[](double key) {
    // At most three quarters of the slots are in use, so the probe below meets a free one and
    // ends. An empty table grows here to 16 slots, and the thirteenth key makes it 32. The
    // reference returned lasts until a later call grows the table. A NaN key would equal nothing;
    // Summary::add keeps those out.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = slotOf(key, mask);; at = (at + 1) & mask) {
        Slot& s = slots_[at];
        if (!s.used) {
            s = {key, 0, true};
            ++size_;
            return s.count;
        }
        if (s.key == key) return s.count;
    }
}

void KeyCounts::grow() {
    // The new table is made under the name old and swapped in, which leaves the former slots in
    // old. Sizes start at 16 and double, so they stay powers of two, as the mask needs.
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (!s.used) continue;
        size_t at = slotOf(s.key, mask);
        while (slots_[at].used) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

void Summary::add(double value, long long time) {
    if (std::isnan(value)) return;
    if (count_ == 0 || value < min_) min_ = value;
    if (count_ == 0 || value > max_) max_ = value, maxTime_ = time;
    ++count_;
    sum_ += value;
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    if (!haveLast_ || bits != lastBits_) {
        lastKey_ = histogramKey(value, coarseness_);
        lastBits_ = bits;
        haveLast_ = true;
    }
    ++histogram_[lastKey_];
    if (histogram_.size() > keyLimit_) coarsen();
}

void Summary::limitKeys(size_t limit) {
    // At the greatest coarseness a few keys remain, and a limit below their number would keep the
    // loop from ending; hence the floor of 16.
    keyLimit_ = std::max<size_t>(limit, 16);
    while (histogram_.size() > keyLimit_) coarsen();
}

namespace {

// The histogram's keys and counts in the keys' order.
std::vector<std::pair<double, long long>> sortedCounts(const KeyCounts& histogram) {
    std::vector<std::pair<double, long long>> counts;
    counts.reserve(histogram.size());
    histogram.forEach([&](double key, long long count) { counts.emplace_back(key, count); });
    std::sort(counts.begin(), counts.end(),
              [](const std::pair<double, long long>& a, const std::pair<double, long long>& b) { return a.first < b.first; });
    return counts;
}

}  // namespace

// Keys twice as wide: at coarseness 1000 every value falls on one of a few
// keys, so this ends. The keys are taken in their order, so that of two
// keys that become one (-0.0 and 0.0) the first in that order is kept.
void Summary::coarsen() {
    haveLast_ = false;
    // Goes down to half the limit, so that the next few new keys do not set off another pass.
    while (histogram_.size() > keyLimit_ / 2 && coarseness_ < 1000) {
        ++coarseness_;
        KeyCounts coarser;
        // The old keys are rounded again, the values themselves being gone: from coarseness 0 to
        // 1, 12.3 and 12.4 both become 12.4 and their counts add up.
        for (const auto& [key, count] : sortedCounts(histogram_)) coarser[histogramKey(key, coarseness_)] += count;
        histogram_.swap(coarser);
    }
}

// The smallest value that at least 95 % of the values do not exceed.
double Summary::percentile95() const {
    if (count_ == 0) return 0;
    long long rank = static_cast<long long>(std::ceil(0.95 * static_cast<double>(count_)));
    long long seen = 0;
    for (const auto& [key, count] : sortedCounts(histogram_)) {
        seen += count;
        // A key is a rounded value and can lie outside the range seen: a lone 12.34 has key 12.3,
        // and the clamp returns 12.34.
        if (seen >= rank) return std::clamp(key, min_, max_);
    }
    return max_;
}

std::vector<Series*> DayBuilder::fixedSeries() {
    DayReport& r = *report_;
    return {&r.cpuUserMean, &r.cpuSystemMean,  &r.memoryUsed,     &r.memoryBuffers,  &r.memoryCached,
            &r.swapUsed,    &r.pageFaults,     &r.diskBusyMean,   &r.diskInProgressMean, &r.networkRxMean,
            &r.networkTxMean};
}

// At most about this many buckets in a day (some 48 bytes each); a day of
// tens of thousands of series gets fewer buckets per series, never fewer than
// 8 (the readers' bounds on names keep the number of series bounded too).
size_t bucketsPerSeries(size_t seriesCount) {
    // With 512 series, 2048 buckets just fit the budget; the 513th halves them to 1024. The count
    // stays a power of two, as merging in pairs needs.
    constexpr size_t BUDGET = 1 << 20;
    constexpr size_t FEWEST = 8;
    size_t n = MAX_BUCKETS;
    while (n > FEWEST && n * seriesCount > BUDGET) n /= 2;
    return n;
}

// At most about this many histogram keys in a day (some 50 bytes each).
size_t histogramKeysPerSeries(size_t seriesCount) {
    constexpr size_t BUDGET = 1 << 20;
    size_t n = 1 << 16;
    while (n > 16 && n * seriesCount > BUDGET) n /= 2;
    return n;
}

DayBuilder::DayBuilder(DayReport* report) : report_(report) {
    for (Series* s : fixedSeries()) {
        s->buckets.assign(report_->bucketCount, TimeBucket{});
        ++seriesCount_;
    }
}

void DayBuilder::header(const QLFHeaderFacts& facts) {
    // A second header (files put together by hand) does not move the day.
    if (report_->sawHeader) return;
    report_->header = facts;
    report_->sawHeader = true;
    report_->axis = localDayAxis(facts.date);
    report_->findings.header(facts);
}

void DayBuilder::start(const QLFStart& start) {
    report_->starts.push_back(start);
    report_->findings.start(start);
    for (RecordTimes* times : {&report_->cpuTimes, &report_->memoryTimes, &report_->diskTimes, &report_->networkTimes})
        noteStart(*times, start.timestamp);
}

template <typename Visit>
void DayBuilder::forEachSeries(Visit visit) {
    // A list added to DayReport has to be added here too, or its buckets would keep their old
    // width and number while the rest change.
    for (Series* s : fixedSeries()) visit(*s);
    for (auto* list : {&report_->cpuUser, &report_->cpuSystem, &report_->diskBusy, &report_->diskIOs,
                       &report_->diskInProgress, &report_->diskReadSectors, &report_->diskWrittenSectors,
                       &report_->diskLatency, &report_->diskRequestTicks, &report_->networkRx, &report_->networkTx})
        for (Series& s : *list) visit(s);
}

void DayBuilder::widenBuckets() {
    const size_t n = report_->bucketCount;
    forEachSeries([n](Series& s) {
        // Merging in place works from the front: bucket k is written after 2k and 2k + 1 are read,
        // and later rounds read only higher ones.
        for (size_t k = 0; k < n / 2; ++k) s.buckets[k] = mergedTimeBuckets(s.buckets[2 * k], s.buckets[2 * k + 1]);
        std::fill(s.buckets.begin() + static_cast<long>(n / 2), s.buckets.end(), TimeBucket{});
    });
    report_->bucketSeconds *= 2;
}

void DayBuilder::halveBuckets() {
    widenBuckets();
    report_->bucketCount /= 2;
    ++halvingsSincePlace_;
    forEachSeries([this](Series& s) {
        s.buckets.resize(report_->bucketCount);
        s.buckets.shrink_to_fit();
    });
}

size_t DayBuilder::place(long long time) {
    if (report_->records == 1) report_->bucketOrigin = time;
    halvingsSincePlace_ = 0;
    // A clock set back during the day puts its records into the first bucket.
    long long offset = std::max(0LL, time - report_->bucketOrigin);
    while (offset / report_->bucketSeconds >= static_cast<long long>(report_->bucketCount)) widenBuckets();
    // With 2048 buckets of one second, an offset of 5000 widens them to 2 and then 4 seconds, and
    // 5000 / 4 gives bucket 1250.
    return static_cast<size_t>(offset / report_->bucketSeconds);
}

// BUCKET is the number place() gave for this record. After one halving since then, 1250 has become
// 625, as each halving merges 2k and 2k + 1 into k.
void DayBuilder::add(Series& series, size_t bucket, double value, long long time) {
    if (std::isnan(value)) return;
    series.summary.add(value, time);
    // A series named after the record was placed may have halved the buckets.
    TimeBucket& b = series.buckets[bucket >> halvingsSincePlace_];
    if (!b.used || value < b.min) b.min = value, b.minTime = time;
    if (!b.used || value > b.max) b.max = value, b.maxTime = time;
    b.sum += value;
    ++b.count;
    b.used = true;
}

Series& DayBuilder::named(std::vector<Series>& list, const std::string& name) {
    // A few names are found faster by looking at each than through the index.
    if (list.size() <= 32) {
        for (Series& s : list)
            if (s.name == name) return s;
    }
    auto& index = seriesIndex_[&list];
    // A short list was searched whole above, so the name is known to be new.
    auto found = list.size() <= 32 ? index.end() : index.find(name);
    if (found != index.end()) return list[found->second];
    // Indexed from the first name on, so that the index is complete once the list outgrows the
    // scan.
    index.emplace(name, list.size());
    while (bucketsPerSeries(++seriesCount_) < report_->bucketCount) halveBuckets();
    if (histogramKeysPerSeries(seriesCount_) < keysPerSeries_) {
        keysPerSeries_ = histogramKeysPerSeries(seriesCount_);
        forEachSeries([this](Series& s) { s.summary.limitKeys(keysPerSeries_); });
    }
    // Made after the halvings, so it gets the present number of buckets. Its key limit is set by
    // itself, because the loop above did not reach it yet.
    list.push_back(Series{name, std::vector<TimeBucket>(report_->bucketCount), {}});
    list.back().summary.limitKeys(keysPerSeries_);
    return list.back();
}

// The daemon's mean of a counter over devices: the sum divided by their
// number, truncated toward zero.
// (Summed wider than the daemon does, so that no input overflows.)
static double truncatedMean(__int128 sum, size_t n) {
    // Integer division drops the fraction: 7 over 2 gives 3, and -7 gives -3. N must not be 0; the
    // callers check for an empty list.
    return static_cast<double>(sum / static_cast<__int128>(n));
}

// The count of records has to rise before place(), which takes a count of 1 for the first record,
// and place() has to run before any add(), which relies on its bucket.
void DayBuilder::measurement(const QLFMeasurement& m) {
    const long long t = m.timestamp;
    report_->findings.measurement(m);
    if (report_->records == 0) report_->firstTimestamp = t;
    report_->lastTimestamp = t;
    ++report_->records;
    const size_t k = place(t);

    double userSum = 0, systemSum = 0;
    int cpus = 0;
    for (size_t i = 0; i < m.cpus.size(); ++i) {
        if (!m.cpus[i].present) continue;
        const std::string name = "cpu" + std::to_string(i);
        add(named(report_->cpuUser, name), k, m.cpus[i].user.number, t);
        add(named(report_->cpuSystem, name), k, m.cpus[i].system.number, t);
        // A CPU with one unknown figure stays out of both means, though its known figure went into
        // its own series.
        if (std::isnan(m.cpus[i].user.number) || std::isnan(m.cpus[i].system.number)) continue;
        userSum += m.cpus[i].user.number;
        systemSum += m.cpus[i].system.number;
        ++cpus;
    }
    if (cpus > 0) {
        add(report_->cpuUserMean, k, userSum / cpus, t);
        add(report_->cpuSystemMean, k, systemSum / cpus, t);
    }
    if (!m.cpus.empty()) noteReading(report_->cpuTimes, t);
    if (m.hasMemory) {
        add(report_->memoryUsed, k, m.memory[MEM_USED].number, t);
        add(report_->memoryBuffers, k, m.memory[MEM_BUFFERS].number, t);
        add(report_->memoryCached, k, m.memory[MEM_CACHED].number, t);
        add(report_->swapUsed, k, m.memory[MEM_SWAP_USED].number, t);
        add(report_->pageFaults, k, m.memory[MEM_PAGE_FAULTS].number, t);
        noteReading(report_->memoryTimes, t);
    }
    __int128 busySum = 0, inProgressSum = 0;
    bool meansKnown = true;
    for (const QLFDisk& d : m.disks) {
        const auto& c = d.counters;
        add(named(report_->diskBusy, d.name), k, c[DISK_TOTAL_TICKS].number, t);
        add(named(report_->diskIOs, d.name), k, c[DISK_READ_IOS].number + c[DISK_WRITE_IOS].number, t);
        add(named(report_->diskInProgress, d.name), k, c[DISK_IOS_IN_PROGRESS].number, t);
        add(named(report_->diskReadSectors, d.name), k, c[DISK_READ_SECTORS].number, t);
        add(named(report_->diskWrittenSectors, d.name), k, c[DISK_WRITTEN_SECTORS].number, t);
        const double ios = c[DISK_READ_IOS].number + c[DISK_WRITE_IOS].number;
        Series& latency = named(report_->diskLatency, d.name);
        if (ios > 0) add(latency, k, (c[DISK_READ_TICKS].number + c[DISK_WRITE_TICKS].number) / ios, t);
        add(named(report_->diskRequestTicks, d.name), k, c[DISK_REQUEST_TICKS].number, t);
        // Up to 9e15 the conversion to long long is defined, and exact for whole numbers. One
        // figure that fails this drops both means of the reading, since a sum lacking a disk would
        // still be divided by the full number.
        if (!std::isfinite(c[DISK_TOTAL_TICKS].number) || !std::isfinite(c[DISK_IOS_IN_PROGRESS].number) ||
            std::fabs(c[DISK_TOTAL_TICKS].number) > 9e15 || std::fabs(c[DISK_IOS_IN_PROGRESS].number) > 9e15) {
            meansKnown = false;
            continue;
        }
        busySum += static_cast<long long>(c[DISK_TOTAL_TICKS].number);
        inProgressSum += static_cast<long long>(c[DISK_IOS_IN_PROGRESS].number);
    }
    if (!m.disks.empty()) {
        if (meansKnown) {
            add(report_->diskBusyMean, k, truncatedMean(busySum, m.disks.size()), t);
            add(report_->diskInProgressMean, k, truncatedMean(inProgressSum, m.disks.size()), t);
        }
        noteReading(report_->diskTimes, t);
    }
    if (m.hasNetwork) {
        __int128 rxSum = 0, txSum = 0;
        bool known = true;
        for (const QLFInterface& i : m.interfaces) {
            add(named(report_->networkRx, i.name), k, i.rx.number, t);
            add(named(report_->networkTx, i.name), k, i.tx.number, t);
            if (!std::isfinite(i.rx.number) || !std::isfinite(i.tx.number) || std::fabs(i.rx.number) > 9e15 ||
                std::fabs(i.tx.number) > 9e15) {
                known = false;
                continue;
            }
            rxSum += static_cast<long long>(i.rx.number);
            txSum += static_cast<long long>(i.tx.number);
        }
        if (known && !m.interfaces.empty()) {
            add(report_->networkRxMean, k, truncatedMean(rxSum, m.interfaces.size()), t);
            add(report_->networkTxMean, k, truncatedMean(txSum, m.interfaces.size()), t);
        }
        noteReading(report_->networkTimes, t);
    }
}
