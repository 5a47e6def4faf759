/*
 * Follows the processes named in a day's records from the log text to the reports built on it.
 * Hand-made text and records test the reader's limits, the ranking of processes and units over a
 * stretch, and the wording of figures. Fixture files and generated days then go through readDay
 * into the day page, the CSV tables, the findings, their JSON summary and the fleet overview. Much
 * of it works by comparison: the same data with and without processes must give the same output
 * once the process parts are cut away. Tests that check printed times set the time zone to UTC
 * first.
 */
#include "report/attribution.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <filesystem>
#include <functional>

#include "report/csv.h"
#include "report/dayreading.h"
#include "report/findingjson.h"
#include "report/html.h"
#include "report/overview.h"
#include "report/qlfreader.h"
#include "report/storagereport.h"
#include "report/storagetree.h"
#include "report_fleet_days.h"
#include "report_test_support.h"
#include "testutil.h"

using testutil::fixturePath;
using testutil::readFile;

namespace {

// The four figures at the end are all long long, so the compiler does not notice a swapped pair:
// milliseconds of CPU, major faults, bytes of I/O, kilobytes resident. A test passes -1 for bytes
// to stand for a figure that was left out.
QLFProcess process(long long pid, long long start, const char* command, const char* unit, long long cpu,
                   long long faults, long long bytes, long long rss) {
    QLFProcess p;
    p.pid = pid;
    p.start = start;
    p.command = command;
    p.unit = unit;
    p.cpuMilliseconds = cpu;
    p.majorFaults = faults;
    p.ioBytes = bytes;
    p.rssKilobytes = rss;
    return p;
}

// Marks the record as naming processes even when the list is empty. A record without any is built
// by hand from a plain QLFMeasurement instead, whose flag is left alone.
QLFMeasurement record(long long time, std::vector<QLFProcess> processes) {
    QLFMeasurement m;
    m.timestamp = time;
    m.hasProcesses = true;
    m.processWindowSeconds = 60;
    m.processes = std::move(processes);
    return m;
}

// Collects the measurements in file order. The reader's own result is not looked at here, so a
// caller learns of a failure from the error text, and has to clear that text between calls to tell
// one reading from the next.
std::vector<QLFMeasurement> readAll(const std::string& text, std::string* error) {
    std::vector<QLFMeasurement> out;
    QLFRecordHandlers handlers;
    handlers.measurement = [&](const QLFMeasurement& m) { out.push_back(m); };
    readQLFText(text, handlers, error);
    return out;
}

// Changes the zone of the whole test process and does not put it back, so tests that run later in
// the same process see UTC too. Needed wherever an expected text holds a clock time such as
// 08:02:00.
void inUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace

// The reader takes a record's processes as written, a record without them
// as before, and stops at a record naming more than quarld ever writes.
TEST(AttributionTest, TheReaderTakesTheProcessesBounded) {
    std::string error;
    std::vector<QLFMeasurement> records = readAll(readFile(fixturePath("report/processes.qlf")), &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(records.size(), 3u);
    ASSERT_TRUE(records[0].hasProcesses);
    EXPECT_EQ(records[0].processWindowSeconds, 60);
    ASSERT_EQ(records[0].processes.size(), 2u);
    const QLFProcess& dump = records[0].processes[0];
    EXPECT_EQ(dump.pid, 4242);
    EXPECT_EQ(dump.start, 98765);
    EXPECT_EQ(dump.command, "pg_dump");
    EXPECT_EQ(dump.unit, "postgresql.service");
    EXPECT_EQ(dump.cpuMilliseconds, 30000);
    EXPECT_EQ(dump.majorFaults, 2);
    EXPECT_EQ(dump.ioBytes, 104857600);
    EXPECT_EQ(dump.rssKilobytes, 20480);
    EXPECT_EQ(records[1].processes[1].unit, "");  // left out
    // A record that names no processes has the flag unset, which is how later code tells it from a
    // record with an empty list.
    EXPECT_FALSE(records[2].hasProcesses);
    // The other sections are read as from the same file without processes.
    std::vector<QLFMeasurement> plain = readAll(readFile(fixturePath("report/processes-left-out.qlf")), &error);
    // Has to stop the test on a mismatch, since the loop below uses the same index for both files'
    // records.
    ASSERT_EQ(plain.size(), 3u);
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_FALSE(plain[i].hasProcesses);
        EXPECT_EQ(plain[i].memory[MEM_PAGE_FAULTS].text, records[i].memory[MEM_PAGE_FAULTS].text);
        EXPECT_EQ(plain[i].disks.size(), records[i].disks.size());
    }

    struct Row {
        const char* name;
        std::string processes;
        size_t count;
        std::string error;  // a part of it
    };
    auto many = [](int n, const std::string& one) {
        std::string text;
        for (int i = 0; i < n; ++i) text += (i ? "," : "") + one;
        return text;
    };
    // The two rows at 80 and 81 pin the limit from both sides: one process more and the reader
    // reports an error instead of keeping the first 80. Damage inside the list is milder: wrong
    // types still count as one process, and an object in place of the list gives none, both
    // without an error.
    const std::vector<Row> rows = {
        {"80 processes", many(80, R"({"i":1,"n":"x","c":1})"), 80, ""},
        {"81 processes", many(81, R"({"i":1,"n":"x","c":1})"), 0, "names more than 80 processes"},
        {"a long command is cut", R"({"i":1,"n":")" + std::string(5000, 'a') + R"(","c":1})", 1, ""},
        {"members of the wrong type read as missing", R"({"i":"one","n":7,"c":[1,2],"g":{"x":1}})", 1, ""},
        {"no list but an object", R"({"i":1})", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Recognises the object row by its exact text. If that row's text changes, this literal
        // must change with it, or the object is wrapped in brackets and the row tests an ordinary
        // list.
        const bool asObject = row.processes == R"({"i":1})";
        std::string text = "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"m\",\"totalcpu\":100.0,\"totalram\":1,"
                           "\"databusdevices\":[],\"networkinterfaces\":[]}]},\n\t{\"values\":[\n\t\t{\"m\":[{\"t\":5,"
                           "\"c\":[],\"r\":[],\"d\":[],\"n\":[],\"pw\":1,\"p\":" +
                           (asObject ? row.processes : "[" + row.processes + "]") + "}]}\n\t]\n\t}\n]\n}\n";
        error.clear();
        std::vector<QLFMeasurement> read = readAll(text, &error);
        if (!row.error.empty()) {
            // The record that went past the limit must not have reached the handler at all, so
            // nothing is collected besides the error.
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            EXPECT_TRUE(read.empty());
            continue;
        }
        EXPECT_EQ(error, "");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].processes.size(), row.count);
        // For the 5000-character command this is the real check: the count alone would pass even
        // if the name were kept at full length.
        for (const QLFProcess& p : read[0].processes) EXPECT_LE(p.command.size(), QLF_MAX_PROCESS_COMMAND);
    }
}

