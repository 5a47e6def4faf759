// A storage run puts each machine's days aside once they are read
// (report/dayspill.h): the days come back as they were, and a run's memory
// does not grow with the copies it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report/dayspill.h"
#include "report_fleet_days.h"
#include "report_test_support.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

// A day with every field set to a value of its own.
DayEntry everyField(const std::string& machine, int n) {
    DayEntry d;
    d.machine = machine;
    d.year = "2024";
    d.copyName = "daemon.log.2024030" + std::to_string(n) + ".qlf.gz";
    d.pagePath = machine + "/2024/daemon.log.2024030" + std::to_string(n) + ".qlf.html";
    d.pageHref = "a%20long%20href/" + d.pagePath;
    d.date = 20240300 + n;
    d.records = 1440 + n;
    d.cpuUserMean = 12.345678901234567 + n;
    d.cpuPasses = 1400;
    d.cpuExpected = 1441;
    d.peaks = {99.5, 42.25, -1, 1.5e9};
    d.readable = n % 2 == 0;
    d.etag = "\"0123456789abcdef\"";
    d.links = {"prev.html", "prev", "../index.html#after-2024-x", "next day", "../../index.html", "../index.html", "copy.gz"};
    d.incomplete = n == 1 ? "damaged gzip data" : "";
    d.partialCopy = "today, as of 05:00";
    Finding f;
    f.quantity = "disk busy";
    f.where = "a-disk-with-a-long-name-" + std::to_string(n);
    f.meanOf = 3;
    f.meanOfWord = "disks";
    f.whereValue = 97.5;
    f.limit = true;
    f.bound = 90;
    f.level = 3;
    f.start = 1709600000;
    f.end = 1709603600;
    f.period = 60;
    f.toEnd = true;
    f.peak = 100;
    f.peakTime = 1709601000;
    f.unit = "%";
    f.chart = "chart-disk-busy";
    f.who = std::string(300, 'w') + "\xc3\xa9";
    d.found.findings = {f, f};
    d.found.findings[1].who.clear();
    HourPeaks h;
    h.from = 1709596800;
    h.cpuUser = 1, h.cpuSystem = 2, h.memory = 3, h.swap = 4, h.faults = 5, h.disk = 6, h.network = 7;
    h.disk_name = "sda";
    h.network_name = "an-interface-of-a-long-name";
    d.found.hours = {h, h, h};
    d.found.hours[2].from += 7200;
    d.lastRecord = 1709683140;
    d.madeAt = 1709683200 + n;
    d.notes = "3 notifications";
    d.dateProblem = "dates disagree: header 2024-03-04, name 2024-03-05";
    return d;
}

