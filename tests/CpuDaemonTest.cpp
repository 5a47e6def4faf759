/*
 * Tests the collector that turns /proc/stat text into user and system percentages per CPU. The
 * parsing tests feed fixture text to parseCpuStatText and pass the filled table to
 * get_and_print_cpus; the later ones let cpus_refresh read a stat file from a temporary directory,
 * or the machine's own. A table keeps the current and the previous reading of each slot, so the
 * figures depend on what was parsed into it before. smp_num_cpus and verboseOutput are globals
 * shared with the collector, and smp_num_cpus must match the table when figures are asked for.
 */
#include "daemons/CpuDaemon.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemons/settings.h"
#include "testutil.h"

namespace {

// The collector's state is process-wide: every test starts from and leaves
// the uninitialised state, with verbose output off.
class CpuDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetCpuDaemonForTests();
        verboseOutput = false;
    }
    void TearDown() override {
        resetCpuDaemonForTests();
        verboseOutput = false;
    }
};

// A table of cpuCount CPU slots, the summary and nodeCount node records, as cpus_refresh sizes it.
std::vector<CPU_t> makeTable(long long cpuCount, int nodeCount = 0) {
    // The summary sits at index cpuCount and node n at cpuCount + 1 + n: makeTable(4, 2) gives 7
    // elements, the summary at 4 and the nodes at 5 and 6. The slots start zeroed, so a first
    // reading is compared with zero counters.
    return std::vector<CPU_t>(static_cast<size_t>(cpuCount + 1 + nodeCount), CPU_t{});
}

// Gives user and system of slot k at 2 * k and 2 * k + 1. The length comes from smp_num_cpus, and
// whoever calls get_and_print_cpus frees its array with delete[]. The table must not be null,
// since the result would then be null too.
std::vector<float> percentages(CPU_t* table) {
    float* result = get_and_print_cpus(table, 1);
    std::vector<float> values(result, result + 2 * smp_num_cpus);
    delete[] result;
    return values;
}

