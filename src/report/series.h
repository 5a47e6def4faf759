#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "errorlog.h"
#include "qlfreader.h"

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
struct Bucket {
    double min = 0, max = 0;
    long long minTime = 0, maxTime = 0;
    bool used = false;
};

// min, mean, 95th percentile and max over every value of a series. The
// percentile comes from a histogram: exact for values in tenths below 100
// (percentages, small counts), within 0.5 % above.
class Summary {
public:
    void add(double value);
    long long count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }
    double percentile95() const;

private:
    long long count_ = 0;
    double sum_ = 0, min_ = 0, max_ = 0;
    std::map<double, long long> histogram_;
};

struct Series {
    std::string name;
    std::vector<Bucket> buckets;
    Summary summary;
};

constexpr int MAX_BUCKETS = 2048;

struct DayReport {
    std::string path;
    QLFHeaderFacts header;
    bool sawHeader = false;
    std::vector<QLFStart> starts;
    std::vector<double> networkSeconds;  // per start: seconds between its network readings (0: none seen)
    std::vector<Notification> notifications;  // of this machine and day
    bool errorLogRead = false;                 // whether an error log was given and read
    DayAxis axis;                    // the file's local calendar day
    long long bucketOrigin = 0;      // time of the first bucket's start
    long long bucketSeconds = 1;     // width of every bucket
    long long records = 0;
    long long firstTimestamp = 0, lastTimestamp = 0;
    std::string incomplete;  // why reading stopped before the end, if it did
    bool partialCopy = false;  // sent while the day was being written (isPartialCopyFile)

    std::vector<Series> cpuUser, cpuSystem;  // per CPU
    Series cpuUserMean{"mean", {}, {}}, cpuSystemMean{"mean", {}, {}};
    Series memoryUsed{"used", {}, {}}, memoryBuffers{"buffers", {}, {}}, memoryCached{"cached", {}, {}},
        swapUsed{"swap used", {}, {}};
    Series pageFaults{"major page faults", {}, {}};
    std::vector<Series> diskBusy, diskIOs;      // per disk, in order of appearance
    std::vector<Series> networkRx, networkTx;   // bytes per second, per interface
};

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
    void add(Series& series, size_t bucket, double value, long long time);
    Series& named(std::vector<Series>& list, const std::string& name);

    DayReport* report_;
    long long previousNetworkTime_ = 0;
};

// Two neighbouring buckets as one.
Bucket mergedBuckets(const Bucket& earlier, const Bucket& later);
