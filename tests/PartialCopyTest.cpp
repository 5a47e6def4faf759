// A day's file sent while it is still being written: the copy is closed in
// memory by the continuation rules, whatever state the file is in at that
// moment, and quarl-report's reader tells such a copy by its gzip header.
#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemons/client.h"
#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"
#include "report/qlfreader.h"
#include "testutil.h"
#include "tls_test_support.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

// The opening text, the pieces below and a closing text join by plain concatenation. HEADER leaves
// the outer "log" array open, so the text is not valid JSON until something closes it.
const std::string HEADER =
    "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":100.0,\"totalram\":980,"
    "\"databusdevices\":[],\"networkinterfaces\":[]}]}";
// Starts with its own comma, so it can follow either HEADER or a values block that has been
// closed, as the restart case needs.
const std::string THRESHOLDS =
    ",\n\t{\"threshold\":[{\"timestamp\":1709625600,\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,"
    "\"ramswaptotal\":0,\"ramswapused\":0,\"databusiospgr\":0,\"databustotticks\":0,\"networkrx\":0,"
    "\"networktx\":0}]}";
// The two records carry no separator of their own; the cases put ",\n" between them. Their times
// lie one and two minutes after the thresholds' 1709625600.
const std::string RECORD1 = "\t\t{\"m\":[{\"t\":1709625660,\"c\":[{\"u0\":3.5,\"s0\":1.0}],\"r\":[],\"d\":[],\"n\":[]}]}";
const std::string RECORD2 = "\t\t{\"m\":[{\"t\":1709625720,\"c\":[{\"u0\":1.0,\"s0\":0.5}],\"r\":[],\"d\":[],\"n\":[]}]}";
const std::string VALUES = std::string(QLF_VALUES_BLOCK_OPEN);

// The file as the passes leave it at any moment, and the copy the collector
// must then hold: the complete records, closed as a shut-down would close them.
TEST(PartialCopyTest, IsTheFileUpToItsLastCompleteRecordClosedInMemory) {
    testutil::TempDir dir, certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    std::filesystem::create_directories(dir / "storage");
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, dir / "storage",
                                        dir / "collector.log");
    struct CopyCase {
        const char* name;
        std::string file;
        std::string copy;  // empty: no copy is sent
    };
    const std::string closed = HEADER + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2 + QLF_CLOSING_TEXT;
    const std::vector<CopyCase> cases = {
        {"records in an open values block", HEADER + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2, closed},
        {"a record being written", HEADER + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2 + ",\n\t\t{\"m\":[{\"t\":17",
         HEADER + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2 + QLF_CLOSING_TEXT},
        {"a start's thresholds record, no record yet", HEADER + THRESHOLDS,
         HEADER + THRESHOLDS + VALUES + QLF_CLOSING_TEXT},
        {"a values block just opened", HEADER + THRESHOLDS + VALUES, HEADER + THRESHOLDS + VALUES + QLF_CLOSING_TEXT},
        {"a restart's second start after a closed block",
         HEADER + THRESHOLDS + VALUES + RECORD1 + "\n\t]\n\t}" + THRESHOLDS + VALUES + RECORD2,
         HEADER + THRESHOLDS + VALUES + RECORD1 + "\n\t]\n\t}" + THRESHOLDS + VALUES + RECORD2 + QLF_CLOSING_TEXT},
        {"a file closed already", closed, closed},
        {"nothing but the opening text", QLF_OPENING_TEXT, ""},
        {"not a day's file", "hello\n", ""},
    };
    int n = 0;
    for (const CopyCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string shortName = "daemon.log.202403" + std::to_string(10 + n++) + ".qlf";
        const std::string path = dir / shortName;
        writeFile(path, row.file);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const long long before = static_cast<long long>(time(nullptr));
        UploadOutcome outcome = sendPartialQLFLogFile("localhost", std::to_string(collector.port()), path,
                                                      "node1/2024/" + shortName);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(path), row.file) << "the file is left as it was";
        EXPECT_FALSE(testutil::fileExists(path + ".gz"));
        const std::string stored = dir / ("storage/node1/2024/" + shortName + ".gz");
        if (row.copy.empty()) {
            EXPECT_FALSE(outcome.acknowledged);
            EXPECT_TRUE(outcome.fileUnreadable);
            EXPECT_FALSE(testutil::fileExists(stored));
            EXPECT_NE(err.find("ERROR: client.cpp:"), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(outcome.acknowledged) << err;
        std::string copy = readFile(stored);
        EXPECT_EQ(tlstest::gunzip(copy), row.copy);
        EXPECT_TRUE(nlohmann::json::parse(row.copy, nullptr, false).is_object());
        EXPECT_TRUE(isPartialCopyHeader(copy));
        // Its header's time says when it was made (the report counts the
        // passes expected of the day until then).
        EXPECT_GE(gzipHeaderTime(copy), before);
        EXPECT_LE(gzipHeaderTime(copy), static_cast<long long>(time(nullptr)));
        // The bytes of the file the copy holds: all but a record being written.
        size_t held = std::string(row.name) == "a record being written" ? row.file.rfind(",\n\t\t{") : row.file.size();
        if (row.file == closed) held = closed.size() - std::string(QLF_CLOSING_TEXT).size();
        EXPECT_EQ(outcome.dayFileBytes, static_cast<long long>(held));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a temporary copy left: " << entry.path();
}

// The storage index: a partial copy is today as of its last record; the
// finished day of 31 December, filed under the next year, stands for the
// partial copy its machine left under the old one.
TEST(PartialCopyTest, TheStorageIndexShowsItAsTodayUntilTheFinishedDayIsThere) {
    testutil::TempDir dir, certDir, tree;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    std::filesystem::create_directories(dir / "storage");
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, dir / "storage",
                                        dir / "collector.log");
    const std::string shortName = "daemon.log.20241231.qlf";
    const std::string path = dir / shortName;
    // The header's date is the name's, as the daemon writes them.
    std::string header = HEADER;
    header.replace(header.find("20240305"), 8, "20241231");
    writeFile(path, header + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    UploadOutcome outcome = sendPartialQLFLogFile("localhost", std::to_string(collector.port()), path,
                                                  "node1/2024/" + shortName);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.acknowledged) << err;
    const std::string partial = readFile(dir / ("storage/node1/2024/" + shortName + ".gz"));

    const std::string oldYear = tree / ("node1/2024/" + shortName + ".gz");
    const std::string newYear = tree / ("node1/2025/" + shortName + ".gz");
    std::filesystem::create_directories(tree / "node1/2024");
    writeFile(oldYear, partial);
    testutil::RunOptions options;
    options.env = {{"TZ", "UTC"}, {"ASAN_OPTIONS", "detect_leaks=1"}};
    // RECORD2's time, 1709625720, is 08:02 UTC.
    const std::string row = ">20241231 (today, as of 08:02)</a>";
    for (const bool finishedThere : {false, true}) {
        SCOPED_TRACE(finishedThere ? "finished day under the next year" : "partial copy alone");
        if (finishedThere) {
            std::filesystem::create_directories(tree / "node1/2025");
            writeFile(path, header + THRESHOLDS + VALUES + RECORD1 + ",\n" + RECORD2 + QLF_CLOSING_TEXT);
            gzFile gz = gzopen(newYear.c_str(), "wb");
            std::string text = readFile(path);
            gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
            gzclose(gz);
        }
        auto report = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", tree.path()}, options);
        ASSERT_EQ(report.exitStatus, 0) << report.err;
        // The machine's page lists its days; the overview flags its latest.
        std::string machine = readFile(tree / "node1/index.html");
        EXPECT_EQ(machine.find(row) != std::string::npos, !finishedThere) << machine;
        EXPECT_EQ(testutil::countOf(machine, ">20241231"), 1u) << machine;
        std::string overview = readFile(tree / "index.html");
        EXPECT_EQ(overview.find("<span class=\"flag today\">today, as of 08:02</span>") != std::string::npos,
                  !finishedThere)
            << overview;
        EXPECT_NE(readFile(tree / ("node1/2024/" + shortName.substr(0, shortName.size()) + ".html"))
                      .find("<p class=\"partial\">today, as of 08:02</p>"),
                  std::string::npos);
    }
}