// Who did the most of a quantity over a stretch: the sum of each process's
// figures in the stretch's records (memory: its largest), a pid used again
// being another process; by unit likewise.
TEST(AttributionTest, TheTopProcessesAndUnitsOfAStretch) {
    DayProcesses day;
    day.add(record(100, {process(10, 1, "pg_dump", "postgresql.service", 3000, 5, 1000, 2048),
                         process(11, 1, "postgres", "postgresql.service", 500, 0, 50, 90000),
                         process(12, 7, "cron", "cron.service", 10, 0, 0, 100)}));
    day.add(record(160, {process(10, 1, "pg_dump", "postgresql.service", 4000, 20, 9000, 4096),
                         process(12, 9, "rsync", "", 2000, 30, -1, 500)}));  // pid 12 again, another process
    day.add(record(220, {process(13, 2, "tar", "backup.service", 9000, 0, 0, 10)}));
    QLFMeasurement without;
    without.timestamp = 300;
    day.add(without);
    // Three entries from the first record, two from the second and one from the third; the record
    // without processes adds none. Entries are counted per record, so pg_dump is here twice.
    EXPECT_EQ(day.entries().size(), 6u);

    struct Row {
        const char* name;
        ProcessQuantity q;
        long long from, to;
        std::vector<std::string> processes;  // "command total"
        std::vector<std::string> units;
    };
    // CPU from 100 to 160 takes in both end records: pg_dump has 3000 + 4000 = 7000, and cron's 10
    // falls off the list of three. The unit total is 7000 + 500 = 7500, and rsync, having no unit,
    // is in no unit's sum. Memory of a unit is added up within a record before the largest is
    // taken: 2048 + 90000 = 92048 at 100 against 4096 at 160, not 4096 + 90000. Totals of zero are
    // not listed.
    const std::vector<Row> rows = {
        {"CPU over the first two records", ProcessQuantity::CpuTime, 100, 160,
         {"pg_dump 7000", "rsync 2000", "postgres 500"}, {"postgresql.service 7500", "cron.service 10"}},
        {"faults at one record", ProcessQuantity::MajorFaults, 160, 160, {"rsync 30", "pg_dump 20"},
         {"postgresql.service 20"}},
        {"bytes: left out counts for nothing", ProcessQuantity::DiskBytes, 0, 1000, {"pg_dump 10000", "postgres 50"},
         {"postgresql.service 10050"}},
        {"memory is a level: the largest", ProcessQuantity::ResidentMemory, 100, 160,
         {"postgres 90000", "pg_dump 4096", "rsync 500"}, {"postgresql.service 92048", "cron.service 100"}},
        {"a stretch without records", ProcessQuantity::CpuTime, 400, 500, {}, {}},
        {"the last record", ProcessQuantity::CpuTime, 220, 300, {"tar 9000"}, {"backup.service 9000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> processes, units;
        for (const ProcessShare& s : topProcesses(day, row.q, row.from, row.to, 3))
            processes.push_back(s.command + " " + std::to_string(s.total));
        for (const UnitShare& s : topUnits(day, row.q, row.from, row.to, 2))
            units.push_back(s.unit + " " + std::to_string(s.total));
        EXPECT_EQ(processes, row.processes);
        EXPECT_EQ(units, row.units);
    }
    // Over the whole day tar's single 9000 ms beats pg_dump's 7000 ms from two records, so the
    // order follows the totals and not the time of the records.
    std::vector<ProcessShare> top = topProcesses(day, ProcessQuantity::CpuTime, 0, 1000, 2);
    EXPECT_EQ(sharesText(top, ProcessQuantity::CpuTime), "tar (backup.service) 9.0 s CPU, pg_dump (postgresql.service) 7.0 s CPU");
}

TEST(AttributionTest, LabelsAndFigures) {
    EXPECT_EQ(processLabel("pg_dump", "postgresql.service"), "pg_dump (postgresql.service)");
    EXPECT_EQ(processLabel("kworker/0:1", ""), "kworker/0:1");
    struct Row {
        ProcessQuantity q;
        long long value;
        const char* text;
    };
    const std::vector<Row> rows = {
        {ProcessQuantity::CpuTime, 1530, "1.5 s CPU"},         {ProcessQuantity::CpuTime, 125000, "125 s CPU"},
        {ProcessQuantity::MajorFaults, 1, "1 fault"},          {ProcessQuantity::MajorFaults, 480, "480 faults"},
        {ProcessQuantity::DiskBytes, 512, "512 B"},            {ProcessQuantity::DiskBytes, 104857600, "100 MiB"},
        {ProcessQuantity::DiskBytes, 1572864, "1.5 MiB"},      {ProcessQuantity::ResidentMemory, 20480, "20.0 MiB resident"},
    };
    for (const Row& row : rows) EXPECT_EQ(quantityText(row.q, row.value), row.text);
}

// A day past the budget keeps what came first and says it.
TEST(AttributionTest, ADayKeepsABoundedNumberOfNamings) {
    DayProcesses day;
    std::vector<QLFProcess> eighty(80, process(1, 1, "x", "u", 1, 1, 1, 1));
    // The division rounds down, so two records more offer at least 81 entries beyond the budget,
    // whether or not the budget is a multiple of 80.
    const size_t records = DayProcesses::MAX_DAY_PROCESS_ENTRIES / 80 + 2;
    for (size_t i = 0; i < records; ++i) day.add(record(static_cast<long long>(i), eighty));
    // The size must equal the budget exactly, so a change that drops or keeps whole records would
    // fail here if the budget were not a multiple of 80.
    EXPECT_EQ(day.entries().size(), DayProcesses::MAX_DAY_PROCESS_ENTRIES);
    EXPECT_TRUE(day.truncated());
    // The thousands of entries carry the same command and unit, and that name is stored once
    // rather than per entry.
    EXPECT_EQ(day.names().size(), 1u);
}

// The day page: each maximum's tooltip and the "who" table name the
// processes of the record there by the chart's quantity; the same file
// without processes draws no such thing.
TEST(AttributionTest, TheDayPageSaysWhoAtEachPeak) {
    inUtc();
    DayReport day;
    std::string error;
    ASSERT_TRUE(readDay(fixturePath("report/processes.qlf"), &day, nullptr, &error)) << error;
    const std::string page = renderReportPage({day});
    EXPECT_NE(page.find("<h3>Who at each peak</h3>"), std::string::npos);
    struct Row {
        const char* name;
        std::string part;
    };
    // The rate in the first row is the record's own figure and not a sum over the processes: 8.33
    // a second over 60 s is about 500 faults, while the two named make 490. The other texts come
    // from the same record's processes, for example 524288000 bytes as 500 MiB.
    const std::vector<Row> rows = {
        {"the fault chart's maximum", "max 8.33 /s at 08:02:00 \u2014 pg_dump (postgresql.service) 480 faults, rsync 10 faults"},
        {"the who table's fault row",
         "<td style=\"text-align:left;overflow-wrap:anywhere\">Major page faults</td><td>08:02:00</td>"
         "<td style=\"text-align:left;overflow-wrap:anywhere\">pg_dump (postgresql.service) 480 faults, rsync 10 faults"
         "</td><td style=\"text-align:left;overflow-wrap:anywhere\">postgresql.service 480 faults</td>"},
        {"the CPU chart's maximum", "pg_dump (postgresql.service) 50 s CPU, rsync 0.1 s CPU"},
        {"the disk's maximum", "pg_dump (postgresql.service) 500 MiB, rsync 1.0 MiB"},
        {"memory", "pg_dump (postgresql.service) 40.0 MiB resident, rsync 1000 KiB resident"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(page.find(row.part), std::string::npos) << page.substr(0, 200);
    }

    DayReport plain;
    ASSERT_TRUE(readDay(fixturePath("report/processes-left-out.qlf"), &plain, nullptr, &error)) << error;
    const std::string plainPage = renderReportPage({plain});
    EXPECT_EQ(plainPage.find("Who at each peak"), std::string::npos);
    // Without processes the page holds no such dash anywhere. The dash therefore marks process
    // text, and the loop further down can cut by it.
    EXPECT_EQ(plainPage.find("\u2014"), std::string::npos);
    // Apart from the path, what the two pages share is drawn the same.
    std::string shown = page, plainShown = plainPage;
    // Removes the text from the first match of one mark up to the next match of the other, which
    // itself stays. Without the first mark nothing changes; without the second everything to the
    // end goes, and the comparison that follows fails.
    auto cut = [](std::string& text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at == std::string::npos) return;
        text.erase(at, text.find(to, at) - at);
    };
    cut(shown, "<h3>Who at each peak</h3>", "<h3>Starts");
    // Takes the process part off each tooltip and leaves the maximum and its time. Every round
    // removes the dash it found, so the search comes to an end.
    for (size_t at; (at = shown.find(" \u2014 ")) != std::string::npos;) shown.erase(at, shown.find("</title>", at) - at);
    // The two fixtures differ in their file names, which the pages show. Cutting from "processes"
    // up to ".qlf" makes both names read alike.
    for (std::string* text : {&shown, &plainShown}) cut(*text, "processes", ".qlf");
    EXPECT_EQ(shown, plainShown);
}

// processes.csv: a row per record and process, only for files that name them.
TEST(AttributionTest, TheCsvGetsAProcessesTable) {
    inUtc();
    testutil::TempDir out;
    CsvWriter csv;
    std::string error;
    ASSERT_TRUE(csv.open(out.path(), &error)) << error;
    DayReport day;
    ASSERT_TRUE(readDay(fixturePath("report/processes.qlf"), &day, &csv, &error)) << error;
    // The writer is closed before its files are read back, so a failure to finish them shows up
    // here and not as a puzzling difference in the text.
    ASSERT_TRUE(csv.close(&error)) << error;
    // Two of the fixture's three records name processes, two each, which makes four rows. The
    // process without a unit keeps its empty field, so the later columns do not shift.
    EXPECT_EQ(readFile(out / "processes.csv"),
              "machine,epoch,time,window_seconds,pid,start,command,unit,cpu_ms,major_faults,disk_bytes,rss_kb\n"
              "node1,1709625660,2024-03-05T08:01:00+00:00,60,4242,98765,pg_dump,postgresql.service,30000,2,104857600,20480\n"
              "node1,1709625660,2024-03-05T08:01:00+00:00,60,611,1200,postgres,postgresql.service,400,0,8192,912340\n"
              "node1,1709625720,2024-03-05T08:02:00+00:00,60,4242,98765,pg_dump,postgresql.service,50000,480,524288000,40960\n"
              "node1,1709625720,2024-03-05T08:02:00+00:00,60,77,5,rsync,,100,10,1048576,1000\n");

    testutil::TempDir plainOut;
    CsvWriter plainCsv;
    ASSERT_TRUE(plainCsv.open(plainOut.path(), &error)) << error;
    DayReport plain;
    ASSERT_TRUE(readDay(fixturePath("report/processes-left-out.qlf"), &plain, &plainCsv, &error)) << error;
    ASSERT_TRUE(plainCsv.close(&error)) << error;
    // The table must be missing, not merely empty but for its header. The other four tables must
    // come out byte for byte the same as with processes.
    EXPECT_FALSE(testutil::fileExists(plainOut / "processes.csv"));
    for (const char* name : {"cpu.csv", "memory.csv", "disk.csv", "network.csv"})
        EXPECT_EQ(readFile(plainOut / name), readFile(out / name)) << name;
}

namespace {

using namespace fleetdays;

// Goes through a real file because readDay takes a path. The directory is removed on return, while
// the filled day stays with the caller for rendering. A failed read marks the test as failed but
// does not stop it.
DayFindings foundIn(const std::string& text, DayReport* day) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "day.qlf", text);
    std::string error;
    EXPECT_TRUE(readDay(dir / "day.qlf", day, nullptr, &error)) << error;
    return dayFindings(*day);
}

// The result points into the findings passed in, so the caller has to keep them in a variable of
// its own for as long as it uses the pointer. Gives the first match, or null when no finding has
// the label.
const Finding* labelled(const DayFindings& found, const std::string& label) {
    for (const Finding& f : found.findings)
        if (findingLabel(f) == label) return &f;
    return nullptr;
}

}  // namespace

