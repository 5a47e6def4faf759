// The page of a day as an operator on call reads it: stretches without
// records, thresholds drawn against the means the daemon compares, which
// device peaked and when, wall-clock ticks on days the clock changes. Each
// case is a small day written with the daemon's own record texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <tuple>

#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"
#include "report_test_support.h"
#include "report/series.h"
#include "report/svg.h"
#include "testutil.h"

namespace {

using reporttest::attribute;
using reporttest::count;
using reporttest::elementsOfClass;
using testutil::readFile;
using testutil::TempDir;

// Runs the report program as a child process with the time zone given, so where a day begins and
// how its clock labels read follow from the argument and not from the zone of the machine running
// the tests. The default of UTC matches MIDNIGHT below. Nothing is checked here: callers look at
// the exit status and the error text themselves.
testutil::ProcessResult runReport(const std::vector<std::string>& args, const std::string& tz = "UTC") {
    std::vector<std::string> argv = {QUARL_REPORT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::RunOptions options;
    options.env = {{"TZ", tz}};
    return testutil::runProcess(argv, options);
}

using DiskCounters = std::array<long long, 11>;
// A disk's name and its counters for one reading. The tenth counter (index 9) is the time busy in
// milliseconds since the reading before: 48000 at 60-s periods is drawn as 80 %. Empty braces give
// eleven zeros, an idle disk.
struct Disk {
    std::string name;
    DiskCounters counters;
};
// The bytes are amounts of one period, not running totals: 30,000 received at 60-s periods is
// drawn as 500 B/s.
struct Interface {
    std::string name;
    long long rx, tx;
};
// One pass of the daemon, its time in seconds since 1970. The position in cpus is the CPU's
// number, so the second pair is cpu1. The lists may be empty or leave out a device that the file's
// header names; some tests use that.
struct Reading {
    long long time;
    std::vector<std::pair<float, float>> cpus;  // user, system
    std::vector<Disk> disks;
    std::vector<Interface> interfaces;
};

// The thresholds most expected figures in this suite rest on: 90 % for CPU user, 50 % for CPU
// system, 30,000 ms busy and 1,000,000 bytes per reading for the network. At 60-s periods the page
// turns the last two into 50 % and 16,666.67 B/s, so a change here moves the expected labels,
// data-value attributes and lines.
QLF_Thresholds thresholdsAt(long long time) {
    return QLF_Thresholds{time, 90.0f, 50.0f, 100, 0, 0, 10, 30000, 1000000, 1000000};
}

// A day's file as quarld writes it: header, then per start its thresholds
// record and the readings that followed it.
class DayFile {
public:
    // The header text is made once, here. The header struct holds pointers into disks_ and
    // interfaces_, so they are taken from the members after the move; the parameters are empty
    // shells by then. The struct is gone when the constructor ends, and just its text is kept.
    DayFile(long long date, std::vector<std::string> disks, std::vector<std::string> interfaces)
        : disks_(std::move(disks)), interfaces_(std::move(interfaces)) {
        QLF_Header header;
        header.date = date;
        header.id = "node1";
        // The page reads this as two CPUs: a day with no readings at all is expected to say "mean
        // of 2 CPUs", and this total is all it has to go by.
        header.totalCPU = 200;
        header.totalRAM = 8388608;
        header.totalDataBus = disks_.data();
        header.numTotalDataBus = static_cast<int>(disks_.size());
        header.totalNetwork = interfaces_.data();
        header.numTotalNetwork = static_cast<int>(interfaces_.size());
        text_ = std::string(QLF_OPENING_TEXT) + headerText(header);
    }
    // Opens the part of the file that belongs to one start of the daemon. When there was a start
    // before, its list of values and its block are closed first; for the first start there is
    // nothing to close. Setting first_ again makes the next reading open a new list instead of
    // continuing the old one with a comma.
    void start(const QLF_Thresholds& thresholds) {
        if (started_) text_ += "\n\t]\n\t}";
        text_ += thresholdsText(thresholds);
        started_ = true;
        first_ = true;
    }
    // Appends one pass in the flat layout the daemon's own writer takes: CPU values as user,
    // system, user, system; eleven counters per disk one after the other; rx and tx per interface.
    // Names go in lists of their own in the same order, so a name and its values are matched by
    // position. Call start() first, as the values belong to a start's block.
    void reading(const Reading& r) {
        std::vector<float> cpu;
        for (auto [u, s] : r.cpus) cpu.push_back(u), cpu.push_back(s);
        // The same memory figures in each reading, so the memory line is flat and its breaks come
        // from missing records alone.
        std::vector<long long> ram = {2097152, 1000, 2000, 3000, 0, 0, 6};
        std::vector<long long> disk;
        std::vector<std::string> diskNames, interfaceNames;
        for (const Disk& d : r.disks) {
            disk.insert(disk.end(), d.counters.begin(), d.counters.end());
            diskNames.push_back(d.name);
        }
        std::vector<long long> net;
        for (const Interface& i : r.interfaces) {
            net.push_back(i.rx), net.push_back(i.tx);
            interfaceNames.push_back(i.name);
        }
        // The measurement points into the local vectors above, which must therefore stay unchanged
        // until the text is appended. The counts are numbers of CPUs and devices, not of values:
        // two CPUs are four floats and a count of 2. A day without disks or interfaces passes null
        // for their values.
        QLF_Measurement m{r.time,
                          cpu.data(),
                          static_cast<int>(r.cpus.size()),
                          ram.data(),
                          disk.empty() ? nullptr : disk.data(),
                          static_cast<int>(r.disks.size()),
                          diskNames.data(),
                          net.empty() ? nullptr : net.data(),
                          static_cast<int>(r.interfaces.size()),
                          interfaceNames.data()};
        // The first reading after a start opens the list of values; later ones are set apart from
        // the one before by a comma.
        text_ += first_ ? QLF_VALUES_BLOCK_OPEN : ",\n";
        first_ = false;
        appendMeasurementText(text_, m);
    }
    void write(const std::string& path) const { testutil::writeFile(path, text()); }
    // The closing text goes onto the returned copy and not into text_, so a day can be written and
    // then given more starts and readings.
    std::string text() const { return text_ + QLF_CLOSING_TEXT; }

private:
    std::vector<std::string> disks_, interfaces_;
    std::string text_;
    // started_ tells start() whether there is a block to close, first_ tells reading() whether it
    // has to open the list.
    bool started_ = false, first_ = true;
};

const long long MIDNIGHT = 1709596800;  // 2024-03-05 00:00 UTC
// Hours and minutes may run past their usual range, and tests count on it: at(24, 0) is the end of
// the day, at(27, 0) is 03:00 of the next, and at(8, 480) is 16:00.
long long at(int hours, int minutes, int seconds = 0) { return MIDNIGHT + hours * 3600 + minutes * 60 + seconds; }

// The <svg class="chart"> of the page whose title is TITLE.
std::string chartTitled(const std::string& page, const std::string& title) {
    // The closing tag is part of the search, so "CPU user" does not also match the heat strip
    // titled "CPU user, each CPU". When no chart matches, the test is marked failed but goes on
    // with an empty string, in which later searches find nothing.
    for (const std::string& svg : reporttest::svgElements(page))
        if (svg.find("font-weight=\"bold\">" + title + "</text>") != std::string::npos) return svg;
    ADD_FAILURE() << "no chart titled " << title;
    return "";
}

using reporttest::pathPieces;
using reporttest::Point;

// Reads the number a text begins with. Text that begins with none gives 0 instead of an exception,
// so a wrong attribute shows up as a failed comparison.
double number(const std::string& text) { return strtod(text.c_str(), nullptr); }

// x of a time in a chart 960 wide whose plot runs from 64 to 790.
double xOf(long long time, long long begin, long long end) {
    // The plot is 790 - 64 = 726 wide. On a whole day 15:00 is 54,000 of 86,400 seconds, so it
    // lies at 64 + 0.625 * 726 = 517.75. The conversion to double comes before the division, which
    // would otherwise be cut to 0 for times inside the range.
    return 64 + static_cast<double>(time - begin) / static_cast<double>(end - begin) * 726;
}

// Two bursts of readings and a start that no reading follows make one day with two long silences.
// Four charts of different kinds then have to show the same start lines, the same shaded stretches
// and lines broken at the same places.
TEST(ReportChartsTestGap, StretchesWithoutRecordsBreakTheLinesAndAreShaded) {
    TempDir dir;
    DayFile day(20240305, {"sda"}, {"eth0"});
    // Logged from 08:01 to 08:10 and 12:00 to 12:05 at 60-s periods; a
    // start at 15:00 after the last record.
    day.start(thresholdsAt(at(8, 0)));
    auto reading = [](long long t, float user) {
        return Reading{t, {{user, 1.0f}, {user / 2, 1.0f}}, {{"sda", {8, 8, 1, 0, 1, 1, 0, 1, 0, 600, 2}}},
                       {{"eth0", 6000, 3000}}};
    };
    for (int m = 1; m <= 10; ++m) day.reading(reading(at(8, m), 95.0f));
    for (int m = 0; m <= 5; ++m) day.reading(reading(at(12, m), 92.0f));
    day.start(thresholdsAt(at(15, 0)));
    day.write(dir / "gaps.qlf");
    auto result = runReport({"--html", dir / "page.html", dir / "gaps.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");

    // The charts run over the whole day, 00:00 to 24:00: the day is over, and
    // its silence after the last record is drawn.
    const long long begin = at(0, 0), end = at(24, 0);
    for (const char* title : {"CPU user", "Memory", "Disk busy time (utilisation)", "Network received"}) {
        SCOPED_TRACE(title);
        const std::string svg = chartTitled(page, title);
        auto starts = elementsOfClass(svg, "start");
        ASSERT_EQ(starts.size(), 2u);
        // Coordinates on the page have one decimal, which can be off by 0.05 from the exact value;
        // 0.06 allows for that and no more. The width further down gets 0.1, as the rounding of
        // two edges can add up.
        EXPECT_NEAR(number(attribute(starts[1], "x1")), xOf(at(15, 0), begin, end), 0.06);
        EXPECT_NE(svg.find("<title>start 15:00:00; thresholds: CPU user 90 %"), std::string::npos);
        EXPECT_NE(svg.find(">15:00</text>"), std::string::npos);

        auto gaps = elementsOfClass(svg, "gap");
        ASSERT_EQ(gaps.size(), 2u);
        EXPECT_EQ(attribute(gaps[0], "data-from"), std::to_string(at(8, 10)));
        EXPECT_EQ(attribute(gaps[0], "data-to"), std::to_string(at(12, 0)));
        // From the last record past the start at 15:00 to the day's end.
        EXPECT_EQ(attribute(gaps[1], "data-from"), std::to_string(at(12, 5)));
        EXPECT_EQ(attribute(gaps[1], "data-to"), std::to_string(at(24, 0)));
        EXPECT_NEAR(number(attribute(gaps[0], "x")), xOf(at(8, 10), begin, end), 0.06);
        EXPECT_NEAR(number(attribute(gaps[0], "width")), xOf(at(12, 0), begin, end) - xOf(at(8, 10), begin, end), 0.1);
        EXPECT_NE(svg.find("<title>no records from 08:10:00 to 12:00:00: all readings below their thresholds, or "
                           "the daemon not running</title>"),
                  std::string::npos);

        // No segment of any line crosses a gap.
        for (const std::string& path : elementsOfClass(svg, "series")) {
            auto pieces = pathPieces(attribute(path, "d"));
            // One piece for each burst of readings. The start at 15:00 adds none, since no reading
            // follows it.
            EXPECT_EQ(pieces.size(), 2u) << attribute(path, "data-name");
            for (const auto& piece : pieces)
                for (size_t k = 1; k < piece.size(); ++k)
                    for (const std::string& gap : gaps) {
                        // A segment crosses the gap when its ends lie on either side of the gap's
                        // middle. The edges would be a poor measure: the last point before a gap
                        // and the first one after it sit right on them, and rounding could put
                        // either on the wrong side.
                        double x = number(attribute(gap, "x")), width = number(attribute(gap, "width"));
                        EXPECT_FALSE(piece[k - 1].x < x + width / 2 && piece[k].x > x + width / 2)
                            << attribute(path, "data-name") << " crosses the gap at " << x;
                    }
        }
    }
    // 16 passes logged of those from 08:00 to 24:00 at 60-s periods.
    EXPECT_NE(page.find("<tr><th>passes logged of expected</th><td>CPU 16 of 960; memory 16 of 960; disks 16 of "
                        "960; network 16 of 960</td></tr>"),
              std::string::npos);
    // The row is looked at in parts, its unit and its last cell, so that the figures between them
    // may change without breaking this test. The last 18 characters before the row's end are
    // exactly the length of the expected cell.
    const size_t row = page.find("<tr><th>CPU user, mean of CPUs</th>");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(page.substr(row, page.find("</tr>", row) - row).find("<td>%</td>"), std::string::npos);
    EXPECT_EQ(page.substr(page.find("</tr>", row) - 18, 18), "<td>16 of 960</td>");
}

// Feeds plain numbers to the functions that find a day's silences, without a file or a page. Times
// are seconds from an arbitrary zero, and end is where the day, or what is known of it, stops.
TEST(ReportChartsTestGap, PeriodsAndGapsOfRecordTimes) {
    struct Row {
        const char* name;
        std::vector<long long> starts, readings;
        std::vector<std::pair<long long, long long>> gaps;
        long long end, expected;
    };
    // A stretch is a gap when it is longer than twice the period, and the period comes from the
    // readings themselves. At 60 s the step from 120 to 240 is exactly twice and passes, while 120
    // to 600 is a gap. In the last row the first run has a period of 10 s, the second one of 60 s,
    // so 1120 to 1300 is measured against the second.
    const std::vector<Row> rows = {
        {"every pass logged", {0}, {60, 120, 180, 240}, {}, 240, 4},
        {"a pause of exactly twice the period is no gap", {0}, {60, 120, 240, 300}, {}, 300, 5},
        {"a long pause", {0}, {60, 120, 600, 660}, {{120, 600}}, 660, 11},
        {"the first reading late: the period shows later", {0}, {600, 660, 720}, {{0, 600}}, 720, 12},
        {"a restart long after the last record", {0, 3000}, {60, 120, 3060}, {{120, 3000}}, 3060, 51},
        {"the day goes on without records after the last", {0}, {60, 120}, {{120, 1000}}, 1000, 16},
        {"two runs at different periods", {0, 1000}, {10, 20, 30, 1060, 1120, 1300}, {{30, 1000}, {1120, 1300}},
         1300, 100 + 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordTimes times;
        // Starts and readings are merged into one sequence in time order, as a file would give
        // them. A start at the same second as a reading goes before it, and starts after the last
        // reading are noted once the readings are done.
        size_t nextStart = 0;
        for (long long t : row.readings) {
            while (nextStart < row.starts.size() && row.starts[nextStart] <= t) noteStart(times, row.starts[nextStart++]);
            noteReading(times, t);
        }
        while (nextStart < row.starts.size()) noteStart(times, row.starts[nextStart++]);
        std::vector<std::pair<long long, long long>> gaps;
        for (const RecordGap& g : recordGaps(times, row.end)) gaps.push_back({g.from, g.to});
        EXPECT_EQ(gaps, row.gaps);
        // The passes expected are counted per start, each at its own period, with fractions cut
        // off. Two runs at different periods: 1000 / 10 = 100 for the first, (1300 - 1000) / 60 =
        // 5 for the second. When the day goes on to 1000 after two readings at 60 s, 1000 / 60
        // gives 16.
        EXPECT_EQ(expectedPasses(times, row.starts, row.end), row.expected);
        EXPECT_EQ(loggedPasses(times), static_cast<long long>(row.readings.size()));
    }
}

TEST(ReportChartsTestGap, StretchesAreBoundedOnAHostileDay) {
    RecordTimes times;
    noteStart(times, 0);
    // Readings at ever longer intervals: every stretch is a candidate.
    long long t = 0;
    // The k-th reading comes k seconds after the one before, so the newest stretch is the longest
    // one so far and the last, of 100,000 s, has to outlive the limit on candidates. The times add
    // up to 5,000,050,000, more than 32 bits hold.
    for (long long k = 1; k <= 100000; ++k) noteReading(times, t += k);
    EXPECT_LE(times.candidates.size(), MAX_GAP_CANDIDATES);
    // The longest are kept.
    EXPECT_EQ(recordGaps(times, t).back().to - recordGaps(times, t).back().from, 100000);
}

// The daemon compares the mean over all devices with its threshold, so one busy device may stand
// far above the line without anything having been crossed. The day is built so that this happens
// for a disk and for an interface, and the chart has to show both the mean and that device.
TEST(ReportChartsTestMean, ThresholdsAreDrawnAgainstTheMeanTheDaemonCompares) {
    TempDir dir;
    DayFile day(20240305, {"sda", "sdb", "sdc", "sdd"}, {"lo", "eth0", "eth1", "eth2"});
    day.start(thresholdsAt(at(9, 0)));
    // sda busy 48 s of each minute (80 %), the others idle: the mean is 12 s
    // (20 %), under the threshold of 30 s (50 %). lo receives twice the
    // threshold, the mean of four interfaces stays at half of it.
    for (int m = 1; m <= 30; ++m) {
        std::vector<Disk> disks = {{"sda", {0, 0, 0, 0, 0, 0, 0, 0, 0, 48000, 0}},
                                   {"sdb", {}},
                                   {"sdc", {}},
                                   {"sdd", {}}};
        std::vector<Interface> interfaces = {{"lo", 2000000, 0}, {"eth0", 0, 0}, {"eth1", 0, 0}, {"eth2", 0, 0}};
        // One reading stands out, on cpu1 at 09:17. With cpu0 at 10 % the mean of that pass is (10
        // + 97.5) / 2 = 53.75 %, the figure the summary has to give with the same time.
        float user = m == 17 ? 97.5f : 10.0f;
        day.reading({at(9, m), {{10.0f, 1.0f}, {user, 2.0f}}, disks, interfaces});
    }
    day.write(dir / "means.qlf");
    auto result = runReport({"--html", dir / "page.html", dir / "means.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");

    struct Row {
        const char* title;
        const char* meanName;
        const char* threshold;      // data-value, in the chart's units
        const char* label;
        const char* device;         // the device over the threshold
    };
    // The thresholds in the units of the charts at 60-s periods: 30,000 ms of 60,000 is 50 %, and
    // 1,000,000 bytes / 60 s is 16,666.66667 B/s, shortened to 16.7k in the legend.
    const std::vector<Row> rows = {
        {"Disk busy time (utilisation)", "mean of 4 disks", "50", "busy threshold 50", "sda"},
        {"Network received", "mean of 4 interfaces", "16666.66667", "rx threshold 16.7k", "lo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string svg = chartTitled(page, row.title);
        auto thresholds = elementsOfClass(svg, "threshold");
        ASSERT_EQ(thresholds.size(), 1u);
        EXPECT_EQ(attribute(thresholds[0], "data-value"), row.threshold);
        // Its label is in the legend, what it is compared with on the next row.
        EXPECT_NE(svg.find(">" + std::string(row.label) + "</text>"), std::string::npos);
        EXPECT_NE(svg.find(">(" + std::string(row.meanName) + ")</text>"), std::string::npos);
        const double thresholdY = number(attribute(thresholds[0], "y1"));

        // The mean is a line of its own, below the threshold; the device
        // that crosses it stays as context, above it.
        const std::string meanPath = "data-name=\"" + std::string(row.meanName) + "\"";
        std::string mean, device;
        for (const std::string& path : elementsOfClass(svg, "series")) {
            if (path.find(meanPath) != std::string::npos) mean = attribute(path, "d");
            if (attribute(path, "data-name") == row.device) device = attribute(path, "d");
        }
        ASSERT_FALSE(mean.empty());
        ASSERT_FALSE(device.empty());
        // In SVG y grows downwards, so a point below the threshold line has the greater y. The
        // mean has to lie below it at each of its points, and the device, in the loop after this
        // one, above it.
        for (const auto& piece : pathPieces(mean))
            for (const Point& p : piece) EXPECT_GT(p.y, thresholdY);
        for (const auto& piece : pathPieces(device))
            for (const Point& p : piece) EXPECT_LT(p.y, thresholdY);
        // "mean" leads the legend.
        auto legend = elementsOfClass(svg, "legend");
        ASSERT_FALSE(legend.empty());
        EXPECT_NE(svg.find("class=\"legend\" x=\"824\" y=\"12\" font-size=\"11\">" + std::string(row.meanName)),
                  std::string::npos);
    }

    // The summary names the time and the CPU or device of each maximum.
    struct Peak {
        const char* row;
        const char* cells;
    };
    // Where a maximum is reached more than once, the first time counts: sda is at 80 % in all 30
    // readings and the table says 09:01:00. For lo, 2,000,000 bytes / 60 s is 33.3 kB/s, and over
    // four interfaces the mean is a quarter of that, 8.33 kB/s.
    const std::vector<Peak> peaks = {
        {"CPU user, highest CPU", "<td>97.50</td><td>09:17:00</td><td>cpu1</td>"},
        {"CPU user, mean of CPUs", "<td>53.75</td><td>09:17:00</td><td>mean of 2 CPUs</td>"},
        {"disk busy, highest disk", "<td>80</td><td>09:01:00</td><td>sda</td>"},
        {"received, highest interface", "<td>33.3 kB/s</td><td>09:01:00</td><td>lo</td>"},
        {"received, mean of interfaces", "<td>8.33 kB/s</td><td>09:01:00</td><td>mean of 4 interfaces</td>"},
    };
    for (const Peak& p : peaks) {
        SCOPED_TRACE(p.row);
        // In this loop at is a position in the page and hides the function of that name. The row
        // is cut out up to and with its closing tag of five characters, so that cells of a later
        // row cannot satisfy the check.
        size_t at = page.find("<th>" + std::string(p.row) + "</th>");
        ASSERT_NE(at, std::string::npos);
        std::string tr = page.substr(at, page.find("</tr>", at) + 5 - at);
        EXPECT_NE(tr.find(p.cells), std::string::npos) << tr;
    }
    // The maximum is marked and says what and when.
    EXPECT_NE(page.find("<title>cpu1: max 97.5% at 09:17:00</title>"), std::string::npos);
}

TEST(ReportChartsTestAxis, TicksOnWallClockHoursOnDaysTheClockChanges) {
    struct Row {
        const char* name;
        long long date, midnight, dayEnd;
        std::vector<std::string> labels;
        std::vector<long long> tickTimes;  // of the first two labels after 00:00
    };
    // The days are 82,800 and 90,000 seconds long. Labels must stay on wall-clock hours, so the
    // steps between them are uneven in real time: 03:00 comes 2 hours after midnight when the
    // clock goes forward and 4 hours after it when the clock goes back. From there on the ticks
    // are 3 hours apart again.
    const std::vector<Row> rows = {
        {"23 hours (the clock goes forward at 02:00)", 20240331, 1711839600, 1711922400,
         {"00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"},
         {1711839600 + 2 * 3600, 1711839600 + 5 * 3600}},
        {"25 hours (the clock goes back at 03:00)", 20241027, 1729980000, 1730070000,
         {"00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"},
         {1729980000 + 4 * 3600, 1729980000 + 7 * 3600}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        DayFile day(row.date, {}, {});
        day.start(thresholdsAt(row.midnight + 600));
        day.reading({row.midnight + 1800, {{5.0f, 1.0f}}, {}, {}});
        day.reading({row.dayEnd - 1800, {{5.0f, 1.0f}}, {}, {}});
        day.write(dir / "day.qlf");
        // The zone must be one whose clock changes on these dates. In UTC both days would have 24
        // hours and the expected midnights would be wrong.
        auto result = runReport({"--html", dir / "page.html", dir / "day.qlf"}, "Europe/Berlin");
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::string svg = chartTitled(readFile(dir / "page.html"), "CPU user");
        auto labels = elementsOfClass(svg, "x-label");
        std::vector<std::string> texts;
        for (const std::string& label : labels) {
            // elementsOfClass gives the opening tag as it stands in the drawing, so the label's
            // text runs from the tag's end to the next angle bracket. Finding the tag again works
            // because its x differs from that of the other labels.
            size_t at = svg.find(label);
            texts.push_back(svg.substr(at + label.size(), svg.find('<', at + label.size()) - at - label.size()));
        }
        EXPECT_EQ(texts, row.labels);
        ASSERT_GE(labels.size(), 3u);
        EXPECT_NEAR(number(attribute(labels[1], "x")), xOf(row.tickTimes[0], row.midnight, row.dayEnd), 0.06);
        EXPECT_NEAR(number(attribute(labels[2], "x")), xOf(row.tickTimes[1], row.midnight, row.dayEnd), 0.06);
    }
}

TEST(ReportChartsTestAxis, RecordsPastTheDaysEndAreDrawnWhereTheyAre) {
    TempDir dir;
    DayFile day(20240305, {}, {});
    day.start(thresholdsAt(at(22, 0)));
    // The minutes run on past midnight: 120 is 24:00, the peak at 130 is 00:10 of the next day and
    // the last reading at 150 is 00:30.
    for (int m = 1; m <= 150; ++m) day.reading({at(22, m), {{m == 130 ? 80.0f : 5.0f, 1.0f}}, {}, {}});
    day.write(dir / "late.qlf");
    auto result = runReport({"--html", dir / "page.html", dir / "late.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string svg = chartTitled(readFile(dir / "page.html"), "CPU user");
    // The whole day and on to 03:00 of the next, a tick every three hours.
    EXPECT_NE(svg.find(">24:00</text>"), std::string::npos);
    // The day has a label 03:00 of its own near its beginning, so the search for the second one
    // starts at the label 24:00.
    EXPECT_NE(svg.find(">03:00</text>", svg.find(">24:00</text>")), std::string::npos);
    const long long begin = at(0, 0), end = at(27, 0);
    // The peak at 00:10 sits at its own time, right of midnight.
    auto peaks = elementsOfClass(svg, "peak");
    ASSERT_FALSE(peaks.empty());
    bool found = false;
    for (const std::string& p : peaks)
        if (std::fabs(number(attribute(p, "cx")) - xOf(at(24, 10), begin, end)) < 0.06) found = true;
    EXPECT_TRUE(found);
}

TEST(ReportChartsTestScale, TheAxisFitsTheDataAndAThresholdAboveIsMarkedAtTheTop) {
    TempDir dir;
    DayFile day(20240305, {}, {"eth0"});
    day.start(thresholdsAt(at(9, 0)));  // rx threshold 1,000,000 bytes per reading
    // Over 60 seconds these are 30,100 to 32,000 bytes, or about 502 to 533 B/s, some thirty times
    // below the threshold of 16.7k. An axis that made room for the threshold would press the line
    // flat onto the bottom.
    for (int m = 1; m <= 20; ++m) day.reading({at(9, m), {{3.0f, 3.0f}}, {}, {{"eth0", 30000 + m * 100, 600}}});
    day.write(dir / "quiet.qlf");
    auto result = runReport({"--html", dir / "page.html", dir / "quiet.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");
    const std::string svg = chartTitled(page, "Network received");
    // 500 to 533 B/s: the axis ends at 600, not at the 16.7k threshold.
    auto yLabels = elementsOfClass(svg, "y-label");
    ASSERT_FALSE(yLabels.empty());
    EXPECT_NE(svg.find(">600</text>"), std::string::npos);
    // The bracket before the figure restricts the search to labels that consist of the number
    // alone. The legend's "rx threshold 16.7k" ends the same way but does not match, and it is
    // expected further down.
    EXPECT_EQ(svg.find(">16.7k</text>"), std::string::npos);
    auto thresholds = elementsOfClass(svg, "threshold");
    ASSERT_EQ(thresholds.size(), 1u);
    EXPECT_EQ(attribute(thresholds[0], "data-above"), "1");
    // A threshold beyond the axis has no place of its own, so its line is put at the top edge of
    // the plot, and data-above tells it from one that really lies there.
    EXPECT_EQ(attribute(thresholds[0], "y1"), "28.0");
    // Its legend says so.
    EXPECT_NE(svg.find(">rx threshold 16.7k</text>"), std::string::npos);
    EXPECT_NE(svg.find(">\xE2\x86\x91 above the chart</text>"), std::string::npos);
    // CPU system at 3 % is not scaled to its threshold of 50.
    EXPECT_EQ(chartTitled(page, "CPU system").find(">50</text>"), std::string::npos);
}

// TEXT as gzip whose header gives MTIME (0: none) and, for a partial copy,
// the comment quarld puts there.
std::string gzipWithHeader(const std::string& text, long long mtime, bool partial) {
    return reporttest::gzipMember(text, Z_DEFAULT_COMPRESSION,
                                  reporttest::GzipHeader{partial ? QLF_PARTIAL_COPY_COMMENT : "", mtime});
}

// The edges of a day: what the file does not hold is drawn as such, and
// nothing is inferred from too little.
TEST(ReportChartsTestEdges, TheDayEndsAt24AndNothingIsInferredFromTooLittle) {
    auto reading = [](long long t) {
        return Reading{t, {{20.0f, 2.0f}, {10.0f, 2.0f}}, {{"sda", {8, 8, 1, 0, 5, 1, 0, 5, 0, 600, 30}}},
                       {{"eth0", 6000, 3000}}};
    };
    struct Row {
        const char* name;
        // A function and not a finished path, because the directory exists only once the loop
        // below has made one for the row. It may write a plain file or a gzip copy, whichever the
        // row is about.
        std::function<std::string(const TempDir&)> file;  // writes the day, returns its path
        std::vector<std::string> present, absent;           // in the page
    };
    const std::vector<Row> rows = {
        {"a finished day runs to 24:00, its silence after the last record shaded",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(8, 0)));
             // 480 readings, the last at 16:00. From 08:00 to 24:00 there is room for 960 passes,
             // hence 480 of 960, and the other eight hours are the shaded stretch.
             for (int m = 1; m <= 8 * 60; ++m) day.reading(reading(at(8, m)));
             day.write(dir / "day.qlf");
             return dir / "day.qlf";
         },
         {">24:00</text>", "class=\"gap\" data-from=\"" + std::to_string(at(16, 0)) + "\" data-to=\"" +
                               std::to_string(at(24, 0)) + "\"",
          "<td>CPU 480 of 960;"},
         {"class=\"unread\"", "period unknown"}},
        {"one record: no period, figures per reading, the rest of the day without records",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(0, 5)));
             // A period needs two readings, so here the amounts and the threshold of 30,000 ms
             // stay as recorded. Taking the 42,900 s since the start at 00:05 for a period would
             // turn that threshold into 0.0699 %, a figure the page must not show.
             day.reading(reading(at(12, 0)));
             day.write(dir / "day.qlf");
             return dir / "day.qlf";
         },
         {"busy ms per reading (period unknown)", "bytes per reading (period unknown)",
          "class=\"threshold\" data-value=\"30000\"", "busy threshold 30k", "<td>CPU 1 of 1;",
          "class=\"gap\" data-from=\"" + std::to_string(at(12, 0)) + "\" data-to=\"" + std::to_string(at(24, 0)) + "\""},
         {"0.0699", "% of the period"}},
        {"no records: the header's CPUs, the day one stretch without records",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             // With a start but no reading the silence begins at the start, 09:00. The next row
             // has no start either, and there it begins at midnight.
             day.start(thresholdsAt(at(9, 0)));
             day.write(dir / "day.qlf");
             return dir / "day.qlf";
         },
         {"mean of 2 CPUs", "threshold 90", "(mean of 2 CPUs)", "mean of 1 disk",
          "class=\"gap\" data-from=\"" + std::to_string(at(9, 0)) + "\" data-to=\"" + std::to_string(at(24, 0)) + "\""},
         {"mean of 0 "}},
        {"only a header: the whole day without records",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.write(dir / "day.qlf");
             return dir / "day.qlf";
         },
         {"class=\"gap\" data-from=\"" + std::to_string(at(0, 0)) + "\" data-to=\"" + std::to_string(at(24, 0)) + "\"",
          "mean of 2 CPUs"},
         {"mean of 0 "}},
        {"a partial copy: as of when it was made, the passes expected until then, the rest not yet written",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(0, 0)));
             for (int m = 1; m <= 10; ++m) day.reading(reading(at(0, m)));
             // The copy was made at 00:30 and its last record is from 00:10. The twenty minutes
             // between count as silence, so 30 passes are expected and 10 logged; what lies after
             // 00:30 has not happened yet and is marked as unwritten, not as a gap.
             testutil::writeFile(dir / "day.qlf.gz", gzipWithHeader(day.text(), at(0, 30), true));
             return dir / "day.qlf.gz";
         },
         {"today, as of 00:30", "<td>CPU 10 of 30;",
          "class=\"unread\" data-from=\"" + std::to_string(at(0, 30)) + "\"", ">not yet written</text>"},
         {}},
        {"a partial copy that does not say when it was made: as of its last record",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(0, 0)));
             for (int m = 1; m <= 10; ++m) day.reading(reading(at(0, m)));
             // Without a time in the gzip header nothing is known after the last record, so the
             // day is taken to end at 00:10 and 10 of 10 passes are there. The next row gives a
             // time of 00:05, earlier than the records, and has to end the same way.
             testutil::writeFile(dir / "day.qlf.gz", gzipWithHeader(day.text(), 0, true));
             return dir / "day.qlf.gz";
         },
         {"today, as of 00:10", "<td>CPU 10 of 10;", "class=\"unread\" data-from=\"" + std::to_string(at(0, 10)) + "\""},
         {}},
        {"a copy whose time is before its records (a clock behind): as of its last record",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(0, 0)));
             for (int m = 1; m <= 10; ++m) day.reading(reading(at(0, m)));
             testutil::writeFile(dir / "day.qlf.gz", gzipWithHeader(day.text(), at(0, 5), true));
             return dir / "day.qlf.gz";
         },
         {"today, as of 00:10", "<td>CPU 10 of 10;"},
         {}},
        {"a damaged copy: the rest after the last record read is marked unread",
         [&](const TempDir& dir) {
             DayFile day(20240305, {"sda"}, {"eth0"});
             day.start(thresholdsAt(at(0, 0)));
             for (int m = 1; m <= 600; ++m) day.reading(reading(at(0, m)));
             // Not marked as a partial copy, so the page has to treat the missing half as damage
             // and must not speak of today. The 600 readings leave enough in the first half of the
             // compressed bytes for some records to be read.
             std::string gz = gzipWithHeader(day.text(), 0, false);
             testutil::writeFile(dir / "day.qlf.gz", gz.substr(0, gz.size() / 2));
             return dir / "day.qlf.gz";
         },
         {"class=\"unread\"", ">not read</text>", "Incomplete: "},
         {"today, as of"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string file = row.file(dir);
        auto result = runReport({"--html", dir / "page.html", file});
        const std::string page = readFile(dir / "page.html");
        for (const std::string& text : row.present) EXPECT_NE(page.find(text), std::string::npos) << text;
        for (const std::string& text : row.absent) EXPECT_EQ(page.find(text), std::string::npos) << text;
        for (const std::string& svg : reporttest::svgElements(page)) EXPECT_EQ(reporttest::xmlProblem(svg), "");
        // Each chart's figure has an id of its own to be linked to.
        std::set<std::string> ids;
        // The search pattern is five characters long, so the closing quote is looked for from the
        // value's first character. Inserting an id that is already there returns false and fails
        // the check.
        for (size_t at = page.find(" id=\""); at != std::string::npos; at = page.find(" id=\"", at + 1))
            EXPECT_TRUE(ids.insert(page.substr(at, page.find('"', at + 5) - at)).second);
        EXPECT_NE(page.find("<figure class=\"chart-figure\" id=\"chart-node1-20240305-cpu-user\">"), std::string::npos);
    }
}

