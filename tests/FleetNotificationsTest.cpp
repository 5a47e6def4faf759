// The machines' stored notification copies on the fleet's pages: the
// overview's rows ranked and said by them, the machine's page listing them,
// the day's page drawing them as an error log's, a run from kept pages and
// one of shards giving the same; hostile copies bounded, one line each machine.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_store_support.h"
#include "layout/notificationcopy.h"
#include "report/fleetnotifications.h"
#include "report/notificationsread.h"
#include "report/overview.h"
#include "report/shardstate.h"
#include "report/timetext.h"
#include "report_test_support.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using reporttest::count;
using reporttest::generatedCopy;
using testutil::readFile;
using testutil::TempDir;

// Local midnight of 6 March 2024 as qlf-generate takes it; its days of 20
// records every 600 s end at 03:10, where the overview's window ends.
long long march6() {
    tm day{};
    day.tm_year = 124;
    day.tm_mon = 2;
    day.tm_mday = 6;
    day.tm_isdst = -1;
    return static_cast<long long>(mktime(&day));
}

void placeDay(const std::string& storage, const std::string& machine, const std::string& date,
              const std::string& bytes) {
    fs::create_directories(storage + "/" + machine + "/2024");
    testutil::writeFile(storage + "/" + machine + "/2024/daemon.log." + date + ".qlf.gz", bytes);
}

void placeNotes(const std::string& storage, const std::string& machine, const std::string& date,
                const std::string& bytes) {
    fs::create_directories(storage + "/" + machine + "/2024");
    testutil::writeFile(storage + "/" + machine + "/2024/daemon.log." + date + ".notifications.gz", bytes);
}

// A copy of DATE with RECORDS (seconds after local midnight of 6 March, kind, message).
std::string notes(const std::string& machine, long long date,
                  const std::vector<std::tuple<long long, const char*, std::string>>& records) {
    NotificationCopy copy;
    copy.date = date;
    for (const auto& [offset, kind, message] : records)
        addToNotificationCopy(copy, {date, march6() + offset, machine, kind, message});
    return notificationCopyBytes(copy);
}

std::map<std::string, std::string> pagesOf(const std::string& storage) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(storage))
        if (e.is_regular_file() && e.path().extension() == ".html") {
            std::string page = readFile(e.path().string());
            size_t at = page.find("<p class=\"made\">");
            if (at != std::string::npos) page.erase(at, page.find("</p>", at) + 4 - at);
            out[fs::relative(e.path(), storage).string()] = page;
        }
    return out;
}

// Each row of the overview: its machine and the text of its trouble cell.
std::vector<std::pair<std::string, std::string>> rowsOf(const std::string& overview) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string mark = "<tr class=\"machine\"><td class=\"machine\"><a href=\"";
    for (size_t at = overview.find(mark); at != std::string::npos; at = overview.find(mark, at + 1)) {
        size_t begin = overview.find('>', at + mark.size()) + 1;
        std::string machine = overview.substr(begin, overview.find('<', begin) - begin);
        size_t cell = overview.find("<td class=\"trouble\">", begin) + 20;
        out.emplace_back(machine, overview.substr(cell, overview.find("</td>", cell) - cell));
    }
    return out;
}

const std::string LONG_MESSAGE =
    "sdc busy <b>&amp; \xc3\xa9tat d\xc3\xa9grad\xc3\xa9, the controller says so at length and more and more";