void expectSame(const DayEntry& a, const DayEntry& b) {
    EXPECT_EQ(a.machine, b.machine);
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.copyName, b.copyName);
    EXPECT_EQ(a.pagePath, b.pagePath);
    EXPECT_EQ(a.pageHref, b.pageHref);
    EXPECT_EQ(a.date, b.date);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.cpuUserMean, b.cpuUserMean);
    EXPECT_EQ(a.cpuPasses, b.cpuPasses);
    EXPECT_EQ(a.cpuExpected, b.cpuExpected);
    EXPECT_EQ(a.peaks.cpuUser, b.peaks.cpuUser);
    EXPECT_EQ(a.peaks.memoryUsed, b.peaks.memoryUsed);
    EXPECT_EQ(a.peaks.diskBusy, b.peaks.diskBusy);
    EXPECT_EQ(a.peaks.networkBytes, b.peaks.networkBytes);
    EXPECT_EQ(a.readable, b.readable);
    EXPECT_EQ(a.etag, b.etag);
    EXPECT_EQ(a.links.previousHref, b.links.previousHref);
    EXPECT_EQ(a.links.previousLabel, b.links.previousLabel);
    EXPECT_EQ(a.links.nextHref, b.links.nextHref);
    EXPECT_EQ(a.links.nextLabel, b.links.nextLabel);
    EXPECT_EQ(a.links.indexHref, b.links.indexHref);
    EXPECT_EQ(a.links.machineHref, b.links.machineHref);
    EXPECT_EQ(a.links.copyHref, b.links.copyHref);
    EXPECT_EQ(a.incomplete, b.incomplete);
    EXPECT_EQ(a.partialCopy, b.partialCopy);
    ASSERT_EQ(a.found.findings.size(), b.found.findings.size());
    for (size_t i = 0; i < a.found.findings.size(); ++i) {
        const Finding &f = a.found.findings[i], &g = b.found.findings[i];
        EXPECT_EQ(f.quantity, g.quantity);
        EXPECT_EQ(f.where, g.where);
        EXPECT_EQ(f.meanOf, g.meanOf);
        EXPECT_EQ(f.meanOfWord, g.meanOfWord);
        EXPECT_EQ(f.whereValue, g.whereValue);
        EXPECT_EQ(f.limit, g.limit);
        EXPECT_EQ(f.bound, g.bound);
        EXPECT_EQ(f.level, g.level);
        EXPECT_EQ(f.start, g.start);
        EXPECT_EQ(f.end, g.end);
        EXPECT_EQ(f.period, g.period);
        EXPECT_EQ(f.toEnd, g.toEnd);
        EXPECT_EQ(f.peak, g.peak);
        EXPECT_EQ(f.peakTime, g.peakTime);
        EXPECT_EQ(f.unit, g.unit);
        EXPECT_EQ(f.chart, g.chart);
        EXPECT_EQ(f.who, g.who);
    }
    ASSERT_EQ(a.found.hours.size(), b.found.hours.size());
    for (size_t i = 0; i < a.found.hours.size(); ++i) {
        const HourPeaks &h = a.found.hours[i], &k = b.found.hours[i];
        EXPECT_EQ(h.from, k.from);
        EXPECT_EQ(h.cpuUser, k.cpuUser);
        EXPECT_EQ(h.cpuSystem, k.cpuSystem);
        EXPECT_EQ(h.memory, k.memory);
        EXPECT_EQ(h.swap, k.swap);
        EXPECT_EQ(h.faults, k.faults);
        EXPECT_EQ(h.disk, k.disk);
        EXPECT_EQ(h.network, k.network);
        EXPECT_EQ(h.disk_name, k.disk_name);
        EXPECT_EQ(h.network_name, k.network_name);
    }
    EXPECT_EQ(a.lastRecord, b.lastRecord);
    EXPECT_EQ(a.madeAt, b.madeAt);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.dateProblem, b.dateProblem);
}

// Put aside in a file, or in memory where no file can be made; several
// machines at once, taken back in any order; a place that is none is refused.
TEST(ReportDaySpillTest, DaysComeBackAsTheyWerePutInAFileOrInMemory) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string directory;
        bool inFile;
    };
    const std::vector<Row> rows = {{"a file in the run's directory", dir.path(), true},
                                   {"no directory to make it in: memory", dir / "missing", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DaySpill spill(row.directory);
        std::vector<std::vector<DayEntry>> machines = {{everyField("web", 1), everyField("web", 2)},
                                                       {},
                                                       {everyField("db<&>", 3)}};
        std::vector<DaySpill::Place> places(machines.size());
        std::string error;
        for (size_t m = 0; m < machines.size(); ++m) ASSERT_TRUE(spill.put(machines[m], &places[m], &error)) << error;
        EXPECT_EQ(spill.inFileForTests(), row.inFile);
        for (size_t m = machines.size(); m-- > 0;) {
            std::vector<DayEntry> back;
            ASSERT_TRUE(spill.take(places[m], &back, &error)) << error;
            ASSERT_EQ(back.size(), machines[m].size());
            for (size_t d = 0; d < back.size(); ++d) expectSame(back[d], machines[m][d]);
        }
        DaySpill::Place wrong = places[0];
        wrong.text += 1;
        std::vector<DayEntry> back;
        EXPECT_FALSE(spill.take(wrong, &back, &error));
    }
    // Bytes that are no days: cut anywhere, or longer.
    const std::string text = serializedDays({everyField("web", 1)});
    std::vector<DayEntry> back;
    for (size_t cut : {size_t{0}, size_t{7}, text.size() / 2, text.size() - 1})
        EXPECT_FALSE(daysFromSerialized(text.substr(0, cut), &back)) << cut;
    EXPECT_FALSE(daysFromSerialized(text + "x", &back));
    EXPECT_TRUE(daysFromSerialized(text, &back));
}

