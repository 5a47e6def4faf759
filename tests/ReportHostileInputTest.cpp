// quarl-report over day's files made to exhaust it: its memory and time are
// bounded by what it draws, whatever the file claims. The files are made
// here; the real program reads them, its peak memory and time measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "report/qlfreader.h"
#include "report/report.h"
#include "report_test_support.h"
#include "testutil.h"

namespace {

using reporttest::count;
using testutil::readFile;
using testutil::TempDir;
using reporttest::MeasuredRun;
using reporttest::PEAK_BOUND_KIB;
using reporttest::runMeasured;
using reporttest::TIME_BOUND_SECONDS;

// Joins the quoted names with commas, ready to stand inside a JSON array: names("sd", 0, 3) gives
// "sd0","sd1","sd2", and N of 0 gives an empty text. The prefix goes in unescaped, so it must hold
// no quote or backslash.
std::string names(const std::string& prefix, int from, int n) {
    std::string out;
    for (int i = from; i < from + n; ++i) out += (out.empty() ? "\"" : ",\"") + prefix + std::to_string(i) + "\"";
    return out;
}

// The disks and interfaces are pasted between the brackets as they come, so callers pass them
// already quoted and joined by commas. The CPU total counts 100 for each CPU: the default 200 fits
// the two CPUs of ordinaryRecord, and 819200 fits the records of 8,192 CPUs. std::to_string writes
// the double with six decimals, as 200.000000.
std::string headerLine(const std::string& disks = "\"sda\"", const std::string& interfaces = "\"eth0\"",
                       double totalCpu = 200) {
    return "\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":" + std::to_string(totalCpu) +
           ",\"totalram\":16384000,\"databusdevices\":[" + disks + "],\"networkinterfaces\":[" + interfaces + "]}]},\n";
}

const std::string THRESHOLD_LINE =
    "\t{\"threshold\":[{\"timestamp\":1709596800,\"cpuuser\":90.0,\"cpusys\":50.0,\"rampagerate\":100,"
    "\"ramswaptotal\":0,\"ramswapused\":0,\"databusiospgr\":10,\"databustotticks\":900,\"networkrx\":500000,"
    "\"networktx\":500000}]},\n";

// A measurement record of CPUS CPUs, the disks and interfaces named
// PREFIX + number from FROM on.
std::string record(long long t, int cpus, const std::string& diskPrefix, int diskFrom, int disks,
                   const std::string& interfacePrefix, int interfaceFrom, int interfaces) {
    // The record is put together by hand, each section opened here and closed by the literal that
    // starts the next one. The braces and brackets must therefore be changed in pairs across the
    // whole function.
    std::string line = "\t\t{\"m\":[{\"t\":" + std::to_string(t) + ",\"c\":[{";
    // User percentages spread over the record's time, so that every CPU
    // has many distinct values in a day.
    for (int i = 0; i < cpus; ++i)
        line += (i ? ",\"u" : "\"u") + std::to_string(i) + "\":" + std::to_string((i + t) % 100) + "." +
                std::to_string(t % 10) + ",\"s" + std::to_string(i) + "\":1.5";
    // Closes the CPU object, writes fixed memory numbers and opens the disk object. With DISKS of
    // 0 the loop adds nothing and the section is an empty object in an array, which is still valid
    // JSON.
    line += "}],\"r\":[{\"u\":6003744,\"s\":120000,\"b\":300000,\"c\":2500000,\"st\":0,\"su\":0,\"p\":0}],\"d\":[{";
    for (int d = diskFrom; d < diskFrom + disks; ++d) {
        const std::string name = diskPrefix + std::to_string(d);
        // Each disk gets eleven keys, such as "sda0_rds":7, so 20,000 disks make 220,000 keys in a
        // single record. Only the very first key of the first disk goes without a leading comma.
        for (const char* suffix : {"rds", "wrs", "rdi", "rdm", "rdt", "wri", "wrm", "wrt", "iop", "tot", "rqt"})
            line += (d == diskFrom && std::string(suffix) == "rds" ? "\"" : ",\"") + name + "_" + suffix + "\":7";
    }
    line += "}],\"n\":[{";
    for (int n = interfaceFrom; n < interfaceFrom + interfaces; ++n) {
        const std::string name = interfacePrefix + std::to_string(n);
        // The comma is left out by comparing with the first number, not with 0, because callers
        // may start at a later one: from 4000 on, veth4000 is the name without a comma.
        line += (n == interfaceFrom ? "\"" : ",\"") + name + "_rx\":100,\"" + name + "_tx\":200";
    }
    // Closes the interface object, its array, the measurement and the "m" array. The trailing
    // comma lets another record follow, and the single line feed makes each record one line of the
    // file.
    return line + "}]}]},\n";
}

// Two CPUs, no disk and the one interface eth0: the smallest record these tests treat as good,
// used around the oversized ones.
std::string ordinaryRecord(long long t) { return record(t, 2, "sda", 0, 0, "eth", 0, 1); }

const std::string OPENING = "{\"log\":[\n";
const std::string VALUES = "\t{\"values\":[\n";

// The arrays opened here are not closed again, so the text simply ends after its last record.
// Callers rely on that to append more records or the start of an overlong line.
std::string dayOf(const std::string& header, const std::vector<std::string>& records) {
    std::string text = OPENING + header + THRESHOLD_LINE + VALUES;
    for (const std::string& r : records) text += r;
    return text;
}

// A gzip file of MEMBERS members, each the deflated PIECE: the members of a
// gzip file are read one after the other, so a huge inflated size costs
// little to make.
void writeGzipMembers(const std::string& path, const std::string& first, const std::string& piece, int members) {
    // ASSERT_NE returns only from this function, and only works because it returns void. When the
    // file can't be opened the failure is recorded, but the calling test goes on without the file.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Both texts are deflated once, before the loop, and the same bytes are then written again and
    // again. The file holds MEMBERS + 1 members, since FIRST has one of its own.
    std::string head = reporttest::gzipMember(first), body = reporttest::gzipMember(piece);
    fwrite(head.data(), 1, head.size(), f);
    for (int i = 0; i < members; ++i) fwrite(body.data(), 1, body.size(), f);
    fclose(f);
}

// Binary mode and an explicit length, because the truncated copy passes raw gzip bytes through
// here, zero bytes included.
void writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// One row of the table below. The rows are filled in by position, so a new field belongs at the
// end, or every row has to change with it.
struct HostileFile {
    std::string name;
    std::string file;                              // its name in the directory
    std::function<void(const std::string&)> make;  // writes it at the path
    int exitStatus;
    std::string error;  // the whole standard error after "quarl-report: PATH: ", or its start
    bool errorIsPrefix = false;
    std::string onPage;  // a text the page must hold
};

TEST(ReportHostileInputTest, CostIsBoundedByWhatIsDrawnWhateverTheFileClaims) {
    const std::string manyRecordLines = [] {
        std::string lines;
        // Adds records one second apart until the text reaches 1 MiB, ending on a whole line so
        // that copies of it can follow one another. The rising time keeps the lines distinct, so
        // they deflate less than the one repeated record of the ratio test further down.
        for (long long t = 1709596800; lines.size() < (1u << 20); t += 1) lines += ordinaryRecord(t);
        return lines;
    }();
    const std::vector<HostileFile> rows = {
        {"8,192 CPUs in one record, read whole", "cpus.20240305.qlf",
         [](const std::string& path) {
             // The CPUs are numbered from 0, so cpu8191 on the page shows that the last of the
             // 8,192 was kept. Two records 60 seconds apart carry them.
             writeText(path, dayOf(headerLine("\"sda\"", "\"eth0\"", 819200),
                                   {record(1709596800, 8192, "sda", 0, 1, "eth", 0, 1),
                                    record(1709596860, 8192, "sda", 0, 1, "eth", 0, 1)}));
         },
         0, "", false, "cpu8191"},
        {"8,192 CPUs in 100 records of values spread out, read whole", "spread.20240305.qlf.gz",
         [](const std::string& path) {
             std::vector<std::string> records;
             // The step of 61 shares no factor with 100, so over 100 records each CPU's user value
             // takes 100 different whole parts. A step of 60 would give only five, as t % 100
             // would run through 0, 60, 20, 80 and 40.
             for (int r = 0; r < 100; ++r) records.push_back(record(1709596800 + 61 * r, 8192, "sda", 0, 1, "eth", 0, 1));
             reporttest::writeGzip(path, dayOf(headerLine("\"sda\"", "\"eth0\"", 819200), records));
         },
         0, "", false, "cpu8191"},
        {"20,000 disks in one record end the readable part", "disks.20240305.qlf",
         [](const std::string& path) {
             writeText(path, dayOf(headerLine(), {ordinaryRecord(1709596800),
                                                  record(1709596860, 2, "sd", 0, 20000, "eth", 0, 1),
                                                  ordinaryRecord(1709596920)}));
         },
         1, "line 6: the record names more than 8192 disks, more than a real machine has\n", false, "Incomplete"},
        {"20,000 interfaces across records end the readable part", "interfaces.20240305.qlf",
         [](const std::string& path) {
             std::vector<std::string> records;
             for (int i = 0; i < 5; ++i) records.push_back(record(1709596800 + 60 * i, 2, "sda", 0, 1, "veth", 4000 * i, 4000));
             writeText(path, dayOf(headerLine(), records));
         },
         1, "line 7: the day names more than 8192 interfaces, more than a real machine has\n", false, "Incomplete"},
        {"20,000 disks in the header", "header.20240305.qlf",
         [](const std::string& path) {
             writeText(path, dayOf(headerLine(names("sd", 0, 20000)), {ordinaryRecord(1709596800)}));
         },
         1, "line 2 is not a whole header record\n", false, ""},
        {"a header of 8 MiB", "bigheader.20240305.qlf",
         [](const std::string& path) {
             // 8 << 20 characters, twice the 4 MiB bound on the header line. The name goes in as
             // an interface, while names("", 0, 1) gives the one disk "0".
             std::string longName = "\"" + std::string(8 << 20, 'e') + "\"";
             writeText(path, dayOf(headerLine(names("", 0, 1), longName), {ordinaryRecord(1709596800)}));
         },
         1, "line 2 is longer than 4 MiB, more than any header or thresholds record\n", false, ""},
        {"times at the ends of the number range", "times.20240305.qlf",
         [](const std::string& path) {
             std::string day = dayOf(headerLine(), {ordinaryRecord(1709596800)});
             // The first two are the ends of a signed 64-bit integer and the next two lie far
             // outside it, so a reader that converts or subtracts them carelessly would overflow.
             // The last is an ordinary time, 100 seconds after the first record.
             for (const char* t : {"-9223372036854775808", "9223372036854775807", "1e300", "-1e300", "1709596900"})
                 day += "\t\t{\"m\":[{\"t\":" + std::string(t) + ",\"c\":[{\"u0\":1,\"s0\":1}]}]},\n";
             writeText(path, day);
         },
         0, "", false, "cpu0"},
        {"one line of 256 MiB without a line feed", "line.20240305.qlf",
         [](const std::string& path) {
             FILE* f = fopen(path.c_str(), "wb");
             ASSERT_NE(f, nullptr);
             std::string start = dayOf(headerLine(), {ordinaryRecord(1709596800)}) + "\t\t{\"m\":[{\"t\":1709596860,\"c\":[{";
             fwrite(start.data(), 1, start.size(), f);
             // The filler is written 256 times from one buffer of 1 MiB, so the test itself never
             // holds the whole line in memory.
             std::string filler(1 << 20, ' ');
             for (int i = 0; i < 256; ++i) fwrite(filler.data(), 1, filler.size(), f);
             fclose(f);
         },
         1, "line 6 is longer than 16 MiB, more than any record of quarld\n", false, "Incomplete"},
        {"a gzip copy of 1 GiB without a line feed", "bomb.20240305.qlf.gz",
         [](const std::string& path) {
             writeGzipMembers(path, dayOf(headerLine(), {ordinaryRecord(1709596800)}), std::string(1 << 20, 'x'), 1024);
         },
         1, "line 6 is longer than 16 MiB, more than any record of quarld\n", false, "Incomplete"},
        {"a gzip copy of 64 MiB of records, read whole", "records.20240305.qlf.gz",
         [&manyRecordLines](const std::string& path) {
             // The same 1 MiB of records comes 64 times, so the times jump back at the start of
             // each member. The run must still succeed and keep within the bounds on memory and
             // time.
             writeGzipMembers(path, dayOf(headerLine(), {}), manyRecordLines, 64);
         },
         0, "", false, "eth0"},
        {"a truncated gzip copy", "truncated.20240305.qlf.gz",
         [](const std::string& path) {
             std::vector<std::string> records;
             // 2,000 records make a stream long enough that its first half still inflates to whole
             // records, which is what the incomplete page is drawn from.
             for (int i = 0; i < 2000; ++i) records.push_back(ordinaryRecord(1709596800 + 10 * i));
             reporttest::writeGzip(path, dayOf(headerLine(), records));
             std::string bytes = readFile(path);
             writeText(path, bytes.substr(0, bytes.size() / 2));
         },
         1, "damaged gzip data", true, "Incomplete"},
    };
    for (const HostileFile& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, so that no page or file of one row can satisfy the checks
        // of the next.
        TempDir dir;
        const std::string path = dir / row.file;
        row.make(path);
        const std::string page = dir / "page.html";
        MeasuredRun run = runMeasured({QUARL_REPORT_BINARY, "--html", page, path}, dir);
        // The input is no longer needed once the program has ended, and one of them takes 256 MiB
        // of disk.
        std::filesystem::remove(path);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.err;
        // The path belongs to the message, so the expected text is put together only now. A row
        // without an error demands that standard error be wholly empty, which also catches stray
        // warnings.
        const std::string expected = row.error.empty() ? "" : "quarl-report: " + path + ": " + row.error;
        if (row.errorIsPrefix) {
            // rfind with position 0 matches only at the very start, so this tests the beginning of
            // the message and leaves its remaining wording open.
            EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
        } else {
            EXPECT_EQ(run.err, expected);
        }
        EXPECT_LT(run.peakKiB, PEAK_BOUND_KIB);
        EXPECT_LT(run.seconds, TIME_BOUND_SECONDS);
        if (!row.onPage.empty()) {
            EXPECT_NE(readFile(page).find(row.onPage), std::string::npos);
        }
    }
}

// A storage tree with hostile copies among good ones: each hostile copy is
// one line and a row of the index, the good ones are reported.
TEST(ReportHostileInputTest, HostileCopiesInAStorageTreeAreOneLineEachAndTheOthersAreReported) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::filesystem::create_directories(storage + "/node1/2024");
    std::filesystem::create_directories(storage + "/node2/2024");
    std::vector<std::string> ordinary;
    for (int i = 0; i < 10; ++i) ordinary.push_back(ordinaryRecord(1709596800 + 60 * i));
    reporttest::writeGzip(storage + "/node1/2024/daemon.log.20240305.qlf.gz", dayOf(headerLine(), ordinary));
    reporttest::writeGzip(storage + "/node2/2024/daemon.log.20240305.qlf.gz",
                          dayOf(headerLine(), {ordinaryRecord(1709596800),
                                               record(1709596860, 2, "sd", 0, 20000, "eth", 0, 1),
                                               ordinaryRecord(1709596920)}));
    // Lies beside node2's other copy under the following day's name, so that one machine has two
    // bad copies and each must get its own line, in the order of their names.
    writeGzipMembers(storage + "/node2/2024/daemon.log.20240306.qlf.gz",
                     dayOf(headerLine(), {ordinaryRecord(1709596800)}), std::string(1 << 20, 'x'), 64);