// Declared here because the test of the CSV tables uses it before its definition further down.
long long modifiedNanoseconds(const std::string& path);

// Heat strips on fixed scales: CPU system between 4 and 7 % is the palest
// step whatever else the day holds, 95 % the darkest; at 60-s periods each
// reading fills its minute, so a row holds no stripes between its cells.
TEST(ReportChartsTestHeat, FixedScalesAndCellsThatFillTheirTime) {
    TempDir dir;
    DayFile day(20240305, {}, {});
    day.start(thresholdsAt(at(8, 0)));
    for (int m = 1; m <= 120; ++m) day.reading({at(8, m), {{95.0f, 4.0f + (m % 4)}, {95.0f, 4.0f}}, {}, {}});
    day.write(dir / "day.qlf");
    auto result = runReport({"--html", dir / "page.html", dir / "day.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");
    struct Row {
        const char* title;
        const char* colour;  // of every cell
    };
    for (const Row& row : {Row{"CPU user, each CPU", "#800026"}, Row{"CPU system, each CPU", "#f6e8a0"}}) {
        SCOPED_TRACE(row.title);
        std::string strip;
        for (const std::string& svg : reporttest::svgElements(page))
            if (svg.find("class=\"heat\"") != std::string::npos && svg.find(">" + std::string(row.title) + "<") != std::string::npos)
                strip = svg;
        ASSERT_FALSE(strip.empty());
        EXPECT_NE(strip.find(">scale 0 to 100 %<"), std::string::npos);  // the scale as stated
        // The first row of the strip is enough: it is cut out from its class to the end of its
        // group, so cells of the next CPU do not mix with its runs.
        std::string rowSvg = strip.substr(strip.find("class=\"heat-row\""));
        rowSvg = rowSvg.substr(0, rowSvg.find("</g>"));
        // Cells as "Mx yhW..." runs: one colour, and each run begins where the last ended.
        std::vector<std::pair<int, int>> runs;
        for (size_t at = rowSvg.find("<path d=\""); at != std::string::npos; at = rowSvg.find("<path d=\"", at + 1)) {
            const std::string tag = rowSvg.substr(at, rowSvg.find('>', at) - at);
            EXPECT_EQ(attribute(tag, "fill"), row.colour);
            const std::string d = attribute(tag, "d");
            for (size_t m = d.find('M'); m != std::string::npos; m = d.find('M', m + 1)) {
                int x = 0, y = 0, w = 0;
                // A run is a move to a whole pixel followed by a horizontal stroke, so M64 20h5
                // covers x from 64 to 69. If the page wrote its cells in another form, fewer than
                // three numbers would be read and the test would stop here.
                ASSERT_EQ(sscanf(d.c_str() + m, "M%d %dh%d", &x, &y, &w), 3);
                runs.push_back({x, w});
            }
        }
        ASSERT_FALSE(runs.empty());
        std::sort(runs.begin(), runs.end());
        // After sorting by x each run has to begin exactly where the one before ended. A larger x
        // would be a stripe between two cells, a smaller one an overlap.
        for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k].first, runs[k - 1].first + runs[k - 1].second);
        // From 08:01 to a minute after 10:00: two hours of the day's 726 pixels.
        const int covered = runs.back().first + runs.back().second - runs.front().first;
        // Two of 24 hours on 726 pixels are 60.5; the tolerance of two pixels covers cells that
        // begin and end on whole pixels.
        EXPECT_NEAR(covered, 726.0 * 2 / 24, 2);
    }
}

