/*
 * Tests the memory readings at three levels: the parser on fixture texts, meminfo() on a proc
 * directory built for the test, and meminfo() on the running system. Results arrive in global kb_
 * variables that keep their values between readings, so the fixture class resets them around each
 * of its tests. The kernel version decides how a missing MemAvailable is made up for, which is why
 * version parsing is tested here too. Failures to open or read a needed file end the process, so
 * they are checked in child processes. The last test covers the shortening of sizes for people to
 * read.
 */
#include "daemons/RamDaemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "daemons/version.h"

namespace {

class RamDaemonTest : public ::testing::Test {
protected:
    void SetUp() override { resetMeminfoForTests(); }
    void TearDown() override { resetMeminfoForTests(); }
};

// The value that readMinFreeForTest hands to the parser in place of the kernel's min_free_kbytes.
unsigned long long minFreeForTest = 0;
// Counts the calls, so that a test can tell whether the parser asked for the value at all and not
// just whether the result was right.
int minFreeReads = 0;
unsigned long long readMinFreeForTest() {
    ++minFreeReads;
    return minFreeForTest;
}

void parseFixture(const std::string& name, int linuxVersion) {
    std::string text = testutil::readFixture("proc/" + name);
    parseMeminfoText(text.c_str(), linuxVersion, readMinFreeForTest);
}

TEST(RamDaemonTestVersion, ReleaseTexts) {
    struct Row {
        std::string text;
        int expected;
    };
    // A version is packed as major * 65536 + minor * 256 + patch, so 2.6.26 is 131072 + 1536 + 26
    // = 132634. A missing patch number counts as 0 for 4.18, but 2.6 without one is refused, as is
    // a single number. Text after the numbers is ignored.
    const std::vector<Row> rows = {
        {"3.10.0-1160.el7.x86_64\n", 3 * 65536 + 10 * 256},
        {"2.6.32-754.el6.x86_64", LINUX_VERSION(2, 6, 32)},
        {"2.6.26", 132634},
        {"6.18.44-fc-v3296", LINUX_VERSION(6, 18, 44)},
        {"4.18", 4 * 65536 + 18 * 256},
        {"2.6", -34},
        {"5", -34},
        {"linux", -34},
        {"", -34},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseLinuxVersion(row.text.c_str()), row.expected);
    }
}

TEST(RamDaemonTestVersion, ReleaseFile) {
    testutil::TempDir dir;
    // 0x30a00 is 3.10.0: 3 in the third byte, 10 in the second and 0 in the lowest.
    EXPECT_EQ(linuxVersionFromFile(testutil::fixturePath("proc/sys/kernel/osrelease").c_str()), 0x30a00);
    // Failures are negative numbers, so they cannot be confused with a packed version. A missing
    // file gives the negated errno, an empty one -5.
    EXPECT_EQ(linuxVersionFromFile((dir / "missing").c_str()), -ENOENT);
    testutil::writeFile(dir / "empty", "");
    EXPECT_EQ(linuxVersionFromFile((dir / "empty").c_str()), -5);
    // Only the first line counts.
    testutil::writeFile(dir / "two-lines", "4\n5.10.0\n");
    // The first line, "4", is too short for a version. The second line would parse, so a positive
    // result here would mean that reading went past the line end.
    EXPECT_EQ(linuxVersionFromFile((dir / "two-lines").c_str()), -34);
    // Reads the version of the kernel the test runs on, hence a lower bound and no exact value.
    EXPECT_GT(procps_linux_version(), LINUX_VERSION(2, 6, 0));
}