    MeasuredRun run = runMeasured({QUARL_REPORT_BINARY, "--storage", storage}, dir);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "quarl-report: " + storage +
                           "/node2/2024/daemon.log.20240305.qlf.gz: line 6: the record names more than 8192 disks, "
                           "more than a real machine has\n"
                           "quarl-report: " + storage +
                           "/node2/2024/daemon.log.20240306.qlf.gz: line 6 is longer than 16 MiB, more than any "
                           "record of quarld\n");
    EXPECT_LT(run.peakKiB, PEAK_BOUND_KIB);
    const std::string index = reporttest::machinePages(storage);
    // One row for node1's day and two for node2's: a copy that ends early keeps its row in the
    // index.
    EXPECT_EQ(count(index, "<tr class=\"day\">"), 3u);
    EXPECT_NE(index.find("<td>10</td>"), std::string::npos);  // node1's day, whole
    EXPECT_EQ(count(index, "(incomplete: line 6"), 2u);
    EXPECT_NE(readFile(storage + "/node1/2024/daemon.log.20240305.qlf.html").find("<svg"), std::string::npos);
}

// A copy of a day's file that deflates a thousandfold (one record again and
// again: 48 MiB of text in some 200 KB) is damaged once its text passes
// 100 times its size: reading stops there, the page is not made, the
// overview flags the copy, and the other machine's copy is reported.
TEST(ReportHostileInputTest, ACopyWhoseTextPassesItsDeflateRatioIsDamagedAndReadNoFurther) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::filesystem::create_directories(storage + "/node1/2024");
    std::filesystem::create_directories(storage + "/node2/2024");
    std::vector<std::string> ordinary;
    for (int i = 0; i < 10; ++i) ordinary.push_back(ordinaryRecord(1709596800 + 60 * i));
    reporttest::writeGzip(storage + "/node1/2024/daemon.log.20240305.qlf.gz", dayOf(headerLine(), ordinary));
    std::string same;
    while (same.size() < (1u << 20)) same += ordinaryRecord(1709596860);
    const std::string bomb = storage + "/node2/2024/daemon.log.20240305.qlf.gz";
    // 48 members of at least 1 MiB each, all of them whole lines, so neither the bound on a line
    // nor broken JSON can end the reading before the ratio does.
    writeGzipMembers(bomb, dayOf(headerLine(), {ordinaryRecord(1709596800)}), same, 48);
    // Widened to long long before it is multiplied. For a copy of 200,000 bytes, 100 times its
    // size is 20,000,000 bytes, about 19 MiB, to which the allowance is added.
    const long long size = static_cast<long long>(std::filesystem::file_size(bomb));
    // Well before the text's end (48 MiB): some 240 to 1 is what one record
    // again and again deflates to.
    ASSERT_LT(size * QLF_MAX_INFLATE_RATIO + QLF_INFLATE_ALLOWANCE, 40LL << 20)
        << "the copy deflates less than the test needs";

    MeasuredRun run = runMeasured({QUARL_REPORT_BINARY, "--storage", storage}, dir);
    EXPECT_EQ(run.exitStatus, 1);
    // The same sum the assertion above checked. The message gives it in whole MiB, and the shift
    // rounds down.
    const long long bound = size * QLF_MAX_INFLATE_RATIO + QLF_INFLATE_ALLOWANCE;
    EXPECT_EQ(run.err, "quarl-report: " + bomb + ": damaged: its text passes " + std::to_string(bound >> 20) +
                           " MiB, 100 times its " + std::to_string(size) +
                           " bytes, more than a day's file deflates\n");
    EXPECT_LT(run.peakKiB, PEAK_BOUND_KIB);
    EXPECT_FALSE(std::filesystem::exists(storage + "/node2/2024/daemon.log.20240305.qlf.html"));
    EXPECT_NE(readFile(storage + "/index.html").find("1 damaged"), std::string::npos);
    EXPECT_NE(readFile(storage + "/node1/2024/daemon.log.20240305.qlf.html").find("<svg"), std::string::npos);
}