// The colours of a chart's lines are far apart (CIE76 distance in Lab): no
// two read as one.
TEST(ReportChartsTestWhichOne, ThePaletteHoldsNoTwoSimilarColours) {
    // Turns a colour from sRGB into linear light, then into XYZ relative to the D65 white, then
    // into Lab, where the straight distance between two colours roughly follows how different they
    // look. Distances between the hexadecimal values themselves would not.
    auto lab = [](const char* hex) {
        double c[3];
        for (int i = 0; i < 3; ++i) {
            // Steps over the # and takes two hexadecimal digits per channel: #800026 gives 128, 0
            // and 38, each then divided by 255.
            double v = std::stoi(std::string(hex + 1 + 2 * i, 2), nullptr, 16) / 255.0;
            c[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        }
        double x = (0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2]) / 0.95047;
        double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        double z = (0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2]) / 1.08883;
        auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
        return std::array<double, 3>{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
    };
    double nearest = 1e9;
    // Compares the first 16 colours pair by pair, 120 pairs in all, and keeps the smallest
    // distance. The palette must hold at least 16 entries for this loop to stay inside it.
    for (size_t i = 0; i < 16; ++i)
        for (size_t j = i + 1; j < 16; ++j) {
            auto a = lab(SERIES_PALETTE[i]), b = lab(SERIES_PALETTE[j]);
            nearest = std::min(nearest, std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]));
        }
    EXPECT_GE(nearest, 25.0);
}