TEST_F(RamDaemonTest, MeminfoReadings) {
    struct Row {
        std::string name;
        std::string fixture;
        int linuxVersion;
        unsigned long long minFree;
        unsigned long long total, free, available, used, cached, swapUsed;
        // How often min_free_kbytes has to be read: once where MemAvailable is estimated,
        // otherwise not at all.
        int minFreeReads;
    };
    const int newKernel = LINUX_VERSION(2, 6, 32);
    // Cached is the page cache plus reclaimable slab, and used is total less free, cached and
    // buffers: 24680460 - 20475144 - 553492 - 5596 = 3646228 in the first row. If that subtraction
    // would go below zero, used is total less free. An available value above the total is replaced
    // by free memory. Without MemAvailable, kernels after 2.6.26 get an estimate that stops at
    // zero; 2.6.26 itself and an unknown version get free memory.
    const std::vector<Row> rows = {
        {"MemAvailable present", "meminfo", LINUX_VERSION(6, 1, 0), 0, 24680460, 20475144, 22784656,
         24680460 - 20475144 - (502300 + 51192) - 5596, 502300 + 51192, 100000, 0},
        {"MemAvailable above MemTotal", "meminfo-available-above-total", LINUX_VERSION(6, 1, 0), 0, 24680460,
         20475144, 20475144, 24680460 - 20475144 - (502300 + 51192) - 5596, 502300 + 51192, 100000, 0},
        // watermark 67584 * 5 / 4 = 84480, below half of the file lists and of the slab
        {"MemAvailable missing, kernel after 2.6.26", "meminfo-no-available", newKernel, 67584, 8000000, 1000000,
         1000000 - 84480 + 2000000 - 84480 + 300000 - 84480, 8000000 - 1000000 - 2300000 - 100000, 2300000, 0, 1},
        {"MemAvailable missing, estimate below zero", "meminfo-no-available-low", newKernel, 90112, 8000000, 1000, 0,
         8000000 - 1000, 0, 0, 1},
        {"MemAvailable missing, kernel 2.6.26", "meminfo-no-available", LINUX_VERSION(2, 6, 26), 67584, 8000000,
         1000000, 1000000, 8000000 - 1000000 - 2300000 - 100000, 2300000, 0, 0},
        {"MemAvailable missing, version unknown", "meminfo-no-available", -2, 67584, 8000000, 1000000, 1000000,
         8000000 - 1000000 - 2300000 - 100000, 2300000, 0, 0},
        {"buffers and cache beyond total - free", "meminfo-buffers-cache-exceed", newKernel, 0, 1000000, 900000,
         950000, 100000, 60000, 0, 0},
        {"keys of 32 characters and more are skipped", "meminfo-long-key", newKernel, 0, 1000000, 500000, 600000,
         1000000 - 500000 - 2000 - 1000, 2000, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A key absent from a text keeps its earlier value, so without this reset a row could pass
        // on numbers left by the row before it.
        resetMeminfoForTests();
        minFreeForTest = row.minFree;
        // Set to zero before the parse, so the count checked below belongs to this row alone.
        minFreeReads = 0;
        parseFixture(row.fixture, row.linuxVersion);
        EXPECT_EQ(kb_main_total, row.total);
        EXPECT_EQ(kb_main_free, row.free);
        EXPECT_EQ(kb_main_available, row.available);
        EXPECT_EQ(kb_main_used, row.used);
        EXPECT_EQ(kb_main_cached, row.cached);
        EXPECT_EQ(kb_swap_used, row.swapUsed);
        EXPECT_EQ(minFreeReads, row.minFreeReads);
    }
}

// Every key of the name table lands in its own variable (the bisection finds
// all 37 of them whatever order the file has).
TEST_F(RamDaemonTest, EveryKeyOfTheNameTable) {
    parseFixture("meminfo-all-keys", LINUX_VERSION(6, 1, 0));
    // The order of the pairs is part of the test, since the expected value comes from the
    // position. It is byte order, in which capitals precede small letters: SReclaimable and
    // SUnreclaim stand before Shmem. A key added or moved here needs the fixture changed to match.
    const std::vector<std::pair<const char*, unsigned long long*>> keys = {
        {"Active", &kb_active},
        {"Active(file)", &kb_active_file},
        {"AnonPages", &kb_anon_pages},
        {"Bounce", &kb_bounce},
        {"Buffers", &kb_main_buffers},
        {"Cached", &kb_page_cache},
        {"CommitLimit", &kb_commit_limit},
        {"Committed_AS", &kb_committed_as},
        {"Dirty", &kb_dirty},
        {"HighFree", &kb_high_free},
        {"HighTotal", &kb_high_total},
        {"Inact_clean", &kb_inact_clean},
        {"Inact_dirty", &kb_inact_dirty},
        {"Inact_laundry", &kb_inact_laundry},
        {"Inact_target", &kb_inact_target},
        {"Inactive", &kb_inactive},
        {"Inactive(file)", &kb_inactive_file},
        {"LowFree", &kb_low_free},
        {"LowTotal", &kb_low_total},
        {"Mapped", &kb_mapped},
        {"MemAvailable", &kb_main_available},
        {"MemFree", &kb_main_free},
        {"MemTotal", &kb_main_total},
        {"NFS_Unstable", &kb_nfs_unstable},
        {"PageTables", &kb_pagetables},
        {"ReverseMaps", &nr_reversemaps},
        {"SReclaimable", &kb_slab_reclaimable},
        {"SUnreclaim", &kb_slab_unreclaimable},
        {"Shmem", &kb_main_shared},
        {"Slab", &kb_slab},
        {"SwapCached", &kb_swap_cached},
        {"SwapFree", &kb_swap_free},
        {"SwapTotal", &kb_swap_total},
        {"VmallocChunk", &kb_vmalloc_chunk},
        {"VmallocTotal", &kb_vmalloc_total},
        {"VmallocUsed", &kb_vmalloc_used},
        {"Writeback", &kb_writeback},
    };
    // The fixture gives the k-th key of the sorted table the value 1000 + k
    // (MemAvailable 1020 stays below MemTotal 1022, so it is kept as read).
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k].first);
        // Active at position 0 must hold 1000 and Writeback at position 36 must hold 1036. As the
        // values differ, two keys stored in each other's variables are noticed.
        EXPECT_EQ(*keys[k].second, 1000 + k);
    }
}

