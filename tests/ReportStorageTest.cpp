// --storage over a tree that the real collector filled from uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "report_test_support.h"
#include "testutil.h"
#include "tls_test_support.h"

namespace {

using reporttest::count;
using reporttest::generatedCopy;
using testutil::readFile;
using testutil::TempDir;


// Whole seconds would be too coarse here: a page made again within the same second as the first
// run would look untouched, so the seconds and the nanoseconds go into one number.
long long modifiedNanoseconds(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The steps depend on their order: upload, first run, note the pages' times, upload one day again,
// second run. The times have to be taken between the two runs, or there is nothing to tell a page
// left alone from one made again.
TEST(ReportStorageTest, IndexListsEveryMachineAndDayAndPagesAreMadeOnce) {
    TempDir dir, certDir;
    auto certs = tlstest::makeCertificates(certDir.path());
    const std::string storage = dir / "storage";
    std::filesystem::create_directories(storage);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage, dir / "collector.log");

    struct Upload {
        std::string name, data;
    };
    // The days hold 10, 20 and 30 records, so a count in a table cell tells which day the row came
    // from. The fourth entry has a proper name but no gzip data. The second, uploads[1], is
    // uploaded again under the same name further down.
    const std::vector<Upload> uploads = {
        {"node1/2024/daemon.log.20240305.qlf.gz", generatedCopy(dir, "node1", "20240305", 10)},
        {"node1/2024/daemon.log.20240306.qlf.gz", generatedCopy(dir, "node1", "20240306", 20)},
        {"db-2/2023/daemon.log.20231231.qlf.gz", generatedCopy(dir, "db-2", "20231231", 30)},
        {"db-2/2024/daemon.log.20240101.qlf.gz", "not gzip and not a day's file"},
    };
    // The collector's answer is the size in bytes as text, so a short or refused upload stops the
    // test before the report runs.
    for (const Upload& u : uploads)
        ASSERT_EQ(tlstest::upload(collector.port(), certs.ca, u.name, u.data), std::to_string(u.data.size()));

    const std::vector<std::string> argv = {QUARL_REPORT_BINARY, "--storage", storage};
    auto first = testutil::runProcess(argv);
    // One unreadable copy makes the status 1, although the index and the other days' pages are
    // still written, as the checks below show.
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(first.err, "quarl-report: " + storage +
                             "/db-2/2024/daemon.log.20240101.qlf.gz: not a QLF log (it does not begin with "
                             "{\"log\":[)\n");
    // The overview has a row per machine, the damaged one first; the
    // machines' pages list the days.
    const std::string overview = readFile(storage + "/index.html");
    EXPECT_NE(overview.find(">db-2</a>"), std::string::npos);
    EXPECT_NE(overview.find(">node1</a>"), std::string::npos);
    EXPECT_LT(overview.find(">db-2</a>"), overview.find(">node1</a>"));
    EXPECT_EQ(count(overview, "<tr class=\"machine\">"), 2u);
    // Four day rows are two per machine; the unreadable copy counts as one of them.
    const std::string index = reporttest::machinePages(storage);
    EXPECT_EQ(count(index, "<tr class=\"day\">"), 4u);
    EXPECT_EQ(count(index, "class=\"sparkline\""), 4u);  // peak and mean, per machine
    for (const char* day : {"node1/2024/daemon.log.20240305.qlf", "node1/2024/daemon.log.20240306.qlf",
                            "db-2/2023/daemon.log.20231231.qlf"}) {
        SCOPED_TRACE(day);
        // The link goes up one directory first, so it resolves from a page one level below the
        // storage root.
        EXPECT_NE(index.find("<a href=\"../" + std::string(day) + ".html\">"), std::string::npos);
        EXPECT_NE(readFile(storage + "/" + day + ".html").find("<svg"), std::string::npos);
    }
    // The upload that is no day's file is listed by its name.
    EXPECT_NE(index.find("<td>daemon.log.20240101.qlf.gz</td><td colspan=\"2\">could not be read</td>"),
              std::string::npos);
    EXPECT_NE(index.find("<td>20</td>"), std::string::npos);  // records of 6 March

    // Up-to-date pages are left alone; a copy uploaded again is made again.
    const std::string page5 = storage + "/node1/2024/daemon.log.20240305.qlf.html";
    const std::string page6 = storage + "/node1/2024/daemon.log.20240306.qlf.html";
    long long before5 = modifiedNanoseconds(page5), before6 = modifiedNanoseconds(page6);
    // 25 records in place of 20: the new count appears in the table only if this day was read
    // again.
    const std::string replaced = generatedCopy(dir, "node1", "20240306", 25);
    ASSERT_EQ(tlstest::upload(collector.port(), certs.ca, uploads[1].name, replaced), std::to_string(replaced.size()));
    auto second = testutil::runProcess(argv);
    // Still 1, because the unreadable copy is still in the tree.
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(modifiedNanoseconds(page5), before5);
    EXPECT_NE(modifiedNanoseconds(page6), before6);
    const std::string index2 = reporttest::machinePages(storage);
    // Replacing a copy must change its row, not add a second one.
    EXPECT_EQ(count(index2, "<tr class=\"day\">"), 4u);
    EXPECT_NE(index2.find("<td>25</td>"), std::string::npos);
    EXPECT_NE(index2.find("<td>10</td>"), std::string::npos);  // from the page made before
}

}  // namespace
