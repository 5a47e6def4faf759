#include "report/html.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

#include "layout/notificationkinds.h"
#include "report/crossed.h"
#include "report/figuretext.h"
#include "report/pagestyle.h"
#include "report/timetext.h"

namespace {

// The last moment the file tells of: its last record or start.
long long lastKnown(const DayReport& day) {
    long long last = day.records ? day.lastTimestamp : day.axis.begin;
    for (const QLFStart& s : day.starts) last = std::max(last, s.timestamp);
    return last;
}

// When a partial copy was made: the time its header gives, when that is
// not before its last record (a clock behind) nor after its day; else its
// last record (a copy from a daemon that does not say).
long long copyMadeAt(const DayReport& day) {
    const long long last = lastKnown(day);
    if (day.madeAt >= last && day.madeAt <= std::max(last, day.axis.end)) return day.madeAt;
    return last;
}

// The day's end for the passes expected of it: its end when it is over; for
// a partial copy, when it was made; for a file still being written, now; for
// a file whose reading stopped, its last record or start (what follows is
// not known, and is marked as not read).
long long expectedEnd(const DayReport& day) {
    if (!day.incomplete.empty()) return lastKnown(day);
    if (day.partialCopy) return copyMadeAt(day);
    long long now = static_cast<long long>(time(nullptr));
    return now >= day.axis.end ? day.axis.end : std::max(now, day.lastTimestamp);
}

// The day's starts as times.
std::vector<long long> startTimes(const DayReport& day) {
    std::vector<long long> out;
    for (const QLFStart& s : day.starts) out.push_back(s.timestamp);
    return out;
}

// A day's charts run over the whole day, 00:00 to 24:00, whatever part of it
// holds records (the silence after the last record is drawn, not cut off),
// and further where records or starts lie beyond it.
ChartView chartView(const DayReport& day) {
    long long first = day.axis.begin, last = day.axis.end;
    if (day.records) first = std::min(first, day.firstTimestamp), last = std::max(last, day.lastTimestamp);
    for (const QLFStart& s : day.starts) first = std::min(first, s.timestamp), last = std::max(last, s.timestamp);
    return chartView(day.axis, first, last);
}

// The parts of the day the file cannot tell of: after a partial copy was
// made, or after the point where reading the file stopped.
std::vector<ChartUnread> unreadParts(const DayReport& day) {
    const ChartView view = chartView(day);
    if (!day.incomplete.empty()) return {{lastKnown(day), view.end, "not read"}};
    if (day.partialCopy) return {{copyMadeAt(day), view.end, "not yet written"}};
    return {};
}

// How a resource's values per reading become the chart's units: a factor per
// segment (per second: 1 / the period of its start).
using Scale = std::function<double(size_t segment)>;

// For quantities that are levels and not counts per reading: the period plays no part, so the
// segment is ignored.
Scale unitScale(double factor) {
    return [factor](size_t) { return factor; };
}

// Whether any stretch of the day has a period (two readings of one start).
bool periodKnown(const RecordTimes& times) {
    for (long long p : times.period)
        if (p > 0) return true;
    return false;
}

// A factor per second of the period; when no period is known (a day of one
// reading per start), the figures stay per reading, times PER_READING.
Scale perSecond(const RecordTimes& times, double factor, double perReading) {
    auto periods = std::make_shared<std::vector<long long>>(segmentPeriods(times));
    return [periods, factor, perReading](size_t segment) {
        long long period = segment < periods->size() ? (*periods)[segment] : 0;
        return period > 0 ? factor / static_cast<double>(period) : perReading;
    };
}
Scale perSecond(const RecordTimes& times, double factor = 1) { return perSecond(times, factor, factor); }

// The unit of figures per second, or per reading when no period is known.
std::string rateUnit(const RecordTimes& times, const std::string& perSecondUnit, const std::string& perReadingUnit) {
    return periodKnown(times) ? perSecondUnit : perReadingUnit + " (period unknown)";
}

TimeBucket scaled(TimeBucket b, double factor) {
    b.min *= factor, b.max *= factor, b.sum *= factor;
    if (factor < 0) std::swap(b.min, b.max), std::swap(b.minTime, b.maxTime);
    return b;
}

// What chartSeries needs beside the series itself. The day, gaps and scale are references, so they
// must outlive the context; callers keep them as locals or parameters for as long as they convert
// series.
struct SeriesContext {
    const DayReport& day;
    const std::vector<RecordGap>& gaps;
    const Scale& scale;
    std::string unit;
};

// Whether a stretch without records lies between two times. The stretches
// follow each other without overlapping, so the first that ends after FROM
// is the only one to look at.
bool gapBetween(const std::vector<RecordGap>& gaps, long long from, long long to) {
    // With gaps 100 to 200 and 300 to 400, a step from 210 to 290 finds the second gap, which
    // begins after 290, so nothing lies between. A step from 210 to 350 finds the same gap and is
    // broken.
    auto g = std::upper_bound(gaps.begin(), gaps.end(), from,
                              [](long long time, const RecordGap& gap) { return time < gap.to; });
    return g != gaps.end() && g->from < to;
}

// The percent sign follows the number directly, other units after a space: "12%" but "12 GiB".
// Without a unit the bare number is returned, as for the I/Os in progress.
std::string valueText(double value, const std::string& unit) {
    std::string text = shortNumber(value);
    if (unit.empty()) return text;
    return text + (unit == "%" ? "" : " ") + unit;
}

// The buckets of a series in pieces: a line is broken where the daemon
// started again, and across a stretch without records.
ChartSeries chartSeries(const Series& series, const SeriesContext& context, bool emphasized = false) {
    ChartSeries out;
    out.name = series.name;
    out.emphasized = emphasized;
    std::vector<TimeBucket> piece;
    long long pieceEnd = 0;
    for (const TimeBucket& raw : series.buckets) {
        if (!raw.used) continue;
        long long first = std::min(raw.minTime, raw.maxTime), last = std::max(raw.minTime, raw.maxTime);
        TimeBucket b = scaled(raw, context.scale(segmentOf(context.day, first)));
        if (!piece.empty() &&
            (segmentOf(context.day, pieceEnd) != segmentOf(context.day, first) || gapBetween(context.gaps, pieceEnd, first))) {
            out.pieces.push_back(std::move(piece));
            piece.clear();
        }
        piece.push_back(b);
        pieceEnd = last;
    }
    if (!piece.empty()) out.pieces.push_back(std::move(piece));
    if (series.summary.count() > 0) {
        long long at = series.summary.maxTime();
        double peak = series.summary.max() * context.scale(segmentOf(context.day, at));
        out.hasPeak = true;
        out.peak = {at, peak};
        out.peakLabel = series.name + ": max " + valueText(peak, context.unit) + " at " + clockTime(at);
        double mean = series.summary.mean() * context.scale(segmentOf(context.day, at));
        out.tooltip = series.name + ": mean " + valueText(mean, context.unit) + ", max " +
                      valueText(peak, context.unit) + " at " + clockTime(at);
    }
    return out;
}

// The devices (or CPUs) drawn as lines beside a mean: all of them up to 16,
// else the four with the highest peaks.
constexpr size_t MAX_LINES = 16, TOP_LINES = 4;
// The result points into LIST, which must outlive it. Up to 16 series keep their order in the
// list; of 17 or more, four remain, ordered from the highest peak down.
std::vector<const Series*> linesToDraw(const std::vector<Series>& list) {
    std::vector<const Series*> out;
    for (const Series& s : list) out.push_back(&s);
    if (out.size() <= MAX_LINES) return out;
    // A stable sort keeps devices with equal peaks in list order, so the same day gives the same
    // choice each time.
    std::stable_sort(out.begin(), out.end(), [](const Series* a, const Series* b) {
        return a->summary.max() > b->summary.max();
    });
    out.resize(TOP_LINES);
    return out;
}

// The text of a start's mark, with its thresholds as the daemon has them: per reading, not
// converted to the units of the chart the mark stands on.
std::string startLabel(const QLFStart& s) {
    return "start " + clockTime(s.timestamp) + "; thresholds: CPU user " + shortNumber(s.cpuUser) + " %, CPU system " +
           shortNumber(s.cpuSystem) + " %, page faults " + shortNumber(s.ramPageRate) + ", swap total " +
           shortNumber(s.ramSwapTotal) + " kB, swap used " + shortNumber(s.ramSwapUsed) + " kB, I/Os in progress " +
           shortNumber(s.dataBusIosPgr) + ", busy " + shortNumber(s.dataBusTotTicks) + " ms, received " +
           shortNumber(s.networkRx) + " B, sent " + shortNumber(s.networkTx) + " B (per reading; disks and "
           "interfaces: their mean)";
}

std::vector<ChartGap> chartGaps(const std::vector<RecordGap>& gaps) {
    std::vector<ChartGap> out;
    for (const RecordGap& g : gaps) out.push_back({g.from, g.to});
    return out;
}

// One line per start, from that start to the next (or the view's end), in
// the chart's units.
std::vector<ChartThreshold> thresholdLines(const DayReport& day, const std::string& label, const Scale& scale,
                                           const std::function<double(const QLFStart&)>& valueOfStart,
                                           const std::string& suffix = "") {
    std::vector<ChartThreshold> lines;
    for (size_t i = 0; i < day.starts.size(); ++i) {
        long long from = day.starts[i].timestamp;
        // A threshold holds until the next start replaces it. The last one runs to the end of the
        // chart's view.
        long long to = i + 1 < day.starts.size() ? day.starts[i + 1].timestamp : chartView(day).end;
        // starts[i] opens segment i + 1, as segment 0 is the time before the first start. The
        // threshold is thus scaled by the same factor as the readings it was compared with, and
        // line and readings can be compared on the chart.
        double value = valueOfStart(day.starts[i]) * scale(i + 1);
        lines.push_back({label + " " + shortNumber(value) + suffix, value, from, to});
    }
    return lines;
}

std::vector<ChartMarker> markers(const DayReport& day, const std::vector<std::string>& resourceTypes) {
    std::vector<ChartMarker> out;
    for (const Notification& n : day.notifications) {
        bool known = std::find(NOTIFICATION_KINDS.begin(), NOTIFICATION_KINDS.end(), n.resourceType) !=
                     NOTIFICATION_KINDS.end();
        bool here = std::find(resourceTypes.begin(), resourceTypes.end(), n.resourceType) != resourceTypes.end();
        // A kind of notification no chart is about is shown on every chart.
        if (here || !known) out.push_back({n.timestamp, n.resourceType + ": " + n.message});
    }
    return out;
}

Chart baseChart(const DayReport& day, const std::string& title, const std::string& unit,
                const std::vector<RecordGap>& gaps) {
    Chart chart;
    chart.title = title;
    chart.id = chartAnchor(day, title);
    chart.unit = unit;
    chart.axis = chartView(day);
    for (const QLFStart& s : day.starts) chart.starts.push_back({s.timestamp, startLabel(s)});
    chart.gaps = chartGaps(gaps);
    // A day without records is one stretch without them.
    if (day.records == 0 && gaps.empty() && day.incomplete.empty())
        chart.gaps.push_back({chart.axis.begin, std::min(chart.axis.end, expectedEnd(day))});
    chart.unread = unreadParts(day);
    return chart;
}

// What a chart of a mean over devices (or CPUs) is about.
struct MeanChart {
    std::string title, unit, unitName;  // unitName: the unit in tooltips
    const std::vector<Series>* devices;
    const Series* mean;
    const RecordTimes* times;
    Scale scale;
    std::string thresholdLabel;  // empty: no threshold
    std::function<double(const QLFStart&)> threshold;
    std::vector<std::string> notificationTypes;
    std::string deviceWord;  // "CPUs", "disks", "interfaces"
    bool deviceLines = true;  // the devices as lines beside the mean
    size_t deviceCount = 0;   // the N of "mean of N", from the header
};

// "1 disk", "4 disks".
std::string countOf(size_t n, const std::string& plural) {
    // The singular is made by dropping the last letter, so the word must be a plural in plain "s".
    // Zero takes the plural: "0 disks".
    return std::to_string(n) + " " + (n == 1 ? plural.substr(0, plural.size() - 1) : plural);
}

// The machine's CPUs, disks or interfaces as its header counts them (the
// devices seen in records when the header names none).
size_t headerCount(const DayReport& day, const std::string& deviceWord, size_t seen) {
    size_t n = deviceWord == "CPUs"    ? static_cast<size_t>(std::max(0.0, std::round(day.header.totalCPU / 100)))
               : deviceWord == "disks" ? day.header.disks.size()
                                       : day.header.interfaces.size();
    return n > 0 ? n : seen;
}

Chart meanChart(const DayReport& day, const MeanChart& m) {
    std::vector<RecordGap> gaps = recordGaps(*m.times, expectedEnd(day));
    Chart chart = baseChart(day, m.title, m.unit, gaps);
    const size_t n = headerCount(day, m.deviceWord, m.devices->size());
    SeriesContext context{day, gaps, m.scale, m.unitName};
    if (m.deviceLines)
        for (const Series* s : linesToDraw(*m.devices)) chart.series.push_back(chartSeries(*s, context));
    if (m.mean) {
        ChartSeries mean = chartSeries(*m.mean, context, true);
        mean.name = "mean of " + countOf(n, m.deviceWord);
        if (mean.hasPeak) mean.peakLabel = mean.name + mean.peakLabel.substr(m.mean->name.size());
        if (!mean.tooltip.empty()) mean.tooltip = mean.name + mean.tooltip.substr(m.mean->name.size());
        chart.series.push_back(std::move(mean));
    }
    if (!m.thresholdLabel.empty())
        chart.thresholds = thresholdLines(day, m.thresholdLabel, m.scale, m.threshold,
                                          " (mean of " + countOf(n, m.deviceWord) + ")");
    chart.markers = markers(day, m.notificationTypes);
    return chart;
}

// The fixed colour scales of the strips: percentages 0 to 100; rates on
// steps of about a factor of three, the same on every day and machine.
HeatScale percentHeatScale() { return linearHeatScale(100, "0 to 100 %"); }
HeatScale megabytesHeatScale() { return {{0, 0.1, 1, 5, 20, 50, 100, 300}, "0.1 to 300 MB/s"}; }
HeatScale bytesHeatScale() { return {{0, 1e3, 1e4, 1e5, 1e6, 1e7, 3e7, 1e8}, "1 kB/s to 100 MB/s"}; }

HeatStrip heatStrip(const DayReport& day, const std::string& title, const std::string& unit,
                    const std::vector<Series>& rows, const RecordTimes& times, const Scale& scale,
                    const HeatScale& colours) {
    HeatStrip strip;
    strip.title = title;
    strip.id = chartAnchor(day, title);
    strip.unit = unit;
    strip.axis = chartView(day);
    strip.scale = colours;
    // A reading stands for its period (or, at coarser buckets, its bucket).
    long long period = 0;
    for (long long p : segmentPeriods(times)) period = std::max(period, p);
    strip.cellSeconds = std::max(period, day.bucketSeconds);
    std::vector<RecordGap> gaps = recordGaps(times, expectedEnd(day));
    strip.gaps = chartGaps(gaps);
    strip.unread = unreadParts(day);
    SeriesContext context{day, gaps, scale, unit};
    for (const Series& s : rows) {
        HeatRow row;
        row.name = s.name;
        for (const TimeBucket& b : s.buckets)
            if (b.used) row.buckets.push_back(scaled(b, scale(segmentOf(day, b.maxTime))));
        ChartSeries shown = chartSeries(s, context);
        row.tooltip = shown.tooltip;
        strip.rows.push_back(std::move(row));
    }
    return strip;
}

// A chart of the page and the anchor the what-crossed block links to
// (without the day's prefix; empty: none).
struct PageChart {
    std::string anchor;
    std::string svg;
};

// A chart's maximum and the quantity its processes are named by.
struct PeakWho {
    std::string chart;
    long long time;
    ProcessQuantity quantity;
};

// The charts, strips and small multiples of a day, in page order.
struct DayGraphics {
    std::vector<PageChart> cpuAndMemory, disk, network;
    std::vector<std::string> disks;       // one small chart per disk (or strips)
    std::vector<std::string> interfaces;  // one small chart per interface (or strips)
    std::vector<PeakWho> peaks;           // of the charts whose records name processes
};

// The processes named at a maximum: the top three of the record there.
constexpr size_t WHO_AT_A_PEAK = 3;

// Each maximum's tooltip names the processes of its record that did the
// most of the chart's quantity; the chart's main line (its mean, or its first
// line) goes into the day's "who" table. Nothing for a day whose records name
// no processes.
void nameWhoAtPeaks(Chart& chart, const DayReport& day, ProcessQuantity q, std::vector<PeakWho>& peaks) {
    if (day.processes.empty()) return;
    const ChartSeries* main = nullptr;
    for (ChartSeries& s : chart.series) {
        if (!s.hasPeak) continue;
        if (!main || (s.emphasized && !main->emphasized)) main = &s;
        std::string who = sharesText(topProcesses(day.processes, q, s.peak.time, s.peak.time, WHO_AT_A_PEAK), q);
        if (!who.empty()) s.peakLabel += " \u2014 " + who;
    }
    if (main) peaks.push_back({chart.title, main->peak.time, q});
}

std::string renderNamed(Chart chart, const DayReport& day, ProcessQuantity q, std::vector<PeakWho>& peaks) {
    nameWhoAtPeaks(chart, day, q, peaks);
    return renderChartFigure(chart);
}

MeanChart cpuMeanChart(const DayReport& day, bool user) {
    MeanChart m;
    m.title = user ? "CPU user" : "CPU system";
    m.unit = "% of one CPU";
    m.unitName = "%";
    m.devices = user ? &day.cpuUser : &day.cpuSystem;
    m.mean = user ? &day.cpuUserMean : &day.cpuSystemMean;
    m.times = &day.cpuTimes;
    m.scale = unitScale(1);
    m.thresholdLabel = "threshold";
    m.threshold = [user](const QLFStart& s) { return user ? s.cpuUser : s.cpuSystem; };
    m.notificationTypes = {user ? NOTIFY_CPU_USER : NOTIFY_CPU_SYSTEM};
    m.deviceWord = "CPUs";
    return m;
}

Chart cpuChart(const DayReport& day, bool user) {
    MeanChart m = cpuMeanChart(day, user);
    // Beyond 16 CPUs the strip below shows each; the chart keeps the mean.
    m.deviceLines = m.devices->size() <= MAX_LINES;
    return meanChart(day, m);
}

// Kilobytes of 1024 bytes: 1024 * 1024 of them make a GiB, so 16777216 kB are shown as 16 GiB.
constexpr double KB_PER_GIB = 1048576.0;

Chart memoryChart(const DayReport& day) {
    std::vector<RecordGap> gaps = recordGaps(day.memoryTimes, expectedEnd(day));
    const double totalGiB = static_cast<double>(day.header.totalRAM) / KB_PER_GIB;
    Chart chart = baseChart(day, "Memory", "GiB (% of " + shortNumber(totalGiB) + " GiB)", gaps);
    if (day.header.totalRAM > 0) chart.percentOf = totalGiB;
    chart.narrowUnit = "GiB of " + shortNumber(totalGiB) + " GiB";
    Scale scale = unitScale(1 / KB_PER_GIB);
    SeriesContext context{day, gaps, scale, "GiB"};
    for (const Series* s : {&day.memoryUsed, &day.memoryBuffers, &day.memoryCached, &day.swapUsed})
        chart.series.push_back(chartSeries(*s, context));
    chart.thresholds = thresholdLines(day, "swap used threshold", scale, [](const QLFStart& s) { return s.ramSwapUsed; });
    chart.markers = markers(day, {"RAM Swap Total", "RAM Swap Used"});
    return chart;
}

Chart pageFaultChart(const DayReport& day) {
    std::vector<RecordGap> gaps = recordGaps(day.memoryTimes, expectedEnd(day));
    Chart chart = baseChart(day, "Major page faults", rateUnit(day.memoryTimes, "per second", "per reading"), gaps);
    Scale scale = perSecond(day.memoryTimes);
    SeriesContext context{day, gaps, scale, "/s"};
    chart.series.push_back(chartSeries(day.pageFaults, context));
    chart.thresholds = thresholdLines(day, "page rate threshold", scale, [](const QLFStart& s) { return s.ramPageRate; });
    chart.markers = markers(day, {"RAM Page Rate"});
    return chart;
}

// Busy milliseconds per reading as % of the period: 10 ms per second is 1 %
// (without a period, milliseconds per reading).
Scale busyPercent(const RecordTimes& times) { return perSecond(times, 0.1, 1); }
std::string busyUnit(const RecordTimes& times) { return rateUnit(times, "% of the period", "busy ms per reading"); }

MeanChart diskBusyChart(const DayReport& day) {
    MeanChart m;
    m.title = "Disk busy time (utilisation)";
    m.unit = busyUnit(day.diskTimes);
    m.unitName = periodKnown(day.diskTimes) ? "%" : "ms";
    m.devices = &day.diskBusy;
    m.mean = &day.diskBusyMean;
    m.times = &day.diskTimes;
    m.scale = busyPercent(day.diskTimes);
    m.thresholdLabel = "busy threshold";
    m.threshold = [](const QLFStart& s) { return s.dataBusTotTicks; };
    m.notificationTypes = {NOTIFY_DISK_TOTAL_TICKS, NOTIFY_DISK_ALERT};
    m.deviceWord = "disks";
    return m;
}

// The daemon compares the change of I/Os in progress with its threshold: a
// small chart of that mean keeps the comparison in view (as a chart of its
// own, the change between readings is no measure of load; latency and
// queue length are).
MeanChart diskInProgressChart(const DayReport& day) {
    MeanChart m;
    m.title = "Disk I/Os in progress";
    m.unit = "change per reading";
    m.devices = &day.diskInProgress;
    m.mean = &day.diskInProgressMean;
    m.times = &day.diskTimes;
    m.scale = unitScale(1);
    m.thresholdLabel = "I/Os in progress threshold";
    m.threshold = [](const QLFStart& s) { return s.dataBusIosPgr; };
    m.notificationTypes = {NOTIFY_DISK_IOS_IN_PROGRESS, NOTIFY_DISK_ALERT};
    m.deviceWord = "disks";
    m.deviceLines = false;
    return m;
}

// Milliseconds per I/O of each reading: the time its reads and writes took
// over how many there were.
MeanChart diskLatencyChart(const DayReport& day) {
    MeanChart m;
    m.title = "Disk latency (time per I/O)";
    m.unit = "ms per read or write";
    m.unitName = "ms";
    m.devices = &day.diskLatency;
    m.mean = nullptr;
    m.times = &day.diskTimes;
    m.scale = unitScale(1);
    m.notificationTypes = {NOTIFY_DISK_ALERT};
    m.deviceWord = "disks";
    return m;
}

// The time requests spent queued over the period: the mean number queued.
MeanChart diskQueueChart(const DayReport& day) {
    MeanChart m;
    m.title = "Disk queue length";
    m.unit = rateUnit(day.diskTimes, "requests (mean over the period)", "queued ms per reading");
    m.unitName = periodKnown(day.diskTimes) ? "requests" : "ms";
    m.devices = &day.diskRequestTicks;
    m.mean = nullptr;
    m.times = &day.diskTimes;
    m.scale = perSecond(day.diskTimes, 0.001, 1);
    m.notificationTypes = {NOTIFY_DISK_ALERT};
    m.deviceWord = "disks";
    return m;
}

MeanChart diskIOChart(const DayReport& day) {
    MeanChart m;
    m.title = "Disk I/Os (reads + writes)";
    m.unit = rateUnit(day.diskTimes, "per second", "per reading");
    m.unitName = periodKnown(day.diskTimes) ? "/s" : "per reading";
    m.devices = &day.diskIOs;
    m.mean = nullptr;
    m.times = &day.diskTimes;
    m.scale = perSecond(day.diskTimes);
    m.notificationTypes = {NOTIFY_DISK_ALERT};
    m.deviceWord = "disks";
    return m;
}

MeanChart networkChart(const DayReport& day, bool received) {
    MeanChart m;
    m.title = received ? "Network received" : "Network sent";
    m.unit = rateUnit(day.networkTimes, "bytes per second", "bytes per reading");
    m.unitName = periodKnown(day.networkTimes) ? "B/s" : "B";
    m.devices = received ? &day.networkRx : &day.networkTx;
    m.mean = received ? &day.networkRxMean : &day.networkTxMean;
    m.times = &day.networkTimes;
    m.scale = perSecond(day.networkTimes);
    m.thresholdLabel = received ? "rx threshold" : "tx threshold";
    m.threshold = [received](const QLFStart& s) { return received ? s.networkRx : s.networkTx; };
    m.notificationTypes = {received ? NOTIFY_NETWORK_RX : NOTIFY_NETWORK_TX};
    m.deviceWord = "interfaces";
    return m;
}

// Pairs up series of the same device across lists by name and not by position. Null when the list
// has no such device; deviceChart then leaves that line out.
const Series* seriesNamed(const std::vector<Series>& list, const std::string& name) {
    for (const Series& s : list)
        if (s.name == name) return &s;
    return nullptr;
}

// A small chart of one device: two of its quantities on the shared time axis.
Chart deviceChart(const DayReport& day, const std::string& title, const std::string& unit,
                  const std::vector<std::pair<std::string, const Series*>>& lines, const RecordTimes& times,
                  const Scale& scale, const std::string& unitName) {
    std::vector<RecordGap> gaps = recordGaps(times, expectedEnd(day));
    Chart chart = baseChart(day, title, unit, gaps);
    // Smaller than the full charts, since several of these stand side by side in the page's grid.
    chart.size = ChartSize{560, 170, 96};
    SeriesContext context{day, gaps, scale, unitName};
    for (const auto& [name, series] : lines) {
        if (series == nullptr) continue;
        // Converted under the series' own name, which is the device's. The label is then rebuilt,
        // as both lines of the chart would otherwise carry the same name.
        ChartSeries s = chartSeries(*series, context);
        s.name = name;
        // "sda read: max ...": the chart's device, then the quantity.
        if (s.hasPeak) s.peakLabel = title + " " + name + s.peakLabel.substr(series->name.size());
        if (!s.tooltip.empty()) s.tooltip = title + " " + name + s.tooltip.substr(series->name.size());
        chart.series.push_back(std::move(s));
    }
    return chart;
}

// Sectors are 512 bytes: MB/s.
Scale megabytesPerSecond(const RecordTimes& times) { return perSecond(times, 512.0 / 1e6); }

// A low chart of the mean of a group with its threshold, as the daemon compares it.
Chart lowMeanChart(const DayReport& day, const MeanChart& m) {
    Chart chart = meanChart(day, m);
    chart.size.height = 150;
    return chart;
}

DayGraphics dayGraphics(const DayReport& day) {
    DayGraphics g;
    for (bool user : {true, false}) {
        g.cpuAndMemory.push_back({user ? "chart-cpu-user" : "chart-cpu-system",
                                  renderNamed(cpuChart(day, user), day, ProcessQuantity::CpuTime, g.peaks)});
        if (!(user ? day.cpuUser : day.cpuSystem).empty())
            g.cpuAndMemory.push_back(
                {"", renderHeatStripFigure(heatStrip(day, user ? "CPU user, each CPU" : "CPU system, each CPU",
                                                     "% of one CPU", user ? day.cpuUser : day.cpuSystem, day.cpuTimes,
                                                     unitScale(1), percentHeatScale()))});
    }
    g.cpuAndMemory.push_back(
        {"chart-memory", renderNamed(memoryChart(day), day, ProcessQuantity::ResidentMemory, g.peaks)});
    g.cpuAndMemory.push_back(
        {"chart-faults", renderNamed(pageFaultChart(day), day, ProcessQuantity::MajorFaults, g.peaks)});
    g.disk.push_back({"chart-disk-busy", renderNamed(meanChart(day, diskBusyChart(day)), day, ProcessQuantity::DiskBytes, g.peaks)});
    g.disk.push_back({"", renderNamed(meanChart(day, diskLatencyChart(day)), day, ProcessQuantity::DiskBytes, g.peaks)});
    g.disk.push_back({"", renderNamed(meanChart(day, diskQueueChart(day)), day, ProcessQuantity::DiskBytes, g.peaks)});
    g.disk.push_back({"chart-disk-ios", renderNamed(meanChart(day, diskIOChart(day)), day, ProcessQuantity::DiskBytes, g.peaks)});
    g.disk.push_back({"chart-disk-in-progress",
                      renderNamed(lowMeanChart(day, diskInProgressChart(day)), day, ProcessQuantity::DiskBytes, g.peaks)});
    for (bool received : {true, false})
        g.network.push_back({received ? "chart-network-received" : "chart-network-sent",
                             renderChartFigure(meanChart(day, networkChart(day, received)))});

    const Scale throughput = megabytesPerSecond(day.diskTimes), bytes = perSecond(day.networkTimes);
    const std::string throughputUnit = rateUnit(day.diskTimes, "MB/s", "MB per reading");
    const std::string bytesUnit = rateUnit(day.networkTimes, "bytes per second", "bytes per reading");
    if (day.diskBusy.size() <= MAX_LINES) {
        for (const Series& d : day.diskBusy)
            g.disks.push_back(renderChartFigure(deviceChart(
                day, d.name, throughputUnit,
                {{"read", seriesNamed(day.diskReadSectors, d.name)}, {"written", seriesNamed(day.diskWrittenSectors, d.name)}},
                day.diskTimes, throughput, periodKnown(day.diskTimes) ? "MB/s" : "MB")));
    } else {
        g.disks.push_back(renderHeatStripFigure(heatStrip(day, "Disk busy time, each disk", busyUnit(day.diskTimes),
                                                          day.diskBusy, day.diskTimes, busyPercent(day.diskTimes),
                                                          periodKnown(day.diskTimes) ? percentHeatScale()
                                                                                     : linearHeatScale(1000, "0 to 1,000 ms"))));
        g.disks.push_back(renderHeatStripFigure(heatStrip(day, "Disk read, each disk", throughputUnit, day.diskReadSectors,
                                                          day.diskTimes, throughput, megabytesHeatScale())));
        g.disks.push_back(renderHeatStripFigure(heatStrip(day, "Disk written, each disk", throughputUnit,
                                                          day.diskWrittenSectors, day.diskTimes, throughput,
                                                          megabytesHeatScale())));
    }
    if (day.networkRx.size() <= MAX_LINES) {
        for (const Series& i : day.networkRx)
            g.interfaces.push_back(renderChartFigure(deviceChart(
                day, i.name, bytesUnit, {{"received", &i}, {"sent", seriesNamed(day.networkTx, i.name)}},
                day.networkTimes, bytes, periodKnown(day.networkTimes) ? "B/s" : "B")));
    } else {
        g.interfaces.push_back(renderHeatStripFigure(heatStrip(day, "Network received, each interface", bytesUnit,
                                                               day.networkRx, day.networkTimes, bytes, bytesHeatScale())));
        g.interfaces.push_back(renderHeatStripFigure(heatStrip(day, "Network sent, each interface", bytesUnit,
                                                               day.networkTx, day.networkTimes, bytes, bytesHeatScale())));
    }
    return g;
}

// Whole numbers and values of 100 or more are printed without decimals, others with two: 5 gives
// "5", 250.7 gives "251" and 3.14159 gives "3.14".
std::string numberCell(double value) {
    char text[48];
    // Infinity and NaN have no useful digits; the cell says "none" so that the row keeps its
    // number of columns.
    if (!std::isfinite(value)) return "<td>none</td>";
    if (std::fabs(value) >= 100 || value == std::floor(value)) snprintf(text, sizeof text, "%.0f", value);
    else snprintf(text, sizeof text, "%.2f", value);
    return std::string("<td>") + text + "</td>";
}

std::string passesText(long long logged, long long expected) {
    return std::to_string(logged) + " of " + std::to_string(expected);
}

struct SummaryGroup {
    const RecordTimes* times;
    Scale scale;
    std::string unit;
    std::string rate = "";  // a rate's unit for figureWithUnit ("/s", "B/s", "MB/s"): cells with k/M/G and unit
};

std::string figureCell(const SummaryGroup& group, double value) {
    if (group.rate.empty() || !std::isfinite(value)) return numberCell(value);
    return "<td>" + escapeXml(figureWithUnit(value, group.rate)) + "</td>";
}

// The max, its time and where it was first (what a narrow screen shows
// without scrolling), then the unit, mean, 95th percentile, min and passes.
// Figures per second are divided by the period of the start in which the
// maximum fell (a day's starts usually share one period).
std::string summaryRow(const DayReport& day, const std::string& quantity, const SummaryGroup& group, const Series& s,
                       const std::string& where) {
    if (s.summary.count() == 0) return "";
    double f = group.scale(segmentOf(day, s.summary.maxTime()));
    return "<tr><th>" + escapeXml(quantity) + "</th>" + figureCell(group, s.summary.max() * f) + "<td>" +
           clockTime(s.summary.maxTime()) + "</td><td>" + escapeXml(where) + "</td><td>" + escapeXml(group.unit) +
           "</td>" + figureCell(group, s.summary.mean() * f) + figureCell(group, s.summary.percentile95() * f) +
           figureCell(group, s.summary.min() * f) + "<td>" +
           passesText(s.summary.count(), expectedPasses(*group.times, startTimes(day), expectedEnd(day))) + "</td></tr>";
}

// The highest single reading of any device of a group, and which it was.
std::string highestRow(const DayReport& day, const std::string& quantity, const SummaryGroup& group,
                       const std::vector<Series>& list) {
    const Series* top = nullptr;
    for (const Series& s : list)
        if (s.summary.count() > 0 && (top == nullptr || s.summary.max() > top->summary.max())) top = &s;
    if (top == nullptr) return "";
    double f = group.scale(segmentOf(day, top->summary.maxTime()));
    return "<tr class=\"highest\"><th>" + escapeXml(quantity) + "</th>" + figureCell(group, top->summary.max() * f) +
           "<td>" + clockTime(top->summary.maxTime()) + "</td><td>" + escapeXml(top->name) + "</td><td>" +
           escapeXml(group.unit) + "</td><td></td><td></td><td></td><td></td></tr>";
}

std::string summaryTable(const DayReport& day) {
    const SummaryGroup cpu{&day.cpuTimes, unitScale(1), "%"};
    const SummaryGroup memory{&day.memoryTimes, unitScale(1 / KB_PER_GIB), "GiB"};
    // Rates get k/M/G and their unit in the cells, when the period is known
    // (else they stay per reading, as their unit says).
    auto rate = [](const RecordTimes& times, const char* unit) { return periodKnown(times) ? unit : ""; };
    const SummaryGroup faults{&day.memoryTimes, perSecond(day.memoryTimes),
                              rateUnit(day.memoryTimes, "per second", "per reading"), rate(day.memoryTimes, "/s")};
    const SummaryGroup busy{&day.diskTimes, busyPercent(day.diskTimes), busyUnit(day.diskTimes)};
    const SummaryGroup inProgress{&day.diskTimes, unitScale(1), "change per reading"};
    const SummaryGroup ios{&day.diskTimes, perSecond(day.diskTimes), rateUnit(day.diskTimes, "per second", "per reading"),
                           rate(day.diskTimes, "/s")};
    const SummaryGroup latency{&day.diskTimes, unitScale(1), "ms per I/O"};
    const SummaryGroup queue{&day.diskTimes, perSecond(day.diskTimes, 0.001, 1),
                             rateUnit(day.diskTimes, "requests queued", "queued ms per reading")};
    const SummaryGroup throughput{&day.diskTimes, megabytesPerSecond(day.diskTimes),
                                  rateUnit(day.diskTimes, "MB/s", "MB per reading"), rate(day.diskTimes, "MB/s")};
    const SummaryGroup net{&day.networkTimes, perSecond(day.networkTimes), rateUnit(day.networkTimes, "B/s", "B per reading"),
                           rate(day.networkTimes, "B/s")};
    auto meanOf = [&day](size_t n, const char* what) { return "mean of " + countOf(headerCount(day, what, n), what); };
    std::string rows;
    rows += summaryRow(day, "CPU user, mean of CPUs", cpu, day.cpuUserMean, meanOf(day.cpuUser.size(), "CPUs"));
    rows += highestRow(day, "CPU user, highest CPU", cpu, day.cpuUser);
    rows += summaryRow(day, "CPU system, mean of CPUs", cpu, day.cpuSystemMean, meanOf(day.cpuSystem.size(), "CPUs"));
    rows += highestRow(day, "CPU system, highest CPU", cpu, day.cpuSystem);
    for (const Series& s : day.cpuUser) rows += summaryRow(day, s.name + " user", cpu, s, s.name);
    for (const Series& s : day.cpuSystem) rows += summaryRow(day, s.name + " system", cpu, s, s.name);
    rows += summaryRow(day, "memory used", memory, day.memoryUsed, "");
    rows += summaryRow(day, "buffers", memory, day.memoryBuffers, "");
    rows += summaryRow(day, "cached", memory, day.memoryCached, "");
    rows += summaryRow(day, "swap used", memory, day.swapUsed, "");
    rows += summaryRow(day, "major page faults", faults, day.pageFaults, "");
    rows += summaryRow(day, "disk busy, mean of disks", busy, day.diskBusyMean, meanOf(day.diskBusy.size(), "disks"));
    rows += highestRow(day, "disk busy, highest disk", busy, day.diskBusy);
    rows += summaryRow(day, "I/Os in progress, mean of disks", inProgress, day.diskInProgressMean,
                       meanOf(day.diskInProgress.size(), "disks"));
    for (const Series& s : day.diskBusy) rows += summaryRow(day, s.name + " busy", busy, s, s.name);
    for (const Series& s : day.diskInProgress) rows += summaryRow(day, s.name + " I/Os in progress", inProgress, s, s.name);
    for (const Series& s : day.diskIOs) rows += summaryRow(day, s.name + " I/Os", ios, s, s.name);
    for (const Series& s : day.diskLatency) rows += summaryRow(day, s.name + " latency", latency, s, s.name);
    for (const Series& s : day.diskRequestTicks) rows += summaryRow(day, s.name + " queue length", queue, s, s.name);
    for (const Series& s : day.diskReadSectors) rows += summaryRow(day, s.name + " read", throughput, s, s.name);
    for (const Series& s : day.diskWrittenSectors) rows += summaryRow(day, s.name + " written", throughput, s, s.name);
    rows += summaryRow(day, "received, mean of interfaces", net, day.networkRxMean, meanOf(day.networkRx.size(), "interfaces"));
    rows += highestRow(day, "received, highest interface", net, day.networkRx);
    rows += summaryRow(day, "sent, mean of interfaces", net, day.networkTxMean, meanOf(day.networkTx.size(), "interfaces"));
    rows += highestRow(day, "sent, highest interface", net, day.networkTx);
    for (const Series& s : day.networkRx) rows += summaryRow(day, s.name + " received", net, s, s.name);
    for (const Series& s : day.networkTx) rows += summaryRow(day, s.name + " sent", net, s, s.name);
    return "<p>Figures over the logged passes only: quarld writes a record only when some reading is at or above its "
           "threshold, so the passes below every threshold are not in them.</p><div class=\"scroll\"><table "
           "class=\"summary\"><tr><th>quantity</th><th>max</th><th>time of max</th><th>where</th><th>unit</th>"
           "<th>mean</th><th>95th percentile</th><th>min</th><th>passes logged of expected</th></tr>" +
           rows + "</table></div>";
}

// Each name is escaped before it is joined, so the result is ready for HTML and must not be
// escaped again.
std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + escapeXml(n);
    return out.empty() ? "none" : out;
}