// The fleet: machines that notified, one whose copies are hostile, one of
// an older tree (no notification copy).
void plantFleet(const TempDir& dir, const std::string& storage) {
    for (const char* m : {"alerty", "once", "hostile", "quiet"})
        placeDay(storage, m, "20240306", generatedCopy(dir, m, "20240306", 20));
    placeNotes(storage, "alerty", "20240306",
               notes("alerty", 20240306,
                     {{1800, NOTIFY_DISK_ALERT, "sdc slow"},
                      {3600, NOTIFY_DISK_ALERT, "sdc slower"},
                      {2 * 3600 + 41 * 60, NOTIFY_DISK_ALERT, LONG_MESSAGE}}));
    // One within the window (23:00 of the day before), one before it.
    placeNotes(storage, "once", "20240305",
               notes("once", 20240305,
                     {{-86400 + 3600, NOTIFY_CPU_USER, "early"}, {-3600, NOTIFY_CPU_USER, "CPU user 97 %"}}));
    placeNotes(storage, "hostile", "20240306", "not gzip at all");
    placeNotes(storage, "hostile", "20240305", std::string(MAX_NOTIFICATION_COPY_GZIP_BYTES + 1, 'x'));
    placeNotes(storage, "hostile", "20240304", reporttest::gzipMember("quarl-notifications 1\ndate 20240304\nkind x\n"));
}

TEST(FleetNotificationsTest, TheOverviewRanksAndSaysThemTheMachinePageListsThemTheDayPageDrawsThem) {
    TempDir dir;
    const std::string storage = dir / "storage";
    plantFleet(dir, storage);
    auto run = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage, "--jobs", "2"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "quarl-report: " + storage + "/hostile/: 3 notification copies not read; the first: " +
                           storage + "/hostile/2024/daemon.log.20240306.notifications.gz: damaged gzip\n");
    const auto pages = pagesOf(storage);
    const std::string overview = pages.at("index.html");
    // Worst first: the longer stretch of notifications before the single
    // one; the others by name. The latest message cut, escaped.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"alerty", "<span class=\"worst level-2\">3 notifications, latest 02:41 Disk Alert: sdc busy &lt;b&gt;&amp;amp; "
                   "\xc3\xa9tat d\xc3\xa9grad\xc3\xa9, the controller says so at\xe2\x80\xa6</span> "},
        {"once", "<span class=\"worst level-2\">1 notification, latest 2024-03-05 23:00 CPU User %: CPU user 97 "
                 "%</span> "},
        {"hostile", ""},
        {"quiet", ""},
    };
    EXPECT_EQ(rowsOf(overview), expected) << overview;
    EXPECT_NE(overview.find("4 machines, 2 in trouble;"), std::string::npos);

    // The machine's page: the window's records, newest first.
    const std::string alerty = pages.at("alerty/index.html");
    EXPECT_NE(alerty.find("<p>3 in the last 24 hours: Disk Alert 3</p>"), std::string::npos) << alerty;
    EXPECT_LT(alerty.find("sdc busy &lt;b&gt;"), alerty.find("sdc slower"));
    EXPECT_LT(alerty.find("sdc slower"), alerty.find("sdc slow<"));
    EXPECT_NE(pages.at("once/index.html").find("<p>1 in the last 24 hours: CPU User % 1</p>"), std::string::npos);
    EXPECT_EQ(pages.at("quiet/index.html").find("Notifications"), std::string::npos);

    // The day's page: the block of what crossed and the disk's charts.
    const std::string day = pages.at("alerty/2024/daemon.log.20240306.qlf.html");
    EXPECT_NE(day.find("<ul class=\"crossed-notifications\"><li>00:30:00 Disk Alert: sdc slow</li><li>01:00:00 Disk "
                       "Alert: sdc slower</li><li>02:41:00 Disk Alert: sdc busy &lt;b&gt;&amp;amp;"),
              std::string::npos);
    EXPECT_NE(day.find("<title>02:41:00 Disk Alert: sdc busy &lt;b&gt;"), std::string::npos);
    EXPECT_GE(count(day, "<g class=\"marker\""), 3u);
    EXPECT_EQ(day.find("No error log given"), std::string::npos);
    // A day without a notification copy is drawn as before.
    const std::string quiet = pages.at("quiet/2024/daemon.log.20240306.qlf.html");
    EXPECT_EQ(quiet.find("<ul class=\"crossed-notifications\">"), std::string::npos);
    EXPECT_EQ(count(quiet, "<g class=\"marker\""), 0u);
    EXPECT_NE(quiet.find("No error log given (--errors)."), std::string::npos);

    // Again from the kept pages: the same pages, the same line.
    auto again = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage, "--jobs", "2"});
    EXPECT_EQ(again.err, run.err);
    EXPECT_TRUE(pagesOf(storage) == pages);

    // Two shards and their assembly: the one runner's overview, carried by the states.
    const std::string sharded = dir / "sharded";
    fs::copy(storage, sharded, fs::copy_options::recursive);
    for (const auto& [path, text] : pages) fs::remove(sharded + "/" + path);
    std::string lines;
    for (const char* shard : {"1/2", "2/2"})
        lines += testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--shard", shard}).err;
    EXPECT_EQ(count(lines, "3 notification copies not read"), 1u) << lines;
    auto assembled = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", sharded, "--assemble", "2"});
    EXPECT_EQ(assembled.err, "");
    std::string shardedOverview = pagesOf(sharded).at("index.html");
    EXPECT_EQ(rowsOf(shardedOverview), expected);

    // A notification after the day's page was made: the page is made again
    // though the day's copy is as it was.
    placeNotes(storage, "alerty", "20240306",
               notes("alerty", 20240306,
                     {{1800, NOTIFY_DISK_ALERT, "sdc slow"},
                      {3600, NOTIFY_DISK_ALERT, "sdc slower"},
                      {2 * 3600 + 41 * 60, NOTIFY_DISK_ALERT, LONG_MESSAGE},
                      {3 * 3600 + 5 * 60, NOTIFY_DISK_ALERT, "sdc gone"}}));
    testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
    const auto later = pagesOf(storage);
    EXPECT_NE(later.at("alerty/2024/daemon.log.20240306.qlf.html").find("<li>03:05:00 Disk Alert: sdc gone</li>"),
              std::string::npos);
    EXPECT_EQ(rowsOf(later.at("index.html")).front(),
              (std::pair<std::string, std::string>{
                  "alerty", "<span class=\"worst level-2\">4 notifications, latest 03:05 Disk Alert: sdc gone</span> "}));
    EXPECT_EQ(later.at("quiet/2024/daemon.log.20240306.qlf.html"), pages.at("quiet/2024/daemon.log.20240306.qlf.html"));
}

