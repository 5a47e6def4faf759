// What crossed: the findings of a day's records, the block a day's page
// opens with, and a fleet's overview ranked by each machine's worst over the
// last 24 hours, from days written with the daemon's record texts (and
// qlf-generate's) with incidents planted in them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"
#include "report/crossed.h"
#include "report/findings.h"
#include "report/html.h"
#include "report/overview.h"
#include "report/reportline.h"
#include "report/storagereport.h"
#include "report/storagetree.h"
#include "report_fleet_days.h"
#include "report_test_support.h"
#include "testutil.h"

namespace {

using testutil::readFile;
using testutil::TempDir;
using namespace fleetdays;

// The pages' times are local: these tests' are UTC.
void inUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

struct Expected {
    std::string what, where, when, peak, bound, chart;
};

std::vector<Expected> described(const DayFindings& found, bool still) {
    std::vector<Expected> out;
    for (const Finding& f : found.findings)
        out.push_back({findingLabel(f), findingWhereText(f), findingStretchText(f, still), findingPeakText(f),
                       findingBoundText(f), f.chart});
    return out;
}

void expectFindings(const std::vector<Expected>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << (actual.empty() ? "" : actual.back().what + " " + actual.back().when);
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].what, expected[i].what);
        EXPECT_EQ(actual[i].where, expected[i].where);
        EXPECT_EQ(actual[i].when, expected[i].when);
        EXPECT_EQ(actual[i].peak, expected[i].peak);
        EXPECT_EQ(actual[i].bound, expected[i].bound);
        EXPECT_EQ(actual[i].chart, expected[i].chart);
    }
}