// Each finding names the processes of its stretch's records with the most
// of what crossed, at most three, a label once; the network and a stretch
// whose records name none, nobody. The day's page says it on the finding's
// line, and the pages' summaries carry it.
TEST(AttributionTest, EachFindingNamesWhoCausedIt) {
    inUtc();
    struct Row {
        const char* name;
        std::string kind;
        bool none;
        std::string label, who;
    };
    const std::vector<Row> rows = {
        {"a disk's stretch by bytes", "disk", false, "sdc busy",
         "pg_dump (postgresql.service), postgres (postgresql.service), rsync (backup.service)"},
        {"a fault burst by faults", "memory", false, "major page faults",
         "updatedb, java (app.service), pg_dump (postgresql.service)"},
        {"memory by resident memory", "memory", false, "memory used",
         "java (app.service), postgres (postgresql.service), pg_dump (postgresql.service)"},
        {"CPU by CPU time", "cpu", false, "CPU system",
         "rsync (backup.service), java (app.service), pg_dump (postgresql.service)"},
        {"the network names nobody", "network", false, "received", ""},
        {"records naming no processes", "disk", true, "sdc busy", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DayReport day;
        const DayFindings found = foundIn(incidentDay(row.kind, row.none), &day);
        const Finding* f = labelled(found, row.label);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->who, row.who);
        const std::string page = renderReportPage({day});
        if (!row.who.empty()) {
            // The dash and the names belong to the same table cell as the label. Rows expecting
            // nobody skip this and rely on the comparison of the empty text above.
            EXPECT_NE(page.find("<td>" + row.label + " \u2014 " + row.who + "</td>"), std::string::npos);
        }
        // Through a page's summary and back.
        DayFindings back;
        // Writing the JSON out as text and parsing it again, rather than handing the object over,
        // also tests that the names survive as they do in a page.
        ASSERT_TRUE(findingsFromJson(nlohmann::json::parse(findingsJson(found).dump()), &back));
        ASSERT_EQ(back.findings.size(), found.findings.size());
        for (size_t i = 0; i < back.findings.size(); ++i) EXPECT_EQ(back.findings[i].who, found.findings[i].who);
    }

    // Names are cut (at a character's start, with an ellipsis in the 32
    // bytes a command keeps) and control characters read as
    // "?" (a byte not UTF-8 the daemon writes as \u00XX, read as that character).
    Day odd("odd", YESTERDAY, 4, {"sda", "sdb", "sdc"}, {"eth0"});
    // The third disk, sdc, is made busy from 00:30 on; the earlier readings stay as generated,
    // which gives the finding a stretch of its own.
    odd.start(thresholds(YESTERDAY)).readings(YESTERDAY + 60, at(YESTERDAY, 1, 0), [&](long long t, Reading& r) {
        if (t < at(YESTERDAY, 0, 30)) return;
        r.busy[2] = 60000;
        r.namesProcesses = true;
        // The command is 31 letters, a two-byte character and four letters more, 37 bytes in all.
        // A plain cut at 32 would fall in the middle of the two-byte character.
        r.processes = {named(1, (std::string(31, 'a') + "\u00e9tude").c_str(), "x\x01y\xff<b>.service", 0, 0, 1, 0)};
    });
    DayReport day;
    const DayFindings oddFound = foundIn(odd.text(), &day);
    const Finding* f = labelled(oddFound, "sdc busy");
    ASSERT_NE(f, nullptr);
    // 29 letters and the three bytes of the ellipsis make exactly 32 bytes. The finding keeps the
    // angle brackets as they are; escaping them is left to the page, as the next check shows.
    EXPECT_EQ(f->who, std::string(29, 'a') + "\u2026 (x?y\u00ff<b>.service)");
    EXPECT_NE(renderReportPage({day}).find("x?y\u00ff&lt;b&gt;.service"), std::string::npos);
}