// The summary as a later window sees it (a row kept from a state), and the
// text's cut at a character's start.
TEST(FleetNotificationsTest, AKeptSummaryLosesWhatLeftTheWindowAndTheTextIsCutWhole) {
    NotificationSummary s;
    s.count = 4;
    s.first = 1000;
    s.latest = 5000;
    s.latestKind = NOTIFY_CPU_USER;
    s.latestText = std::string(NOTIFICATION_TROUBLE_TEXT_MAX - 1, 'a') + "\xc3\xa9" + "\nsecond line";
    s.windowEnd = 6000;
    struct Case {
        long long start;
        long long count, first;
        bool estimated;
    } cases[] = {{900, 4, 1000, false}, {2000, 4, 2000, true}, {5001, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        NotificationSummary seen = notificationsWithin(s, c.start, c.start + 86400);
        EXPECT_EQ(seen.count, c.count);
        EXPECT_EQ(seen.first, c.first);
        EXPECT_EQ(seen.estimated, c.estimated);
    }
    const std::string text = notificationTroubleText(s, localDateOf(5000));
    EXPECT_EQ(text.substr(text.find(": ") + 2), std::string(NOTIFICATION_TROUBLE_TEXT_MAX - 1, 'a') + "\xe2\x80\xa6");
    EXPECT_EQ(text.substr(0, 16), "4 notifications,");
    EXPECT_EQ(notificationTroubleText(NotificationSummary{}, 0), "");
}

// A shard's state carries a row's notifications as they were read; a row
// of a state without them (an older version's, or a machine that sent
// none) has none.
TEST(FleetNotificationsTest, AShardStateCarriesTheNotificationsAndAnOlderOneHasNone) {
    MachineRow noted, quiet;
    noted.machine = "noted";
    quiet.machine = "quiet";
    noted.notifications = {3, true, 1000, 2000, NOTIFY_DISK_ALERT, "sdc <busy> \"x\"", 5000};
    const std::string text = shardStateText(0, 1, {noted, quiet});
    EXPECT_EQ(count(text, "\"notifications\""), 1u);
    std::vector<MachineRow> rows;
    std::string error;
    ASSERT_TRUE(parseShardState(text, 0, 1, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].notifications == noted.notifications);
    EXPECT_TRUE(rows[1].notifications == NotificationSummary{});
    std::string forged = text;
    forged.replace(forged.find("\"count\":3"), 9, "\"count\":-3");
    EXPECT_FALSE(parseShardState(forged, 0, 1, &rows, &error));
    EXPECT_NE(error.find("no valid notifications"), std::string::npos) << error;
}

// Ranked among other trouble: a silent machine's silence stays its worst,
// its notifications said beside it; between two that notified, the
// longer stretch first; a single notification above a machine without trouble.
TEST(FleetNotificationsTest, NotificationsRankAsAThresholdCrossedAndAreSaidBesideAWorseTrouble) {
    const long long now = march6() + 12 * 3600;
    auto entry = [](const std::string& machine, long long date) {
        DayEntry d;
        d.machine = machine;
        d.year = "2024";
        d.copyName = "daemon.log." + std::to_string(date) + ".qlf.gz";
        d.date = date;
        d.readable = true;
        return d;
    };
    auto noted = [&](long long count, long long first, long long latest) {
        return NotificationSummary{count, false, march6() + first, march6() + latest, NOTIFY_CPU_USER, "hot", now};
    };
    std::vector<DayEntry> days = {entry("calm", 20240306), entry("long", 20240306), entry("short", 20240306),
                                  entry("silent", 20240301)};
    std::vector<MachineRow> rows = machineFactsOfEach(days, now);
    rows[1].notifications = noted(5, 3600, 7200);
    rows[2].notifications = noted(2, 3600, 3660);
    rows[3].notifications = noted(1, -86400 + 13 * 3600, -86400 + 13 * 3600);
    rankRows(rows, now);
    const auto page = overviewPages(rows, now).front().second;
    const auto got = rowsOf(page);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"silent", "<span class=\"notified\">1 notification, latest 2024-03-05 13:00 CPU User %: hot</span> "
                   "<span class=\"flag silent\">silent since 2024-03-02</span> "},
        {"long", "<span class=\"worst level-2\">5 notifications, latest 02:00 CPU User %: hot</span> "},
        {"short", "<span class=\"worst level-2\">2 notifications, latest 01:01 CPU User %: hot</span> "},
        {"calm", ""},
    };
    EXPECT_EQ(got, expected) << page;
}

