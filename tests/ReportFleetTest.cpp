// The fleet's overview and the machines' pages of a storage tree, and the
// same pages from any number of jobs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "layout/notificationcopy.h"
#include "report/machinepage.h"
#include "report/overview.h"
#include "report_test_support.h"
#include "layout/storedmarker.h"
#include "report/reportline.h"
#include "report/shardstate.h"
#include "report/storagereport.h"
#include "report/storagetree.h"
#include "testutil.h"
#include "report/treenames.h"

namespace {

using reporttest::count;
using reporttest::generatedCopy;
using testutil::readFile;
using testutil::TempDir;

// Dates are whole numbers of the form yyyymmdd, so 20240306 / 10000 gives the year 2024 used as
// the directory. The text in incomplete does not make the day unreadable: readable stays true, and
// that is what tells an incomplete day from a damaged one.
DayEntry day(const std::string& machine, long long date, double cpuPeak, const std::string& incomplete = "") {
    DayEntry d;
    d.machine = machine;
    d.year = std::to_string(date / 10000);
    d.copyName = "daemon.log." + std::to_string(date) + ".qlf.gz";
    d.pageHref = machine + "/" + d.year + "/daemon.log." + std::to_string(date) + ".qlf.html";
    d.date = date;
    d.records = 10;
    // Half the peak, so that mean and peak can be told apart in a rendered row: a peak of 99 must
    // show 99.0 and 49.5. The other peaks are left unset and come out as "-".
    d.cpuUserMean = cpuPeak / 2;
    d.peaks.cpuUser = cpuPeak;
    d.readable = true;
    d.incomplete = incomplete;
    return d;
}

// Neither date nor readable is set, so the entry carries its day only in copyName. The reason goes
// into incomplete, the same field a partly read day uses, and is then reported as damage.
DayEntry unreadable(const std::string& machine, const std::string& copyName, const std::string& why) {
    DayEntry d;
    d.machine = machine;
    d.year = "2024";
    d.copyName = copyName;
    d.incomplete = why;
    return d;
}

// Noon of 6 March 2024 (UTC), the report's clock for the fleet below.
constexpr long long NOW = 1709726400;

// A fleet whose newest day is 6 March 2024, in machine and date order.
std::vector<DayEntry> fleet() {
    // Each machine stands for one state of the overview, and the machines are listed by name. "ok"
    // holds the cases of counting: 20240130 is 36 days before the newest day, and 20240305 occurs
    // twice, so its five entries give three arrivals.
    return {
        day("bad", 20240306, 10), unreadable("bad", "daemon.log.20240305.qlf.gz", "not a QLF log"),
        day("cut", 20240305, 30), day("cut", 20240306, 20, "line 6: damaged"),
        day("hot", 20240305, 95), day("hot", 20240306, 90),
        unreadable("none", "daemon.log.20240306.qlf.gz", "damaged gzip data"),
        // A damaged copy of a later day: not silent, only damaged.
        day("late", 20240304, 5), unreadable("late", "daemon.log.20240306.qlf.gz", "not a QLF log"),
        // Days of one date counted once; one outside the last 30 days not at all.
        day("ok", 20240130, 70), day("ok", 20240304, 40), day("ok", 20240305, 40), day("ok", 20240305, 50),
        day("ok", 20240306, 60),
        day("quiet", 20240301, 99), day("quiet", 20240303, 99),
    };
}

TEST(ReportFleetTest, OverviewRowsFlagsAndOrder) {
    std::vector<MachineRow> rows = machineRows(fleet(), NOW);
    struct Expected {
        std::string machine;
        long long latest;
        int arrived;
        long long silentSince;
        int damaged, incomplete;
        std::string flags;
    };
    // The worst trouble first: none of its days readable (as if silent for
    // the whole arrival window), silent since two days and a half, then the
    // copies of the window's days damaged or cut short (half a day each, by
    // name); the machines without trouble last, by name.
    const std::vector<Expected> expected = {
        {"none", 0, 0, 0, 1, 0,
         "<span class=\"flag damaged\">no readable day</span> "
         "<span class=\"flag damaged\">1 damaged: damaged gzip data</span> "},
        {"quiet", 20240303, 2, 20240304, 0, 0, "<span class=\"flag silent\">silent since 2024-03-04</span> "},
        {"bad", 20240306, 1, 0, 1, 0, "<span class=\"flag damaged\">1 damaged: not a QLF log</span> "},
        {"cut", 20240306, 2, 0, 0, 1, "<span class=\"flag incomplete\">1 incomplete: line 6: damaged</span> "},
        {"late", 20240304, 1, 0, 1, 0, "<span class=\"flag damaged\">1 damaged: not a QLF log</span> "},
        {"hot", 20240306, 2, 0, 0, 0, ""},
        {"ok", 20240306, 3, 0, 0, 0, ""},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].machine);
        EXPECT_EQ(rows[i].machine, expected[i].machine);
        EXPECT_EQ(rows[i].latestDate, expected[i].latest);
        EXPECT_EQ(rows[i].arrived, expected[i].arrived);
        EXPECT_EQ(rows[i].silentSince, expected[i].silentSince);
        EXPECT_EQ(rows[i].damaged, expected[i].damaged);
        EXPECT_EQ(rows[i].incomplete, expected[i].incomplete);
        EXPECT_EQ(flagsHtml(rows[i]), expected[i].flags);
    }
    // The latest day's figures are the newest copy's.
    EXPECT_EQ(rows[6].latest.peaks.cpuUser, 60);
    EXPECT_EQ(rows[5].latest.peaks.cpuUser, 90);

    // The order is total: the input's order does not change it.
    std::vector<DayEntry> reversed = fleet();
    std::stable_sort(reversed.begin(), reversed.end(),
                     [](const DayEntry& a, const DayEntry& b) { return a.machine > b.machine; });
    std::vector<MachineRow> again = machineRows(reversed, NOW);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(again[i].machine, rows[i].machine);

    // A silent fleet (one machine) is measured from its own newest day.
    EXPECT_EQ(machineRows({day("alone", 20200101, 5)}, NOW).at(0).silentSince, 0);
}

