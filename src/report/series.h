#pragma once

#include <ctime>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/attribution.h"
#include "report/errorlogreader.h"
#include "report/findings.h"
#include "report/qlfreader.h"
#include "report/recordtimes.h"

// The local calendar day a file covers: [begin, end), 23 to 25 hours long.
struct DayAxis {
    long long begin = 0;
    long long end = 86400;
};
DayAxis localDayAxis(long long date);

// A series reduced to at most MAX_BUCKETS time buckets, each keeping its
// smallest and largest value, so that a one-second peak survives a day of
// records in a chart of a few thousand points. Buckets begin one second wide
// at the first record and double in width (neighbours merged) whenever the
// records run past the last one, so a short run keeps its detail.
// Each bucket also keeps the sum and number of its values: the charts draw
// the min/max as a band and the bucket's mean as the line.
struct TimeBucket {
    double min = 0, max = 0;
    double sum = 0;
    long long minTime = 0, maxTime = 0;
    unsigned count = 0;
    bool used = false;
    double mean() const { return count ? sum / count : 0; }
};

// min, mean, 95th percentile and max over every value of a series. The
// percentile comes from a histogram: exact for values in tenths below 100
// (percentages, small counts), within 0.5 % above, as long as the histogram
// stays within its limit of keys; past it, neighbouring keys are merged into
// ones twice as wide, as often as needed (a day of very many series, or of
// values spread over many magnitudes).
// Counts by a double key, hashed with open addressing: a day adds a value
// per record and series. Keys are equal as doubles are (-0.0 and 0.0 are
// one key, as an ordered map's less-than takes them), and the key kept is the
// first one counted. Copyable.
class KeyCounts {
public:
    // The count of KEY, made 0 when it is new.
    long long& operator[](double key);
    size_t size() const { return size_; }
    // Every key and its count, in no order.
    template <typename F>
    void forEach(F f) const {
        for (const Slot& s : slots_)
            if (s.used) f(s.key, s.count);
    }
    void swap(KeyCounts& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(size_, other.size_);
    }

private:
    struct Slot {
        double key = 0;
        long long count = 0;
        bool used = false;
    };
    void grow();
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

class Summary {
public:
    void add(double value, long long time = 0);
    long long count() const { return count_; }
    long long maxTime() const { return maxTime_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }
    double percentile95() const;
    // At most LIMIT keys (at least 16) from now on.
    void limitKeys(size_t limit);

private:
    void coarsen();

    long long count_ = 0;
    double sum_ = 0, min_ = 0, max_ = 0;
    long long maxTime_ = 0;  // of the first value equal to the maximum
    // Counts by key, hashed (a tree's insertion per value was a tenth of a
    // report's time); ordered only where the order counts, in coarsen() and
    // percentile95().
    KeyCounts histogram_;
    size_t keyLimit_ = 1 << 16;
    int coarseness_ = 0;  // keys are 2^coarseness_ steps wide
    // The last value's key, kept (by the value's bits) for a value that
    // comes again: a key above 100 costs a logarithm and an exponential.
    uint64_t lastBits_ = 0;
    double lastKey_ = 0;
    bool haveLast_ = false;
};

struct Series {
    std::string name;
    std::vector<TimeBucket> buckets;
    Summary summary;
};

constexpr int MAX_BUCKETS = 2048;

// How many buckets each series of a day gets when the day has SERIES_COUNT
// series: MAX_BUCKETS, or fewer for a day of very many series (thousands of
// CPUs or devices), so that the buckets of a day stay within a fixed budget.
size_t bucketsPerSeries(size_t seriesCount);
// The same for the keys of each series' histogram (Summary::limitKeys).
size_t histogramKeysPerSeries(size_t seriesCount);


struct DayReport {
    std::string path;
    std::string fileHref;  // a relative link to the file from its page (linkBesidePage); empty: its path as text
    QLFHeaderFacts header;
    bool sawHeader = false;
    std::vector<QLFStart> starts;
    std::vector<Notification> notifications;  // of this machine and day
    bool errorLogRead = false;                 // whether an error log was given and read
    DayAxis axis;                    // the file's local calendar day
    long long bucketOrigin = 0;      // time of the first bucket's start
    long long bucketSeconds = 1;     // width of every bucket
    size_t bucketCount = MAX_BUCKETS;  // buckets per series (bucketsPerSeries)
    long long records = 0;
    long long firstTimestamp = 0, lastTimestamp = 0;
    std::string incomplete;  // why reading stopped before the end, if it did
    bool damaged = false;    // it stopped at a bound no day's file reaches (qlfreader.h): nothing of it is drawn
    bool partialCopy = false;  // sent while the day was being written (isPartialCopyHeader)
    long long madeAt = 0;      // when a partial copy was made (its gzip header's time); 0: not said