// A key missing from a later reading keeps its earlier value; MemAvailable is
// the exception, it is recomputed.
TEST_F(RamDaemonTest, KeyMissingFromLaterReading) {
    // Version 2.6.18 is old enough that missing MemAvailable becomes plain free memory, without
    // the estimate.
    parseFixture("meminfo", LINUX_VERSION(2, 6, 18));
    EXPECT_EQ(kb_main_buffers, 5596u);
    // No reset in between: what the second text leaves out must come from the first.
    parseFixture("meminfo-partial", LINUX_VERSION(2, 6, 18));
    EXPECT_EQ(kb_main_buffers, 5596u);
    EXPECT_EQ(kb_main_shared, 13720u);
    EXPECT_EQ(kb_slab_reclaimable, 51192u);
    EXPECT_EQ(kb_main_free, 20000000u);
    EXPECT_EQ(kb_main_available, 20000000u);  // reset, then free memory on this old kernel
    // Mixes both readings: the page cache of 600000 is new, the reclaimable slab of 51192 is kept
    // from the first. The sum has to be formed again after every reading.
    EXPECT_EQ(kb_main_cached, 600000u + 51192u);
    EXPECT_EQ(kb_swap_used, 194300u);
}

// The real roots but for proc.
KernelRoots procAt(const std::string& proc) {
    KernelRoots roots;
    roots.proc = proc;
    return roots;
}

// Lays out ROOT/proc with meminfo, osrelease and min_free_kbytes.
std::string makeProcRoot(const testutil::TempDir& dir, const std::string& meminfoFixture,
                         const std::string& osrelease) {
    std::string proc = dir / "proc";
    // mkdir makes one level at a time, so the parents come first.
    mkdir(proc.c_str(), 0755);
    mkdir((proc + "/sys").c_str(), 0755);
    mkdir((proc + "/sys/kernel").c_str(), 0755);
    mkdir((proc + "/sys/vm").c_str(), 0755);
    testutil::writeFile(proc + "/meminfo", testutil::readFixture("proc/" + meminfoFixture));
    testutil::writeFile(proc + "/sys/kernel/osrelease", osrelease);
    testutil::writeFile(proc + "/sys/vm/min_free_kbytes", testutil::readFixture("proc/sys/vm/min_free_kbytes"));
    return proc;
}