TEST(ReportFleetTest, OverviewPagesListEveryPageAndTheRowsInOrder) {
    // The pages' times are local: this test's are UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    std::vector<MachineRow> rows = machineRows(fleet(), NOW);
    ASSERT_EQ(rows.at(4).machine, "late");
    rows.erase(rows.begin() + 4);  // six machines: pages of 4 and 2
    auto pages = overviewPages(rows, NOW, 4);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].first, "index.html");
    EXPECT_EQ(pages[1].first, "index-2.html");
    EXPECT_EQ(count(pages[0].second, "<tr class=\"machine\">"), 4u);
    EXPECT_EQ(count(pages[1].second, "<tr class=\"machine\">"), 2u);
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(page, "<nav class=\"pages\">pages: "), 2u);  // above and below the table
        EXPECT_NE(page.find("6 machines, 4 in trouble;"), std::string::npos) << page;
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
    EXPECT_NE(pages[0].second.find("pages: <b>1</b> <a href=\"index-2.html\">2</a></nav>"), std::string::npos);
    EXPECT_NE(pages[1].second.find("pages: <a href=\"index.html\">1</a> <b>2</b></nav>"), std::string::npos);
    EXPECT_LT(pages[1].second.find(">hot</a>"), pages[1].second.find(">ok</a>"));
    // A machine row: its link, flags, latest day, arrivals and figures.
    // A machine row: its link, flags, latest day, arrivals, the window's
    // figures (none in these rows without hours) and the latest day's records.
    EXPECT_NE(pages[0].second.find(
                  "<tr class=\"machine\"><td class=\"machine\"><a href=\"quiet/index.html\">quiet</a></td><td "
                  "class=\"trouble\"><span class=\"flag silent\">silent since 2024-03-04</span> </td><td "
                  "class=\"figure\">2024-03-03</td><td class=\"figure\">2 of 30</td><td class=\"figure\">-</td><td "
                  "class=\"figure\">-</td><td class=\"figure\">-</td><td class=\"figure\">-</td><td "
                  "class=\"figure\">-</td><td class=\"figure\">-</td><td class=\"figure\">-</td><td "
                  "class=\"figure\">10</td></tr>"),
              std::string::npos)
        << pages[0].second;
    EXPECT_NE(pages[0].second.find("<td class=\"machine\"><a href=\"none/index.html\">none</a></td>"), std::string::npos);
    EXPECT_NE(pages[0].second.find("<p class=\"made\">Made 2024-03-06 12:00 UTC; times are local, UTC (UTC+00:00).</p>"),
              std::string::npos);

    // One page, without a page list, for a small fleet; and for none.
    auto one = overviewPages(rows, NOW);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].second.find("<nav class=\"pages\">"), std::string::npos);
    auto empty = overviewPages({}, NOW);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_NE(empty[0].second.find("No day's files in this tree."), std::string::npos);
}

TEST(ReportFleetTest, MachinePageListsDaysNewestFirstAndHostileNamesAreEscaped) {
    std::vector<DayEntry> days = {day("web<1>&", 20240304, 40), unreadable("web<1>&", "x.qlf.gz", "not a <QLF> log"),
                                  day("web<1>&", 20240306, 60, "line 3: cut")};
    std::vector<MachineRow> rows = machineRows(days, NOW);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].href, "web%3C1%3E%26/index.html");
    const std::string page = machinePage(rows[0], days, "../index.html", NOW);
    EXPECT_EQ(page.find("web<1>"), std::string::npos);
    EXPECT_EQ(page.find("<QLF>"), std::string::npos);
    EXPECT_NE(page.find("<h1>web&lt;1&gt;&amp;</h1>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"../index.html\">all machines</a>"), std::string::npos);
    size_t newest = page.find(">20240306</a>"), unread = page.find(">x.qlf.gz</td>"), oldest = page.find(">20240304</a>");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(unread, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, unread);
    EXPECT_LT(unread, oldest);
    // Each row but the oldest is where the "next day" of the day before it lands.
    EXPECT_NE(page.find("<td id=\"" + dayAfterAnchor(days[0].year, days[0].copyName) + "\">x.qlf.gz</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td id=\"" + dayAfterAnchor(days[1].year, days[1].copyName) + "\"><a href="),
              std::string::npos);
    EXPECT_EQ(count(page, "<td id=\"after-"), 2u);
    EXPECT_NE(page.find("<td>10 (incomplete: line 3: cut)</td>"), std::string::npos);
    EXPECT_NE(page.find("could not be read</td><td colspan=\"4\">not a &lt;QLF&gt; log</td>"), std::string::npos);
    // A sparkline of the peaks and one of the means, of the readable days.
    EXPECT_EQ(count(page, "class=\"sparkline\""), 2u);
    EXPECT_NE(page.find("1 damaged"), std::string::npos);
    EXPECT_NE(page.find("1 incomplete: line 3: cut"), std::string::npos);
}

// Dates are turned into day numbers for counting, since plain subtraction of yyyymmdd values
// breaks at the end of a month: 20240301 - 20240229 is 72, yet the days are adjacent.
TEST(ReportFleetTest, DatesCountDaysAcrossMonthsAndLeapYears) {
    struct Row {
        long long date, next;
    };
    // 2024 has a 29 February and 2023 has none. 2100 has none either, being divisible by 100 but
    // not by 400, which a rule of every fourth year would get wrong.
    const std::vector<Row> rows = {{20240228, 20240229}, {20240229, 20240301}, {20231231, 20240101},
                                   {20230228, 20230301}, {19700101, 19700102}, {21000228, 21000301}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date);
        // Goes through both conversions, so they must be inverse to each other and also step over
        // the end of the month.
        EXPECT_EQ(dateOfDayNumber(dayNumber(row.date) + 1), row.next);
    }
    // Day numbers count from 1 January 1970.
    EXPECT_EQ(dayNumber(19700101), 0);
    // 24 days remain in February 2024 after the 5th, and 6 more lead to 6 March, which makes 30.
    EXPECT_EQ(dayNumber(20240306) - dayNumber(20240205), 30);
    EXPECT_EQ(dayNumber(20241301), 0);  // no such month
}

// End to end: a tree of normal, silent, damaged and incomplete machines.

void place(const std::string& storage, const std::string& machine, const std::string& date, const std::string& bytes) {
    // The first four digits of the date name the year's directory, so a copy lands at
    // web-1/2024/daemon.log.20240306.qlf.gz below the storage directory.
    const std::string directory = storage + "/" + machine + "/" + date.substr(0, 4);
    // Succeeds as well when the directory is there already, so several days of one machine can be
    // placed one after another.
    std::filesystem::create_directories(directory);
    testutil::writeFile(directory + "/daemon.log." + date + ".qlf.gz", bytes);
}

// A page without the line that says when it was made (runs a minute apart
// differ in it alone).
std::string withoutMadeAt(std::string page) {
    size_t at = page.find("<p class=\"made\">");
    if (at != std::string::npos) page.erase(at, page.find("</p>", at) + 4 - at);
    return page;
}

// Every page below the tree, by path.
std::map<std::string, std::string> pagesOf(const std::string& storage) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(storage))
        if (e.is_regular_file() && e.path().extension() == ".html")
            out[std::filesystem::relative(e.path(), storage).string()] = withoutMadeAt(readFile(e.path().string()));
    return out;
}

std::vector<std::string> rowMachines(const std::string& overview) {
    std::vector<std::string> out;
    const std::string mark = "<tr class=\"machine\"><td class=\"machine\"><a href=\"";
    for (size_t at = overview.find(mark); at != std::string::npos; at = overview.find(mark, at + 1)) {
        size_t begin = overview.find('>', at + mark.size()) + 1;
        out.push_back(overview.substr(begin, overview.find('<', begin) - begin));
    }
    return out;
}