// --csv with --storage: each day read has its own tables, and a day whose
// tables are missing is read again, the others not.
TEST(ReportChartsTestOutput, StorageWritesTheTablesOfEachDayWhenAsked) {
    TempDir dir;
    const std::string storage = dir / "storage", tables = dir / "tables";
    std::filesystem::create_directories(storage + "/node1/2024");
    for (const char* date : {"20240305", "20240306"}) {
        auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "2", "--disks", "1", "--interfaces", "1",
                                               "--period", "600", "--records", "6", "--machine", "node1", "--date",
                                               date, "--gzip",
                                               storage + "/node1/2024/daemon.log." + date + ".qlf.gz"});
        ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    }
    auto first = runReport({"--storage", storage, "--csv", tables});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const std::string day1 = tables + "/node1/2024/daemon.log.20240305.qlf", day2 = tables + "/node1/2024/daemon.log.20240306.qlf";
    for (const std::string& day : {day1, day2})
        for (const char* table : {"cpu.csv", "memory.csv", "disk.csv", "network.csv"}) {
            SCOPED_TRACE(day + "/" + table);
            const std::string text = readFile(day + "/" + table);
            // The line break before the name keeps the file's first line out of the count, so a
            // table that holds nothing but its heading fails.
            EXPECT_GT(count(text, "\nnode1,"), 0u) << text.substr(0, 200);
        }
    // The time of the second day's table is noted before the first day's tables are removed. If
    // the next run gives back the one and leaves the other's time as it was, it has read again
    // just the day that lacked its tables.
    const long long kept = modifiedNanoseconds(day2 + "/cpu.csv");
    std::filesystem::remove_all(day1);
    auto second = runReport({"--storage", storage, "--csv", tables});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_TRUE(std::filesystem::exists(day1 + "/cpu.csv"));
    EXPECT_EQ(modifiedNanoseconds(day2 + "/cpu.csv"), kept);
}