// gzip data with the given header fields, as any gzip writer may make it.
std::string gzipWith(int flags, const std::string& name, const std::string& comment, const std::string& extra) {
    // The fixed ten bytes of a gzip header. Bits 4, 8 and 16 of the flags announce the extra
    // field, the name and the comment, which must follow in that order.
    std::string header = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    if (flags & 4) {
        // The length goes low byte first: 5000 is 0x1388, written as 88 13.
        header += static_cast<char>(extra.size() & 0xff);
        header += static_cast<char>(extra.size() >> 8);
        header += extra;
    }
    if (flags & 8) header += name + '\0';
    if (flags & 16) header += comment + '\0';
    // The length is given because the literal contains zero bytes, at which a plain conversion to
    // a string would stop.
    return header + std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);  // an empty deflate stream
}

// Only the comment of a well-formed gzip header names a partial copy; a
// finished day's copy (no comment, or a name), other comments and damaged or
// hostile headers do not.
TEST(PartialCopyTest, TheReaderTellsItByTheGzipHeaderAlone) {
    const std::string comment = QLF_PARTIAL_COPY_COMMENT;
    struct HeaderCase {
        const char* name;
        std::string bytes;
        bool partial;
    };
    const std::vector<HeaderCase> cases = {
        {"the comment", gzipWith(16, "", comment, ""), true},
        {"after a name and an extra field", gzipWith(4 | 8 | 16, "day.qlf", comment, "QP\x02\x00xy"), true},
        {"no comment (a finished day)", gzipWith(0, "", "", ""), false},
        {"a name only", gzipWith(8, comment, "", ""), false},
        {"another comment", gzipWith(16, "", "quarld partial copy of something", ""), false},
        {"the comment cut short", gzipWith(16, "", comment, "").substr(0, 10 + comment.size()), false},
        {"an extra field longer than the file", gzipWith(4 | 16, "", comment, "").replace(10, 2, "\xff\xff"), false},
        {"a comment past the first 4 KiB", gzipWith(4 | 16, "", comment, std::string(5000, 'x')), false},
        {"plain text", "{\"log\":[\n", false},
        {"empty", "", false},
    };
    for (const HeaderCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isPartialCopyHeader(row.bytes), row.partial);
    }
}

}  // namespace