// A machine that stored thousands of tiny copies under distinct names of
// one day: 8 of them are read (each its line), the rest passed over with one
// line for the machine; the other machine is reported as ever.
TEST(ReportHostileInputTest, AMachineOfThousandsOfCopiesOfOneDayIsReadEightTimesAndOneLine) {
    TempDir dir;
    const std::string storage = dir / "storage";
    std::filesystem::create_directories(storage + "/node1/2024");
    std::filesystem::create_directories(storage + "/flood/2024");
    std::vector<std::string> ordinary;
    for (int i = 0; i < 10; ++i) ordinary.push_back(ordinaryRecord(1709596800 + 60 * i));
    reporttest::writeGzip(storage + "/node1/2024/daemon.log.20240305.qlf.gz", dayOf(headerLine(), ordinary));
    // Numbering from 10000 keeps all names equally long, so their order as text is their order as
    // numbers and the eight copies read are x10000 to x10007.
    for (int i = 0; i < 3000; ++i) writeText(storage + "/flood/2024/x" + std::to_string(10000 + i) + ".20240305.qlf.gz", "x");
    // Digits that are no day of the calendar count as one date, not 100.
    for (int i = 0; i < 100; ++i) writeText(storage + "/flood/2024/y." + std::to_string(20241300 + i) + ".qlf.gz", "x");
    MeasuredRun run = runMeasured({QUARL_REPORT_BINARY, "--storage", storage}, dir);
    EXPECT_EQ(run.exitStatus, 1);
    // Of the 3,000 copies of one day 2,992 are passed over, and of the 100 under no real day 92,
    // together 3,084. The machine's 3,100 copies stay below 4,096, so only the bound for one day
    // is at work.
    std::string expected = "quarl-report: " + storage + "/flood/: skipped 3084 copies beyond 8 of one day or 4096 of one machine\n";
    for (int i = 0; i < 8; ++i)
        expected += "quarl-report: " + storage + "/flood/2024/x" + std::to_string(10000 + i) +
                    ".20240305.qlf.gz: not a QLF log (it does not begin with {\"log\":[)\n";
    for (int i = 0; i < 8; ++i)
        expected += "quarl-report: " + storage + "/flood/2024/y." + std::to_string(20241300 + i) +
                    ".qlf.gz: not a QLF log (it does not begin with {\"log\":[)\n";
    EXPECT_EQ(run.err, expected);
    EXPECT_NE(readFile(storage + "/node1/2024/daemon.log.20240305.qlf.html").find("<svg"), std::string::npos);
    // Eight copies read for each of the two dates, none of them a log.
    EXPECT_NE(readFile(storage + "/index.html").find("16 damaged"), std::string::npos);
}