// The days of MACHINES machines, DAYS each from 2024-01-01, in STORAGE:
// records in a few minutes of every hour (so each day has its 24 hours'
// peaks) and a disk at 100 % for a quarter of every other hour (12 findings).
void writeFleet(const std::string& storage, int machines, int days) {
    for (int m = 0; m < machines; ++m) {
        const std::string machine = "machine-" + std::to_string(m);
        std::filesystem::create_directories(storage + "/" + machine + "/2024");
        for (int d = 0; d < days; ++d) {
            const long long midnight = 1704067200LL + d * 86400LL;
            fleetdays::Day day(machine, midnight, 2, {"a-disk-of-a-long-name-0", "a-disk-of-a-long-name-1"},
                               {"an-interface-of-a-long-name-0"});
            day.start(fleetdays::thresholds(midnight));
            for (int h = 0; h < 24; ++h)
                day.readings(fleetdays::at(midnight, h, 0), fleetdays::at(midnight, h, h % 2 == 0 ? 15 : 2),
                             [&](long long, fleetdays::Reading& r) {
                                 if (h % 2 == 0) r.busy[1] = 60000;
                             });
            char date[16];
            time_t t = static_cast<time_t>(midnight);
            tm utc{};
            gmtime_r(&t, &utc);
            strftime(date, sizeof date, "%Y%m%d", &utc);
            reporttest::writeGzip(storage + "/" + machine + "/2024/daemon.log." + date + ".qlf.gz", day.text());
        }
    }
}

// Ten times the copies of the same machines, and the run's peak grows by
// far less than the days' entries would hold (some 14 KB each here: 24
// hours' peaks, 12 findings, links; 10 MB for the 720 more copies): the days
// are put aside as each machine is done.
TEST(ReportDaySpillTestRun, PeakMemoryDoesNotGrowWithTheCopiesRead) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps what is freed in caches of each size
    // (125 MB more for the larger run here, with no leak): its peak is not
    // the program's, and the run costs four times the CPU. The other storage
    // tests take the same path there.
    GTEST_SKIP() << "peak memory is measured in a tree without the address sanitizer";
#endif
    TempDir dir;
    const long long inheritedKiB = reporttest::runMeasured({"/bin/true"}, dir).peakKiB;
    long long peak[2] = {0, 0};
    const int days[2] = {8, 80};
    for (int k = 0; k < 2; ++k) {
        const std::string storage = dir / ("storage-" + std::to_string(k));
        writeFleet(storage, 10, days[k]);
        reporttest::MeasuredRun run = reporttest::runMeasured(
            {QUARL_REPORT_BINARY, "--storage", storage, "--jobs", "2", "--store-requests", "2"}, dir, {{"TZ", "UTC"}});
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        peak[k] = run.peakKiB - inheritedKiB;
        ASSERT_TRUE(std::filesystem::exists(storage + "/machine-9/2024/daemon.log.20240101.qlf.html"));
    }
    printf("peak over %d copies %lld KiB, over %d copies %lld KiB\n", 10 * days[0], peak[0], 10 * days[1], peak[1]);
    EXPECT_LT(peak[1] - peak[0], 4 * 1024 * reporttest::MEMORY_FACTOR);
}

}  // namespace