// The kept descriptors are re-read from the start at every reading.
TEST_F(RamDaemonTest, FilesAreReReadThroughKeptDescriptors) {
    testutil::TempDir dir;
    std::string proc = makeProcRoot(dir, "meminfo-no-available", "2.6.32-754.el6.x86_64\n");
    meminfo(procAt(proc));
    EXPECT_EQ(kb_min_free, 67584u);
    // The fixture's 67584 gives a watermark of 67584 * 5 / 4 = 84480, taken off three times:
    // 915520 + 1915520 + 215520 = 3046560.
    EXPECT_EQ(kb_main_available, 3046560u);

    // The new text is shorter than the old one. Reading on from the old offset, or keeping digits
    // of the earlier text, would give another number than 4000.
    testutil::writeFile(proc + "/sys/vm/min_free_kbytes", "4000\n");
    meminfo(procAt(proc));
    EXPECT_EQ(kb_min_free, 4000u);
    // The watermark is now 4000 * 5 / 4 = 5000, which makes 3285000 in all.
    EXPECT_EQ(kb_main_available, 1000000u - 5000 + 2000000 - 5000 + 300000 - 5000);

    testutil::writeFile(proc + "/meminfo", testutil::readFixture("proc/meminfo"));
    meminfo(procAt(proc));
    EXPECT_EQ(kb_main_total, 24680460u);
    // This text has MemAvailable, so its value replaces the estimate of the reading before.
    EXPECT_EQ(kb_main_available, 22784656u);
}

TEST_F(RamDaemonTest, UnreadableFilesEndTheProcess) {
    testutil::TempDir dir;
    std::string proc = makeProcRoot(dir, "meminfo-no-available", "3.10.0-1160.el7.x86_64\n");

    std::string missingMeminfo = dir / "empty-proc";
    mkdir(missingMeminfo.c_str(), 0755);
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
    // Status 102 stands for a file that cannot be opened.
    EXPECT_EXIT(meminfo(procAt(missingMeminfo)), testing::ExitedWithCode(102), "^Error: /proc must be mounted\n$");

    std::string directoryMeminfo = dir / "dir-proc";
    mkdir(directoryMeminfo.c_str(), 0755);
    // A directory can be opened for reading, but read() on it fails with EISDIR. That reaches the
    // second failure, status 103, without depending on permissions, which root would pass.
    mkdir((directoryMeminfo + "/meminfo").c_str(), 0755);
    EXPECT_EXIT(meminfo(procAt(directoryMeminfo)), testing::ExitedWithCode(103), "/meminfo: Is a directory\n$");

    // min_free_kbytes is needed here: no MemAvailable on a kernel after 2.6.26.
    unlink((proc + "/sys/vm/min_free_kbytes").c_str());
    // The version is 3.10.0 and the text has no MemAvailable, so the estimate needs the file that
    // was just removed.
    EXPECT_EXIT(meminfo(procAt(proc)), testing::ExitedWithCode(102), "^Error: /proc must be mounted\n$");
    mkdir((proc + "/sys/vm/min_free_kbytes").c_str(), 0755);
    EXPECT_EXIT(meminfo(procAt(proc)), testing::ExitedWithCode(103), "/sys/vm/min_free_kbytes: Is a directory\n$");

    // With MemAvailable the file is not needed.
    testutil::writeFile(proc + "/meminfo", testutil::readFixture("proc/meminfo"));
    // Runs in the test process itself, so an exit here would end the whole program.
    // min_free_kbytes is still a directory at this point, which shows that it is not read when
    // MemAvailable is there.
    meminfo(procAt(proc));
    EXPECT_EQ(kb_main_available, 22784656u);
}

