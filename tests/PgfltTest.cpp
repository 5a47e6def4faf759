/*
 * Checks how major page faults are read from the stat text of one process and summed over a proc
 * directory. The parser is tested on single texts first, then whole scans run over temporary trees
 * of numbered directories, and the last tests read the live /proc. Scans report through an out
 * parameter and, while the global verboseOutput is set, through one line on standard output, which
 * the tests capture and compare.
 */
#include "daemons/pgflt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "daemons/settings.h"
#include "testutil.h"

namespace {

// A /proc/<pid>/stat line of a sleeping process with the given major faults.
std::string statLine(int pid, unsigned long long majorFaults) {
    // majorFaults lands in field 12 of the line, counting the pid as 1 and the command name as 2.
    // The remaining fields take the line past 80 bytes, since a shorter text would not be counted.
    return std::to_string(pid) + " (worker) S 1 " + std::to_string(pid) + " " + std::to_string(pid) +
           " 0 -1 4194560 1520 0 " + std::to_string(majorFaults) +
           " 0 12 3 0 0 20 0 1 0 12345 12345678 512 18446744073709551615 0 0 0 0 0 0 0 0 0 17 7 0 0\n";
}

TEST(PgfltTest, MajorFaultsOfStatTexts) {
    struct Row {
        std::string name;
        std::string text;
        bool counted;
        unsigned long long majorFaults;
    };
    // The name holding ") " shows that fields can be counted only from the last closing
    // parenthesis. The 120 x's are long enough to pass the length limit, so that row fails for
    // want of a parenthesis. The last text ends two fields before the major faults, and still
    // counts, with 0.
    const std::vector<Row> rows = {
        {"plain command name", testutil::readFixture("proc/pid/stat"), true, 5},
        {"command name with \") \" and blanks", testutil::readFixture("proc/pid/stat-paren-name"), true, 37},
        {"kernel thread", testutil::readFixture("proc/pid/stat-kthread"), true, 0},
        {"fewer than 80 bytes", testutil::readFixture("proc/pid/stat-short"), false, 0},
        {"no closing parenthesis", std::string(120, 'x'), false, 0},
        {"text stops before the field", "9 (" + std::string(90, 'y') + ") S 1 9 9 0 -1 0 4\n", true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A start value that no row expects, so the rows expecting 0 prove that 0 was written.
        unsigned long long majorFaults = 12345;
        EXPECT_EQ(majorFaultsFromStatText(row.text.c_str(), row.text.size(), &majorFaults), row.counted);
        if (row.counted) {
            EXPECT_EQ(majorFaults, row.majorFaults);
        }
    }
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
// calling test goes on.
void makeDirectory(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Only numbered entries with a readable stat of 80 bytes or more count.
TEST(PgfltTest, ScanOfNumberedEntries) {
    testutil::TempDir root;
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"100", "proc/pid/stat-paren-name"},  // 37
        {"200", "proc/pid/stat-kthread"},     // 0
        {"300", "proc/pid/stat-short"},       // too short: not counted
        {"self", "proc/pid/stat"},            // not a process id: not read
    };
    for (const auto& [name, fixture] : entries) {
        makeDirectory(root / name);
        testutil::writeFile(root / name + "/stat", testutil::readFixture(fixture));
    }
    makeDirectory(root / "400");  // the process ended before its stat was read
    makeDirectory(root / "sys");

    verboseOutput = true;
    testing::internal::CaptureStdout();
    long long pageFaults = -1;
    EXPECT_EQ(scanPageFaults(&pageFaults, {.proc = root.path()}), RC_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "37 page faults in 2 processes\n");
    verboseOutput = false;
    EXPECT_EQ(pageFaults, 37);

    // Every count starts from zero.
    testing::internal::CaptureStdout();
    // pageFaults still holds 37 here, so a scan that added to it would give 74.
    EXPECT_EQ(scanPageFaults(&pageFaults, {.proc = root.path()}), RC_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(pageFaults, 37);

    // A proc directory that cannot be found is no error: the scan returns RC_OK and replaces the
    // old 37 with 0.
    EXPECT_EQ(scanPageFaults(&pageFaults, {.proc = root / "missing"}), RC_OK);
    EXPECT_EQ(pageFaults, 0);
}

TEST(PgfltTest, SumWrapsAt32Bits) {
    struct Row {
        std::string name;
        std::vector<unsigned long long> majorFaults;
        long long expected;
    };
    // The sum is kept as a signed 32-bit value although the result is a long long: 2147483647 + 1
    // becomes -2147483648, and 4294967295 + 3 is 2^32 + 2, which leaves 2.
    const std::vector<Row> rows = {
        {"past the largest int", {2147483647ULL, 1}, -2147483648LL},
        {"past 32 bits", {4294967295ULL, 3}, 2},
        {"count of 2^32 adds nothing", {4294967296ULL, 7}, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own root, or the processes of the row before would be added to its
        // sum.
        testutil::TempDir root;
        int pid = 1000;
        for (unsigned long long faults : row.majorFaults) {
            makeDirectory(root / std::to_string(pid));
            testutil::writeFile(root / std::to_string(pid) + "/stat", statLine(pid, faults));
            ++pid;
        }
        long long pageFaults = 0;
        EXPECT_EQ(scanPageFaults(&pageFaults, {.proc = root.path()}), RC_OK);
        EXPECT_EQ(pageFaults, row.expected);
    }
}

TEST(PgfltTest, Stat2procOfOneProcess) {
    // page_faults is shared between calls, so it is set to zero before stat2proc is called
    // directly.
    page_faults = 0;
    EXPECT_EQ(stat2proc(getpid()), 1);
    EXPECT_EQ(stat2proc(INT_MAX), 0);  // no such process
    EXPECT_GE(page_faults, 0);
}

int countNumberedEntries() {
    int count = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
        closedir(proc);
    }
    return count;
}

// Readings of this machine's processes.
TEST(PgfltTest, RealReadings) {
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        int before = countNumberedEntries();
        verboseOutput = true;
        testing::internal::CaptureStdout();
        long long pageFaults = -1;
        EXPECT_EQ(getPageFaults(&pageFaults), RC_OK);
        std::string out = testing::internal::GetCapturedStdout();
        verboseOutput = false;
        int after = countNumberedEntries();

        int sum = -1, processes = -1;
        ASSERT_EQ(sscanf(out.c_str(), "%d page faults in %d processes\n", &sum, &processes), 2) << out;
        // sscanf returns 2 as soon as both numbers are read, whatever follows them, so the full
        // line is rebuilt to check its ending too.
        EXPECT_EQ(out, std::to_string(sum) + " page faults in " + std::to_string(processes) + " processes\n");
        EXPECT_EQ(pageFaults, sum);
        EXPECT_GE(pageFaults, 0);
        // This test's own process is one of them; processes come and go meanwhile.
        EXPECT_GE(processes, 1);
        // The slack of 256 allows for processes that start and end between the two counts.
        EXPECT_LE(processes, std::max(before, after) + 256);
    }
}

}  // namespace