TEST(ReportFleetTest, TreeOfTroubledMachinesIsReportedTheSameByOneJobAndByEight) {
    TempDir dir;
    const std::string storage = dir / "storage";
    for (const char* date : {"20240304", "20240305", "20240306"}) place(storage, "web-1", date, generatedCopy(dir, "web-1", date, 20));
    place(storage, "old-db", "20240302", generatedCopy(dir, "old-db", "20240302", 20));
    place(storage, "broken", "20240306", "not gzip and not a day's file");
    place(storage, "broken", "20240305", generatedCopy(dir, "broken", "20240305", 20));
    const std::string whole = generatedCopy(dir, "cut", "20240306", 100);
    place(storage, "cut", "20240306", whole.substr(0, whole.size() / 2));

    auto one = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage, "--jobs", "1", "--store-requests", "1"});
    EXPECT_EQ(one.exitStatus, 1);
    EXPECT_EQ(one.err, "quarl-report: " + storage + "/broken/2024/daemon.log.20240306.qlf.gz: not a QLF log (it "
                       "does not begin with {\"log\":[)\n"
                       "quarl-report: " + storage + "/cut/2024/daemon.log.20240306.qlf.gz: damaged gzip data: "
                       "unexpected end of file\n");
    const std::map<std::string, std::string> pages = pagesOf(storage);
    const std::string overview = pages.at("index.html");
    // Silent first; then the damaged and the incomplete one (a copy of the
    // last 24 hours each, by name).
    EXPECT_EQ(rowMachines(overview), (std::vector<std::string>{"old-db", "broken", "cut", "web-1"}));
    EXPECT_NE(overview.find("silent since 2024-03-03"), std::string::npos);
    EXPECT_NE(overview.find("1 damaged: not a QLF log (it does not begin with {&quot;log&quot;:[)"), std::string::npos);
    EXPECT_NE(overview.find("1 incomplete: damaged gzip data: unexpected end of file"), std::string::npos);
    EXPECT_NE(overview.find("<td class=\"figure\">3 of 30</td>"), std::string::npos);  // web-1
    EXPECT_NE(overview.find("4 machines, 3 in trouble;"), std::string::npos);
    // The generated days have readings of memory, a disk and an interface
    // in the last 24 hours.
    const std::string webRow = overview.substr(overview.find("\">web-1</a>"));
    EXPECT_EQ(webRow.substr(0, webRow.find("</tr>")).find(">-<"), std::string::npos) << overview;
    for (const char* machine : {"web-1", "old-db", "broken", "cut"}) {
        SCOPED_TRACE(machine);
        ASSERT_TRUE(pages.count(std::string(machine) + "/index.html"));
        EXPECT_NE(overview.find("<a href=\"" + std::string(machine) + "/index.html\">"), std::string::npos);
    }
    const std::string web = pages.at("web-1/index.html");
    EXPECT_EQ(count(web, "<tr class=\"day\">"), 3u);
    EXPECT_LT(web.find(">20240306</a>"), web.find(">20240305</a>"));
    EXPECT_LT(web.find(">20240305</a>"), web.find(">20240304</a>"));
    EXPECT_NE(web.find("<a href=\"../web-1/2024/daemon.log.20240306.qlf.html\">"), std::string::npos);
    EXPECT_NE(pages.at("cut/index.html").find("(incomplete: damaged gzip data: unexpected end of file)"),
              std::string::npos);

    // Made again from nothing by eight jobs, or eight requests at a time, or
    // both: the same pages, the same lines.
    for (const auto& [jobs, requests] : std::vector<std::pair<std::string, std::string>>{
             {"8", "8"}, {"1", "8"}, {"8", "1"}}) {
        SCOPED_TRACE("--jobs " + jobs + " --store-requests " + requests);
        for (const auto& [path, text] : pages) std::filesystem::remove(storage + "/" + path);
        auto eight = testutil::runProcess(
            {QUARL_REPORT_BINARY, "--storage", storage, "--jobs", jobs, "--store-requests", requests});
        EXPECT_EQ(eight.exitStatus, one.exitStatus);
        EXPECT_EQ(eight.err, one.err);
        EXPECT_EQ(pagesOf(storage), pages);
    }
    // And again, from the pages made before: the overview does not change.
    auto kept = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage, "--jobs", "8"});
    EXPECT_EQ(kept.err, one.err);
    EXPECT_EQ(pagesOf(storage), pages);
}

// PAGES with every mention of the tree FROM as TO (a day's page names its copy by path).
std::map<std::string, std::string> movedTo(std::map<std::string, std::string> pages, const std::string& from,
                                           const std::string& to) {
    for (auto& [path, text] : pages)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return pages;
}

TEST(ReportFleetTest, ANewDayLeavesTheDayBeforeAsItWasAndGivesThePagesOfARunFromNothing) {
    TempDir dir;
    const std::string storage = dir / "storage", fresh = dir / "fresh";
    auto both = [&](const std::string& machine, const std::string& date, int records) {
        const std::string bytes = generatedCopy(dir, machine, date, records);
        place(storage, machine, date, bytes);
        place(fresh, machine, date, bytes);
    };
    both("m", "20241230", 10);
    both("m", "20241231", 12);
    both("n", "20241231", 8);
    auto first = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    // The day before's copy made unreadable, its time kept: a run that read
    // it again would say so.
    const std::string before = storage + "/m/2024/daemon.log.20241231.qlf.gz";
    struct stat st{};
    ASSERT_EQ(stat(before.c_str(), &st), 0);
    testutil::writeFile(before, "not gzip");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, before.c_str(), times, 0), 0);
    const std::string dayBefore = storage + "/m/2024/daemon.log.20241231.qlf.html";
    const std::string pageBefore = readFile(dayBefore);
    // The new day is of the next year: its link to the day before runs into 2024/.
    both("m", "20250101", 14);
    auto next = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
    EXPECT_EQ(next.exitStatus, 0);
    EXPECT_EQ(next.err, "");
    auto scratch = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", fresh});
    EXPECT_EQ(scratch.exitStatus, 0) << scratch.err;
    const std::map<std::string, std::string> pages = pagesOf(fresh);
    EXPECT_EQ(movedTo(pagesOf(storage), storage, fresh), pages);
    // The day before is not written again (its "Made" line is the first run's):
    // its "next" is the machine page's row after it, which is the new day's.
    EXPECT_EQ(readFile(dayBefore), pageBefore);
    EXPECT_NE(pageBefore.find("<a rel=\"next\" href=\"../index.html#after-2024-daemon.log.20241231.qlf.gz\">next day "
                              "&rarr;</a>"),
              std::string::npos);
    EXPECT_NE(pages.at("m/index.html")
                  .find("<td id=\"after-2024-daemon.log.20241231.qlf.gz\"><a href=\"../m/2025/daemon.log.20250101.qlf.html\">"),
              std::string::npos);
    EXPECT_NE(pages.at("m/2025/daemon.log.20250101.qlf.html")
                  .find("<a rel=\"prev\" href=\"../2024/daemon.log.20241231.qlf.html\">&larr; daemon.log.20241231</a>"),
              std::string::npos);
}

