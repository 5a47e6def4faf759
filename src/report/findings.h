#pragma once

// What crossed on a day: the stretches in which a quantity stayed at or
// above the machine's own threshold (compared as the daemon compares it:
// the mean over the CPUs, disks or interfaces of the reading) for at least
// a window of readings, and those in which it stayed above a fixed limit
// that any operator would flag whatever the thresholds say. The list of
// limits and why is in docs/report.md ("What crossed"). Each stretch is one
// finding with its quantity, the device or CPU, its start and end, its peak
// and when, and a level for ranking.
//
// Built from the records as they stream by (FindingsBuilder), in memory
// bounded by the day's devices: one open stretch per quantity and device,
// at most MAX_FINDINGS_PER_DAY findings and MAX_HOURS_PER_DAY hours kept.

#include <map>
#include <string>
#include <vector>

#include "report/qlfreader.h"
#include "report/recordtimes.h"

struct Finding {
    std::string quantity;  // "disk busy", "memory used", "swap used", "CPU system", "received", ...
    std::string where;     // the device or CPU ("sdc", "cpu3", "eth1"); for a mean, the highest at the peak
    int meanOf = 0;        // > 0: the quantity is the mean over this many CPUs, disks or interfaces
    std::string meanOfWord;  // what it is the mean over: "CPUs", "disks", "interfaces"
    double whereValue = -1;  // for a mean, the highest device's own value at the peak (-1: none)
    bool limit = false;    // a fixed limit, not the machine's own threshold
    double bound = 0;      // the threshold or the limit, in the peak's unit
    int level = 2;         // 3: harms service or hides data; 2: the machine's own threshold; 1: busy but usual
    long long start = 0, end = 0;  // the first and the last reading at or above
    long long period = 0;  // seconds between the stretch's readings (0: not known: figures per reading)
    bool toEnd = false;    // still at or above at the copy's last reading of its resource
    double peak = 0;
    long long peakTime = 0;
    std::string unit;      // of peak and bound, as figureWithUnit takes it: "%", "kB", "/s", "B/s", ""
    std::string chart;     // the anchor (without "#") of its chart on the day's page
    std::string who;       // what caused it, when known (at most MAX_FINDING_WHO bytes): appended to its text
    long long duration() const { return end - start; }
};

// The highest figures of one hour of a day (by the hour of the record's
// time); -1 where the hour had no such reading.
struct HourPeaks {
    long long from = 0;  // the hour's first second
    double cpuUser = -1, cpuSystem = -1;  // % of the mean over the CPUs
    double memory = -1;                   // % of the machine's RAM
    double swap = -1;                     // kB used
    double faults = -1;                   // major page faults per second
    double disk = -1;                     // % busy, the busiest disk
    double network = -1;                  // B/s, the busiest interface and direction
    std::string disk_name, network_name;
};

struct DayFindings {
    std::vector<Finding> findings;  // worst first (findingWorse)
    std::vector<HourPeaks> hours;   // in time order
};

// The fewest consecutive readings of a stretch at or above a threshold: the
// daemon's default window (the file does not say the machine's own). A
// fixed limit needs FEWEST_LIMIT_READINGS readings over LIMIT_SECONDS.
constexpr long long THRESHOLD_WINDOW_READINGS = 10;
constexpr long long FEWEST_LIMIT_READINGS = 3;
constexpr long long LIMIT_SECONDS = 300;
// The fixed limits.
constexpr double DISK_BUSY_LIMIT = 90;    // % busy, any one disk
constexpr double MEMORY_USED_LIMIT = 90;  // % of RAM used (not buffers or cache)
constexpr double CPU_BUSY_LIMIT = 90;     // % user + system, the mean over the CPUs
constexpr size_t MAX_FINDINGS_PER_DAY = 32;
// A finding's who: a few processes' labels (attribution.h), UTF-8.
constexpr size_t MAX_FINDING_WHO = 320;
constexpr size_t MAX_HOURS_PER_DAY = 48;