// A summary's who is bounded and may be missing (older runs): such a
// summary reads as before; one too long, or not text, is not trusted.
TEST(AttributionTest, ASummarysWhoIsBounded) {
    DayReport day;
    const DayFindings found = foundIn(incidentDay("disk"), &day);
    nlohmann::json j = findingsJson(found);
    ASSERT_TRUE(j["findings"][0].contains("who"));
    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        bool read;
        std::string who;
    };
    // The two rows around the bound differ by one character. A summary with a bad who is refused
    // as a whole, rather than read with the name dropped, while a missing who reads as an empty
    // one.
    const std::vector<Row> rows = {
        {"as written", [](nlohmann::json&) {}, true, found.findings[0].who},
        {"without who", [](nlohmann::json& f) { f.erase("who"); }, true, ""},
        {"at the bound", [](nlohmann::json& f) { f["who"] = std::string(MAX_FINDING_WHO, 'w'); }, true,
         std::string(MAX_FINDING_WHO, 'w')},
        {"past the bound", [](nlohmann::json& f) { f["who"] = std::string(MAX_FINDING_WHO + 1, 'w'); }, false, ""},
        {"not text", [](nlohmann::json& f) { f["who"] = 7; }, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes a fresh copy, so one row's damage does not carry over into the next.
        nlohmann::json changed = j;
        row.change(changed["findings"][0]);
        DayFindings back;
        EXPECT_EQ(findingsFromJson(changed, &back), row.read);
        if (row.read) {
            EXPECT_EQ(back.findings[0].who, row.who);
        }
    }
    // A day whose records name no processes writes no who at all.
    DayReport plainDay;
    const nlohmann::json none = findingsJson(foundIn(incidentDay("disk", true), &plainDay));
    EXPECT_EQ(none.dump().find("\"who\""), std::string::npos);
}