TEST(ReportFleetTest, OverviewPagesBeyondTheLastAreRemovedAndAMachineNamedAsOneIsLeftOut) {
    TempDir dir;
    const std::string storage = dir / "storage";
    place(storage, "web", "20240305", generatedCopy(dir, "web", "20240305", 10));
    place(storage, "index-2.html", "20240305", generatedCopy(dir, "index-2.html", "20240305", 10));
    // Pages of an earlier run over a larger fleet, and files the overview never names.
    const std::vector<std::string> gone = {"index-3.html", "index-12.html"};
    const std::vector<std::string> kept = {"index-1.html", "index-07.html", "index-notes.html", "index-3.htm"};
    for (const std::string& name : gone) testutil::writeFile(storage + "/" + name, "an earlier page\n");
    for (const std::string& name : kept) testutil::writeFile(storage + "/" + name, "not a page of ours\n");

    auto run = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "quarl-report: " + storage + "/index-2.html: skipped: a machine named as a page of the overview\n");
    for (const std::string& name : gone) EXPECT_FALSE(std::filesystem::exists(storage + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(readFile(storage + "/" + name), "not a page of ours\n") << name;
    EXPECT_TRUE(std::filesystem::is_directory(storage + "/index-2.html"));
    EXPECT_FALSE(std::filesystem::exists(storage + "/index-2.html/index.html"));
    EXPECT_FALSE(std::filesystem::exists(storage + "/index-2.html/2024/daemon.log.20240305.qlf.html"));
    EXPECT_EQ(rowMachines(readFile(storage + "/index.html")), (std::vector<std::string>{"web"}));
}

// A machine named index.html holds, in a directory, the overview's own
// place: it is left out, and the overview is written beside it under a name
// no machine can have, with a line, run after run.
TEST(ReportFleetTest, AMachineNamedAsTheOverviewCannotStopItFromBeingWritten) {
    TempDir dir;
    const std::string storage = dir / "storage";
    place(storage, "web", "20240305", generatedCopy(dir, "web", "20240305", 10));
    place(storage, "index.html", "20240305", generatedCopy(dir, "index.html", "20240305", 10));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto run = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, "quarl-report: " + storage + "/index.html: skipped: a machine named as a page of the overview\n"
                           "quarl-report: " + storage + "/index.html: a machine's directory holds the place of the "
                           "overview's page; it is " + storage + "/index~.html\n");
        EXPECT_EQ(rowMachines(readFile(storage + "/index~.html")), (std::vector<std::string>{"web"}));
        EXPECT_TRUE(std::filesystem::is_directory(storage + "/index.html"));
        EXPECT_FALSE(std::filesystem::exists(storage + "/index.html/index.html"));
        EXPECT_TRUE(std::filesystem::exists(storage + "/web/index.html"));
    }
}

}  // namespace

namespace {

// Compares a tree reported by one runner with an equal tree reported by two shards and then
// assembled. After that the second shard's state is made stale, then hostile, to see what the
// assembly does with it.
TEST(ReportFleetTest, TwoShardsAndTheAssemblyGiveTheOneRunnersPages) {
    TempDir dir;
    const std::string single = dir / "single", sharded = dir / "sharded";
    // Enough machines that both shards have some.
    std::vector<std::string> machines;
    for (int m = 0; m < 8; ++m) machines.push_back("node" + std::to_string(m));
    for (const std::string& tree : {single, sharded}) {
        for (size_t m = 0; m < machines.size(); ++m) {
            // node3 stops two days before the others, so it is silent when measured against the
            // fleet, and the assembled overview must say so as the single runner's does.
            const std::string date = m == 3 ? "20240304" : "20240306";
            // The number of records runs from 10 to 17 by machine, so rows exchanged between
            // machines would show as a difference.
            place(tree, machines[m], date, generatedCopy(dir, machines[m], date, 10 + static_cast<int>(m)));
        }
        place(tree, "node5", "20240305", "not a day's file");
    }
    int inFirst = 0;
    // The comparison is evaluated first and adds 1 or 0. shardOf counts shards from 0, while the
    // command line counts from 1: shard 0 is run as "1/2".
    for (const std::string& m : machines) inFirst += shardOf(m, 2) == 0;
    // If the names all fell into one shard, the comparison below would prove nothing about two.
    ASSERT_GT(inFirst, 0);
    ASSERT_LT(inFirst, 8);

    auto one = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", single});
    EXPECT_EQ(one.exitStatus, 1);
    auto shard1 = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--shard", "1/2"});
    auto shard2 = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--shard", "2/2"});
    // Each shard writes only beneath its own machines, and its state.
    EXPECT_FALSE(std::filesystem::exists(sharded + "/index.html"));
    for (const std::string& m : machines) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(std::filesystem::exists(sharded + "/" + m + "/index.html"));
    }
    // The sum leaves open which shard node5 belongs to: one run must fail with 1 and the other
    // succeed.
    EXPECT_EQ(shard1.exitStatus + shard2.exitStatus, 1);  // node5's damaged copy is one shard's
    // Error lines hold the path of the tree, which differs between the two, so it is replaced by a
    // fixed word before comparing. The search restarts after each replacement and ends because the
    // word does not contain the path.
    auto withoutTreeText = [](std::string text, const std::string& tree) {
        for (size_t at; (at = text.find(tree)) != std::string::npos;) text.replace(at, tree.size(), "TREE");
        return text;
    };
    // Only node5 causes a line, so it does not matter that the shards' outputs are joined in shard
    // order.
    EXPECT_EQ(withoutTreeText(shard1.err + shard2.err, sharded), withoutTreeText(one.err, single));
    // The number after --assemble is the count of shards. The status is 0 despite node5's damaged
    // copy, which its own shard has already reported.
    auto assembled = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "2"});
    EXPECT_EQ(assembled.exitStatus, 0) << assembled.err;
    EXPECT_EQ(assembled.err, "");

    // The pages differ only in where their copies were, the tree's name.
    auto withoutTree = [&](std::map<std::string, std::string> pages, const std::string& tree) {
        for (auto& [path, text] : pages) text = withoutTreeText(text, tree);
        return pages;
    };
    const auto expected = withoutTree(pagesOf(single), single);
    // Written as a comparison inside EXPECT_TRUE, so a failure does not print both sets of pages
    // in full.
    EXPECT_TRUE(withoutTree(pagesOf(sharded), sharded) == expected);

    // A runner that died half-way: some of its pages made, its state that of
    // the night before (with one machine fewer). Run again, it finishes them
    // and the assembly is whole again.
    const std::string state2 = sharded + "/" + shardStatePath(1, 2);
    // Kept to compare byte for byte with the state that the repeated run writes.
    const std::string fullState = readFile(state2);
    std::vector<MachineRow> rows;
    std::string error;
    // The functions take the shard's index from 0, so 1 is the shard started as "2/2".
    ASSERT_TRUE(parseShardState(fullState, 1, 2, &rows, &error)) << error;
    ASSERT_GE(rows.size(), 1u);
    const std::string dropped = rows.back().machine;
    rows.pop_back();
    // This state is well formed and lacks only its last machine, so it can be told from a current
    // one by nothing but its content.
    testutil::writeFile(state2, shardStateText(1, 2, rows));
    for (const std::string& m : machines)
        if (shardOf(m, 2) == 1 && m != machines.front()) std::filesystem::remove_all(sharded + "/" + m + "/index.html");
    // The dropped machine loses its day pages too, as if the runner had not reached it at all.
    for (const auto& e : std::filesystem::recursive_directory_iterator(sharded + "/" + dropped))
        if (e.path().extension() == ".html") std::filesystem::remove(e.path());
    auto stale = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "2"});
    // A stale state is not an error to the assembly, which lists the machines the states name and
    // so leaves out the dropped one.
    EXPECT_EQ(stale.exitStatus, 0);
    EXPECT_EQ(readFile(sharded + "/index.html").find(">" + dropped + "</a>"), std::string::npos);
    testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--shard", "2/2"});
    // The state must be the same text whether the pages were made in this run or found from an
    // earlier one.
    EXPECT_EQ(readFile(state2), fullState);
    testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "2"});
    EXPECT_TRUE(withoutTree(pagesOf(sharded), sharded) == expected);

    // A state missing or not to be trusted: one line, the other shard's
    // machines still on the overview.
    testutil::writeFile(state2, "{\"shard\":2,\"of\":2,\"machines\":[{\"machine\":\"../etc\"}]}");
    auto hostile = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "2"});
    EXPECT_EQ(hostile.exitStatus, 1);
    // The message names the state's path and counts its machines from 1. A name such as "../etc"
    // would lead out of the tree if it were used in a path.
    EXPECT_EQ(hostile.err, "quarl-report: " + sharded + "/" + shardStatePath(1, 2) +
                               ": machine 1: not a name of a storage tree\n");
    const std::string overview = readFile(sharded + "/index.html");
    for (const std::string& m : machines) {
        SCOPED_TRACE(m);
        // Both sides are truth values: a machine is on the overview exactly when it belongs to the
        // first shard, whose state is intact.
        EXPECT_EQ(overview.find(">" + m + "</a>") != std::string::npos, shardOf(m, 2) == 0);
    }
    // The tree was reported in two shards, so none of the three states asked for can be used, and
    // each gives its own line.
    auto missing = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "3"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(testutil::linesOf(missing.err).size(), 3u) << missing.err;
}