// A day whose findings a later run could not read back from its page's
// summary would have its page drawn again every run. A hostile copy can
// make them so: 32 busy disks and their processes named in '<', which
// escapes to six bytes in the summary, or a disk named longer than any
// real one. The second run leaves the page as it was, and both runs'
// overviews say the same.
TEST(ReportHostileInputTest, ADayWhoseFindingsASummaryCannotHoldIsDrawnOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> disks;
        bool processes;
        std::string onOverview;  // what the first run's overview still shows
    };
    std::vector<std::string> lessThans, oneLong = {std::string(300, 'x')};
    // Starting at 10 keeps the number at two digits, so each name has 252 characters. Escaped, 250
    // times six bytes and the two digits make 1,502 bytes, and the 32 names together 48,064.
    for (int i = 0; i < 32; ++i) lessThans.push_back(std::string(250, '<') + std::to_string(10 + i));
    const std::vector<Case> cases = {
        {"names that escape past the summary's bound", lessThans, true, "&lt;&lt;&lt;"},
        {"a disk named longer than the summary takes", oneLong, false, "node1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string storage = dir / "storage";
        std::filesystem::create_directories(storage + "/node1/2024");
        std::string header;
        for (const std::string& d : c.disks) header += (header.empty() ? "\"" : ",\"") + d + "\"";
        std::vector<std::string> records;
        for (int i = 0; i < 10; ++i) {
            // Written by hand rather than with record(), which can't give processes and always
            // adds a number to a disk's name.
            std::string line = "\t\t{\"m\":[{\"t\":" + std::to_string(1709596800 + 60 * i) +
                               ",\"c\":[{\"u0\":1.0,\"s0\":1.0}],\"r\":[],\"d\":[{";
            for (size_t d = 0; d < c.disks.size(); ++d)
                line += (d ? ",\"" : "\"") + c.disks[d] + "_tot\":60000,\"" + c.disks[d] + "_rds\":7";
            line += "}],\"n\":[]";
            if (c.processes) {
                line += ",\"pw\":60,\"p\":[";
                // Three processes with names and groups full of '<' as well. Their "i", the end of
                // "g" and their "b" differ, so they can't be taken for one.
                for (int p = 0; p < 3; ++p)
                    line += std::string(p ? "," : "") + "{\"i\":" + std::to_string(100 + p) + ",\"s\":1,\"n\":\"" +
                            std::string(15, '<') + "\",\"g\":\"" + std::string(60, '<') + std::to_string(p) +
                            "\",\"c\":1,\"f\":0,\"b\":" + std::to_string(1000000 * (p + 1)) + ",\"r\":1}";
                line += "]";
            }
            records.push_back(line + "}]},\n");
        }
        reporttest::writeGzip(storage + "/node1/2024/daemon.log.20240305.qlf.gz", dayOf(headerLine(header), records));
        const std::vector<std::string> argv = {QUARL_REPORT_BINARY, "--storage", storage};
        const std::string page = storage + "/node1/2024/daemon.log.20240305.qlf.html";
        auto first = testutil::runProcess(argv);
        ASSERT_EQ(first.exitStatus, 0) << first.err;
        // Both are read before the second run, which writes index.html anew.
        const std::string drawn = readFile(page), overview = readFile(storage + "/index.html");
        EXPECT_NE(overview.find(c.onOverview), std::string::npos);
        struct stat before{}, after{};
        ASSERT_EQ(stat(page.c_str(), &before), 0);
        auto second = testutil::runProcess(argv);
        ASSERT_EQ(second.exitStatus, 0) << second.err;
        ASSERT_EQ(stat(page.c_str(), &after), 0);
        // Equal text alone would not show that the page was left alone, since drawing it again
        // could give the same bytes. The modification time, down to the nanosecond, would change.
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(readFile(page), drawn);
        // The overview says when it was made, which differs between the runs, so that text is cut
        // out up to the end of its line. Without a line feed the length becomes huge and erase
        // stops at the end of the text.
        auto withoutMade = [](std::string text) {
            const size_t made = text.find("Made ");
            return made == std::string::npos ? text : text.erase(made, text.find('\n', made) - made);
        };
        EXPECT_EQ(withoutMade(readFile(storage + "/index.html")), withoutMade(overview));
    }
}