TEST(ReportChartsTestOutput, OneOutputFailingKeepsTheOther) {
    TempDir dir;
    const std::string file = testutil::fixturePath("report/several-cpus.qlf");
    // A missing directory is made, with its parents.
    auto made = runReport({"--csv", dir / "out/csv", file});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "out/csv/cpu.csv"));

    // A directory that cannot be made (a file is in its place): the page is
    // still written and the status says what failed.
    testutil::writeFile(dir / "blocked", "");
    // Both outputs are asked for in one call, and the directory cannot be made because its parent
    // is a plain file. The run has to report that with status 1 and still write the page.
    auto csvFails = runReport({"--html", dir / "page.html", "--csv", dir / "blocked/csv", file});
    EXPECT_EQ(csvFails.exitStatus, 1);
    // Searching backwards from position 0 can match at the start alone, so this checks a prefix.
    // What follows is the system's own wording of the reason, which is left open.
    EXPECT_EQ(csvFails.err.rfind("quarl-report: " + dir / "blocked/csv" + ": cannot create the directory: ", 0), 0u)
        << csvFails.err;
    EXPECT_NE(readFile(dir / "page.html").find("<svg"), std::string::npos);

    // A page that cannot be written keeps the CSV files.
    auto pageFails = runReport({"--html", dir / "nowhere/page.html", "--csv", dir / "csv2", file});
    EXPECT_EQ(pageFails.exitStatus, 1);
    EXPECT_EQ(pageFails.err.rfind("quarl-report: " + dir / "nowhere/page.html" + ": ", 0), 0u) << pageFails.err;
    // 1709625660 is 08:01 UTC on 2024-03-05, so a row of the day's records, and not just a
    // heading, has to be in the table.
    EXPECT_NE(readFile(dir / "csv2/cpu.csv").find("node1,1709625660"), std::string::npos);
}