// A state is written a machine at a time, in the bytes the whole object
// dumped at once gives (keys in order, no markup), with and without markers.
TEST(ReportFleetTest, AShardStateWrittenAMachineAtATimeIsTheWholeObjectsText) {
    std::vector<MachineRow> rows = machineRows({day("web<1>&", 20240306, 50), day("db", 20240305, 20)}, NOW);
    MarkerProgress progress;
    progress.from = "2024-03-05";
    progress.followed["db"]["2024-03-05/2024/daemon.log.20240305.qlf.gz"] = "t1";
    progress.again.insert("web<1>&");
    for (const MarkerProgress* p : std::vector<const MarkerProgress*>{nullptr, &progress}) {
        SCOPED_TRACE(p ? "with markers" : "without");
        const std::string text = shardStateText(0, 1, rows, p);
        EXPECT_EQ(text.find('<'), std::string::npos);
        std::string whole;
        for (char c : nlohmann::json::parse(text).dump()) {
            if (c == '<') whole += "\\u003c";
            else if (c == '>') whole += "\\u003e";
            else if (c == '&') whole += "\\u0026";
            else whole += c;
        }
        EXPECT_EQ(text, whole + "\n");
        std::vector<MachineRow> back;
        std::string error;
        EXPECT_TRUE(parseShardState(text, 0, 1, &back, &error)) << error;
        EXPECT_EQ(back.size(), 2u);
    }
}

// A shard's state is read one machine at a time: a forged one of 20 MB of
// values beside its machines costs what its rows are, not a tree of every
// value (some 300 MiB), and the overview is made.
TEST(ReportFleetTest, AForgedShardStateCostsWhatItsMachinesAre) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::filesystem::create_directories(storage);
    MachineRow good = machineRows({day("web", 20240306, 50)}, NOW).at(0);
    const std::string valid = shardStateText(0, 1, {good});
    // Written in pieces: a child's peak counts what it had of this process
    // before its exec (measured by a child that does nothing, and left out).
    FILE* state = fopen((storage + "/" + shardStatePath(0, 1)).c_str(), "wb");
    ASSERT_NE(state, nullptr);
    fputs("{\"junk\":[", state);
    std::string piece;
    for (int i = 0; i < 100'000; ++i) piece += "[0],";
    for (int i = 0; i < 50; ++i) fwrite(piece.data(), 1, piece.size(), state);
    fputs(("0]," + valid.substr(1)).c_str(), state);
    fclose(state);
    const long long inheritedKiB = reporttest::runMeasured({"/bin/true"}, dir).peakKiB;
    reporttest::MeasuredRun run = reporttest::runMeasured({QUARL_REPORT_BINARY, "--storage", storage, "--assemble", "1"}, dir);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(rowMachines(readFile(storage + "/index.html")), (std::vector<std::string>{"web"}));
    EXPECT_LT(run.peakKiB - inheritedKiB, 64 * 1024 * reporttest::MEMORY_FACTOR);
}

TEST(ReportFleetTest, ShardStatesThatAreNotToBeTrustedAreRefused) {
    setenv("TZ", "UTC", 1);
    tzset();
    // A day with a finding and an hour's peaks: the state keeps the window.
    DayEntry web = day("web", 20240306, 50);
    Finding f;
    f.quantity = "disk busy";
    f.where = "sdc";
    f.limit = true;
    f.bound = 90;
    f.level = 3;
    f.start = NOW - 3600;
    f.end = NOW - 60;
    f.period = 60;
    f.toEnd = true;
    f.peak = 100;
    f.peakTime = NOW - 1800;
    f.unit = "%";
    f.chart = "chart-disk-busy";
    web.found.findings = {f};
    HourPeaks hour;
    hour.from = NOW - 3600;
    hour.disk = 100;
    hour.disk_name = "sdc";
    web.found.hours = {hour};
    web.partialCopy = "today, as of 11:59";
    web.lastRecord = NOW - 60;
    MachineRow good = machineRows({web}, NOW).at(0);
    const int shard = shardOf("web", 4);
    const std::string valid = shardStateText(shard, 4, {good});
    std::vector<MachineRow> rows;
    std::string error;
    ASSERT_TRUE(parseShardState(valid, shard, 4, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].machine, "web");
    EXPECT_EQ(rows[0].latest.peaks.cpuUser, 50);
    EXPECT_EQ(rows[0].recentDays, good.recentDays);
    EXPECT_EQ(shardStateText(shard, 4, rows), valid);
    // Read back, the window ranks the row as it did.
    rankRows(rows, NOW);
    EXPECT_EQ(rows[0].worstTrouble.text, good.worstTrouble.text);
    EXPECT_EQ(rows[0].worstTrouble.text, "sdc busy 100 % from 11:00 (still)");

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Row {
        std::string name, text, error;
    };
    const std::string other = "not the state of shard " + std::to_string(shard + 1) + " of 4";
    const std::vector<Row> table = {
        {"not JSON", "{\"shard\":", other},
        {"another shard's number", replaced("\"shard\":" + std::to_string(shard + 1), "\"shard\":9"), other},
        {"another count", replaced("\"of\":4", "\"of\":5"), other},
        {"a machine of another shard", replaced("\"machine\":\"web\"", "\"machine\":\"db\""),
         shardOf("db", 4) == shard ? "" : "machine 1: belongs to another shard"},
        {"a name with a slash", replaced("\"machine\":\"web\"", "\"machine\":\"a/b\""),
         "machine 1: not a name of a storage tree"},
        {"a negative count", replaced("\"damaged\":0", "\"damaged\":-1"), "machine 1: no valid damaged"},
        {"a figure as text", replaced("\"cpu_peak\":50.0", "\"cpu_peak\":\"50\""), "machine 1: no valid cpu_peak"},
        {"a date that is none", replaced("\"date\":20240306", "\"date\":20241340"), "machine 1: no valid date"},
        {"too many recent days", replaced("\"recent\":[", "\"recent\":[" + [] {
             std::string days;
             for (int i = 0; i < 30; ++i) days += "1,";
             return days;
         }()),
         "machine 1: no valid recent days"},
        {"a finding of a level that is none", replaced("\"level\":3", "\"level\":7"), "machine 1: no valid window"},
        {"a finding ending before it began", replaced("\"end\":" + std::to_string(NOW - 60), "\"end\":1"),
         "machine 1: no valid window"},
        {"a peak as text", replaced("\"peak\":100.0", "\"peak\":\"100\""), "machine 1: no valid window"},
        {"an hour's device name too long", replaced("\"disk_name\":\"sdc\"", "\"disk_name\":\"" + std::string(300, 'x') + "\""),
         "machine 1: no valid window"},
        {"a window of three days", replaced("\"window\":[", "\"window\":[{},{},"), "machine 1: no valid window"},
        {"too large", std::string(MAX_SHARD_STATE_BYTES + 1, ' '),
         "larger than " + std::to_string(MAX_SHARD_STATE_BYTES) + " bytes"},
        {"a value of 2 MiB", replaced("\"reason\":\"\"", "\"reason\":\"" + std::string(2 << 20, 'r') + "\""),
         "holds a value longer than 1 MiB, which no state does"},
        {"2 MiB of spaces", replaced("\"machines\":", "\"machines\":" + std::string(2 << 20, ' ')),
         "holds a value longer than 1 MiB, which no state does"},
        {"a machine of more values than a row and its markers", replaced("\"reason\":", "\"junk\":[" + [] {
             std::string values;
             for (int i = 0; i < 20000; ++i) values += "0,";
             return values;
         }() + "0],\"reason\":"),
         "machine 1: more values than a machine's row holds"},
        {"a machine that is no object", replaced("\"machines\":[", "\"machines\":[7,"), "machine 1: no name"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        if (row.error.empty()) continue;  // "db" falls into the same shard
        rows.clear();
        EXPECT_FALSE(parseShardState(row.text, shard, 4, &rows, &error));
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(rows.empty());
    }
}

}  // namespace