// Text cells a spreadsheet would take for formulas are written as text;
// numbers and other names are left as they are.
TEST(ReportHostileInputTest, CsvTextCellsThatLookLikeFormulasAreWrittenAsText) {
    TempDir dir;
    const std::string day = dir / "node.20240305.qlf";
    // The header is written out here because headerLine fixes the id to node1. The record has no
    // "c" section, which is why cpu.csv is expected to hold nothing but its heading line.
    std::string text = OPENING +
                       "\t{\"header\":[{\"date\":20240305,\"id\":\"=cmd|' /C calc'!A0\",\"totalcpu\":100,"
                       "\"totalram\":1,\"databusdevices\":[],\"networkinterfaces\":[]}]},\n" +
                       THRESHOLD_LINE + VALUES +
                       "\t\t{\"m\":[{\"t\":1709596800,\"d\":[{\"+sum_tot\":-5,\"-x_tot\":1,\"sda_tot\":2}],"
                       "\"n\":[{\"@SUM(A1)_rx\":-1,\"@SUM(A1)_tx\":2,\"eth0_rx\":3,\"eth0_tx\":4}]}]}\n";
    writeText(day, text);
    const std::string csv = dir / "csv";
    std::filesystem::create_directories(csv);
    // A link planted at one of the names is replaced, never written through.
    writeText(dir / "target", "kept\n");
    ASSERT_EQ(symlink((dir / "target").c_str(), (csv + "/cpu.csv").c_str()), 0);
    auto result = testutil::runProcess({QUARL_REPORT_BINARY, "--csv", csv, day});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string disks = readFile(csv + "/disk.csv"), network = readFile(csv + "/network.csv");
    const std::string machine = "\"'=cmd|' /C calc'!A0\"";
    struct Cell {
        std::string name, text, expected;
    };
    // An altered name gets a leading apostrophe and quotes, while sda and eth0 stay bare. In the
    // disk rows nine empty cells come before the total and one after it, as the record gives no
    // other value. The total of -5 begins with a minus sign too, but is a number and stays
    // unchanged.
    const std::vector<Cell> cells = {
        {"a machine named as a formula", disks, machine + ",1709596800,"},
        {"a disk beginning with +", disks, ",\"'+sum\",,,,,,,,,,-5,\n"},
        {"a disk beginning with -", disks, ",\"'-x\",,,,,,,,,,1,\n"},
        {"an ordinary disk", disks, ",sda,,,,,,,,,,2,\n"},
        {"an interface beginning with @", network, ",\"'@SUM(A1)\",-1,2\n"},
        {"an ordinary interface", network, ",eth0,3,4\n"},
    };
    for (const Cell& cell : cells) {
        SCOPED_TRACE(cell.name);
        EXPECT_NE(cell.text.find(cell.expected), std::string::npos) << cell.text;
    }
    // Both checks are needed: the link's target keeps its text, and the name in the directory now
    // leads to the new file.
    EXPECT_EQ(readFile(dir / "target"), "kept\n");
    EXPECT_EQ(readFile(csv + "/cpu.csv"), "machine,epoch,time,cpu,user,system\n");
    // The files were put in place whole: no temporary file is left.
    for (const auto& entry : std::filesystem::directory_iterator(csv))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

}  // namespace