std::string passesFact(const DayReport& day) {
    // Taken once for all four resources. expectedEnd reads the clock on a running day, and
    // separate calls could give them different ends.
    const long long end = expectedEnd(day);
    const std::vector<long long> starts = startTimes(day);
    std::string out;
    const std::pair<const char*, const RecordTimes*> resources[] = {
        {"CPU", &day.cpuTimes}, {"memory", &day.memoryTimes}, {"disks", &day.diskTimes}, {"network", &day.networkTimes}};
    for (const auto& [name, times] : resources) {
        // A resource without a logged pass is left out and not shown as "0 of" something. If none
        // has any, the fact reads "none".
        if (loggedPasses(*times) == 0) continue;
        out += (out.empty() ? "" : "; ") + std::string(name) + " " +
               passesText(loggedPasses(*times), expectedPasses(*times, starts, end));
    }
    return out.empty() ? "none" : out;
}

// The facts table; a further fact is one more row.
std::string headerFacts(const DayReport& day) {
    const QLFHeaderFacts& h = day.header;
    char memory[64];
    snprintf(memory, sizeof memory, "%.1f GiB (%lld kB)", static_cast<double>(h.totalRAM) / 1048576.0, h.totalRAM);
    char date[64];
    snprintf(date, sizeof date, "%04lld-%02lld-%02lld", h.date / 10000, h.date / 100 % 100, h.date % 100);
    std::vector<std::pair<std::string, std::string>> facts = {
        {"machine", escapeXml(h.machine)},
        {"date", date},
        {"CPUs", shortNumber(h.totalCPU / 100)},
        {"memory", memory},
        {"disks", joinedNames(h.disks)},
        {"interfaces", joinedNames(h.interfaces)},
        {"records", std::to_string(day.records) +
                        (day.records ? " (" + clockTime(day.firstTimestamp) + " to " + clockTime(day.lastTimestamp) + ")"
                                     : "")},
        {"passes logged of expected", passesFact(day)},
        {"file", day.fileHref.empty() ? escapeXml(day.path)
                                      : "<a class=\"copy\" href=\"" + escapeXml(day.fileHref) + "\">" +
                                            escapeXml(day.path) + "</a>"},
    };
    std::string out = "<table class=\"facts\">";
    for (const auto& [name, value] : facts) out += "<tr><th>" + name + "</th><td>" + value + "</td></tr>";
    return out + "</table>";
}