TEST(ReportChartsTestPage, EveryDrawingOfTheFixtureDaysIsWellFormed) {
    TempDir dir;
    DayFile many(20240305, {"sda"}, {"eth0"});
    // Many starts, most in the same pixel: drawn as few lines.
    for (int k = 0; k < 2000; ++k) {
        // The starts are one second apart and a pixel of the day's plot stands for 86,400 / 726 =
        // 119 seconds, so all 2000 fall on about 17 pixels.
        many.start(thresholdsAt(at(9, 0) + k));
        many.reading({at(9, 0) + k, {{5.0f, 1.0f}}, {{"sda", {}}}, {{"eth0", 1, 1}}});
    }
    // A reading without any device although the header names a disk and an interface.
    many.reading({at(10, 0), {{5.0f, 1.0f}}, {}, {}});
    many.write(dir / "many-starts.qlf");
    // Values so large that their sums overflow (not the daemon's, but a
    // file's text may hold them).
    DayFile huge(20240305, {"sda"}, {"eth0"});
    huge.start(thresholdsAt(at(9, 0)));
    for (int m = 1; m <= 5; ++m)
        huge.reading({at(9, m), {{77.0f, 77.0f}, {77.0f, 77.0f}}, {{"sda", {}}}, {{"eth0", 1, 1}}});
    huge.write(dir / "huge.qlf");
    std::string hugeText = readFile(dir / "huge.qlf");
    // The value 77.0 is a placeholder that is replaced in the finished text, because a Reading
    // holds floats and 1.5e308 is far beyond their range. As a double it still fits, but the sum
    // of two CPUs, 3e308, does not. The new text does not contain 77.0, so the search moves on and
    // the loop ends.
    for (size_t at = hugeText.find("77.0"); at != std::string::npos; at = hugeText.find("77.0", at))
        hugeText.replace(at, 4, "1.5e308");
    testutil::writeFile(dir / "huge.qlf", hugeText);
    for (const std::string& file :
         {testutil::fixturePath("report/several-cpus.qlf"), testutil::fixturePath("report/device-appears.qlf"),
          testutil::fixturePath("report/empty-values.qlf"), testutil::fixturePath("report/unclosed.qlf"),
          testutil::fixturePath("report/restarted.qlf"), dir / "many-starts.qlf", dir / "huge.qlf"}) {
        SCOPED_TRACE(file);
        auto result = runReport({"--html", dir / "page.html", file});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::string page = readFile(dir / "page.html");
        EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
                  std::string::npos);
        for (const std::string& svg : reporttest::svgElements(page)) {
            EXPECT_EQ(reporttest::xmlProblem(svg), "");
            // The search covers all text of the drawing, so a title or device name with these
            // letters in it would fail too. The names in the files used here must not contain
            // them.
            EXPECT_EQ(svg.find("nan"), std::string::npos);
            EXPECT_EQ(svg.find("inf"), std::string::npos);
        }
        // At most one start line per pixel of a plot 726 pixels wide.
        for (const std::string& svg : reporttest::svgElements(page)) EXPECT_LE(elementsOfClass(svg, "start").size(), 727u);
    }
}