TEST(ReportFindingsTest, EachPlantedIncidentIsOneFindingWithItsStretchPeakAndDevice) {
    inUtc();
    const long long dayEnd = YESTERDAY + 86340;
    struct Case {
        const char* name;
        std::string text;
        std::vector<Expected> findings;
    };
    // A day that restarts with its disk busy: the start ends the stretch.
    Day restarted = diskDay(YESTERDAY, at(YESTERDAY, 3, 0));
    restarted.start(thresholds(at(YESTERDAY, 3, 30))).readings(at(YESTERDAY, 3, 31), at(YESTERDAY, 4, 0), [](long long, Reading& r) {
        r.busy[2] = 60000;
    });
    // Passes below every threshold leave no record: the stretch breaks there.
    Day gap("gap", YESTERDAY, 4, {"sda"}, {"eth0"});
    gap.start(thresholds(YESTERDAY))
        .readings(YESTERDAY + 60, at(YESTERDAY, 1, 0), [](long long, Reading& r) { r.busy[0] = 60000; },
                  [](long long t) { return within(t, at(YESTERDAY, 0, 20), at(YESTERDAY, 0, 39)); });
    const std::vector<Case> cases = {
        {"one disk at 100 % to the day's end", diskDay(YESTERDAY, dayEnd).text(),
         {{"sdc busy", "sdc", "from 02:30 (still)", "100 %", "limit 90 %", "chart-disk-busy"}}},
        {"memory, swap growing and faults", memoryDay(YESTERDAY, dayEnd).text(),
         {{"memory used", "", "from 02:40 (still)", "98 %", "limit 90 %", "chart-memory"},
          {"swap used and growing", "", "from 02:40 (still)", "2.1 GiB", "limit: in use and growing", "chart-memory"},
          {"major page faults", "", "from 02:40 (still)", "150/s", "threshold 10/s", "chart-faults"}}},
        {"faults alone", faultsDay(YESTERDAY).text(),
         {{"major page faults", "", "21:00\u201321:30", "20/s", "threshold 10/s", "chart-faults"}}},
        {"a burst on one of two interfaces: the mean crosses", networkDay(YESTERDAY).text(),
         {{"sent", "mean of 2 interfaces; eth0 118 MB/s", "02:15\u201303:15", "59.0 MB/s", "threshold 1.00 MB/s",
           "chart-network-sent"},
          {"received", "mean of 2 interfaces; eth1 118 MB/s", "22:15\u201322:35", "59.0 MB/s", "threshold 1.00 MB/s",
           "chart-network-received"}}},
        {"CPU system", cpuSystemDay(YESTERDAY).text(),
         {{"CPU system", "mean of 4 CPUs; cpu1 50 %", "23:00\u201323:39", "45 %", "threshold 30 %", "chart-cpu-system"}}},
        {"one CPU of two", oneCpuDay(YESTERDAY, dayEnd).text(),
         {{"CPU user", "mean of 2 CPUs; cpu1 100 %", "01:00\u201302:10", "50 %", "threshold 40 %", "chart-cpu-user"}}},
        {"a nightly batch below its thresholds, spikes too short", batchDay(YESTERDAY).text(), {}},
        {"a restart ends the stretch", restarted.text(),
         {{"sdc busy", "sdc", "02:30\u201303:00", "100 %", "limit 90 %", "chart-disk-busy"},
          {"sdc busy", "sdc", "from 03:31 (still)", "100 %", "limit 90 %", "chart-disk-busy"}}},
        {"passes without a record break the stretch", gap.text(),
         {{"sda busy", "sda", "from 00:40 (still)", "100 %", "limit 90 %", "chart-disk-busy"},
          {"sda busy", "sda", "00:01\u201300:19", "100 %", "limit 90 %", "chart-disk-busy"},
          // The one disk is its mean, over the threshold of 75 %.
          {"disk busy", "mean of 1 disk; sda 100 %", "from 00:40 (still)", "100 %", "threshold 75 %", "chart-disk-busy"},
          {"disk busy", "mean of 1 disk; sda 100 %", "00:01\u201300:19", "100 %", "threshold 75 %", "chart-disk-busy"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DayFindings found;
        std::string error;
        ASSERT_TRUE(findingsOfQLFText(c.text, &found, &error)) << error;
        expectFindings(described(found, true), c.findings);
        // Every hour read has its peaks.
        EXPECT_FALSE(found.hours.empty());
    }
    // The worst first, and the text the overview shows.
    DayFindings found;
    std::string error;
    ASSERT_TRUE(findingsOfQLFText(diskDay(YESTERDAY, dayEnd).text(), &found, &error));
    EXPECT_EQ(findingText(found.findings.at(0), true), "sdc busy 100 % from 02:30 (still)");
    EXPECT_EQ(findingText(found.findings.at(0), false), "sdc busy 100 % 02:30\u201323:59");
    found.findings[0].who = "pg_dump (postgresql.service)";
    EXPECT_EQ(findingText(found.findings[0], false, 20240306),
              "sdc busy 100 % 2024-03-05 02:30\u20132024-03-05 23:59 \u2014 pg_dump (postgresql.service)");
}

// Periods as the charts take them: never from a start and its first
// reading; a start of one reading takes the nearest start's period, none
// known leaves the figures per reading; per-reading thresholds are still
// compared, the per-second limits are not.
TEST(ReportFindingsTest, PeriodsAreTheChartsOnesAndAnUnknownOneLeavesFiguresPerReading) {
    inUtc();
    auto busy = [](long long, Reading& r) {
        r.busy[0] = 60000;  // 60 s busy a reading: 100 % at 60-s periods
        r.faults = 1200;    // over 600 a reading
        r.network[0] = {7080000000, 60000};
    };
    // One record, long after its start: no period (the old 11 h 55 min is no period).
    Day one("one", YESTERDAY, 4, {"sda"}, {"eth0"});
    one.start(thresholds(at(YESTERDAY, 0, 5))).readings(at(YESTERDAY, 12, 0), at(YESTERDAY, 12, 0), busy);
    // Two starts: the first with one reading half an hour after it, the
    // second at 60-s periods from 06:01, busy from its first reading.
    Day two("two", YESTERDAY, 4, {"sda"}, {"eth0"});
    two.start(thresholds(YESTERDAY)).readings(at(YESTERDAY, 0, 30), at(YESTERDAY, 0, 30), busy);
    two.start(thresholds(at(YESTERDAY, 6, 0))).readings(at(YESTERDAY, 6, 1), at(YESTERDAY, 7, 0), busy);
    // Ten readings at one moment (a clock stopped): per-reading thresholds
    // compared, the figures left per reading, the busy limit not compared.
    Day stopped("stopped", YESTERDAY, 4, {"sda"}, {"eth0"});
    stopped.start(thresholds(YESTERDAY));
    for (int i = 0; i < 10; ++i) stopped.readings(at(YESTERDAY, 1, 0), at(YESTERDAY, 1, 0), busy);

    struct Case {
        const char* name;
        std::string text;
        std::vector<Expected> findings;
        // The first hour's peaks: disk %, network B/s, faults/s (-1: none).
        double disk, network, faults;
    };
    const std::vector<Case> cases = {
        {"one record", one.text(), {}, -1, -1, -1},
        {"two starts: the lone reading takes the second start's period, its first reading counts",
         two.text(),
         {{"sda busy", "sda", "06:01\u201307:00", "100 %", "limit 90 %", "chart-disk-busy"},
          {"disk busy", "mean of 1 disk; sda 100 %", "06:01\u201307:00", "100 %", "threshold 75 %", "chart-disk-busy"},
          {"major page faults", "", "06:01\u201307:00", "20/s", "threshold 10/s", "chart-faults"},
          {"received", "mean of 1 interface; eth0 118 MB/s", "06:01\u201307:00", "118 MB/s", "threshold 1.00 MB/s",
           "chart-network-received"}},
         100, 118e6, 20},
        {"a stopped clock: per reading", stopped.text(),
         {{"disk busy", "mean of 1 disk; sda 60 k ms/reading", "01:00\u201301:00", "60 k ms/reading",
           "threshold 45 k ms/reading", "chart-disk-busy"},
          {"major page faults", "", "01:00\u201301:00", "1.20 k/reading", "threshold 600/reading", "chart-faults"},
          {"received", "mean of 1 interface; eth0 7.08 GB/reading", "01:00\u201301:00", "7.08 GB/reading",
           "threshold 60 MB/reading", "chart-network-received"}},
         -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DayFindings found;
        std::string error;
        ASSERT_TRUE(findingsOfQLFText(c.text, &found, &error)) << error;
        expectFindings(described(found, false), c.findings);
        ASSERT_FALSE(found.hours.empty());
        EXPECT_DOUBLE_EQ(found.hours.front().disk, c.disk);
        EXPECT_DOUBLE_EQ(found.hours.front().network, c.network);
        EXPECT_DOUBLE_EQ(found.hours.front().faults, c.faults);
    }
}

// The day's page opens on what crossed, links each line to its chart, and
// draws the charts of what crossed first.
TEST(ReportFindingsTest, ADayPageOpensOnWhatCrossedWithLinksToTheChartsDrawnFirst) {
    inUtc();
    DayReport day;
    DayBuilder builder(&day);
    QLFRecordHandlers handlers;
    handlers.header = [&](const QLFHeaderFacts& f) { builder.header(f); };
    handlers.start = [&](const QLFStart& s) { builder.start(s); };
    handlers.measurement = [&](const QLFMeasurement& m) { builder.measurement(m); };
    std::string error;
    ASSERT_TRUE(readQLFText(memoryDay(TODAY, at(TODAY, 4, 55)).text(), handlers, &error)) << error;
    day.partialCopy = true;
    day.errorLogRead = true;
    Notification n;
    n.date = 20240306;
    n.timestamp = at(TODAY, 2, 50);
    n.machine = "memory";
    n.resourceType = "RAM Page Rate";
    n.message = "page rate 9000 over 600\nsecond line";
    day.notifications.push_back(n);
    const std::string page = renderReportPage({day}, {}, at(TODAY, 5, 0));

    EXPECT_NE(page.find("<p class=\"made\">Made 2024-03-06 05:00 UTC; times are local, UTC (UTC+00:00).</p>"),
              std::string::npos);
    const size_t block = page.find("<div class=\"crossed\">");
    ASSERT_NE(block, std::string::npos);
    EXPECT_LT(block, page.find("<svg"));
    // The block's rows, cell by cell.
    std::vector<std::vector<std::string>> rows;
    const std::string blockText = page.substr(block, page.find("</div>\n", block) - block);
    for (size_t r = blockText.find("<tr class=\"finding"); r != std::string::npos;
         r = blockText.find("<tr class=\"finding", r + 1)) {
        std::vector<std::string> cells;
        const size_t end = blockText.find("</tr>", r);
        for (size_t c = blockText.find("<td>", r); c < end; c = blockText.find("<td>", c + 1))
            cells.push_back(blockText.substr(c + 4, blockText.find("</td>", c) - c - 4));
        rows.push_back(cells);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"memory used", "", "from 02:40 (still)", "98 %", "02:40:00", "limit 90 %", "<a href=\"#d0-chart-memory\">chart</a>"},
        {"swap used and growing", "", "from 02:40 (still)", "2.1 GiB", "03:35:00", "limit: in use and growing",
         "<a href=\"#d0-chart-memory\">chart</a>"},
        {"major page faults", "", "from 02:40 (still)", "150/s", "02:40:00", "threshold 10/s",
         "<a href=\"#d0-chart-faults\">chart</a>"},
    };
    EXPECT_EQ(rows, expected) << blockText;
    EXPECT_NE(blockText.find("<li>02:50:00 RAM Page Rate: page rate 9000 over 600</li>"), std::string::npos);
    // Each link has its anchor; the memory chart comes before the CPU's.
    const size_t memory = page.find("id=\"d0-chart-memory\""), faults = page.find("id=\"d0-chart-faults\""),
                 cpu = page.find("id=\"d0-chart-cpu-user\"");
    ASSERT_NE(memory, std::string::npos);
    ASSERT_NE(faults, std::string::npos);
    ASSERT_NE(cpu, std::string::npos);
    EXPECT_LT(memory, cpu);
    EXPECT_LT(faults, cpu);
    EXPECT_EQ(reporttest::count(page, "id=\"d0-chart-memory\""), 1u);
    EXPECT_EQ(reporttest::xmlProblem(blockText + "</div>"), "");

    // A quiet day says so.
    DayReport quiet;
    DayBuilder quietBuilder(&quiet);
    handlers.header = [&](const QLFHeaderFacts& f) { quietBuilder.header(f); };
    handlers.start = [&](const QLFStart& s) { quietBuilder.start(s); };
    handlers.measurement = [&](const QLFMeasurement& m) { quietBuilder.measurement(m); };
    ASSERT_TRUE(readQLFText(batchDay(YESTERDAY).text(), handlers, &error)) << error;
    EXPECT_NE(renderReportPage({quiet}, {}, TODAY).find("<p class=\"crossed-none\">"), std::string::npos);
}

// The overview's rows: machine, and its trouble cell as text (tags left out).
std::vector<std::pair<std::string, std::string>> overviewRows(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string mark = "<tr class=\"machine\"><td class=\"machine\"><a href=\"";
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        size_t name = page.find('>', at + mark.size()) + 1;
        size_t cell = page.find("<td class=\"trouble\">", at) + 20;
        std::string html = page.substr(cell, page.find("</td>", cell) - cell), text;
        bool inTag = false;
        for (char c : html) {
            if (c == '<') inTag = true;
            else if (c == '>') inTag = false;
            else if (!inTag) text += c;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.emplace_back(page.substr(name, page.find('<', name) - name), text);
    }
    return out;
}

// Silence within the day, from each machine's own copies and the report's
// clock (05:00): a partial copy made too long ago, measured against the
// machine's own cadence where two of its copies show it, else three hours.
TEST(ReportFindingsTestFleet, AMachineWhosePartialCopiesStoppedIsSilentWithinTheDay) {
    inUtc();
    TempDir dir;
    const std::string storage = dir / "storage";
    const long long now = at(TODAY, 5, 0);
    auto copy = [](const std::string& machine, long long day, long long last, long long madeAt) {
        return partialCopy(Day(machine, day, 2, {"sda"}, {"eth0"})
                               .start(thresholds(day))
                               .readings(day + 60, last, [](long long, Reading&) {})
                               .text(),
                           madeAt);
    };
    struct Row {
        const char* machine;
        std::function<void()> place;
        std::string flag;  // in its row; empty: not silent
    };
    const std::vector<Row> rows = {
        {"sending", [&] { place(storage, "sending", "20240306", copy("sending", TODAY, at(TODAY, 4, 50), at(TODAY, 4, 55))); },
         ""},
        {"stopped", [&] { place(storage, "stopped", "20240306", copy("stopped", TODAY, at(TODAY, 2, 10), at(TODAY, 2, 10))); },
         "silent since 02:10"},
        {"finished-only",
         [&] { place(storage, "finished-only", "20240305", reporttest::gzipMember(batchDay(YESTERDAY).text(), 1)); }, ""},
        {"stopped-yesterday",
         [&] {
             place(storage, "stopped-yesterday", "20240305",
                   copy("stopped-yesterday", YESTERDAY, at(YESTERDAY, 14, 0), at(YESTERDAY, 14, 0)));
         },
         "silent since 2024-03-05 14:00"},
        // Copies 30 min apart (23:50, 00:20): silent after 90 min.
        {"every-30-min",
         [&] {
             place(storage, "every-30-min", "20240305",
                   copy("every-30-min", YESTERDAY, at(YESTERDAY, 23, 50), at(YESTERDAY, 23, 50)));
             place(storage, "every-30-min", "20240306", copy("every-30-min", TODAY, at(TODAY, 0, 20), at(TODAY, 0, 20)));
         },
         "silent since 00:20"},
        // Copies 8 hours apart (18:00, 02:00): three hours since the last are no silence.
        {"every-8-hours",
         [&] {
             place(storage, "every-8-hours", "20240305",
                   copy("every-8-hours", YESTERDAY, at(YESTERDAY, 18, 0), at(YESTERDAY, 18, 0)));
             place(storage, "every-8-hours", "20240306", copy("every-8-hours", TODAY, at(TODAY, 2, 0), at(TODAY, 2, 0)));
         },
         ""},
        // A copy that does not say when it was made: no judgement within the day.
        {"unsaid", [&] { place(storage, "unsaid", "20240306", copy("unsaid", TODAY, at(TODAY, 0, 30), 0)); }, ""},
    };
    for (const Row& row : rows) row.place();
    StorageRun run;
    run.now = now;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runStorageReport(*directoryTree(storage), run), REPORT_OK);
    testing::internal::GetCapturedStderr();
    const std::string overview = readFile(storage + "/index.html");
    const auto shown = overviewRows(overview);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.machine);
        auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& r) { return r.first == row.machine; });
        ASSERT_NE(it, shown.end());
        if (row.flag.empty()) EXPECT_EQ(it->second.find("silent"), std::string::npos) << it->second;
        else EXPECT_NE(it->second.find(row.flag), std::string::npos) << it->second;
    }
    // The silent ones first, the longest silence first.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0].first, "stopped-yesterday");
    EXPECT_EQ(shown[1].first, "every-30-min");
    EXPECT_EQ(shown[2].first, "stopped");
    // Its machine page says so too, and a second run, from the pages'
    // summaries, knows when each copy was made.
    EXPECT_NE(readFile(storage + "/stopped/index.html").find("silent since 02:10"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runStorageReport(*directoryTree(storage), run), REPORT_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(storage + "/index.html"), overview);
}