// The pass thread ends the process while the RAID monitor thread may still use
// the globals: no static destructor and no atexit handler may run then.
TEST_F(RamDaemonTest, UnreadableFilesEndTheProcessWithoutItsDestructors) {
    testutil::TempDir dir;
    std::string missingMeminfo = dir / "empty-proc";
    mkdir(missingMeminfo.c_str(), 0755);
    std::string directoryMeminfo = dir / "dir-proc";
    mkdir(directoryMeminfo.c_str(), 0755);
    mkdir((directoryMeminfo + "/meminfo").c_str(), 0755);
    auto onAPassThread = [](const std::string& procRoot) {
        // Registered inside the child process, as the lambda is only called within EXPECT_EXIT. An
        // ordinary exit() would run this handler and add its line to standard error, which the
        // patterns below do not allow.
        std::atexit([] { std::fputs("destructors ran\n", stderr); });
        // The reading happens on a second thread, as in the daemon, so the exit has to end the
        // process from there while the main thread waits in join.
        std::thread pass([&procRoot] { meminfo(procAt(procRoot)); });
        pass.join();
    };
    // The whole of standard error is the message: no "destructors ran" after it.
    EXPECT_EXIT(onAPassThread(missingMeminfo), testing::ExitedWithCode(102), "^Error: /proc must be mounted\n$");
    // [^\n]* lets the path vary but keeps the match to a single line, so nothing may stand before
    // the message either.
    EXPECT_EXIT(onAPassThread(directoryMeminfo), testing::ExitedWithCode(103), "^[^\n]*/meminfo: Is a directory\n$");
}

TEST_F(RamDaemonTest, RealReading) {
    meminfo();
    std::ifstream in("/proc/meminfo");
    std::string key;
    unsigned long long total = 0;
    // Finds MemTotal with a simple reader of its own, independent of the parser under test.
    while (in >> key) {
        if (key == "MemTotal:") {
            in >> total;
            break;
        }
        // Skips the rest of the line, so the value and unit are not read as the next key.
        in.ignore(1 << 20, '\n');
    }
    ASSERT_GT(total, 0u);
    EXPECT_EQ(kb_main_total, total);
    // Only the total is fixed while the system runs. The other figures change between two
    // readings, so they are held to bounds and not compared with the file.
    EXPECT_LE(kb_main_available, kb_main_total);
    EXPECT_LE(kb_main_used, kb_main_total);
    EXPECT_GT(kb_main_free, 0u);
    meminfo();  // again through the kept descriptor
    EXPECT_EQ(kb_main_total, total);
}

TEST(RamDaemonTestScaleSize, ShortHumanUnits) {
    struct Row {
        unsigned long long size;
        int flags;
        std::string expected;
    };
    const int daemonFlags = FREE_HUMANREADABLE | FREE_SI;
    ASSERT_EQ(daemonFlags, 34);
    // The size is given in KiB, and the first form of at most four characters is chosen. For 1023
    // in base 1024, "1023K" has five, so the next unit gives 1023 / 1024, rounded to "1.0M". Only
    // when no form fits may the result be longer, as with "1000P".
    const std::vector<Row> rows = {
        {0, daemonFlags, "0B"},
        {1500, daemonFlags, "1.5M"},
        {16000000, daemonFlags, "16G"},
        {5, daemonFlags, "5K"},      // 5120B is too long; 5 x 1.024 = 5.12
        {999, daemonFlags, "1.0M"},  // 1022K is too long
        {24680460, daemonFlags, "24G"},  // 24.7G is too long; the integer form truncates
        {1000000000000000ULL, daemonFlags, "1000P"},  // nothing fits: the last candidate
        {1500, FREE_HUMANREADABLE, "1.5M"},           // base 1024
        {3, FREE_HUMANREADABLE, "3K"},
        {1023, FREE_HUMANREADABLE, "1.0M"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " flags " + std::to_string(row.flags));
        EXPECT_EQ(std::string(scale_size(row.size, row.flags, 1)), row.expected);
    }
}

}  // namespace