namespace {

// A directory whose copies have entity tags, as a bucket's have (their size
// and time), counting what the report asks of it.
class CountingTree : public StorageTree {
public:
    explicit CountingTree(const std::string& directory) : inner_(directoryTree(directory)) {}
    std::string location(const std::string& path) const override { return inner_->location(path); }
    bool list(std::vector<TreeFile>* files, std::string* error) override {
        if (!inner_->list(files, error)) return false;
        for (TreeFile& f : *files) {
            struct stat st{};
            stat(location(f.path()).c_str(), &st);
            f.etag = std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec);
        }
        return true;
    }
    int openCopy(const TreeFile& copy, std::string* error) override {
        ++copiesRead;
        return inner_->openCopy(copy, error);
    }
    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        ++pagesAsked;
        return inner_->pageSummaryLine(copy, pagePath, line);
    }
    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        ++pagesWritten;
        return inner_->writePage(path, text, error);
    }
    bool readSmall(const std::string& path, size_t maxBytes, std::string* text, std::string* error) override {
        ++smallReads;
        return inner_->readSmall(path, maxBytes, text, error);
    }
    int openSmall(const std::string& path, long long maxBytes, std::string* error) override {
        ++smallReads;
        return inner_->openSmall(path, maxBytes, error);
    }
    void markPageOutdated(const TreeFile& copy, const std::string& pagePath) override {
        inner_->markPageOutdated(copy, pagePath);
    }
    bool listTop(const std::string& prefix, std::vector<std::string>* names, std::string* error) override {
        return inner_->listTop(prefix, names, error);
    }
    bool remove(const std::string& path, std::string* error) override { return inner_->remove(path, error); }
    // Counted from the run's threads: its requests go out several at once.
    std::atomic<int> copiesRead = 0, pagesAsked = 0, pagesWritten = 0, smallReads = 0;

protected:
    std::unique_ptr<StorageTree> inner_;
};

// The same as a bucket whose collectors mark what they stored: the markers
// are the test's, and every listing is counted.
class MarkedTree : public CountingTree {
public:
    MarkedTree(const std::string& directory, const std::vector<StoredMarker>& markers)
        : CountingTree(directory), markers_(markers) {}
    bool list(std::vector<TreeFile>* files, std::string* error) override {
        ++fullListings;
        return CountingTree::list(files, error);
    }
    bool keepsMarkers() const override { return true; }
    bool listMarkers(const std::string& fromDate, std::vector<StoredMarker>* markers, std::string* error) override {
        ++markerListings;
        if (markersFail) {
            *error = "cannot list the bucket: HTTP 500 InternalError";
            return false;
        }
        for (const StoredMarker& m : markers_)
            if (m.date >= fromDate) markers->push_back(m);
        return true;
    }
    // Called by several jobs at once; the directory's walk is one at a time.
    bool listMachine(const std::string& machine, std::vector<TreeFile>* files, std::string* error) override {
        std::lock_guard<std::mutex> held(lock_);
        ++machineListings;
        std::vector<TreeFile> all;
        if (!CountingTree::list(&all, error)) return false;
        for (TreeFile& f : all)
            if (f.machine == machine) files->push_back(std::move(f));
        return true;
    }
    // What a bucket says of an object that is not there.
    bool readSmall(const std::string& path, size_t maxBytes, std::string* text, std::string* error) override {
        if (!std::filesystem::exists(location(path))) {
            ++smallReads;
            *error = "cannot get the object: HTTP 404 NoSuchKey";
            return false;
        }
        return CountingTree::readSmall(path, maxBytes, text, error);
    }
    int openSmall(const std::string& path, long long maxBytes, std::string* error) override {
        if (!std::filesystem::exists(location(path))) {
            ++smallReads;
            *error = "cannot get the object: HTTP 404 NoSuchKey";
            return -1;
        }
        return CountingTree::openSmall(path, maxBytes, error);
    }
    int fullListings = 0, markerListings = 0, machineListings = 0;
    bool markersFail = false;

private:
    const std::vector<StoredMarker>& markers_;
    std::mutex lock_;
};

TEST(ReportFleetTest, IncrementalRunAsksForWhatChangedAndOneObjectPerMachine) {
    TempDir dir;
    const std::string storage = dir / "storage";
    const std::vector<std::string> machines = {"a", "b", "c"};
    for (const std::string& m : machines)
        for (const char* date : {"20240304", "20240305"}) place(storage, m, date, generatedCopy(dir, m, date, 10));
    struct Expected {
        std::string name;
        std::function<void()> change;
        int copiesRead, pagesAsked, pagesWritten;
        int smallReads = 3;  // each machine's page
    };
    const std::string cBefore = storage + "/c/2024/daemon.log.20240304.qlf.html";
    // Pages written: the day pages made or relinked, each machine's page and the overview.
    const std::vector<Expected> runs = {
        {"from nothing", [] {}, 6, 6, 6 + 3 + 1},
        {"nothing changed", [] {}, 0, 0, 3 + 1},
        {"one more night for b: its new day made, the day before left as it was (its link to the next goes "
         "through the machine's page)",
         [&] { place(storage, "b", "20240306", generatedCopy(dir, "b", "20240306", 12)); }, 1, 1, 1 + 3 + 1},
        {"a day of a that comes in before its first: that first day only relinked to it (its page read, not its copy)",
         [&] { place(storage, "a", "20240303", generatedCopy(dir, "a", "20240303", 9)); }, 1, 1, 2 + 3 + 1, 3 + 1},
        {"a copy of c stored again", [&] { place(storage, "c", "20240304", generatedCopy(dir, "c", "20240304", 11)); },
         1, 1, 1 + 3 + 1},
        {"a day of c before its first, whose page lost its navigation: that page made again from its copy",
         [&] {
             std::string page = readFile(cBefore);
             testutil::writeFile(cBefore, page.erase(page.find("<nav class=\"days\">"), 5));
             place(storage, "c", "20240303", generatedCopy(dir, "c", "20240303", 13));
         },
         2, 1, 2 + 3 + 1, 3 + 1},
    };
    for (const Expected& run : runs) {
        SCOPED_TRACE(run.name);
        run.change();
        CountingTree tree(storage);
        StorageRun options;
        options.jobs = 4;
        EXPECT_EQ(runStorageReport(tree, options), REPORT_OK);
        EXPECT_EQ(tree.copiesRead, run.copiesRead);
        EXPECT_EQ(tree.pagesAsked, run.pagesAsked);
        EXPECT_EQ(tree.pagesWritten, run.pagesWritten);
        EXPECT_EQ(tree.smallReads, run.smallReads);
    }
    EXPECT_NE(readFile(cBefore).find("<nav class=\"days\">"), std::string::npos);
    EXPECT_NE(readFile(storage + "/c/index.html").find("<td>11</td>"), std::string::npos);
    EXPECT_NE(readFile(storage + "/b/index.html").find("<td>12</td>"), std::string::npos);
    // A page made when "next" linked to the next day's page keeps its links
    // as they are: not written again.
    {
        const std::string old = storage + "/b/2024/daemon.log.20240305.qlf.html";
        std::string text = readFile(old);
        const std::string stable = "\"next\":\"../index.html#after-2024-daemon.log.20240305.qlf.gz\"";
        ASSERT_NE(text.find(stable), std::string::npos);
        text.replace(text.find(stable), stable.size(), "\"next\":\"daemon.log.20240306.qlf.html\"");
        testutil::writeFile(old, text);
        CountingTree tree(storage);
        EXPECT_EQ(runStorageReport(tree), REPORT_OK);
        EXPECT_EQ(tree.copiesRead, 0);
        EXPECT_EQ(tree.pagesWritten, 3 + 1);
        EXPECT_EQ(readFile(old), text);
    }
    // A machine's page whose summary is damaged: the day pages are asked
    // instead, and nothing is read again.
    std::string page = readFile(storage + "/a/index.html");
    testutil::writeFile(storage + "/a/index.html", page.replace(page.find("{\"days\""), 8, "{\"days\":[],"));
    CountingTree tree(storage);
    EXPECT_EQ(runStorageReport(tree), REPORT_OK);
    EXPECT_EQ(tree.copiesRead, 0);
    EXPECT_EQ(tree.pagesAsked, 3);  // a's three days
}

}  // namespace

