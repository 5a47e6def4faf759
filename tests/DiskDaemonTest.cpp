/*
 * Tests the disk measurement from the parsing of single lines up to whole readings. Most tests
 * build a small proc directory in a temporary place, point the daemon's roots at it, call
 * io_sys_init once to choose the source and size the slots, and then take one or more readings
 * through measure(). The daemon keeps its slots and last counters between readings, so the order
 * of the readings matters and the state is reset around each fixture test. The parser tests need
 * none of this and work on strings alone. The last test reads the real machine.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemons/DiskDaemon.h"
#include "daemons/ioconf.h"
#include "daemons/settings.h"
#include "testutil.h"

namespace {

using Values = std::array<long long, 11>;

// The counters of a parsed line or file in the result's index order.
Values inResultOrder(const io_stats& st) {
    // This order is not that of the kernel's line: sectors come before the I/O counts. The braces
    // allow no narrowing, hence the casts of the unsigned counters that long long cannot hold in
    // full; 18446744073709551615 comes out as -1, which the parser test expects.
    return {static_cast<long long>(st.rd_sectors), static_cast<long long>(st.wr_sectors),
            static_cast<long long>(st.rd_ios),     static_cast<long long>(st.rd_merges),
            st.rd_ticks,                           static_cast<long long>(st.wr_ios),
            static_cast<long long>(st.wr_merges),  st.wr_ticks,
            st.ios_pgr,                            st.tot_ticks,
            st.rq_ticks};
}

// One reported device, copied out of the raw arrays so that it outlives them. The values are in
// the order of inResultOrder.
struct Device {
    std::string name;
    Values values;
};

// One measurement, with the arrays released; also checks that the names past
// the reported ones are empty.
std::vector<Device> measure(bool print = false) {
    std::string* names = nullptr;
    int count = -1;
    // The result is one flat array with 11 values a device: value k of device i is at 11 * i + k,
    // so tot_ticks (9) of the third device is at 31.
    long long* values = getDataBusMeasurement(&names, &count, print);
    std::vector<Device> devices;
    for (int i = 0; i < count; ++i) {
        Device device{names[i], {}};
        for (int k = 0; k < 11; ++k) device.values[k] = values[11 * i + k];
        devices.push_back(device);
    }
    // The names array has iodev_nr entries, more than the count reported. Reported devices are
    // packed at the front, and a leftover name behind them would show here.
    for (int i = count; i < iodev_nr; ++i) EXPECT_EQ(names[i], "") << "slot " << i;
    // Both arrays belong to the caller after each reading.
    delete[] names;
    delete[] values;
    return devices;
}

// Keeps the order of the reading, which the slot tests compare.
std::vector<std::string> namesOf(const std::vector<Device>& devices) {
    std::vector<std::string> names;
    for (const Device& d : devices) names.push_back(d.name);
    return names;
}

// Sorts by name and so loses the slot order: use it to look up one device or where the order is
// not fixed. Of two devices with the same name the later one would win.
std::map<std::string, Values> byName(const std::vector<Device>& devices) {
    std::map<std::string, Values> map;
    for (const Device& d : devices) map[d.name] = d.values;
    return map;
}

// Gives each test a fresh daemon state and its own proc directory, which holds no diskstats until
// useDiskstats is called. A test that wants other roots changes roots_ before io_sys_init.
class DiskDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The slots and counters outlive a test, so without the reset a test would start with the
        // devices of the one before it.
        resetDiskDaemonForTests();
        verboseOutput = false;
        proc_ = dir_ / "proc";
        std::filesystem::create_directories(proc_);
        // The two naming files do not exist by default, so devices keep the kernel's names unless
        // a test supplies a file.
        roots_ = {proc_, testutil::fixturePath("sys"), dir_ / "no-ioconf", dir_ / "no-local-ioconf"};
    }
    void TearDown() override {
        resetDiskDaemonForTests();
        verboseOutput = false;
    }

    // Replaces the whole file. Called between two readings, it plays the part of the kernel's
    // counters moving on; io_sys_init is not needed again.
    void useDiskstats(const std::string& fixture) {
        testutil::writeFile(proc_ + "/diskstats", testutil::readFixture("proc/" + fixture));
    }

    testutil::TempDir dir_;
    std::string proc_;
    KernelRoots roots_;
};

// tests/fixtures/proc/diskstats-first as reported (index order rd_sectors,
// wr_sectors, rd_ios, rd_merges, rd_ticks, wr_ios, wr_merges, wr_ticks,
// ios_pgr, tot_ticks, rq_ticks). sda1 and hda1 are partitions, loop1 has done
// no I/O.
const std::vector<Device> kFirstReading = {
    {"sda", {240000, 80000, 5000, 100, 3000, 2000, 50, 1500, 0, 4000, 4500}},
    {"sdb", {80, 0, 10, 0, 4, 0, 0, 0, 0, 4294967290LL, 4}},
    {"loop0", {400, 0, 50, 0, 10, 0, 0, 0, 0, 12, 10}},
    {"md0", {2400, 160, 300, 0, 0, 20, 0, 0, 0, 0, 0}},
    {"dm-0", {3200, 240, 400, 0, 100, 30, 0, 20, 2, 120, 120}},
    {"cciss!c0d0", {480, 48, 60, 1, 20, 6, 1, 3, 0, 21, 23}},
};

TEST_F(DiskDaemonTest, SizingCountsEveryLinePartitionsIncluded) {
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    EXPECT_EQ(getDiskSourceFlags(), I_F_HAS_DISKSTATS);
    // Nine lines are the six devices of kFirstReading plus sda1, hda1 and loop1, none of which is
    // reported. The count is only an upper bound for the slots, with NR_DEV_PREALLOC spare ones
    // for devices that come later.
    EXPECT_EQ(iodev_nr, 9 + NR_DEV_PREALLOC);
}

TEST_F(DiskDaemonTest, FirstReadingReportsWholeDevicesWithIo) {
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    std::vector<Device> devices = measure();
    // Fatal on purpose: the loop below indexes kFirstReading by the position in the reading, which
    // is only valid if both lists match.
    ASSERT_EQ(namesOf(devices), namesOf(kFirstReading));
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i].name);
        EXPECT_EQ(devices[i].values, kFirstReading[i].values);
    }
}

// Readings in a row: a device doing its first I/O (loop1) moves the ones after
// it; a device that disappears (dm-0) is not reported; a new one (sdc) takes a
// free slot; tot_ticks of sdb wraps at 2^32; an unreadable diskstats repeats
// the last counters.
TEST_F(DiskDaemonTest, SuccessiveReadingsKeepSlotOrder) {
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    EXPECT_EQ(namesOf(measure()), namesOf(kFirstReading));

    useDiskstats("diskstats-second");
    std::vector<Device> second = measure();
    // loop1 appears between loop0 and md0, not at the end, as it had its place from the first
    // reading on although it was not reported then.
    EXPECT_EQ(namesOf(second), (std::vector<std::string>{"sda", "sdb", "loop0", "loop1", "md0", "cciss!c0d0", "sdc"}));
    // The counter stood at 4294967290, so 6 more ticks reach 2^32 and 96 follow: an advance of
    // 102. The raw value is passed on, and the wrap is not undone here.
    EXPECT_EQ(byName(second)["sdb"][9], 96) << "tot_ticks after wrapping";
    EXPECT_EQ(byName(second)["loop1"], (Values{64, 0, 8, 0, 2, 0, 0, 0, 0, 2, 2}));

    // dm-0 comes back while its old slot is still free: it takes that slot
    // again and is reported from this reading on; sdc has gone.
    useDiskstats("diskstats-third");
    std::vector<Device> third = measure();
    EXPECT_EQ(namesOf(third),
              (std::vector<std::string>{"sda", "sdb", "loop0", "loop1", "md0", "dm-0", "cciss!c0d0"}));
    EXPECT_EQ(byName(third)["dm-0"], (Values{3600, 280, 450, 0, 110, 35, 0, 25, 0, 130, 135}));

    // With the file gone the reading does not fail or come back empty: names and values must equal
    // those of the third reading.
    ASSERT_EQ(std::remove((proc_ + "/diskstats").c_str()), 0);
    std::vector<Device> unreadable = measure();
    ASSERT_EQ(namesOf(unreadable), namesOf(third));
    for (size_t i = 0; i < third.size(); ++i) EXPECT_EQ(unreadable[i].values, third[i].values) << third[i].name;

    // The source is usable again without a new io_sys_init. loop1 is back to no I/O and drops out
    // of the report, though it was in the last two.
    useDiskstats("diskstats-first");
    std::vector<Device> again = measure();
    EXPECT_EQ(namesOf(again), namesOf(kFirstReading));

    // Devices keep their slots whatever order the kernel lists them in.
    std::string text = testutil::readFixture("proc/diskstats-first");
    std::vector<std::string> lines;
    // Each piece keeps its newline, so the pieces can be joined in reverse order without running
    // two lines together.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
    std::string reversed;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it;
    testutil::writeFile(proc_ + "/diskstats", reversed);
    std::vector<Device> reordered = measure();
    // The names come in slot order, not file order, and each device must still have its own
    // counters.
    ASSERT_EQ(namesOf(reordered), namesOf(kFirstReading));
    for (size_t i = 0; i < reordered.size(); ++i) EXPECT_EQ(reordered[i].values, kFirstReading[i].values);
}

TEST_F(DiskDaemonTest, DevicesBeyondTheSlotsAreNotReported) {
    useDiskstats("diskstats-two");
    io_sys_init(roots_);
    // The slots are sized for the two devices present at io_sys_init. The later file with nine
    // lines does not enlarge them, so devices that find no free slot are left out and the reading
    // goes on with the rest.
    ASSERT_EQ(iodev_nr, 2 + NR_DEV_PREALLOC);
    useDiskstats("diskstats-nine");
    EXPECT_EQ(namesOf(measure()), (std::vector<std::string>{"sda", "sdb", "sdc", "hda", "loop0", "loop1"}));
}

TEST_F(DiskDaemonTest, NamingFileNameIsUsedAsItComes) {
    // With this file the last device is cciss/c0d0, with a slash, where the kernel's naming gives
    // cciss!c0d0 as in kFirstReading. The name must reach the result without the slash being
    // changed.
    roots_.ioconf = testutil::fixturePath("ioconf/sysstat.ioconf-cciss");
    roots_.localIoconf = dir_ / "no-local-ioconf";
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    // sda: the file gives the kernel's name; loop0, md0, dm-0: "nodev".
    EXPECT_EQ(namesOf(measure()),
              (std::vector<std::string>{"sda", "sdb", "loop0", "md0", "dm-0", "cciss/c0d0"}));
}

TEST_F(DiskDaemonTest, NamingFileThatAppearsIsUsedFromTheNextReading) {
    std::string local = dir_ / "local-ioconf";
    roots_.ioconf = dir_ / "no-ioconf";
    roots_.localIoconf = local;
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    EXPECT_EQ(namesOf(measure()), namesOf(kFirstReading));
    // The file is written after io_sys_init and after a reading, so it has to be looked for again
    // at the next one. Only the name changes; the device keeps its position.
    testutil::writeFile(local, testutil::readFixture("ioconf/sysstat.ioconf-cciss"));
    EXPECT_EQ(namesOf(measure()),
              (std::vector<std::string>{"sda", "sdb", "loop0", "md0", "dm-0", "cciss/c0d0"}));
}

// In /sys/block every whole device is a link into /sys/devices; a partition
// has no entry at all.
TEST_F(DiskDaemonTest, SysBlockEntriesThatAreLinks) {
    testutil::TempDir sys;
    std::filesystem::create_directories(sys / "devices/virtual/block/loop0");
    std::filesystem::create_directories(sys / "block");
    // The target is relative to the directory that holds the link, so it leads from block/ to
    // devices/ beside it.
    std::filesystem::create_directory_symlink("../devices/virtual/block/loop0", sys / "block/loop0");
    std::filesystem::create_directories(sys / "devices/pci0000:00/block/sda");
    std::filesystem::create_directory_symlink("../devices/pci0000:00/block/sda", sys / "block/sda");
    roots_.sys = sys.path();
    // All four lines have I/O, so only the lookup in block/ can drop any. loop1 has no entry there
    // and is treated like the partition sda1, whatever its name suggests.
    testutil::writeFile(proc_ + "/diskstats",
                        "   8       0 sda 5 0 40 1 0 0 0 0 0 1 1\n"
                        "   8       1 sda1 5 0 40 1 0 0 0 0 0 1 1\n"
                        "   7       0 loop0 3 0 24 1 0 0 0 0 0 1 1\n"
                        "   7       1 loop1 3 0 24 1 0 0 0 0 0 1 1\n");
    io_sys_init(roots_);
    EXPECT_EQ(namesOf(measure()), (std::vector<std::string>{"sda", "loop0"}));
}

TEST_F(DiskDaemonTest, VerboseLinesOnlyWhenAskedToPrint) {
    useDiskstats("diskstats-first");
    io_sys_init(roots_);
    // Printing needs both this flag and the argument of the reading. The three captures cover the
    // flag alone, both together, and the argument alone.
    verboseOutput = true;
    testing::internal::CaptureStdout();
    measure(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "start-up reading";

    testing::internal::CaptureStdout();
    // The second reading sees the same file, and the lines show the full counters, not the
    // difference from the first reading, which would be zero.
    measure(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "name=sda ioi{ rd_sectors=240000 wr_sectors=80000 rd_ios=5000 rd_merges=100 rd_ticks=3000 wr_ios=2000 "
              "wr_merges=50 wr_ticks=1500 ios_pgr=0 tot_ticks=4000 rq_ticks=4500 }\n"
              "name=sdb ioi{ rd_sectors=80 wr_sectors=0 rd_ios=10 rd_merges=0 rd_ticks=4 wr_ios=0 wr_merges=0 "
              "wr_ticks=0 ios_pgr=0 tot_ticks=4294967290 rq_ticks=4 }\n"
              "name=loop0 ioi{ rd_sectors=400 wr_sectors=0 rd_ios=50 rd_merges=0 rd_ticks=10 wr_ios=0 wr_merges=0 "
              "wr_ticks=0 ios_pgr=0 tot_ticks=12 rq_ticks=10 }\n"
              "name=md0 ioi{ rd_sectors=2400 wr_sectors=160 rd_ios=300 rd_merges=0 rd_ticks=0 wr_ios=20 wr_merges=0 "
              "wr_ticks=0 ios_pgr=0 tot_ticks=0 rq_ticks=0 }\n"
              "name=dm-0 ioi{ rd_sectors=3200 wr_sectors=240 rd_ios=400 rd_merges=0 rd_ticks=100 wr_ios=30 "
              "wr_merges=0 wr_ticks=20 ios_pgr=2 tot_ticks=120 rq_ticks=120 }\n"
              "name=cciss!c0d0 ioi{ rd_sectors=480 wr_sectors=48 rd_ios=60 rd_merges=1 rd_ticks=20 wr_ios=6 "
              "wr_merges=1 wr_ticks=3 ios_pgr=0 tot_ticks=21 rq_ticks=23 }\n");

    verboseOutput = false;
    testing::internal::CaptureStdout();
    measure(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "not verbose";
}

// Without /proc/diskstats every /sys/block entry with a stat file is a device,
// named as its entry; the naming file is not consulted.
TEST_F(DiskDaemonTest, SysBlockSourceWithElevenAndFourFieldFiles) {
    // The naming file would turn cciss!c0d0 into cciss/c0d0, as the diskstats tests show. The name
    // expected below still has its exclamation mark, which proves that the file is not used with
    // this source.
    roots_.ioconf = testutil::fixturePath("ioconf/sysstat.ioconf-cciss");
    roots_.localIoconf = dir_ / "no-local-ioconf";
    io_sys_init(roots_);
    EXPECT_EQ(getDiskSourceFlags(), I_F_HAS_SYSFS);
    EXPECT_EQ(iodev_nr, 9 + NR_DEV_PREALLOC) << "sr0 has no stat file";
    // Compared by name, since a directory listing has no fixed order.
    std::map<std::string, Values> devices = byName(measure());
    std::vector<std::string> names;
    for (const auto& [name, values] : devices) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"cciss!c0d0", "dm-0", "hda", "loop0", "md0", "sda", "sdb", "sdc"}));
    EXPECT_EQ(devices["sda"], (Values{240000, 80000, 5000, 100, 3000, 2000, 50, 1500, 0, 4000, 4500}))
        << "17-field file";
    EXPECT_EQ(devices["sdc"], (Values{560, 120, 70, 2, 30, 15, 3, 9, 1, 35, 39}));
    // The short format holds only reads, read sectors, writes and written sectors (120 960 30
    // 240). The other counters must be 0.
    EXPECT_EQ(devices["hda"], (Values{960, 240, 120, 0, 0, 30, 0, 0, 0, 0, 0})) << "4-field file";
}

TEST_F(DiskDaemonTest, NoDiskDataEndsTheProcess) {
    testutil::TempDir sys;
    // The only entry has no stat file and the proc directory no diskstats, so neither source
    // offers a device.
    std::filesystem::create_directories(sys / "block/sr0");
    testutil::writeFile(sys / "block/sr0/size", "0\n");
    roots_.sys = sys.path();
    // The statement runs in a child process, so its exit does not end the test run. The pattern is
    // matched against what the child writes to stderr.
    EXPECT_EXIT(io_sys_init(roots_), ::testing::ExitedWithCode(2), "^Cannot find disk data\n$");
}

TEST(DiskDaemonTestDiskstatsParser, Lines) {
    struct Row {
        const char* name;
        const char* line;
        // Counts the fields converted before the first that fails: 14 is major, minor, name and 11
        // counters. "8 0 sda 1 2 x" stops at the text and gives 5.
        int items;
        const char* device;
        unsigned int major, minor;
        Values values;  // in the result's index order
    };
    // In the 32-bit row 4294967396 is 2^32 + 100 and is kept as 100, and 4294967297 becomes 1,
    // while 4294967295 still fits.
    const std::vector<Row> rows = {
        {"20 fields (kernel 5.5 on)", "   8       0 sda 5000 100 240000 3000 2000 50 80000 1500 0 4000 4500 1 2 3 4 30 10\n",
         14, "sda", 8, 0, {240000, 80000, 5000, 100, 3000, 2000, 50, 1500, 0, 4000, 4500}},
        {"14 fields", " 104       0 cciss/c0d0 60 1 480 20 6 1 48 3 0 21 23\n", 14, "cciss/c0d0", 104, 0,
         {480, 48, 60, 1, 20, 6, 1, 3, 0, 21, 23}},
        {"old partition line", "   3       1 hda1 100 200 300 400\n", 7, "hda1", 3, 1, {}},
        {"32-bit fields keep their low 32 bits", "8 16 sdb 1 0 8 4294967396 1 0 8 4294967297 5 4294967295 7\n", 14,
         "sdb", 8, 16, {8, 8, 1, 0, 100, 1, 0, 1, 5, 4294967295LL, 7}},
        {"64-bit counters", "8 0 sda 18446744073709551615 0 1 0 0 0 0 0 0 0 0\n", 14, "sda", 8, 0,
         {1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"text in a counter", "8 0 sda 1 2 x 4 5 6 7 8 9 10 11\n", 5, "sda", 8, 0, {}},
        {"no name", "8 0\n", 2, "", 8, 0, {}},
        {"empty", "", 0, "", 0, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from zero and an empty name lets the short rows check that fields which were
        // not reached stay untouched.
        unsigned int major = 0, minor = 0;
        char name[256] = "";
        io_stats st{};
        ASSERT_EQ(parseDiskstatsLine(row.line, &major, &minor, name, sizeof name, &st), row.items);
        EXPECT_STREQ(name, row.device);
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        // On a shorter line the counters are not compared; the result tells the caller that they
        // are incomplete.
        if (row.items != 14) continue;
        EXPECT_EQ(inResultOrder(st), row.values);
    }
}

TEST(DiskDaemonTestDiskstatsParser, LinesAreCountedIn255CharacterPieces) {
    struct Row {
        const char* name;
        std::string text;
        int lines;
    };
    // A piece ends after a newline or after 255 characters. 254 characters and the newline just
    // fill one; with 255 the newline is left for a second. 600 characters and the newline make 255
    // + 255 + 91, so three.
    const std::vector<Row> rows = {
        {"empty", "", 0},
        {"two lines", "a\nb\n", 2},
        {"last line without newline", "a\nb", 2},
        {"254 characters and newline", std::string(254, 'x') + "\n", 1},
        {"255 characters and newline", std::string(255, 'x') + "\n", 2},
        {"600 characters", std::string(600, 'x') + "\n", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(countDiskstatsLines(row.text.data(), row.text.size()), row.lines);
    }
}

TEST(DiskDaemonTestSysfsStatParser, FieldCounts) {
    struct Row {
        const char* name;
        const char* text;
        // At most 11, even when the file has 17 fields: the ones after rq_ticks are ignored.
        int items;
        Values values;  // in the result's index order
    };
    const std::vector<Row> rows = {
        {"17 fields", "    5000      100   240000     3000     2000       50    80000     1500        0     4000     4500        0        0        0        0       30       10\n",
         11, {240000, 80000, 5000, 100, 3000, 2000, 50, 1500, 0, 4000, 4500}},
        {"11 fields", "70 2 560 30 15 3 120 9 1 35 39\n", 11, {560, 120, 70, 2, 30, 15, 3, 9, 1, 35, 39}},
        {"old partition format", "     120      960       30      240\n", 4, {960, 240, 120, 0, 0, 30, 0, 0, 0, 0, 0}},
        {"empty", "", 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        io_stats st;
        // Fills the structure with a pattern that is not zero, so that the 4-field and empty rows
        // pass only if the parser clears the counters it has no value for.
        std::memset(&st, 0xff, sizeof st);
        ASSERT_EQ(parseSysfsStat(row.text, &st), row.items);
        EXPECT_EQ(inResultOrder(st), row.values);
    }
}

// Two readings of this machine's disks: cumulative counters never go back.
TEST(DiskDaemonTestRealMachine, CountersNeverDecrease) {
    // This test does not use the fixture class, so it resets the state itself, here and on both
    // ways out.
    resetDiskDaemonForTests();
    get_HZ();
    EXPECT_EQ(getDiskHZ(), sysconf(_SC_CLK_TCK));
    // Called without roots, so the daemon's default paths are read and not a fixture.
    io_sys_init();
    std::vector<Device> first = measure();
    if (first.empty()) {
        // GTEST_SKIP returns at once, so the reset has to come before it.
        resetDiskDaemonForTests();
        GTEST_SKIP() << "no disk with I/O on this machine";
    }
    std::map<std::string, Values> second = byName(measure());
    for (const Device& d : first) {
        SCOPED_TRACE(d.name);
        auto it = second.find(d.name);
        if (it == second.end()) continue;  // gone between the readings
        for (int k = 0; k < 11; ++k) {
            if (k == 8) continue;  // ios_pgr is not cumulative
            // The 32-bit tick counters wrap; a wrap between two readings this
            // close together would need a counter within a hair of 2^32.
            EXPECT_GE(static_cast<unsigned long long>(it->second[k]), static_cast<unsigned long long>(d.values[k]))
                << "index " << k;
        }
    }
    resetDiskDaemonForTests();
}

}  // namespace