// A machine that names many copies of the window's days: at most
// MAX_NOTIFICATION_COPIES_READ read, the newest, the rest said.
TEST(FleetNotificationsTest, AMachinesCopiesReadAreBounded) {
    TempDir dir;
    for (int p = 0; p < 12; ++p)
        placeNotes(dir.path(), "many", "20240306",
                   notes("many", 20240306, {{600 + p, NOTIFY_CPU_USER, "m"}}));
    // (placeNotes names one file; more names with other prefixes.)
    for (int p = 0; p < 12; ++p)
        testutil::writeFile(dir / ("many/2024/p" + std::to_string(p) + ".20240306.notifications.gz"),
                            notes("many", 20240306, {{600 + p, NOTIFY_CPU_USER, "m"}}));
    std::unique_ptr<StorageTree> tree = directoryTree(dir.path());
    std::vector<TreeFile> files;
    std::string error;
    ASSERT_TRUE(tree->listMachine("many", &files, &error)) << error;
    WindowNotifications found = readMachineNotifications(*tree, files, march6(), march6() + 86399);
    EXPECT_EQ(found.total, static_cast<long long>(MAX_NOTIFICATION_COPIES_READ));
    EXPECT_EQ(found.passedOver, 13 - static_cast<int>(MAX_NOTIFICATION_COPIES_READ));
    EXPECT_EQ(notificationProblemText(found), "5 notification copies of the window beyond 8 passed over");
}