TEST_F(CpuDaemonTest, PercentagesFromReadings) {
    struct Row {
        std::string name;
        long long cpuCount;
        std::vector<std::string> readings;  // fixtures under proc/, parsed in turn into one table
        std::vector<float> expected;        // user, system per slot after the last reading
    };
    // A slot's scale is its own ticks since the previous reading, not the machine's: in the edge
    // row cpu0 moved 190 ticks, so 100 user ticks give 52.63 and 40 system ticks give 21.05.
    const std::vector<Row> rows = {
        {"first reading gives the averages since boot", 2, {"stat-boot"}, {14.0f, 4.0f, 10.0f, 2.0f}},
        {"two readings within one tick give 0", 2, {"stat-boot", "stat-boot"}, {0, 0, 0, 0}},
        // cpu1's user counter restarted: that column counts 0, its system share is 100 of 200 ticks
        {"counter going backwards contributes nothing",
         2,
         {"stat-counter-backwards.1", "stat-counter-backwards.2"},
         {20.0f, 10.0f, 0.0f, 50.0f}},
        // edge = (200 / 2) / 5 = 20 ticks; cpu1 moved 10
        {"cpu below the edge gives 0",
         2,
         {"stat-below-edge.1", "stat-below-edge.2"},
         {100.0f * (100.0f / 190.0f), 40.0f * (100.0f / 190.0f), 0.0f, 0.0f}},
        // slot 2 takes the machine-wide figures, slot 3 repeats its last update
        {"fewer per-CPU lines than CPUs",
         4,
         {"stat-four-cpus", "stat-fewer-cpu-lines"},
         {40.0f, 20.0f, 0.0f, 0.0f, 50.0f, 20.0f, 8.0f, 2.0f}},
        {"fewer per-CPU lines at the first reading", 3, {"stat-boot"}, {14.0f, 4.0f, 10.0f, 2.0f, 12.0f, 3.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        smp_num_cpus = row.cpuCount;
        // Each row gets a new table, but all its readings go into that one: this is what turns a
        // second reading into a difference.
        std::vector<CPU_t> table = makeTable(row.cpuCount);
        for (const std::string& reading : row.readings) {
            std::string text = testutil::readFixture("proc/" + reading);
            EXPECT_GE(parseCpuStatText(text.c_str(), table.data(), row.cpuCount, 0, nullptr), 4);
        }
        std::vector<float> values = percentages(table.data());
        ASSERT_EQ(values.size(), row.expected.size());
        for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(values[k], row.expected[k], 0.001f) << "element " << k;
    }
}

// With cpu1 offline the lines are cpu0, cpu2 and cpu3. They fill slots 0, 1 and 2 in that order,
// so a slot index is not a CPU number; id holds the kernel's number.
TEST_F(CpuDaemonTest, SlotsFollowLineOrderAndSummaryLast) {
    smp_num_cpus = 3;
    std::vector<CPU_t> table = makeTable(3);
    std::string text = testutil::readFixture("proc/stat-offline-cpu");  // cpu1 offline
    EXPECT_EQ(parseCpuStatText(text.c_str(), table.data(), 3, 0, nullptr), 8);
    EXPECT_EQ(table[0].id, 0);
    EXPECT_EQ(table[1].id, 2);
    EXPECT_EQ(table[2].id, 3);
    EXPECT_EQ(table[3].cur.u, 300u);
    EXPECT_EQ(table[3].cur.tot, 7500);
    // 7500 ticks over 3 CPUs are 2500 each, and a fifth of that is 500. A slot that moved fewer
    // ticks than this gets 0 for its figures.
    EXPECT_EQ(table[3].edge, (7500 / 3) / 5);
    EXPECT_EQ(table[1].edge, table[3].edge);
    EXPECT_EQ(table[1].cur.tot, 0);  // only the summary carries a total
}

// Three fields are found on the summary line, so the idle column stays 0 and the total of 1500 is
// the sum of what was there.
TEST_F(CpuDaemonTest, ShortSummaryLineKeepsParsedFields) {
    std::vector<CPU_t> table = makeTable(2);
    std::string text = testutil::readFixture("proc/stat-short-summary");
    EXPECT_EQ(parseCpuStatText(text.c_str(), table.data(), 2, 0, nullptr), 3);
    EXPECT_EQ(table[2].cur.u, 1000u);
    EXPECT_EQ(table[2].cur.s, 300u);
    EXPECT_EQ(table[2].cur.i, 0u);
    EXPECT_EQ(table[2].cur.tot, 1500);
    EXPECT_EQ(table[1].cur.u, 400u);  // the per-CPU lines are read all the same
}

// Even CPUs belong to node 0 and odd ones to node 1, except that -1 gives cpu3 no node. Used as an
// index, that -1 would hit the summary, which lies just before the first node record.
int nodeOfCpuForTest(int cpu) { return cpu == 3 ? -1 : cpu % 2; }

TEST_F(CpuDaemonTest, NodeRecordsSumTheirCpus) {
    std::vector<CPU_t> table = makeTable(4, 2);
    std::string text = testutil::readFixture("proc/stat-four-cpus");
    // Twice: node records are rebuilt by every reading, not accumulated.
    parseCpuStatText(text.c_str(), table.data(), 4, 2, nodeOfCpuForTest);
    parseCpuStatText(text.c_str(), table.data(), 4, 2, nodeOfCpuForTest);
    const CPU_t& node0 = table[5];  // cpu0 and cpu2
    const CPU_t& node1 = table[6];  // cpu1; cpu3 has no node
    EXPECT_EQ(node0.cur.u, 100u);
    EXPECT_EQ(node0.cur.s, 100u);
    EXPECT_EQ(node0.cur.i, 4800u);
    EXPECT_EQ(node0.sav.i, 4800u);
    EXPECT_EQ(node1.cur.u, 100u);
    EXPECT_EQ(node1.cur.i, 2350u);
    EXPECT_EQ(node0.id, -1);
    EXPECT_EQ(node1.id, -1);
    EXPECT_EQ(node0.edge, table[4].edge);
    EXPECT_EQ(node0.cur.tot, 0);
    EXPECT_EQ(table[1].node, 1);
    EXPECT_EQ(table[2].node, 0);
    // The field stays as makeTable zeroed it, so 0 here doesn't mean that cpu3 is on node 0.
    EXPECT_EQ(table[3].node, 0);  // untouched
}

TEST_F(CpuDaemonTest, VerboseLines) {
    std::string text = testutil::readFixture("proc/stat-boot");
    struct Row {
        std::string name;
        long long cpuCount;
        bool verbose;
        int debugOnly;
        std::string expected;
    };
    // system = 200 gives 4.0, so cpu0's own ticks come to 5000. The printed idle is what the total
    // leaves of 100, here 100 - 18.0 = 82.0, and not the share of the idle column, which would be
    // 3900 / 5000 = 78.
    const std::vector<Row> rows = {
        {"two lines per CPU", 2, true, 0,
         "user = 600; system = 200; idle = 3900; total = 0\n"
         "pct_user: 14.0 pct_syst: 4.0 total: 18.0 idle: 82.0\n"
         "user = 400; system = 100; idle = 4100; total = 0\n"
         "pct_user: 10.0 pct_syst: 2.0 total: 12.0 idle: 88.0\n"},
        // the slot without a line carries the summary's total
        {"slot with the summary's record", 3, true, 0,
         "user = 600; system = 200; idle = 3900; total = 0\n"
         "pct_user: 14.0 pct_syst: 4.0 total: 18.0 idle: 82.0\n"
         "user = 400; system = 100; idle = 4100; total = 0\n"
         "pct_user: 10.0 pct_syst: 2.0 total: 12.0 idle: 88.0\n"
         "user = 1000; system = 300; idle = 8000; total = 10000\n"
         "pct_user: 12.0 pct_syst: 3.0 total: 15.0 idle: 85.0\n"},
        {"verbose output off", 2, false, 0, ""},
        {"debug only", 2, true, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        smp_num_cpus = row.cpuCount;
        verboseOutput = row.verbose;
        std::vector<CPU_t> table = makeTable(row.cpuCount);
        parseCpuStatText(text.c_str(), table.data(), row.cpuCount, 0, nullptr);
        testing::internal::CaptureStdout();
        float* result = get_and_print_cpus(table.data(), row.debugOnly);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.expected);
        ASSERT_NE(result, nullptr);
        EXPECT_FLOAT_EQ(result[0], 14.0f);
        delete[] result;
    }
}

// A reading that cannot open /proc/stat reports it and yields no table and no
// figures; the next reading opens it again.
TEST_F(CpuDaemonTest, UnopenableStatYieldsNoTableUntilItOpens) {
    ASSERT_EQ(initializeCPUDaemon("quarld-test"), RC_OK);
    // Set after initializeCPUDaemon, which puts the machine's own CPU count here; stat-boot has
    // lines for 2 CPUs.
    smp_num_cpus = 2;
    testutil::TempDir dir;
    const KernelRoots roots = {.proc = dir.path()};
    std::string path = dir / "stat";

    testing::internal::CaptureStderr();
    CPU_t* table = cpus_refresh(roots);
    // The message names /proc/stat even though the root was redirected, and the error text appears
    // twice: inside the message and again after its line break.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarld-test: failed /proc/stat open: No such file or directory\n: No such file or directory\n");
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(get_and_print_cpus(table, 0), nullptr);

    testutil::writeFile(path, testutil::readFixture("proc/stat-boot"));
    table = cpus_refresh(roots);
    ASSERT_NE(table, nullptr);
    std::vector<float> values = percentages(table);
    EXPECT_FLOAT_EQ(values[0], 14.0f);
    EXPECT_FLOAT_EQ(values[3], 2.0f);
}

TEST_F(CpuDaemonTest, ShortSummaryLineIsReported) {
    ASSERT_EQ(initializeCPUDaemon("quarld-test"), RC_OK);
    smp_num_cpus = 2;
    testutil::TempDir dir;
    const KernelRoots roots = {.proc = dir.path()};
    std::string path = dir / "stat";
    testutil::writeFile(path, testutil::readFixture("proc/stat-short-summary"));
    testing::internal::CaptureStderr();
    CPU_t* table = cpus_refresh(roots);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("quarld-test: failed /proc/stat read\n: ", 0), 0u) << err;
    EXPECT_NE(table, nullptr);  // the reading goes on
}

// The kept stream is rewound and the whole file read again at every reading,
// also when the text outgrows the read buffer.
TEST_F(CpuDaemonTest, StreamIsReReadWhole) {
    ASSERT_EQ(initializeCPUDaemon("quarld-test"), RC_OK);
    testutil::TempDir dir;
    const KernelRoots roots = {.proc = dir.path()};
    std::string path = dir / "stat";

    smp_num_cpus = 64;
    testutil::writeFile(path, testutil::readFixture("proc/stat-64-cpus"));
    CPU_t* table = cpus_refresh(roots);
    ASSERT_NE(table, nullptr);
    // In the fixture cpu k has 10 * k + 1 user and k + 1 system ticks, so a lost or shifted line
    // shows up at its own index; cpu63 has 631 and 64.
    for (int k = 0; k < 64; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(table[k].id, k);
        EXPECT_EQ(table[k].cur.u, static_cast<TIC_t>(10 * k + 1));
        EXPECT_EQ(table[k].cur.s, static_cast<TIC_t>(k + 1));
    }
    EXPECT_EQ(table[64].cur.i, 6400000u);

    // A second reading of changed text through the same stream.
    std::string grown = testutil::readFixture("proc/stat-64-cpus");
    size_t at = grown.find("cpu63 ");
    grown.replace(at, grown.find('\n', at) - at, "cpu63 700 0 64 100100 0 0 0 0 0 0");
    testutil::writeFile(path, grown);
    table = cpus_refresh(roots);
    ASSERT_NE(table, nullptr);
    // 631 is cpu63's user count from the first reading, kept in sav when the new text was parsed.
    // cpu62's line didn't change, so its two values agree.
    EXPECT_EQ(table[63].sav.u, 631u);
    EXPECT_EQ(table[63].cur.u, 700u);
    EXPECT_EQ(table[63].cur.i, 100100u);
    EXPECT_EQ(table[62].cur.u, table[62].sav.u);
}

// Readings of this machine's /proc/stat.
TEST_F(CpuDaemonTest, RealReadings) {
    ASSERT_EQ(initializeCPUDaemon("quarld-test"), RC_OK);
    EXPECT_EQ(smp_num_cpus, sysconf(_SC_NPROCESSORS_ONLN));

    // The expected Numa_node_tot depends on whether libnuma can be loaded here, so the test tries
    // it itself and expects 0 nodes without it.
    void* numa = dlopen("libnuma.so.1", RTLD_LAZY);
    if (!numa) numa = dlopen("libnuma.so", RTLD_LAZY);
    if (numa) {
        EXPECT_GE(Numa_node_tot, 1);
        dlclose(numa);
    } else {
        EXPECT_EQ(Numa_node_tot, 0);
    }

    // The first round gives averages since boot, the second the change since the first. The rounds
    // follow each other at once, so a slot may well show 0; hence the figures are only checked
    // against a range.
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        CPU_t* table = cpus_refresh();
        ASSERT_NE(table, nullptr);
        EXPECT_GT(table[smp_num_cpus].cur.tot, 0);
        for (long long k = 1; k < smp_num_cpus; ++k) EXPECT_GT(table[k].id, table[k - 1].id);

        // With node information, the node records hold the sums of their CPUs.
        if (Numa_node_tot > 0) {
            // The sums agree only if each CPU is counted in exactly one node; both loops leave out
            // the summary at index smp_num_cpus.
            TIC_t cpuSum = 0, nodeSum = 0;
            for (long long k = 0; k < smp_num_cpus; ++k) cpuSum += table[k].cur.u + table[k].cur.i;
            for (int node = 0; node < Numa_node_tot; ++node)
                nodeSum += table[smp_num_cpus + 1 + node].cur.u + table[smp_num_cpus + 1 + node].cur.i;
            EXPECT_EQ(nodeSum, cpuSum);
        }

        float* result = get_and_print_cpus(table, 0);
        ASSERT_NE(result, nullptr);
        for (long long k = 0; k < smp_num_cpus; ++k) {
            EXPECT_GE(result[2 * k], 0.0f);
            EXPECT_GE(result[2 * k + 1], 0.0f);
            EXPECT_LE(result[2 * k] + result[2 * k + 1], 100.001f);
        }
        delete[] result;
    }
}

}  // namespace