namespace {

// A bucket whose collectors mark what they stored: a run lists the markers
// since its state's date and reads only the machines they name (and those
// whose flags change); the others' rows come from the state.
TEST(ReportFleetTest, MarkedBucketRunListsOnlyTheMachinesItsMarkersName) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::vector<StoredMarker> markers;
    // A copy stored on STORED_ON (YYYY-MM-DD) with its marker; the marker's
    // tag follows the copy's bytes, as a marker's body does.
    auto store = [&](const std::string& machine, const std::string& date, int records, const std::string& storedOn) {
        const std::string bytes = generatedCopy(dir, machine, date, records);
        place(storage, machine, date, bytes);
        StoredMarker m{storedOn, {machine, date.substr(0, 4), "daemon.log." + date + ".qlf.gz"},
                       std::to_string(bytes.size()) + "-" + std::to_string(std::hash<std::string>()(bytes) % 100000)};
        std::erase_if(markers, [&](const StoredMarker& o) { return o.date == m.date && o.copy.file == m.copy.file &&
                                                                  o.copy.machine == m.copy.machine; });
        markers.push_back(m);
    };
    for (const char* m : {"a", "b", "c"})
        for (const char* date : {"20240304", "20240305"}) store(m, date, 10, "2024-03-05");
    const std::string state = storage + "/.quarl-shard-1-of-1.json";
    struct Expected {
        std::string name;
        std::function<void()> change;
        bool fullListing;
        int status;
        int fullListings, machineListings, copiesRead, pagesWritten, smallReads;
        bool markersFail = false;
    };
    // Pages written: day pages, machine pages, the overview and the state.
    const std::vector<Expected> runs = {
        {"no state yet: every key listed", [] {}, false, REPORT_OK, 1, 0, 6, 6 + 3 + 1 + 1, 1 + 3},
        {"nothing new: no machine listed, the state read", [] {}, false, REPORT_OK, 0, 0, 0, 1 + 1, 1},
        // At noon of the 6th, a and c have yesterday's day: not silent.
        {"a night more for b: b is listed; b's day is read, the day before left as it was",
         [&] { store("b", "20240306", 12, "2024-03-06"); }, false, REPORT_OK, 0, 1, 1, 1 + 1 + 1 + 1, 1 + 1},
        {"the same markers again: nothing read", [] {}, false, REPORT_OK, 0, 0, 0, 1 + 1, 1},
        {"c's copy stored again", [&] { store("c", "20240305", 13, "2024-03-06"); }, false, REPORT_OK, 0, 1, 1,
         1 + 1 + 1 + 1, 1 + 1},
        {"c's copy stored again the same day with other bytes: the same key, another tag",
         [&] { store("c", "20240305", 14, "2024-03-06"); }, false, REPORT_OK, 0, 1, 1, 1 + 1 + 1 + 1, 1 + 1},
        {"--full-listing: every key listed, no copy read again", [] {}, true, REPORT_OK, 1, 0, 0, 3 + 1 + 1, 3},
        {"a state that cannot be used: one line, every key listed",
         [&] { testutil::writeFile(state, "{\"shard\":1,\"of\":1,\"machines\":[],\"markers_from\":\"2024-02-30\"}"); },
         false, REPORT_INPUT_FAILED, 1, 0, 0, 3 + 1 + 1, 1 + 3},
        {"a copy that cannot be read is tried again next run (and the day after it is linked to it)",
         [&] {
             testutil::writeFile(storage + "/a/2024/daemon.log.20240303.qlf.gz", "not gzip");
             markers.push_back({"2024-03-06", {"a", "2024", "daemon.log.20240303.qlf.gz"}, "x1"});
         },
         false, REPORT_INPUT_FAILED, 0, 1, 1, 1 + 1 + 1 + 1, 1 + 1 + 1},
        {"and again", [] {}, false, REPORT_INPUT_FAILED, 0, 1, 1, 1 + 1 + 1, 1 + 1},
        {"the markers cannot be listed: one line, the rows kept, the machine to read again read", [] {}, false,
         REPORT_INPUT_FAILED, 0, 1, 1, 1 + 1 + 1, 1 + 1, true},
        {"markers again: what was taken in before was kept, nothing else read", [] {}, false, REPORT_INPUT_FAILED, 0,
         1, 1, 1 + 1 + 1, 1 + 1},
    };
    for (const Expected& run : runs) {
        SCOPED_TRACE(run.name);
        run.change();
        MarkedTree tree(storage, markers);
        tree.markersFail = run.markersFail;
        StorageRun options;
        options.jobs = 4;
        options.now = 1709726400;  // 2024-03-06 12:00 UTC
        options.fullListing = run.fullListing;
        testing::internal::CaptureStderr();
        EXPECT_EQ(runStorageReport(tree, options), run.status);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("/.quarl-stored/: cannot list the bucket: HTTP 500 InternalError; the rows of the last run "
                           "are kept\n") != std::string::npos,
                  run.markersFail)
            << err;
        EXPECT_EQ(tree.markerListings, 1);
        EXPECT_EQ(tree.fullListings, run.fullListings);
        EXPECT_EQ(tree.machineListings, run.machineListings);
        EXPECT_EQ(tree.copiesRead, run.copiesRead);
        EXPECT_EQ(tree.pagesWritten, run.pagesWritten);
        EXPECT_EQ(tree.smallReads, run.smallReads);
        // A day's page is asked for only when its copy is read: the rest is known from the machine's page.
        EXPECT_EQ(tree.pagesAsked, run.copiesRead);
    }
    EXPECT_EQ(readFile(storage + "/c/index.html").find("silent since"), std::string::npos);
    // A day later a and c, without the 6th, fall silent: they are read
    // again (a also for its damaged copy), so that their pages say so.
    StorageRun nextDay;
    nextDay.now = 1709812800;  // 2024-03-07 12:00 UTC
    {
        MarkedTree tree(storage, markers);
        EXPECT_EQ(runStorageReport(tree, nextDay), REPORT_INPUT_FAILED);
        EXPECT_EQ(tree.machineListings, 2);
    }
    EXPECT_NE(readFile(storage + "/a/index.html").find("silent since 2024-03-06"), std::string::npos);
    EXPECT_NE(readFile(storage + "/c/index.html").find("silent since 2024-03-06"), std::string::npos);
    // The kept rows and the pages read again are those of the whole tree.
    const std::string index = readFile(storage + "/index.html");
    CountingTree whole(storage);
    EXPECT_EQ(runStorageReport(whole, nextDay), REPORT_INPUT_FAILED);
    EXPECT_EQ(readFile(storage + "/index.html"), index);
    EXPECT_NE(readFile(storage + "/c/index.html").find("<td>14</td>"), std::string::npos);
}

