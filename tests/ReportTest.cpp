/*
 * Runs quarl-report as a child process on fixture, damaged and generated logs, then compares exit
 * status, standard error, CSV files and HTML page with expected text; the functions behind the
 * summary figures, the charts' time range, the page's links and the error log are called directly.
 * Program tests go through runReport, which fixes the time zone, and read the results back from a
 * TempDir. Page tests cut the charts out with chartSvgs, pick one by title with chartTitled and
 * compare x positions with xOf. The percentile test holds Summary against a plain ordered
 * histogram written out below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "report/errorlogreader.h"
#include "report/filereport.h"
#include "report/pagegzip.h"
#include "report_test_support.h"
#include "objectstore/s3.h"
#include "report/series.h"
#include "report/svg.h"
#include "testutil.h"

namespace {

using reporttest::attribute;
using reporttest::count;
using reporttest::elementsOfClass;
using testutil::fixturePath;
using testutil::readFile;
using testutil::TempDir;

// The report in UTC, so that local times in the expected texts are fixed.
testutil::ProcessResult runReport(const std::vector<std::string>& args) {
    // The program's own path must come first, as argv[0]; the test's arguments follow in the order
    // given, which the bad-input test relies on to predict the order of the messages.
    std::vector<std::string> argv = {QUARL_REPORT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::RunOptions options;
    options.env = {{"TZ", "UTC"}};
    return testutil::runProcess(argv, options);
}

// The complete expected text of the files that --csv writes, header line included. The rows below
// fill it by position, so the order of the members must stay cpu, memory, disk, network.
struct CsvFiles {
    std::string cpu, memory, disk, network;
};

// The headers are part of the expected bytes even when nothing was measured: a log without values
// still gives four files, each holding its header line alone.
const std::string CPU_HEADER = "machine,epoch,time,cpu,user,system\n";
const std::string MEMORY_HEADER =
    "machine,epoch,time,used_kb,shared_kb,buffers_kb,cached_kb,swap_total_kb,swap_used_kb,major_page_faults\n";
const std::string DISK_HEADER =
    "machine,epoch,time,disk,read_sectors,written_sectors,read_ios,read_merges,read_ticks,write_ios,write_merges,"
    "write_ticks,ios_in_progress,total_ticks,request_ticks\n";
const std::string NETWORK_HEADER = "machine,epoch,time,interface,rx_bytes,tx_bytes\n";

// The fields every CSV row starts with, for two readings 60 s apart. 1709625660 is 28,860 s after
// midnight UTC, hence 08:01:00. The trailing comma lets a row's own values be appended directly.
const std::string T1 = "node1,1709625660,2024-03-05T08:01:00+00:00,";
const std::string T2 = "node1,1709625720,2024-03-05T08:02:00+00:00,";

// Built from the strings above, which are initialised in order of definition within this file, so
// it must stay below them. CPU 3 has no user value at the second reading, which leaves an empty
// field (3,,2.0) and not a zero. That reading measured the CPUs alone, so the other three texts
// have no T2 row.
const CsvFiles SEVERAL_CPUS = {
    CPU_HEADER + T1 + "0,3.5,1.0\n" + T1 + "1,2.0,0.5\n" + T1 + "2,100.0,0.0\n" + T1 + "3,0.1,99.9\n" + T2 +
        "0,1.0,0.5\n" + T2 + "1,0.5,0.0\n" + T2 + "2,7.3,1.2\n" + T2 + "3,,2.0\n",
    MEMORY_HEADER + T1 + "312,10,100,400,800,0,12\n",
    DISK_HEADER + T1 + "sda,0,128,0,0,0,16,12,40,0,36,40\n",
    NETWORK_HEADER + T1 + "lo,0,0\n",
};

TEST(ReportTestCsv, ValuesAreTheRecordedOnes) {
    TempDir dir;
    // The same log as the first row's, compressed. Both rows expect SEVERAL_CPUS, so reading
    // through gzip must not change a byte of the output.
    reporttest::writeGzip(dir / "several.qlf.gz", testutil::readFixture("report/several-cpus.qlf"));
    struct Row {
        const char* name;
        std::string file;
        CsvFiles expected;
    };
    // The sda row with 1 to 11 gives each column its own number, so two swapped columns would
    // show. The interface named wg,0 must be quoted or its comma would add a column, and its -3 is
    // written as recorded. The torn last record of the unclosed log gives neither a row nor a
    // message.
    const std::vector<Row> rows = {
        {"several CPUs, a null value, a pass with only the CPU measured", fixturePath("report/several-cpus.qlf"),
         SEVERAL_CPUS},
        {"a disk and an interface that appear during the day (names with _ and ,)",
         fixturePath("report/device-appears.qlf"),
         {CPU_HEADER + T1 + "0,3.5,1.0\n", MEMORY_HEADER,
          DISK_HEADER + T1 + "sda,1,2,3,4,5,6,7,8,9,10,11\n" + T2 + "sda,0,0,0,0,0,0,0,0,0,0,0\n" + T2 +
              "md_0,8,16,1,0,4,2,0,6,1,9,10\n",
          NETWORK_HEADER + T1 + "lo,5,6\n" + T2 + "lo,7,8\n" + T2 + "\"wg,0\",1500,-3\n"}},
        {"an empty values block", fixturePath("report/empty-values.qlf"),
         {CPU_HEADER, MEMORY_HEADER, DISK_HEADER, NETWORK_HEADER}},
        {"a file left open with a torn last record", fixturePath("report/unclosed.qlf"),
         {CPU_HEADER + T1 + "0,3.5,1.0\n" + T2 + "0,4.5,2.0\n",
          MEMORY_HEADER + T1 + "312,10,100,400,800,0,12\n" + T2 + "313,10,100,401,800,0,0\n", DISK_HEADER,
          NETWORK_HEADER}},
        {"a gzip copy", dir / "several.qlf.gz", SEVERAL_CPUS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new output directory for each row, so that a file left by the row before cannot stand
        // in for one that this run failed to write.
        TempDir out;
        auto result = runReport({"--csv", out.path(), row.file});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(out / "cpu.csv"), row.expected.cpu);
        EXPECT_EQ(readFile(out / "memory.csv"), row.expected.memory);
        EXPECT_EQ(readFile(out / "disk.csv"), row.expected.disk);
        EXPECT_EQ(readFile(out / "network.csv"), row.expected.network);
    }
}

// One run gets six bad inputs and then a good one, so it shows both that a fault does not stop the
// run and that the faults of different files stay apart.
TEST(ReportTestCsv, OneLinePerBadInputAndTheOthersAreStillReported) {
    TempDir dir;
    const std::string good = fixturePath("report/several-cpus.qlf");
    const std::string text = testutil::readFixture("report/several-cpus.qlf");
    testutil::writeFile(dir / "notes.qlf", "these are not measurements\n");
    testutil::writeFile(dir / "empty.qlf", "");
    // A record line replaced by something else in the middle of the file.
    std::string damaged = text;
    damaged.replace(damaged.find("\t\t{\"m\":[{\"t\":1709625660"), 3, "\t\tXX");
    testutil::writeFile(dir / "damaged.qlf", damaged);
    reporttest::writeGzip(dir / "whole.qlf.gz", text);
    std::string gz = readFile(dir / "whole.qlf.gz");
    // A gzip trailer is 8 bytes (checksum and length), so cutting 12 also takes 4 bytes of the
    // compressed data. The readings in front of the cut can still be unpacked, which the counts
    // below depend on.
    testutil::writeFile(dir / "cut.qlf.gz", gz.substr(0, gz.size() - 12));  // the trailer and a few bytes more
    std::filesystem::create_directory(dir / "folder.qlf");

    struct Row {
        std::string file;
        std::string message;
    };
    const std::vector<Row> rows = {
        {dir / "missing.qlf", "cannot open: No such file or directory"},
        {dir / "notes.qlf", "not a QLF log (it does not begin with {\"log\":[)"},
        {dir / "empty.qlf", "holds no header record"},
        {dir / "damaged.qlf", "line 5 is not a QLF record"},
        {dir / "cut.qlf.gz", "damaged gzip data: unexpected end of file"},
        {dir / "folder.qlf", "not a regular file"},
    };
    // The outputs go into the directory that holds the inputs; their names (cpu.csv, page.html and
    // so on) differ from those of the inputs, so nothing is overwritten.
    std::vector<std::string> args = {"--csv", dir.path(), "--html", dir / "page.html"};
    std::string expectedErr;
    // Arguments and expected messages grow in the same loop, so the comparison also fixes that the
    // messages come in the order of the files, one line each.
    for (const Row& row : rows) {
        args.push_back(row.file);
        expectedErr += "quarl-report: " + row.file + ": " + row.message + "\n";
    }
    args.push_back(good);
    auto result = runReport(args);
    // Status 1 means that some input could not be read in full although the reports were written;
    // a wrong command line gives 2 instead.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, expectedErr);
    // The good file is reported, and so are the records before a fault.
    std::string cpu = readFile(dir / "cpu.csv");
    // The rows of several logs go into the one cpu.csv, so a row found in two of the inputs
    // appears twice. The damaged copy adds none here, as its fault lies at its first reading.
    EXPECT_EQ(count(cpu, T1 + "0,3.5,1.0\n"), 2u) << cpu;  // cut and good
    EXPECT_EQ(count(cpu, T2 + "0,1.0,0.5\n"), 2u) << cpu;
    std::string page = readFile(dir / "page.html");
    // Three of the seven inputs get a section: the good log, the cut one and the damaged one,
    // which has its header and the note checked next. The missing, foreign and empty files and the
    // folder get none.
    EXPECT_EQ(count(page, "<section class=\"day\">"), 3u);
    EXPECT_EQ(count(page, "Incomplete: line 5 is not a QLF record."), 1u);
}

// Why the S3 client takes ENDPOINT for no endpoint.
std::string endpointProblem(const std::string& endpoint) {
    // The expected text is taken from the validator itself, so the usage test follows its wording
    // and checks just that the program passes the reason on. An endpoint that turns out to be
    // valid is recorded as a failure, and the test goes on.
    std::string why;
    EXPECT_FALSE(isValidS3Endpoint(endpoint, &why));
    return why;
}

// A usage error prints its message followed by the same text as --help, and exits with 2 before
// anything is written.
TEST(ReportTestProgram, UsageAndUsageErrors) {
    auto help = runReport({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test: the two
    // synopsis lines are fixed, the option descriptions after them are not.
    EXPECT_EQ(help.out.rfind("Usage: quarl-report [--html OUT.html] [--csv DIR] [--errors PATH] FILE...\n"
                             "       quarl-report --storage DIR [--csv DIR]\n",
                             0),
              0u)
        << help.out;
    EXPECT_EQ(runReport({"-h"}).out, help.out);

    TempDir dir;
    const std::string file = fixturePath("report/several-cpus.qlf");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The rows also fix which message wins when several could apply: with no arguments the missing
    // file is named, not the missing output. With --errors and two paths, the first is the
    // option's value and the second the day's file, so the complaint is about the output. Number
    // rows sit just outside the range (0 and 257 for 1 to 256) or have text after the digits (4x).
    const std::vector<Row> rows = {
        {{}, "no day's file given"},
        {{file}, "nothing to write: give --html OUT.html, --csv DIR or both"},
        {{"--errors", file, file}, "nothing to write: give --html OUT.html, --csv DIR or both"},
        {{"--html"}, "--html needs a value"},
        {{"--csv", dir.path()}, "no day's file given"},
        {{"--pdf", "x", file}, "unknown option --pdf"},
        {{"--storage", dir.path(), file}, "--storage takes no files and no other option"},
        {{"--storage", dir.path(), "--html", "x"}, "--storage takes no files and no other option"},
        {{"--storage", dir.path(), "--assemble", "2", "--csv", "x"},
         "--csv goes with the runs that read the copies, not --assemble"},
        {{"--storage", "s3://quarl-reports"}, "--storage s3://BUCKET needs --s3-endpoint URL"},
        {{"--storage", "s3://Quarl_Reports", "--s3-endpoint", "http://127.0.0.1:7480"},
         "invalid bucket in --storage s3://Quarl_Reports (3 to 63 of a-z, 0-9, '.' and '-')"},
        {{"--storage", "s3://quarl-reports", "--s3-endpoint", "http://127.0.0.1:7480/reports"},
         "invalid value for --s3-endpoint: " + endpointProblem("http://127.0.0.1:7480/reports")},
        {{"--storage", dir.path(), "--s3-region", "eu-west-1"}, "the --s3-... options go with --storage s3://BUCKET"},
        {{"--html", "x", "--s3-credentials", "creds", file}, "the --s3-... options go with --storage s3://BUCKET"},
        {{"--storage", "s3://quarl-reports", "--s3-endpoint"}, "--s3-endpoint needs a value"},
        {{"--jobs", "2", "--html", "x", file}, "--jobs goes with --storage"},
        {{"--storage", dir.path(), "--jobs", "0"}, "invalid value for --jobs: 0 (1 to 256)"},
        {{"--storage", dir.path(), "--jobs", "257"}, "invalid value for --jobs: 257 (1 to 256)"},
        {{"--storage", dir.path(), "--jobs", "4x"}, "invalid value for --jobs: 4x (1 to 256)"},
        {{"--storage", dir.path(), "--jobs", "-1"}, "invalid value for --jobs: -1 (1 to 256)"},
        {{"--store-requests", "2", "--html", "x", file}, "--store-requests goes with --storage"},
        {{"--storage", dir.path(), "--store-requests", "0"}, "invalid value for --store-requests: 0 (1 to 256)"},
        {{"--storage", dir.path(), "--store-requests", "257"}, "invalid value for --store-requests: 257 (1 to 256)"},
        {{"--shard", "1/2", "--html", "x", file}, "--shard goes with --storage"},
        {{"--assemble", "2", "--html", "x", file}, "--assemble goes with --storage"},
        {{"--full-listing", "--html", "x", file}, "--full-listing goes with --storage"},
        {{"--storage", dir.path(), "--shard", "1/2", "--assemble", "2"}, "--shard and --assemble are separate runs"},
        {{"--storage", dir.path(), "--shard", "3/2"}, "invalid value for --shard: 3/2 (I/N, 1 <= I <= N <= 4096)"},
        {{"--storage", dir.path(), "--shard", "0/2"}, "invalid value for --shard: 0/2 (I/N, 1 <= I <= N <= 4096)"},
        {{"--storage", dir.path(), "--shard", "2"}, "invalid value for --shard: 2 (I/N, 1 <= I <= N <= 4096)"},
        {{"--storage", dir.path(), "--shard", "1/x"}, "invalid value for --shard: 1/x (I/N, 1 <= I <= N <= 4096)"},
        {{"--storage", dir.path(), "--assemble", "0"}, "invalid value for --assemble: 0 (1 to 4096)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        auto result = runReport(row.args);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, "quarl-report: " + row.message + "\n" + help.out);
    }
    // The directory was given as --storage or --csv in many of the rows, so an empty one shows
    // that a refused command line left nothing behind in it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The page's charts (not the key and the heat strips).
std::vector<std::string> chartSvgs(const std::string& page) {
    // The charts come back in page order. Callers check how many there are, so an extra or a lost
    // chart fails even when nobody asks for it by title.
    std::vector<std::string> out;
    for (const std::string& svg : reporttest::svgElements(page))
        if (svg.find("class=\"chart\"") != std::string::npos) out.push_back(svg);
    return out;
}

// The title is matched together with the end of the tag before it and the closing tag after it, so
// it has to be the whole text: a title that merely begins another one does not match. It is
// compared with the page's markup, so special characters would have to be given escaped.
std::string chartTitled(const std::vector<std::string>& svgs, const std::string& title) {
    for (const std::string& svg : svgs)
        if (svg.find("font-weight=\"bold\">" + title + "</text>") != std::string::npos) return svg;
    // The failure is recorded but does not end the test, and the empty string goes back to the
    // caller.
    ADD_FAILURE() << "no chart titled " << title;
    return "";
}

// Positions along the x axis of a chart showing [begin, end), as the charts
// draw them (the plot runs from 64 to 790).
std::string xOf(long long time, long long begin, long long end) {
    char text[32];
    // One decimal, because the result is compared as text with the attribute in the page. The plot
    // is 790 - 64 = 726 wide: on a chart of a whole day 08:00 is a third of the way, 64 + 242 =
    // 306.0, and noon is 427.0.
    snprintf(text, sizeof text, "%.1f", 64 + static_cast<double>(time - begin) / static_cast<double>(end - begin) * 726);
    return text;
}

// The log holds two starts of the daemon, at 08:00 and 12:00, so a chart must show two start
// lines, and two pieces of each threshold that it has.
TEST(ReportTestPage, ChartsHoldTheSeriesThresholdsAndMarkersOfTheFile) {
    TempDir dir;
    auto result = runReport({"--html", dir / "page.html", "--errors", fixturePath("report/daemon.error.log"),
                             fixturePath("report/restarted.qlf")});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");
    // Self-contained: nothing is fetched and nothing runs.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The first http: in the page must be the SVG namespace, which is a name and is not fetched; a
    // link or an image placed before it would make the two positions differ.
    EXPECT_EQ(page.find("http:"), page.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(page.find("https:"), std::string::npos);
    // Names from the file are text, never markup.
    EXPECT_NE(page.find("web&lt;1&gt;&amp;co"), std::string::npos);
    // The quote is escaped as well as the angle brackets, since a raw one could end an attribute
    // that holds the name.
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

    const auto svgs = chartSvgs(page);
    // The day's charts (disk latency and queue length among them, and the
    // small one of I/Os in progress), a small one per disk and per interface.
    ASSERT_EQ(svgs.size(), 11u + 1 + 2);
    // The records run from 08:00 to 12:01: the charts show the whole day,
    // 00:00 to 24:00, with a tick every three hours.
    const long long start1 = 1709625600, start2 = 1709640000;
    // The view is taken from the calendar day and not from the first and last record, so x() turns
    // a time into the position it has on a chart from midnight to midnight.
    const long long midnight = 1709596800, viewEnd = midnight + 86400;
    auto x = [&](long long time) { return xOf(time, midnight, viewEnd); };
    // An empty list is a check too: the sizes are compared, so a chart without expected thresholds
    // or markers must not draw one.
    struct Row {
        const char* title;
        size_t series;
        std::vector<std::string> thresholds;  // data-value per start, in the chart's units
        std::vector<long long> markers;
    };
    // Thresholds per reading are drawn per second (readings 60 s apart);
    // disk busy as % of the period; memory in GiB.
    const std::vector<Row> rows = {
        {"CPU user", 3, {"90", "75"}, {1709625720}},
        {"CPU system", 3, {"50", "40"}, {}},
        {"Memory", 4, {"0.001953125", "0.001953125"}, {}},
        {"Major page faults", 1, {"1.666666667", "1.666666667"}, {}},
        {"Disk busy time (utilisation)", 2, {"1.5", "1.5"}, {}},
        {"Disk I/Os (reads + writes)", 1, {}, {}},
        // 600 and 1200 bytes per reading, readings 60 s apart.
        {"Network received", 3, {"10", "10"}, {1709640060}},
        {"Network sent", 3, {"20", "20"}, {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string svg = chartTitled(svgs, row.title);
        SCOPED_TRACE(row.title);
        EXPECT_EQ(reporttest::xmlProblem(svg), "");
        EXPECT_NE(svg.find("font-weight=\"bold\">" + std::string(row.title) + "</text>"), std::string::npos);
        EXPECT_EQ(elementsOfClass(svg, "series").size(), row.series);
        auto xLabels = elementsOfClass(svg, "x-label");
        // Ticks every three hours from 00:00 to 24:00, both ends included, are 24 / 3 + 1 = 9.
        ASSERT_EQ(xLabels.size(), 9u);
        EXPECT_EQ(attribute(xLabels.front(), "x"), x(midnight));
        EXPECT_EQ(attribute(xLabels.back(), "x"), x(viewEnd));
        EXPECT_NE(svg.find(">00:00</text>"), std::string::npos);
        EXPECT_NE(svg.find(">24:00</text>"), std::string::npos);
        EXPECT_GE(elementsOfClass(svg, "y-label").size(), 2u);

        auto starts = elementsOfClass(svg, "start");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(attribute(starts[0], "x1"), x(start1));
        EXPECT_EQ(attribute(starts[1], "x1"), x(start2));

        auto thresholds = elementsOfClass(svg, "threshold");
        ASSERT_EQ(thresholds.size(), row.thresholds.size());
        // A threshold holds from the start that set it to the next start, and the last one runs to
        // the end of the day, past the last record at 12:01.
        for (size_t k = 0; k < thresholds.size(); ++k) {
            EXPECT_EQ(attribute(thresholds[k], "data-value"), row.thresholds[k]);
            EXPECT_EQ(attribute(thresholds[k], "x1"), x(k == 0 ? start1 : start2));
            EXPECT_EQ(attribute(thresholds[k], "x2"), x(k == 0 ? start2 : viewEnd));
        }
        auto markers = elementsOfClass(svg, "marker");
        // The count is asserted first, as the loop indexes row.markers by the number of markers
        // found. The recorded time is compared and not the position, which is rounded to a tenth.
        ASSERT_EQ(markers.size(), row.markers.size());
        for (size_t k = 0; k < markers.size(); ++k)
            EXPECT_EQ(attribute(markers[k], "data-time"), std::to_string(row.markers[k]));
    }
    // The change of I/Os in progress, which the daemon compares with its
    // threshold, is a small chart of its mean with the threshold of each start.
    const std::string inProgress = chartTitled(svgs, "Disk I/Os in progress");
    EXPECT_EQ(elementsOfClass(inProgress, "series").size(), 1u);
    auto inProgressThresholds = elementsOfClass(inProgress, "threshold");
    ASSERT_EQ(inProgressThresholds.size(), 2u);
    EXPECT_EQ(attribute(inProgressThresholds[0], "data-value"), "10");
    EXPECT_EQ(attribute(inProgressThresholds[1], "data-value"), "10");
    // The line of CPU 0 is broken where the daemon started again.
    auto cpu0 = elementsOfClass(chartTitled(svgs, "CPU user"), "series")[0];
    EXPECT_EQ(attribute(cpu0, "data-name"), "cpu0");
    // In a path each M begins a new piece. A single one would mean that the line was drawn across
    // the restart, joining readings with no measurement between them.
    EXPECT_EQ(count(attribute(cpu0, "d"), "M"), 2u);
    // The error log's records of other machines and days are left out.
    EXPECT_NE(page.find("second line of the message"), std::string::npos);
    // Both phrases stand in records of the same error log that was given to the run, so their
    // absence shows the filter by machine and by day at work.
    EXPECT_EQ(page.find("another machine"), std::string::npos);
    EXPECT_EQ(page.find("the day before"), std::string::npos);
}

// Checks the two sides of reducing a long series: the page stays small, and a peak of a single
// record can still be seen and is named in the table.
TEST(ReportTestPage, ADayAtShortPeriodsIsReducedAndKeepsItsPeak) {
    TempDir dir;
    // 17,280 records at 5-second periods; CPU 0 peaks for one record at 12:00.
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "2", "--disks", "1", "--interfaces", "1",
                                           "--period", "5", dir / "day.qlf"});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    auto result = runReport({"--html", dir / "page.html", dir / "day.qlf"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html");
    EXPECT_LT(page.size(), 1024u * 1024);
    auto svgs = chartSvgs(page);
    ASSERT_EQ(svgs.size(), 11u + 1 + 1);
    for (const std::string& svg : svgs) {
        EXPECT_EQ(reporttest::xmlProblem(svg), "");
        for (const std::string& path : elementsOfClass(svg, "series")) {
            // Points are added up over the pieces of the path, because a break splits one line
            // into several. The limit is two points for each of the MAX_BUCKETS buckets.
            size_t points = 0;
            for (const auto& piece : reporttest::pathPieces(attribute(path, "d"))) points += piece.size();
            EXPECT_LE(points, 2u * MAX_BUCKETS);
        }
        // The whole day, 00:00 to 24:00, a tick every three hours.
        auto xLabels = elementsOfClass(svg, "x-label");
        ASSERT_EQ(xLabels.size(), 9u);
        EXPECT_NE(svg.find(">00:00</text>"), std::string::npos);
        EXPECT_NE(svg.find(">24:00</text>"), std::string::npos);
    }
    // 100 % is the top of the plot (y 28), reached only by the peak: the
    // top of CPU 0's band of min to max.
    std::string cpu0 = attribute(elementsOfClass(chartTitled(svgs, "CPU user"), "band")[0], "d");
    const long long midnight = 1709596800;  // 2024-03-05 00:00 UTC
    std::vector<reporttest::Point> top;
    for (const auto& piece : reporttest::pathPieces(cpu0))
        for (const reporttest::Point& p : piece)
            if (std::fabs(p.y - 28.0) < 0.01) top.push_back(p);
    ASSERT_EQ(top.size(), 1u) << cpu0;
    // The peak must also keep its place: noon is 43,200 s into the day, which is x 427.0. The
    // tolerance allows for coordinates that are read back from text.
    EXPECT_NEAR(top[0].x, std::stod(xOf(midnight + 43200, midnight, midnight + 86400)), 0.01);
    // Its row leads with the maximum, when and where.
    EXPECT_NE(page.find("<tr><th>cpu0 user</th><td>100</td><td>12:00:00</td><td>cpu0</td><td>%</td>"),
              std::string::npos);
}

// The day's file is a link from its page only when it lies beside the page;
// anywhere else its path is text.
TEST(ReportTestPage, TheDaysFileIsALinkOnlyWhenItLiesBesideThePage) {
    TempDir dir;
    const std::string day = testutil::readFixture("report/several-cpus.qlf");
    std::filesystem::create_directories(dir / "sub");
    testutil::writeFile(dir / "day.qlf", day);
    // The space and the # have to be encoded in the link. A browser would take a bare # as the
    // start of a fragment and ask for a file named "a b".
    testutil::writeFile(dir / "a b#1.qlf", day);
    testutil::writeFile(dir / "sub/day.qlf", day);
    // Through this link, via/day.qlf and sub/day.qlf are the same file, so the answer has to come
    // from the real directories and not from comparing the paths as text.
    std::filesystem::create_symlink(dir / "sub", dir / "via");
    // An empty href means no link, so the page shows the path as text.
    struct Row {
        const char* name;
        std::string file, page, href;
    };
    const std::vector<Row> rows = {
        {"beside", dir / "day.qlf", dir / "page.html", "day.qlf"},
        {"beside, by a path that goes up and down", dir / "sub/../day.qlf", dir / "page.html", "day.qlf"},
        {"a name to encode", dir / "a b#1.qlf", dir / "page.html", "a%20b%231.qlf"},
        {"beside, through a linked directory", dir / "via/day.qlf", dir / "sub/page.html", "day.qlf"},
        {"below the page's directory", dir / "sub/day.qlf", dir / "page.html", ""},
        {"above it", dir / "day.qlf", dir / "sub/page.html", ""},
        {"no such file", dir / "gone.qlf", dir / "page.html", ""},
        {"not a file", dir / "sub", dir / "page.html", ""},
    };
    // Neither page has been written at this point, so the answer must not depend on the page file
    // being there; only its directory exists.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(linkBesidePage(row.file, row.page), row.href);
    }
    // In the page: the facts' file and the navigation's raw copy; a file elsewhere as text alone.
    ASSERT_EQ(runReport({"--html", dir / "page.html", dir / "day.qlf"}).exitStatus, 0);
    const std::string beside = readFile(dir / "page.html");
    // The href is the bare file name while the text shows the full path, so the link still works
    // when the page and the log are moved together.
    EXPECT_NE(beside.find("<th>file</th><td><a class=\"copy\" href=\"day.qlf\">" + (dir / "day.qlf") + "</a></td>"),
              std::string::npos);
    EXPECT_NE(beside.find("<a class=\"copy\" href=\"day.qlf\">raw copy</a>"), std::string::npos);
    // Writes over the page of the run before; that page was already read into beside, so the order
    // of these runs and reads matters.
    ASSERT_EQ(runReport({"--html", dir / "page.html", dir / "sub/day.qlf"}).exitStatus, 0);
    const std::string elsewhere = readFile(dir / "page.html");
    EXPECT_NE(elsewhere.find("<th>file</th><td>" + (dir / "sub/day.qlf") + "</td>"), std::string::npos);
    EXPECT_EQ(elsewhere.find("class=\"copy\""), std::string::npos);
}

// A day at the daemon's default 60-s periods on a machine of 16 CPUs, two
// disks and two interfaces: its page, compressed as the store keeps it, is no
// larger than the day's copy (each line a point per pixel column, relative
// steps of a tenth; no band per device beyond a few).
TEST(ReportTestPage, ADaysPageCompressedIsNoLargerThanItsCopy) {
    // 1440 records at 60 s make exactly 24 hours. The generated log is gzipped from the beginning,
    // so its size can be compared with the compressed page as it is.
    TempDir dir;
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "16", "--disks", "2", "--interfaces", "2",
                                           "--period", "60", "--records", "1440", "--gzip", dir / "day.qlf.gz"});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    auto result = runReport({"--html", dir / "page.html", dir / "day.qlf.gz"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string page = readFile(dir / "page.html"), copy = readFile(dir / "day.qlf.gz");
    // As a bucket stores it.
    EXPECT_LE(gzipPage(page).size(), copy.size());
    // The page before compression has a bound of its own, since markup that repeats a lot can
    // compress well and still be heavy to open. For a copy of 233 KB the limit is 932 KB.
    EXPECT_LT(page.size(), 4 * copy.size());  // 1.9 MB before, for a copy of 233 KB
}

TEST(ReportTestSeries, SummaryFigures) {
    struct Row {
        const char* name;
        std::vector<double> values;
        double min, mean, p95, max;
    };
    // For the values 1 to 100 the rank is 0.95 * 100 = 95, so the 95th percentile is 95 itself.
    // With four values the rank is 3.8, rounded up to 4, which is why the largest is expected in
    // those rows.
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    const std::vector<Row> rows = {
        {"one value", {7.5}, 7.5, 7.5, 7.5, 7.5},
        {"tenths are kept exactly", {0.1, 0.2, 0.3, 99.9}, 0.1, 25.125, 99.9, 99.9},
        {"1 to 100: the 95th value", hundred, 1, 50.5, 95, 100},
        {"a single peak in a quiet day", std::vector<double>(99, 0.0), 0, 0, 0, 0},
        {"large values within half a per cent", {1e6, 2e6, 3e6, 4e6}, 1e6, 2.5e6, 4e6, 4e6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Summary s;
        for (double v : row.values) s.add(v);
        EXPECT_DOUBLE_EQ(s.min(), row.min);
        EXPECT_DOUBLE_EQ(s.mean(), row.mean);
        // Minimum, mean and maximum are kept from the values themselves, but the percentile comes
        // from rounded keys, so it may be off by half a per cent: 20,000 for 4e6. The 1e-9 keeps
        // the allowance above zero when the expected figure is 0.
        EXPECT_NEAR(s.percentile95(), row.p95, row.p95 * 0.005 + 1e-9);
        EXPECT_DOUBLE_EQ(s.max(), row.max);
    }
}

// The 95th percentile as an ordered histogram gave it before the counts
// were hashed: the same key function, a std::map, and the same coarsening.
double orderedPercentile95(const std::vector<double>& values, size_t keyLimit) {
    // Rounds a value to its histogram key. Each step of coarseness doubles the distance between
    // keys.
    auto key = [](double value, int coarseness) {
        const double scale = std::ldexp(1.0, coarseness);
        // Below 100 the keys are tenths, widened by the scale: 3.14 becomes 3.1 at coarseness 0,
        // and 3.2 at coarseness 1, where the keys are 0.2 apart. Values between -0.05 and 0 round
        // to -0.0, which is where the negative zero comes from.
        if (std::fabs(value) < 100) return std::round(value * 10 / scale) * scale / 10;
        // From 100 up the keys lie evenly on a logarithmic scale, neighbours a factor of 1.005
        // apart at coarseness 0. The error is thus relative to the value, and large values need
        // few keys.
        double step = std::log(1.005) * scale;
        double magnitude = std::exp(std::round(std::log(std::fabs(value)) / step) * step);
        return value < 0 ? -magnitude : magnitude;
    };
    // The map's order gives the walk in ascending values further down. It also treats -0.0 and 0.0
    // as equal and keeps the key that was inserted first, a property the counts in Summary have to
    // reproduce.
    std::map<double, long long> histogram;
    int coarseness = 0;
    double min = 0, max = 0;
    long long count = 0;
    for (double v : values) {
        if (count == 0 || v < min) min = v;
        if (count == 0 || v > max) max = v;
        ++count;
        ++histogram[key(v, coarseness)];
        // Coarsens down to half the limit and not just below it, so that the next few new keys do
        // not start it again. With a limit of 16, the 17th key brings the map to 8 keys or fewer.
        while (histogram.size() > keyLimit) {
            while (histogram.size() > keyLimit / 2 && coarseness < 1000) {
                ++coarseness;
                std::map<double, long long> coarser;
                // The old keys are rounded again, not the original values, which are no longer
                // known. Keys that now coincide add up their counts, so the total stays the same.
                for (const auto& [k, n] : histogram) coarser[key(k, coarseness)] += n;
                histogram.swap(coarser);
            }
        }
    }
    // The figure is the first key at which the running count reaches the rank. It is then clamped
    // to the real extremes, as a key can lie outside them: a single 7.52 has the key 7.5 and must
    // come out as 7.52.
    long long rank = static_cast<long long>(std::ceil(0.95 * static_cast<double>(count))), seen = 0;
    for (const auto& [k, n] : histogram)
        if ((seen += n) >= rank) return std::clamp(k, min, max);
    // Reached when there are no values, and gives 0.
    return max;
}

// The same figure, to the bit (and so the same text on the pages), for
// values that repeat, that straddle zero (-0.0 and 0.0 are one key, the first
// one counted kept), large ones, and histograms coarsened many times.
TEST(ReportTestSeries, ThePercentileIsTheOrderedHistogramsToTheBit) {
    struct Row {
        const char* name;
        std::vector<double> values;
        size_t keyLimit;
    };
    std::vector<double> noisy, wide, straddling, repeated;
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so each run tests the same values.
    // Unsigned arithmetic wraps by definition, and the shift drops the low bits, which repeat
    // after a short period.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // -0.04 has the key -0.0, so the two lists differ in which zero is counted first. The single
    // 0.5 lies above the rank: 21 of the 22 values in the first list are zeros by key and the rank
    // is 21, so the answer is a zero whose sign shows which key was kept.
    std::vector<double> negativeZeroFirst = {-0.04}, zeroFirst = {0.0, -0.04};
    for (int i = 0; i < 20; ++i) negativeZeroFirst.push_back(0.0), zeroFirst.push_back(0.0);
    negativeZeroFirst.push_back(0.5);
    zeroFirst.push_back(0.5);
    for (int i = 0; i < 5000; ++i) {
        noisy.push_back(static_cast<double>(next() % 10000) / 100.0);
        wide.push_back(static_cast<double>(next() % 1000000) * 37.5);
        // From -0.1 to 0.099, these values fall on just three keys, -0.1, 0 and 0.1, with zeros of
        // both signs among them.
        straddling.push_back((static_cast<double>(next() % 200) - 100.0) / 1000.0);
        // One value in seven is near 1e9, about 14 % of them, so the 95th percentile falls among
        // the large ones and not on the 4096 that makes up the rest.
        repeated.push_back(i % 7 == 0 ? 1e9 + i : 4096.0);
    }
    const std::vector<Row> rows = {
        {"noisy percentages", noisy, 1 << 16},
        {"noisy percentages, coarsened", noisy, 16},
        {"large values", wide, 1 << 16},
        {"large values, coarsened", wide, 64},
        {"around zero, -0.0 first", negativeZeroFirst, 1 << 16},
        {"around zero, 0.0 first", zeroFirst, 1 << 16},
        {"around zero, many", straddling, 16},
        {"a value again and again", repeated, 32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Summary s;
        // Set before the first value is added, so the counts are coarsened at the same points as
        // in the reference, whose result depends on when that happens.
        s.limitKeys(row.keyLimit);
        for (double v : row.values) s.add(v);
        const double expected = orderedPercentile95(row.values, std::max<size_t>(row.keyLimit, 16));
        // Compared separately because -0.0 == 0.0 holds: the equality below would accept a zero of
        // the wrong sign, although it prints differently.
        EXPECT_EQ(std::signbit(s.percentile95()), std::signbit(expected));
        EXPECT_EQ(s.percentile95(), expected);
    }
}

TEST(ReportTestChart, ViewShowsTheRecordedPartOfTheDay) {
    const DayAxis day{0, 86400};  // times as seconds after midnight
    struct Row {
        const char* name;
        long long first, last;
        ChartView expected;
    };
    // The range is widened outwards to whole ticks: 73466 to 73765 with ticks of 60 s becomes
    // 73440 to 73800, that is 20:24 to 20:30. An end already on a tick stays there, and a single
    // record still gets one tick of width, as a range of zero could not be scaled. Six hours
    // beyond the day are -21600 and 86400 + 21600 = 108000.
    const std::vector<Row> rows = {
        {"a whole day", 0, 86399, {0, 86400, 10800, 86400}},
        {"a five-minute run", 73466, 73765, {73440, 73800, 60, 86400}},
        {"one record", 3600, 3600, {3600, 3660, 60, 86400}},
        {"ends on a tick", 3600, 7200, {3600, 7200, 600, 86400}},
        {"the evening", 61200, 86399, {61200, 86400, 3600, 86400}},
        {"times a little outside the day are shown", -500, 90000, {-10800, 97200, 10800, 86400}},
        {"times far outside the day are clamped to six hours beyond it", -100000, 200000,
         {-21600, 108000, 10800, 86400}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChartView view = chartView(day, row.first, row.last);
        EXPECT_EQ(view.begin, row.expected.begin);
        EXPECT_EQ(view.end, row.expected.end);
        EXPECT_EQ(view.tickSeconds, row.expected.tickSeconds);
        // The end of the day stays 86400 wherever the view itself ends.
        EXPECT_EQ(view.dayEnd, row.expected.dayEnd);
    }
}

// The fixture has four records, one with a message of two lines, so the count shows that the
// second line is joined to its record and not taken as another.
TEST(ReportTestErrorLog, RecordsOfOneAndOfSeveralLines) {
    auto records = parseErrorLogText(testutil::readFixture("report/daemon.error.log"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].date, 20240305);
    EXPECT_EQ(records[0].timestamp, 1709625720);
    // The parser returns the name as it stands in the log; escaping it is left to the page.
    EXPECT_EQ(records[0].machine, "web<1>&co");
    EXPECT_EQ(records[0].resourceType, "CPU User %");
    EXPECT_EQ(records[0].message, "CPU user 95.0 % over 1 readings\nsecond line of the message");
    EXPECT_EQ(records[3].resourceType, "Network Rx Bytes");
    // Text with no record gives an empty list, also when a line has the outline of a record but
    // not its proper fields.
    EXPECT_TRUE(parseErrorLogText("no record here\n[x][1][m] Resource Type: 'a': Notification Message: b\n").empty());
}

}  // namespace