// A bucket: the listing's notification copy read, drawn and ranked; a
// machine without one costs no request more than before.
TEST(FleetNotificationsTest, ABucketsListedNotificationCopiesAreReadAndNoOtherIsAskedFor) {
    TempDir dir;
    const std::string day1 = generatedCopy(dir, "node1", "20240306", 20), day2 = generatedCopy(dir, "node2", "20240306", 20);
    const std::string notesKey = "node1/2024/daemon.log.20240306.notifications.gz";
    const std::string noted = notes("node1", 20240306, {{600, NOTIFY_NETWORK_RX, "eth0 flood"}, {1200, NOTIFY_NETWORK_RX, "eth0 flood again"}});
    const std::map<std::string, std::string> objects = {{"node1/2024/daemon.log.20240306.qlf.gz", day1},
                                                        {"node2/2024/daemon.log.20240306.qlf.gz", day2},
                                                        {notesKey, noted}};
    std::mutex mutex;
    std::map<std::string, std::string> put;
    faketest::FakeStore store([&](const faketest::Request& request) -> faketest::Answer {
        const std::string empty = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
        if (request.method == "GET" && request.target.rfind("/fleet?", 0) == 0) {
            if (request.target.find("quarl-stored") != std::string::npos) return {200, empty};
            std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>fleet</Name>";
            for (const auto& [key, body] : objects)
                xml += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(body.size()) +
                       "</Size><ETag>&quot;" + std::to_string(body.size()) + "ab&quot;</ETag></Contents>";
            return {200, xml + "<IsTruncated>false</IsTruncated></ListBucketResult>"};
        }
        if (request.method == "GET") {
            auto at = objects.find(request.target.substr(7));
            if (at != objects.end()) return {200, at->second};
            return {404, "<Error><Code>NoSuchKey</Code></Error>"};
        }
        if (request.method == "PUT") {
            std::lock_guard<std::mutex> lock(mutex);
            put[request.target.substr(7)] = reporttest::inflatedPage(request.body);
            return {200, ""};
        }
        return {400, ""};
    });
    testutil::RunOptions options;
    options.env = {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"}};
    auto run = testutil::runProcess(
        {QUARL_REPORT_BINARY, "--storage", "s3://fleet", "--s3-endpoint", store.endpoint()}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::lock_guard<std::mutex> lock(mutex);
    const auto rows = rowsOf(put["index.html"]);
    ASSERT_EQ(rows.size(), 2u) << put["index.html"];
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{
                           "node1", "<span class=\"worst level-2\">2 notifications, latest 00:20 Network Rx Bytes: eth0 flood again</span> "}));
    EXPECT_NE(put["node1/2024/daemon.log.20240306.qlf.html"].find("<li>00:10:00 Network Rx Bytes: eth0 flood</li>"),
              std::string::npos);
    EXPECT_NE(put["node1/index.html"].find("<p>2 in the last 24 hours: Network Rx Bytes 2</p>"), std::string::npos);
    size_t notesGets = 0;
    for (const faketest::Request& r : store.requests()) {
        EXPECT_EQ(r.target.find("node2/2024/daemon.log.20240306.notifications"), std::string::npos);
        notesGets += r.method == "GET" && r.target == "/fleet/" + notesKey;
    }
    // The overview's read, the machine page's and the day page's.
    EXPECT_EQ(notesGets, 3u);
}

}  // namespace