// Worse first: the higher level, then the longer, then the one still going,
// then the earlier start, then by quantity and where (a total order).
bool findingWorse(const Finding& a, const Finding& b);

class FindingsBuilder {
public:
    void header(const QLFHeaderFacts& facts);
    void start(const QLFStart& start);
    void measurement(const QLFMeasurement& m);
    // The findings so far; a stretch still open ends at its last reading (toEnd).
    DayFindings result() const;

    // A stretch being followed.
    struct Stretch {
        bool open = false;
        long long start = 0, last = 0, readings = 0;
        double peak = 0, first = 0, latest = 0;  // as the records say them (per reading)
        long long peakTime = 0;
        std::string peakWhere;
        double peakWhereValue = -1;
        double bound = 0;  // per reading, as the daemon compares
        int meanOf = 0;
        long long period = 0;
    };
    struct Rule;

private:
    void note(const Rule& rule, Stretch& stretch, bool above, double value, long long time, const std::string& where,
              double whereValue);
    // The finding of a stretch when it counts (long enough, and so on).
    static bool finding(const Rule& rule, const Stretch& stretch, bool toEnd, Finding* f);
    // Ends an open stretch, keeping its finding when it counts.
    void close(const Rule& rule, Stretch& stretch);
    void closeAll(int resource);
    // Notes a reading of RESOURCE at TIME; true when passes were missed
    // since its previous one (the daemon wrote none: every reading was below).
    bool tick(int resource, long long time);
    HourPeaks& hour(long long time);
    void keep(Finding f);
    // Each disk's busy milliseconds at TIME against the limit, at PERIOD.
    void diskLimits(const std::vector<std::string>& names, const std::vector<double>& ticks, long long time,
                    long long period);
    // Figures read before any period of RESOURCE was known, taken at the
    // first one known (as the charts take the nearest start's): the
    // hours' peaks, and the disks' first reading of the current start.
    void hold(int resource, long long time, double value, const std::string& name);
    void settle(int resource, long long period);

    QLFHeaderFacts header_;
    bool sawHeader_ = false;
    bool started_ = false;
    QLFStart thresholds_;
    // When each resource was read, and its periods, by the charts' rule
    // (periodSoFar: never from a start and its first reading).
    RecordTimes clocks_[4];
    std::map<std::string, Stretch> stretches_;  // by rule and device
    std::vector<Finding> findings_;
    std::map<long long, HourPeaks> hours_;
    // Per resource, by hour: the highest figure per reading not yet converted.
    struct Held {
        double value = -1;
        std::string name;
    };
    std::map<long long, Held> held_[4];
    struct HeldDisks {
        bool any = false;
        size_t segment = 0;
        long long time = 0;
        std::vector<std::string> names;
        std::vector<double> ticks;
    } heldDisks_;
};

// The findings of a whole day's text (tests, tools); false with *error set
// when the text cannot be read to its end (the findings before the fault
// are kept).
bool findingsOfQLFText(const std::string& text, DayFindings* out, std::string* error);

// One line of a finding: "sdc busy 100 % from 02:30 (still)",
// "CPU system 45 % (mean of 8 CPUs; cpu3 100 %) 02:40-03:10";
// STILL: the copy is of a day still being written, so a stretch to its end
// goes on. Local times, HH:MM, with the date before them when it is not
// TODAY's (YYYYMMDD; 0: no dates).
std::string findingText(const Finding& f, bool still, long long today = 0);
// "from 02:30 (still)" or "02:30-03:10".
std::string findingStretchText(const Finding& f, bool still, long long today = 0);
// "sdc busy", "memory used", "CPU system".
std::string findingLabel(const Finding& f);
// "sdc", "mean of 8 CPUs; cpu3 100 %", or empty (memory).
std::string findingWhereText(const Finding& f);
// The figure of a finding's peak with its unit ("100 %", "2.1 GiB", "118 MB/s").
std::string findingPeakText(const Finding& f);
// What it crossed: "threshold 50 %" or "limit 90 %".
std::string findingBoundText(const Finding& f);