namespace {

// Calls the option parser directly, without starting the program. A refused row compares only the
// error text, so the number in its last column is not looked at.
TEST(ReportHostileInputTest, MaxBytesIsAPositiveCountThatGoesWithStorage) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string error;  // empty: accepted
        long long maxBytes;
    };
    // "4k" must fail as a whole, since a parser that stops at the first letter would take it for
    // 4. The value of twenty nines is beyond a 64-bit integer and must be refused, not wrapped or
    // cut to the largest one. 1LL << 30 is 1 GiB.
    const std::vector<Row> rows = {
        {"the default", {"--storage", "/srv/tree"}, "", 1LL << 30},
        {"a directory tree", {"--storage", "/srv/tree", "--max-bytes", "4096"}, "", 4096},
        {"a bucket", {"--storage", "s3://fleet", "--s3-endpoint", "http://127.0.0.1:9", "--max-bytes", "1"}, "", 1},
        {"zero", {"--storage", "/srv/tree", "--max-bytes", "0"}, "invalid value for --max-bytes: 0", 0},
        {"a sign", {"--storage", "/srv/tree", "--max-bytes", "-5"}, "invalid value for --max-bytes: -5", 0},
        {"not a number", {"--storage", "/srv/tree", "--max-bytes", "4k"}, "invalid value for --max-bytes: 4k", 0},
        {"too large", {"--storage", "/srv/tree", "--max-bytes", "99999999999999999999"},
         "invalid value for --max-bytes: 99999999999999999999", 0},
        {"without --storage", {"--html", "x.html", "day.qlf", "--max-bytes", "5"}, "--max-bytes goes with --storage", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The parser gets the arguments as main would, with the program's name first.
        std::vector<std::string> args = {"quarl-report"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // New for each row, so that a value from an earlier row can't pass for the default.
        ReportOptions options;
        std::string error;
        bool ok = parseReportOptions(args, &options, &error);
        EXPECT_EQ(ok, row.error.empty());
        EXPECT_EQ(error, row.error);
        if (ok) {
            EXPECT_EQ(options.maxBytes, row.maxBytes);
        }
    }
}

}  // namespace