// Bytes per reading, with k/M/G.
std::string bytesCell(double value) {
    if (!std::isfinite(value)) return numberCell(value);
    return "<td>" + figureWithUnit(value, "B") + "</td>";
}

std::string startsTable(const DayReport& day) {
    std::string out = "<div class=\"scroll\"><table class=\"starts\"><tr><th>start</th><th>CPU user %</th><th>CPU "
                      "system %</th><th>page faults per reading</th><th>swap total (kB)</th><th>swap used (kB)</th><th>I/Os in progress</th>"
                      "<th>busy ticks (ms)</th><th>received per reading</th><th>sent per reading</th></tr>";
    for (const QLFStart& s : day.starts)
        out += "<tr><td>" + clockTime(s.timestamp) + "</td>" + numberCell(s.cpuUser) + numberCell(s.cpuSystem) +
               numberCell(s.ramPageRate) + numberCell(s.ramSwapTotal) + numberCell(s.ramSwapUsed) +
               numberCell(s.dataBusIosPgr) + numberCell(s.dataBusTotTicks) + bytesCell(s.networkRx) +
               bytesCell(s.networkTx) + "</tr>";
    return out + "</table></div>";
}

// The processes and units of the records at each chart's maximum, by the
// chart's quantity.
std::string whoTable(const DayReport& day, const std::vector<PeakWho>& peaks) {
    std::string out = "<div class=\"scroll\"><table class=\"who\"><tr><th>chart</th><th>maximum at</th>"
                      "<th>processes</th><th>units</th></tr>";
    for (const PeakWho& peak : peaks) {
        std::vector<ProcessShare> processes =
            topProcesses(day.processes, peak.quantity, peak.time, peak.time, WHO_AT_A_PEAK);
        std::string units;
        for (const UnitShare& unit : topUnits(day.processes, peak.quantity, peak.time, peak.time, WHO_AT_A_PEAK))
            units += (units.empty() ? "" : ", ") + unit.unit + " " + quantityText(peak.quantity, unit.total);
        out += "<tr><td style=\"text-align:left;overflow-wrap:anywhere\">" + escapeXml(peak.chart) + "</td><td>" + clockTime(peak.time) +
               "</td><td style=\"text-align:left;overflow-wrap:anywhere\">" + escapeXml(processes.empty() ? "none named" : sharesText(processes, peak.quantity)) +
               "</td><td style=\"text-align:left;overflow-wrap:anywhere\">" + escapeXml(units) + "</td></tr>";
    }
    out += "</table></div>";
    if (day.processes.truncated())
        out += "<p>The processes of the later records are not kept: the day names more than " +
               std::to_string(DayProcesses::MAX_DAY_PROCESS_ENTRIES) + ".</p>";
    return out;
}