    std::vector<Series> cpuUser, cpuSystem;  // per CPU
    Series cpuUserMean{"mean", {}, {}}, cpuSystemMean{"mean", {}, {}};
    Series memoryUsed{"used", {}, {}}, memoryBuffers{"buffers", {}, {}}, memoryCached{"cached", {}, {}},
        swapUsed{"swap used", {}, {}};
    Series pageFaults{"major page faults", {}, {}};  // per reading
    // Per disk, in order of appearance; values per reading (the charts divide
    // by the start's period). The means are the daemon's own: the sum over
    // the disks divided by their number, truncated, as it compares them.
    std::vector<Series> diskBusy, diskIOs, diskInProgress, diskReadSectors, diskWrittenSectors;
    // Per disk: milliseconds per I/O of a reading that had I/Os ((rd_ticks +
    // wr_ticks) / (rd_ios + wr_ios)), and rq_ticks per reading (the time
    // requests spent queued: over the period, the mean queue length).
    std::vector<Series> diskLatency, diskRequestTicks;
    Series diskBusyMean{"mean", {}, {}}, diskInProgressMean{"mean", {}, {}};
    // Bytes per reading, per interface, and their mean as the daemon compares it.
    std::vector<Series> networkRx, networkTx;
    Series networkRxMean{"mean", {}, {}}, networkTxMean{"mean", {}, {}};

    RecordTimes cpuTimes, memoryTimes, diskTimes, networkTimes;
    // What crossed, followed as the records passed (dayFindings).
    FindingsBuilder findings;
    DayProcesses processes;  // what the records name with --top-processes
};

// What crossed on the day: its findings worst first, and its hours' peaks.
// Each finding names who caused it when the records name their processes.
inline DayFindings dayFindings(const DayReport& day) {
    DayFindings found = day.findings.result();
    nameWhoCaused(&found, day.processes);
    return found;
}

// The segment of the day a time falls in: 0 before the first start, K from
// the K-th start on (a start's own time is in its segment).
size_t segmentOf(const DayReport& day, long long time);

// Builds a DayReport from the records of one file, as they stream by.
class DayBuilder {
public:
    explicit DayBuilder(DayReport* report);
    void header(const QLFHeaderFacts& facts);
    void start(const QLFStart& start);
    void measurement(const QLFMeasurement& m);

private:
    // The bucket of a time, widening the buckets of every series as needed.
    size_t place(long long time);
    void widenBuckets();
    // Half as many buckets, each twice as wide, in every series.
    void halveBuckets();
    template <typename Visit>
    void forEachSeries(Visit visit);
    void add(Series& series, size_t bucket, double value, long long time);
    Series& named(std::vector<Series>& list, const std::string& name);
    std::vector<Series*> fixedSeries();

    DayReport* report_;
    // Where each name is in its list, so that a day of thousands of names
    // costs time in proportion to its records.
    std::map<const std::vector<Series>*, std::unordered_map<std::string, size_t>> seriesIndex_;
    size_t seriesCount_ = 0;
    size_t keysPerSeries_ = 1 << 16;  // histogramKeysPerSeries
    int halvingsSincePlace_ = 0;  // of the buckets, since the record's bucket was found
};


// Two neighbouring buckets as one.
TimeBucket mergedTimeBuckets(const TimeBucket& earlier, const TimeBucket& later);