TEST(ReportChartsTestWhichOne, DistinctColoursTheMeanInTheLegendAndAStripOfEveryCpu) {
    struct Row {
        int cpus;
        size_t lines;  // series in the CPU user chart
    };
    // Up to some number of CPUs the chart draws a line for each: 16 and their mean make 17. With
    // 48 just the mean is left, and single CPUs are to be found in the strip, which has a row for
    // each in both cases.
    for (const Row& row : {Row{16, 17}, Row{48, 1}}) {
        SCOPED_TRACE(row.cpus);
        TempDir dir;
        auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", std::to_string(row.cpus), "--disks",
                                               "2", "--interfaces", "2", "--period", "600", dir / "day.qlf"});
        ASSERT_EQ(generated.exitStatus, 0) << generated.err;
        auto result = runReport({"--html", dir / "page.html", dir / "day.qlf"});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::string page = readFile(dir / "page.html");
        const std::string svg = chartTitled(page, "CPU user");
        auto series = elementsOfClass(svg, "series");
        ASSERT_EQ(series.size(), row.lines);
        std::set<std::string> colours;
        for (const std::string& s : series) colours.insert(attribute(s, "stroke"));
        EXPECT_EQ(colours.size(), series.size());
        // The mean leads the legend, whatever the number of CPUs.
        const std::string mean = "mean of " + std::to_string(row.cpus) + " CPUs";
        EXPECT_NE(svg.find("class=\"legend\" x=\"824\" y=\"12\" font-size=\"11\">" + mean + "</text>"),
                  std::string::npos);
        EXPECT_EQ(svg.find(" more</text>"), std::string::npos);
        // Every CPU is a row of the strip below.
        std::string strip;
        for (const std::string& s : reporttest::svgElements(page))
            if (s.find(">CPU user, each CPU</text>") != std::string::npos) strip = s;
        EXPECT_EQ(elementsOfClass(strip, "heat-row").size(), static_cast<size_t>(row.cpus));
        EXPECT_EQ(reporttest::xmlProblem(strip), "");
    }
}