// The fleet's overview names who caused each machine's worst; a tree of the
// same days without the process keys gives every page and summary as the
// tree with them, but for what the processes add (who, the who table, the
// tooltips): those days' files come out as before.
TEST(AttributionTest, TheOverviewSaysWhoCausedTheWorst) {
    inUtc();
    testutil::TempDir dir;
    // The days with processes, and the same days written without the keys.
    auto withoutKeys = [](std::string text) {
        for (size_t at; (at = text.find(",\"pw\":")) != std::string::npos;) {
            // Cuts from the first process key through the bracket that closes the process list, so
            // that `"n":[],"pw":1,"p":[...]}]}` becomes `"n":[]}]}`. This depends on the process
            // keys being the last ones in a measurement; a key written after them would be lost or
            // the cut would run too far.
            text.erase(at, text.find("]}]}", at) + 1 - at);
        }
        return text;
    };
    const std::vector<std::pair<std::string, std::string>> days = {{"db-3", incidentDay("disk")},
                                                                   {"cache-1", incidentDay("memory")},
                                                                   {"build-7", incidentDay("cpu")},
                                                                   {"edge-1", incidentDay("network")}};
    for (const auto& [machine, text] : days) {
        place(dir / "with", machine, "20240305", reporttest::gzipMember(text, Z_BEST_SPEED));
        place(dir / "without", machine, "20240305", reporttest::gzipMember(withoutKeys(text), Z_BEST_SPEED));
    }
    // Shows that the cutting took effect. If both trees still named processes, the comparison
    // below would not test what it is meant to.
    ASSERT_EQ(withoutKeys(incidentDay("disk")).find("\"pw\""), std::string::npos);
    for (const char* tree : {"with", "without"}) {
        StorageRun run;
        // Both trees are reported for the same moment, so nothing in their pages can differ
        // because of the clock. Messages on stderr are captured and dropped to keep them out of
        // the test's output.
        run.now = at(YESTERDAY, 5, 0);
        testing::internal::CaptureStderr();
        runStorageReport(*directoryTree(dir / tree), run);
        testing::internal::GetCapturedStderr();
    }
    const std::string overview = readFile(dir / "with/index.html");
    struct Row {
        const char* name;
        std::string worst;
    };
    const std::vector<Row> rows = {
        {"the disk", "sdc busy 100 % 02:30\u201304:00 \u2014 pg_dump (postgresql.service), postgres (postgresql.service), "
                     "rsync (backup.service)"},
        {"memory and what goes with it", "memory used 98 %, major page faults 150/s 02:30\u201304:00 \u2014 java "
                                         "(app.service), postgres (postgresql.service), pg_dump (postgresql.service)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(overview.find(row.worst), std::string::npos) << overview;
    }
    // Without the keys: the overview as with them, but for who.
    std::string stripped = overview;
    // The names end where their span ends. The range of times uses a shorter dash without spaces,
    // so 02:30 to 04:00 stays in the text.
    for (size_t at; (at = stripped.find(" \u2014 ")) != std::string::npos;)
        stripped.erase(at, stripped.find("</span>", at) - at);
    EXPECT_EQ(readFile(dir / "without/index.html"), stripped);
    // And the day pages' summaries (their second line), but for their "who".
    auto summaryOf = [](const std::string& page) {
        // Takes the text between the first and the second line break. The JSON sits inside an HTML
        // comment on that line, and the opening and closing marks are taken off by their lengths.
        const size_t from = page.find('\n') + 1, to = page.find('\n', from);
        const std::string line = page.substr(from, to - from);
        const std::string open = "<!-- quarl-summary ", close = " -->";
        EXPECT_EQ(line.rfind(open, 0), 0u) << line;
        return nlohmann::json::parse(line.substr(open.size(), line.size() - open.size() - close.size()));
    };
    size_t summaries = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "without")) {
        // Leaves out the overview and whatever other pages lie outside a directory named 2024, so
        // that just the machines' day pages are compared.
        if (entry.path().extension() != ".html" || entry.path().parent_path().filename() != "2024") continue;
        ++summaries;
        const std::string plain = readFile(entry.path());
        EXPECT_EQ(plain.find("\"who\""), std::string::npos);
        std::string other = entry.path().string();
        // The 9 is the length of "/without/". The same page in the other tree differs in that one
        // directory.
        other.replace(other.find("/without/"), 9, "/with/");
        nlohmann::json with = summaryOf(readFile(other));
        // A std::function, because the lambda has to call itself. It removes the key at any depth,
        // in objects and lists alike, and erasing a key that is not there does nothing.
        std::function<void(nlohmann::json&)> drop = [&](nlohmann::json& v) {
            if (v.is_object()) {
                v.erase("who");
                for (auto& member : v) drop(member);
            } else if (v.is_array()) {
                for (auto& member : v) drop(member);
            }
        };
        drop(with);
        EXPECT_EQ(summaryOf(plain), with) << entry.path();
    }
    // One day page per machine, four here. Without this count the test would pass even if the loop
    // had found no page to compare.
    EXPECT_EQ(summaries, days.size());
}