std::string notificationsTable(const DayReport& day) {
    // Two different cases: no log was read, so nothing is known about notifications, or it was
    // read and has none for this day.
    if (!day.errorLogRead) return "<p>No error log given (--errors).</p>";
    if (day.notifications.empty()) return "<p>No notifications in the error log for this day.</p>";
    std::string out = "<div class=\"scroll\"><table class=\"notifications\"><tr><th>time</th><th>resource</th>"
                      "<th>message</th></tr>";
    for (const Notification& n : day.notifications)
        out += "<tr><td>" + clockTime(n.timestamp) + "</td><td>" + escapeXml(n.resourceType) + "</td><td><pre>" +
               escapeXml(n.message) + "</pre></td></tr>";
    return out + "</table></div>";
}

}  // namespace

std::string chartAnchor(const DayReport& day, const std::string& title) {
    // Letters and digits kept, every other run of bytes one '-'.
    auto slug = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
            else if (!out.empty() && out.back() != '-') out += '-';
        }
        while (!out.empty() && out.back() == '-') out.pop_back();
        return out;
    };
    return "chart-" + slug(day.header.machine) + "-" + std::to_string(day.header.date) + "-" + slug(title);
}

// Uses the same times, starts and end as the CPU rows of the page, so a figure shown elsewhere
// agrees with the page's own.
long long expectedCpuPasses(const DayReport& day) {
    return expectedPasses(day.cpuTimes, startTimes(day), expectedEnd(day));
}