// A fleet at 05:00 with an incident of each kind: the overview lists them
// worst first with their device and since when, no machine is falsely
// silent, and a clock years ahead is flagged without moving the fleet's day.
// (The window ends at 04:55, the fleet's last record.)
TEST(ReportFindingsTestFleet, TheOverviewRanksThePlantedIncidentsFirstWithDeviceAndStart) {
    inUtc();
    TempDir dir;
    const std::string storage = dir / "storage";
    const long long now = at(TODAY, 5, 0);
    const long long todayEnd = at(TODAY, 4, 55);
    auto gz = [](const Day& d) { return reporttest::gzipMember(d.text(), Z_BEST_SPEED); };
    // Yesterday's quiet day of most machines, made by qlf-generate.
    auto quiet = [&](const std::string& machine) {
        place(storage, machine, "20240305", reporttest::generatedCopy(dir, machine, "20240305", 20));
    };
    for (const char* m : {"disk", "memory", "one-cpu", "damaged", "quiet-partial"}) quiet(m);
    place(storage, "disk", "20240306", partialCopy(diskDay(TODAY, todayEnd).text()));
    place(storage, "memory", "20240306", partialCopy(memoryDay(TODAY, todayEnd).text()));
    place(storage, "one-cpu", "20240306", partialCopy(oneCpuDay(TODAY, todayEnd).text()));
    place(storage, "faults", "20240305", gz(faultsDay(YESTERDAY)));
    place(storage, "network", "20240305", gz(networkDay(YESTERDAY)));
    place(storage, "cpu-system", "20240305", gz(cpuSystemDay(YESTERDAY)));
    // Finished days only (no partial copies): yesterday's is there, so not silent.
    place(storage, "batch", "20240304", gz(batchDay(YESTERDAY - 86400)));
    place(storage, "batch", "20240305", gz(batchDay(YESTERDAY)));
    place(storage, "quiet-partial", "20240306",
          partialCopy(Day("quiet-partial", TODAY, 2, {"sda"}, {"eth0"})
                          .start(thresholds(TODAY))
                          .readings(TODAY + 60, todayEnd, [](long long, Reading&) {})
                          .text()));
    place(storage, "damaged", "20240306", "not gzip and not a day's file");
    const std::string whole = gz(faultsDay(YESTERDAY));
    place(storage, "incomplete", "20240305", whole.substr(0, whole.size() / 2));
    // Silent: its last day three days ago.
    place(storage, "silent", "20240302", reporttest::generatedCopy(dir, "silent", "20240302", 20));
    // A clock years ahead: a copy of 9999-12-31 beside a day whose header
    // says that date under yesterday's name.
    place(storage, "clock", "99991231", reporttest::generatedCopy(dir, "clock", "99991231", 5));
    place(storage, "clock", "20240305", reporttest::generatedCopy(dir, "clock", "99991231", 5));

    StorageRun run;
    run.now = now;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runStorageReport(*directoryTree(storage), run), REPORT_INPUT_FAILED);
    testing::internal::GetCapturedStderr();
    const std::string overview = readFile(storage + "/index.html");

    // Worst first: silence since three days, the damaged and the cut copies
    // of the last 24 hours (half a day each), the fixed limits by how long
    // they lasted (sdc 2 h 25 min, memory 2 h 15 min), the clock; then the
    // thresholds by how long, then the machines without trouble by name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"silent", "silent since 2024-03-03"},
        {"damaged", "1 damaged: not a QLF log (it does not begin with {&quot;log&quot;:[)"},
        {"incomplete", "1 incomplete: damaged gzip data: unexpected end of file"},
        {"disk", "sdc busy 100 % from 02:30 (still)"},
        {"memory", "memory used 98 %, swap used and growing 2.1 GiB, major page faults 150/s from 02:40 (still)"},
        {"clock", "clock ahead: a copy dated 9999-12-31, after 2024-03-06 of this report"},
        {"one-cpu", "CPU user 50 % (mean of 2 CPUs; cpu1 100 %) 01:00\u201302:10"},
        {"cpu-system", "CPU system 45 % (mean of 4 CPUs; cpu1 50 %) 2024-03-05 23:00\u20132024-03-05 23:39"},
        {"faults", "major page faults 20/s 2024-03-05 21:00\u20132024-03-05 21:30"},
        {"network", "received 59.0 MB/s (mean of 2 interfaces; eth1 118 MB/s) 2024-03-05 22:15\u20132024-03-05 22:35"},
        {"batch", ""},
        {"quiet-partial", "today, as of 04:55"},
    };
    const auto rows = overviewRows(overview);
    ASSERT_EQ(rows.size(), expected.size()) << overview;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(rows[i].first, expected[i].first);
        EXPECT_NE(rows[i].second.find(expected[i].second), std::string::npos) << rows[i].second;
    }
    // No machine silent but the silent one: the clock ahead moves no day.
    EXPECT_EQ(reporttest::count(overview, "silent since"), 1u);
    // The clock machine's own page says so too; its yesterday, whose header
    // is dated 9999-12-31, stands under its name's date.
    EXPECT_NE(readFile(storage + "/clock/index.html").find("clock ahead"), std::string::npos);
    EXPECT_NE(readFile(storage + "/clock/index.html").find(">20240305</a>"), std::string::npos);
    // The busiest disk named and coloured by its limit; the window's peaks.
    EXPECT_NE(overview.find("<td class=\"figure limit\">sdc 100 %</td>"), std::string::npos);
    EXPECT_NE(overview.find("<td class=\"figure limit\">98 %</td>"), std::string::npos);
    EXPECT_NE(overview.find("<td class=\"figure over\">eth1 118 MB/s</td>"), std::string::npos);
    EXPECT_NE(overview.find("<td class=\"figure over\">150/s</td>"), std::string::npos);
    EXPECT_NE(overview.find("Made 2024-03-06 05:00 UTC"), std::string::npos);
    EXPECT_NE(readFile(storage + "/disk/index.html").find("Made 2024-03-06 05:00 UTC"), std::string::npos);
    // The day's page of the disk opens on it.
    const std::string diskPage = readFile(storage + "/disk/2024/daemon.log.20240306.qlf.html");
    EXPECT_LT(diskPage.find("<div class=\"crossed\">"), diskPage.find("<svg"));
    EXPECT_NE(diskPage.find("<td>sdc busy</td><td>sdc</td><td>from 02:30 (still)</td><td>100 %</td>"),
              std::string::npos);

    // Again from the pages made before (their summaries carry the findings):
    // the same overview.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runStorageReport(*directoryTree(storage), run), REPORT_INPUT_FAILED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(storage + "/index.html"), overview);
    // A header whose date is not its name's is said on its machine's row
    // (here behind the copy dated ahead, which stands first).
    {
        DayEntry d;
        d.machine = "header";
        d.year = "2024";
        d.copyName = "daemon.log.20240305.qlf.gz";
        d.date = 20240305;
        d.readable = true;
        d.dateProblem = "dates disagree: header 9999-12-31, name 2024-03-05";
        std::vector<MachineRow> one = machineRows({d}, now);
        EXPECT_EQ(one.at(0).clockProblem, d.dateProblem);
        EXPECT_NE(flagsHtml(one[0]).find("<span class=\"flag clock\">dates disagree"), std::string::npos);
        EXPECT_EQ(one[0].worstTrouble.level, 3);
    }
    // The network's longer burst of yesterday's 02:15 is more than 24 hours old.
    EXPECT_EQ(overview.find("02:15"), std::string::npos);

    // Two shards and their assembly: the same overview, the findings kept
    // in the states.
    const std::string sharded = dir / "sharded";
    std::filesystem::copy(storage, sharded, std::filesystem::copy_options::recursive);
    for (const auto& e : std::filesystem::recursive_directory_iterator(sharded))
        if (e.path().extension() == ".html") std::filesystem::remove(e.path());
    testing::internal::CaptureStderr();
    for (int shard = 0; shard < 2; ++shard) {
        StorageRun part = run;
        part.shard = shard;
        part.shards = 2;
        runStorageReport(*directoryTree(sharded), part);
    }
    StorageRun assembly = run;
    assembly.assemble = 2;
    EXPECT_EQ(runStorageReport(*directoryTree(sharded), assembly), REPORT_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(sharded + "/index.html"), overview);
}

}  // namespace