// A run following markers keeps a machine's notifications in its state: a
// machine not read again keeps its row's, a new notification copy's marker
// has its machine read again, and the overview is the whole tree's.
TEST(ReportFleetTest, AMarkedRunKeepsTheNotificationsOfTheMachinesItDoesNotRead) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::vector<StoredMarker> markers;
    for (const char* m : {"a", "b"}) {
        const std::string bytes = generatedCopy(dir, m, "20240306", 10);
        place(storage, m, "20240306", bytes);
        markers.push_back({"2024-03-06", {m, "2024", "daemon.log.20240306.qlf.gz"}, std::to_string(bytes.size())});
    }
    tm day{};
    day.tm_year = 124, day.tm_mon = 2, day.tm_mday = 6, day.tm_isdst = -1;
    const long long midnight = static_cast<long long>(mktime(&day));
    auto notify = [&](int records, const std::string& tag) {
        NotificationCopy copy;
        copy.date = 20240306;
        for (int r = 0; r < records; ++r)
            addToNotificationCopy(copy, {20240306, midnight + 3600 + 600 * r, "a", NOTIFY_CPU_USER, "hot " + std::to_string(r)});
        testutil::writeFile(storage + "/a/2024/daemon.log.20240306.notifications.gz", notificationCopyBytes(copy));
        // Stored again the same day: the same marker's key, another tag.
        std::erase_if(markers, [](const StoredMarker& o) { return o.copy.file.ends_with(".notifications.gz"); });
        markers.push_back({"2024-03-06", {"a", "2024", "daemon.log.20240306.notifications.gz"}, tag});
    };
    notify(1, "n1");
    StorageRun options;
    options.now = 1709726400;  // 2024-03-06 12:00 UTC
    auto worstOfA = [&] {
        const std::string index = readFile(storage + "/index.html");
        size_t at = index.find("<span class=\"worst level-2\">");
        if (at == std::string::npos) return std::string();
        at = index.find('>', at) + 1;
        return index.substr(at, index.find("</span>", at) - at);
    };
    struct Run {
        std::string name;
        std::function<void()> change;
        int machineListings;
        std::string worst;
    };
    const std::vector<Run> runs = {
        {"no state yet: every key listed", [] {}, 0, "1 notification, latest 01:00 CPU User %: hot 0"},
        {"nothing new: the row kept from the state", [] {}, 0, "1 notification, latest 01:00 CPU User %: hot 0"},
        {"a new notification: a is listed again", [&] { notify(2, "n2"); }, 1,
         "2 notifications, latest 01:10 CPU User %: hot 1"},
        {"and kept again", [] {}, 0, "2 notifications, latest 01:10 CPU User %: hot 1"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        run.change();
        MarkedTree tree(storage, markers);
        testing::internal::CaptureStderr();
        EXPECT_EQ(runStorageReport(tree, options), REPORT_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(tree.machineListings, run.machineListings);
        EXPECT_EQ(worstOfA(), run.worst);
        EXPECT_EQ(rowMachines(readFile(storage + "/index.html")), (std::vector<std::string>{"a", "b"}));
    }
    const std::string index = readFile(storage + "/index.html");
    CountingTree whole(storage);
    EXPECT_EQ(runStorageReport(whole, options), REPORT_OK);
    EXPECT_EQ(readFile(storage + "/index.html"), index);
}

// Markers of another shard's machines are that runner's: each shard lists
// only its own, and keeps the markers from its own state.
TEST(ReportFleetTest, AShardPassesOverTheMarkersOfAnotherShardsMachines) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::vector<StoredMarker> markers;
    std::vector<std::string> machines = {"a", "b", "c", "d", "e", "f"};
    for (const std::string& m : machines) {
        place(storage, m, "20240305", generatedCopy(dir, m, "20240305", 10));
        markers.push_back({"2024-03-05", {m, "2024", "daemon.log.20240305.qlf.gz"}, "t" + m});
    }
    auto run = [&](int shard, int* machineListings) {
        MarkedTree tree(storage, markers);
        StorageRun options;
        options.shard = shard;
        options.shards = 2;
        options.now = 1709726400;
        EXPECT_EQ(runStorageReport(tree, options), REPORT_OK);
        *machineListings = tree.machineListings;
    };
    int listings = 0;
    for (int shard : {0, 1}) run(shard, &listings);
    // A new day for one machine of shard 2, stored today and marked.
    std::string late;
    for (const std::string& m : machines)
        if (shardOf(m, 2) == 1) late = m;
    place(storage, late, "20240305", generatedCopy(dir, late, "20240305", 11));
    markers.push_back({"2024-03-06", {late, "2024", "daemon.log.20240305.qlf.gz"}, "again"});
    run(0, &listings);
    EXPECT_EQ(listings, 0);
    run(1, &listings);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(runStorageReport(*directoryTree(storage), StorageRun{1, 0, 1, 2}), REPORT_OK);
    EXPECT_NE(readFile(storage + "/index.html").find("<td class=\"figure\">11</td>"), std::string::npos);
}

}  // namespace

namespace {

// A machine may name as many files as it likes: past what the state keeps
// of one machine its markers are kept as none (it is read again each run),
// and the state stays usable for the others.
TEST(ReportFleetTest, AMachineOfVeryManyMarkersIsReadAgainAndTheStateStaysUsable) {
    TempDir dir;
    const std::string storage = dir / "storage";
    place(storage, "a", "20240305", generatedCopy(dir, "a", "20240305", 10));
    place(storage, "b", "20240305", generatedCopy(dir, "b", "20240305", 10));
    std::vector<StoredMarker> markers = {{"2024-03-06", {"b", "2024", "daemon.log.20240305.qlf.gz"}, "tb"}};
    for (size_t k = 0; k <= MAX_FOLLOWED_MARKERS_PER_MACHINE; ++k)
        markers.push_back({"2024-03-06", {"a", "2024", "x" + std::to_string(k) + ".gz"}, "ta"});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        MarkedTree tree(storage, markers);
        StorageRun options;
        options.now = 1709726400;
        EXPECT_EQ(runStorageReport(tree, options), REPORT_OK);
        EXPECT_EQ(tree.fullListings, run == 0 ? 1 : 0);
        EXPECT_EQ(tree.machineListings, run == 0 ? 0 : 1);  // a, not b
    }
}

}  // namespace