std::string partialCopyLabel(const DayReport& day) {
    if (!day.partialCopy) return "";
    if (day.records == 0 && day.madeAt == 0) return "today, as of its start";
    return "today, as of " + clockTime(copyMadeAt(day)).substr(0, 5);
}

std::string pageNavigation(const PageLinks& links) {
    std::string out = "<nav class=\"days\">";
    if (!links.previousHref.empty())
        out += "<a rel=\"prev\" href=\"" + escapeXml(links.previousHref) + "\">&larr; " + escapeXml(links.previousLabel) +
               "</a> ";
    if (!links.indexHref.empty()) out += "<a href=\"" + escapeXml(links.indexHref) + "\">index</a> ";
    if (!links.nextHref.empty())
        out += "<a rel=\"next\" href=\"" + escapeXml(links.nextHref) + "\">" + escapeXml(links.nextLabel) + " &rarr;</a> ";
    if (!links.machineHref.empty()) out += "<a class=\"machine\" href=\"" + escapeXml(links.machineHref) + "\">machine</a> ";
    if (!links.copyHref.empty()) out += "<a class=\"copy\" href=\"" + escapeXml(links.copyHref) + "\">raw copy</a>";
    return out + "</nav>\n";
}

std::string renderReportPage(const std::vector<DayReport>& days, const PageLinks& links, long long madeAt) {
    if (madeAt == 0) madeAt = static_cast<long long>(time(nullptr));
    std::string title = "quarld report";
    if (days.size() == 1) title += ": " + days[0].header.machine + " " + std::to_string(days[0].header.date);
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                      "content=\"width=device-width, initial-scale=1\"><title>" +
                      escapeXml(title) + "</title><style>" + pageStyleSheet() + "</style></head><body>" + pageNavigation(links) +
                      "<h1>" + escapeXml(title) + "</h1>\n<p class=\"made\">" + escapeXml(madeAtText(madeAt)) +
                      "</p>\n";
    for (size_t k = 0; k < days.size(); ++k) {
        const DayReport& day = days[k];
        const std::string anchors = "d" + std::to_string(k) + "-";
        out += "<section class=\"day\"><h2>" + escapeXml(day.header.machine) + ", " +
               std::to_string(day.header.date) + "</h2>\n";
        if (day.partialCopy) out += "<p class=\"partial\">" + escapeXml(partialCopyLabel(day)) + "</p>\n";
        if (!day.incomplete.empty())
            out += "<p class=\"warning\">Incomplete: " + escapeXml(day.incomplete) +
                   ". The records before that point are shown.</p>";
        const DayFindings found = dayFindings(day);
        out += whatCrossedHtml(day, found, anchors);
        out += headerFacts(day) + "\n" + renderKeyHTML() + "\n";
        DayGraphics graphics = dayGraphics(day);
        // The charts of what crossed come first, in page order; each one's
        // anchor stands just before it.
        const std::set<std::string> crossed = crossedCharts(found);
        auto chart = [&](const PageChart& c) {
            if (!c.anchor.empty()) out += "<span class=\"anchor\" id=\"" + escapeXml(anchors + c.anchor) + "\"></span>";
            out += c.svg + "\n";
        };
        auto charts = [&](const std::vector<PageChart>& list, bool wasCrossed) {
            for (const PageChart& c : list)
                if ((!c.anchor.empty() && crossed.count(c.anchor) > 0) == wasCrossed) chart(c);
        };
        auto multiples = [&](const char* heading, const std::vector<std::string>& svgs) {
            if (svgs.empty()) return;
            out += std::string("<h3>") + heading + "</h3><div class=\"multiples\">";
            for (const std::string& svg : svgs) out += svg + "\n";
            out += "</div>\n";
        };
        for (const auto* group : {&graphics.cpuAndMemory, &graphics.disk, &graphics.network}) charts(*group, true);
        charts(graphics.cpuAndMemory, false);
        charts(graphics.disk, false);
        multiples("Each disk", graphics.disks);
        charts(graphics.network, false);
        multiples("Each interface", graphics.interfaces);
        if (!day.processes.empty()) out += "<h3>Who at each peak</h3>" + whoTable(day, graphics.peaks) + "\n";
        out += "<h3>Starts and their thresholds</h3>" + startsTable(day) + "<h3>Notifications</h3>" +
               notificationsTable(day) + "<h3>Summary</h3>" + summaryTable(day) + "\n";
        out += "</section>\n";
    }
    out += "</body></html>\n";
    return out;
}