// The zero point of the file clock depends on the standard library, so these numbers are good for
// comparing one with another and not as a time of day. Nanoseconds show a file that was written
// again within the same second.
long long modifiedNanoseconds(const std::string& path) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::filesystem::last_write_time(path).time_since_epoch())
        .count();
}

TEST(ReportChartsTestNavigation, EachDayLinksToTheMachinesPreviousAndNextDayAndTheIndex) {
    TempDir dir;
    const std::string storage = dir / "storage";
    // Stores one generated day where the daemon's copies would lie, under machine and year. The
    // ASSERT returns from this lambda alone, so after a failed copy the test itself runs on.
    auto copy = [&](const std::string& machine, const std::string& year, const std::string& date) {
        std::filesystem::create_directories(storage + "/" + machine + "/" + year);
        auto result = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "1", "--disks", "1", "--interfaces", "1",
                                            "--period", "600", "--records", "6", "--machine", machine, "--date", date,
                                            "--gzip", storage + "/" + machine + "/" + year + "/daemon.log." + date + ".qlf.gz"});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
    };
    copy("node1", "2024", "20240305");
    copy("node1", "2024", "20240306");
    // The two days of this machine lie in different year directories, so the link from one to the
    // other has to go up a level and into 2023.
    copy("db", "2023", "20231231");
    copy("db", "2024", "20240101");
    auto first = runReport({"--storage", storage});
    ASSERT_EQ(first.exitStatus, 0) << first.err;

    // Gives the page's navigation with its closing tag, which is six characters long. It returns a
    // value, where ASSERT cannot be used, so a page without navigation is marked as failed and
    // gives an empty string.
    auto nav = [&](const std::string& page) {
        std::string text = readFile(storage + "/" + page);
        size_t at = text.find("<nav class=\"days\">");
        EXPECT_NE(at, std::string::npos) << page;
        return at == std::string::npos ? "" : text.substr(at, text.find("</nav>", at) + 6 - at);
    };
    struct Row {
        std::string page, nav;
    };
    // Each day links to its machine's page and to the stored copy beside it.
    // The next day through the machine's page: its row after this day's.
#define NEXT(year, date) \
    "<a rel=\"next\" href=\"../index.html#after-" year "-daemon.log." date ".qlf.gz\">next day &rarr;</a> "
// Macros and not functions, so that the date is a literal and the pieces join with the
// neighbouring strings at compile time. Both are undefined again right after the table.
#define MACHINE_AND_COPY(date) \
    "<a class=\"machine\" href=\"../index.html\">machine</a> <a class=\"copy\" href=\"daemon.log." date \
    ".qlf.gz\">raw copy</a></nav>"
    // The first day of a machine has no link to a previous one. The last day does have its link to
    // the next, although no such day exists yet, because the link leads to a place on the
    // machine's page and not to a file. That is what lets old pages stay as they are when a day is
    // added.
    const std::vector<Row> rows = {
        {"node1/2024/daemon.log.20240305.qlf.html",
         "<nav class=\"days\"><a href=\"../../index.html\">index</a> " NEXT("2024", "20240305") MACHINE_AND_COPY("20240305")},
        {"node1/2024/daemon.log.20240306.qlf.html",
         "<nav class=\"days\"><a rel=\"prev\" href=\"daemon.log.20240305.qlf.html\">&larr; daemon.log.20240305</a> "
         "<a href=\"../../index.html\">index</a> " NEXT("2024", "20240306") MACHINE_AND_COPY("20240306")},
        {"db/2023/daemon.log.20231231.qlf.html",
         "<nav class=\"days\"><a href=\"../../index.html\">index</a> " NEXT("2023", "20231231") MACHINE_AND_COPY("20231231")},
        {"db/2024/daemon.log.20240101.qlf.html",
         "<nav class=\"days\"><a rel=\"prev\" href=\"../2023/daemon.log.20231231.qlf.html\">&larr; "
         "daemon.log.20231231</a> <a href=\"../../index.html\">index</a> " NEXT("2024", "20240101") MACHINE_AND_COPY("20240101")},
    };
#undef MACHINE_AND_COPY
#undef NEXT
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        EXPECT_EQ(nav(row.page), row.nav);
    }
    // The machines' pages say over how many passes each mean is: 6 logged
    // of the 144 a day at 600-s periods has.
    const std::string index = reporttest::machinePages(storage);
    // A day of 86,400 seconds has 144 passes at 600 s, and each copy was generated with 6 records.
    // Four such cells are expected, as many as there are days stored.
    EXPECT_EQ(count(index, "(over 6 of 144 passes)</td>"), 4u) << index;

    // A new day: the days before it are left alone (the day before's "next"
    // lands on the machine page's row of the new day); the new one links back.
    const long long before5 = modifiedNanoseconds(storage + "/node1/2024/daemon.log.20240305.qlf.html");
    const long long before6 = modifiedNanoseconds(storage + "/node1/2024/daemon.log.20240306.qlf.html");
    copy("node1", "2024", "20240307");
    auto second = runReport({"--storage", storage});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_NE(nav("node1/2024/daemon.log.20240307.qlf.html").find("rel=\"prev\" href=\"daemon.log.20240306.qlf.html\""),
              std::string::npos);
    // The new day's row carries the id that the page of 2024-03-06 already links to as its next
    // day, so that link begins to work without a change to the older page.
    EXPECT_NE(readFile(storage + "/node1/index.html")
                  .find("<td id=\"after-2024-daemon.log.20240306.qlf.gz\"><a href=\"../node1/2024/daemon.log.20240307.qlf.html\">"),
              std::string::npos);
    EXPECT_EQ(modifiedNanoseconds(storage + "/node1/2024/daemon.log.20240305.qlf.html"), before5);
    EXPECT_EQ(modifiedNanoseconds(storage + "/node1/2024/daemon.log.20240306.qlf.html"), before6);
}

}  // namespace
