#include "daemons/topprocesses.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemons/tasktopbpf.h"
#include "layout/qlfvocabulary.h"
#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"
#include "testutil.h"

using json = nlohmann::json;
using testutil::linesOf;
using testutil::readFile;

namespace {

const char* const SETPRIV = "/usr/bin/setpriv";

ProcessFigures figures(int pid, long long cpu, long long faults, long long io, long long rss) {
    ProcessFigures p;
    p.pid = pid;
    p.cpuMilliseconds = cpu;
    p.majorFaults = faults;
    p.ioBytes = io;
    p.rssKilobytes = rss;
    return p;
}

std::vector<int> pidsOf(const std::vector<ProcessFigures>& all, const std::vector<size_t>& chosen) {
    std::vector<int> pids;
    for (size_t index : chosen) pids.push_back(all[index].pid);
    return pids;
}

}  // namespace

// ---------------------------------------------------------------------------
// The texts of /proc a walk takes apart.

TEST(TopProcessesTest, StatTextsGiveCommandCpuFaultsStartAndResidentPages) {
    struct Row {
        const char* name;
        std::string text;
        bool parsed;
        std::string command;
        long long cpuTicks, faults, start, rss;
    };
    const std::string tail = " S 1 100 100 0 -1 4194560 500 0 37 0 120 30 0 0 20 0 1 0 98765 12345678 2048 "
                             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    const std::vector<Row> rows = {
        {"plain", "100 (pg_dump)" + tail, true, "pg_dump", 150, 37, 98765, 2048},
        {"blanks and parentheses in the name", "101 (a) (b c)" + tail, true, "a) (b c", 150, 37, 98765, 2048},
        {"a name of 15 bytes", "102 (abcdefghijklmno)" + tail, true, "abcdefghijklmno", 150, 37, 98765, 2048},
        {"no closing parenthesis", "103 (cmd S 1 2 3", false, "", 0, 0, 0, 0},
        {"stops before rss", "104 (cmd) S 1 100 100 0 -1 4194560 500 0 37 0 120 30 0 0 20 0 1 0 98765", false,
         "", 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessStat stat;
        ASSERT_EQ(parseProcessStatText(row.text, &stat), row.parsed);
        if (!row.parsed) continue;
        EXPECT_EQ(std::string(stat.command), row.command);
        EXPECT_EQ(stat.cpuTicks, row.cpuTicks);
        EXPECT_EQ(stat.majorFaults, row.faults);
        EXPECT_EQ(stat.start, row.start);
        EXPECT_EQ(stat.residentPages, row.rss);
    }
}

TEST(TopProcessesTest, IoAndCgroupTexts) {
    long long bytes = 0;
    EXPECT_TRUE(parseProcessIoText("rchar: 9\nwchar: 8\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\n"
                                   "write_bytes: 8192\ncancelled_write_bytes: 4096\n",
                                   &bytes));
    EXPECT_EQ(bytes, 12288);
    EXPECT_FALSE(parseProcessIoText("rchar: 9\nwchar: 8\n", &bytes));
    EXPECT_FALSE(parseProcessIoText("", &bytes));
    long long resident = 0;
    EXPECT_TRUE(parseProcessStatmText("2405 1093 745 200 0 288 0\n", &resident));
    EXPECT_EQ(resident, 1093);
    EXPECT_FALSE(parseProcessStatmText("2405\n", &resident));

    struct Row {
        const char* name;
        std::string text;
        std::string unit;
    };
    const std::vector<Row> rows = {
        {"a service", "0::/system.slice/postgresql.service\n", "postgresql.service"},
        {"a user's scope", "0::/user.slice/user-1000.slice/session-4.scope\n", "session-4.scope"},
        {"the root", "0::/\n", ""},
        {"both trees, systemd's in v1", "9:name=systemd:/system.slice/cron.service\n4:memory:/x\n0::/\n",
         "cron.service"},
        {"both trees, v2 first", "1:name=systemd:/system.slice/a.service\n0::/system.slice/b.service\n",
         "b.service"},
        {"no tree", "", ""},
        {"a name longer than NAME_MAX is cut", "0::/" + std::string(300, 'x') + "\n", std::string(255, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unitFromCgroupText(row.text), row.unit);
    }
}

// ---------------------------------------------------------------------------
// The four lists and their union.

TEST(TopProcessesTest, TheUnionOfTheFourListsEachProcessOnce) {
    struct Row {
        const char* name;
        std::vector<ProcessFigures> all;
        int n;
        std::vector<int> pids;  // in the record's order
    };
    const std::vector<Row> rows = {
        {"one list each",
         {figures(1, 900, 0, 0, 10), figures(2, 0, 50, 0, 10), figures(3, 0, 0, 4096, 10),
          figures(4, 0, 0, 0, 999), figures(5, 1, 1, 1, 1)},
         1,
         {1, 2, 3, 4}},
        {"one process leads every list",
         {figures(1, 900, 50, 4096, 999), figures(2, 10, 5, 40, 99)},
         1,
         {1}},
        {"ties go to the smaller pid",
         {figures(7, 100, 0, 0, 0), figures(3, 100, 0, 0, 0), figures(5, 100, 0, 0, 0)},
         2,
         {3, 5}},
        {"none of a quantity is in no list",
         {figures(1, 0, 0, 0, 0), figures(2, 0, 0, -1, 0)},
         5,
         {}},
        {"fewer processes than n",
         {figures(1, 5, 0, 0, 0), figures(2, 9, 0, 0, 0)},
         20,
         {2, 1}},
        {"unreadable bytes are in no list", {figures(1, 0, 0, -1, 0), figures(2, 0, 0, 7, 0)}, 1, {2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pidsOf(row.all, chooseTopProcesses(row.all, row.n)), row.pids);
    }
}

TEST(TopProcessesTest, ManyProcessesAreChosenAsASortWouldChooseThem) {
    std::vector<ProcessFigures> all;
    unsigned seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245 + 12345;
        return static_cast<long long>((seed >> 8) % 1000);
    };
    for (int pid = 1; pid <= 5000; ++pid) all.push_back(figures(pid, next(), next() / 10, next() * 4096, next()));
    const int n = 10;
    std::vector<size_t> chosen = chooseTopProcesses(all, n);
    // The n-th of each quantity by a full sort: every process ahead of it is chosen.
    for (int which = 0; which < 4; ++which) {
        auto q = [&](const ProcessFigures& p) {
            return which == 0 ? p.cpuMilliseconds
                   : which == 1 ? p.majorFaults
                   : which == 2 ? p.ioBytes
                                : p.rssKilobytes;
        };
        std::vector<ProcessFigures> sorted = all;
        std::sort(sorted.begin(), sorted.end(), [&](const ProcessFigures& a, const ProcessFigures& b) {
            return q(a) != q(b) ? q(a) > q(b) : a.pid < b.pid;
        });
        for (int k = 0; k < n; ++k) {
            bool found = false;
            for (size_t index : chosen) found = found || all[index].pid == sorted[static_cast<size_t>(k)].pid;
            EXPECT_TRUE(found) << "quantity " << which << " place " << k;
        }
    }
    EXPECT_LE(chosen.size(), 4u * n);
}

// ---------------------------------------------------------------------------
// The record's text.

namespace {

QLF_Measurement recordWith(const std::vector<QLF_Process>* processes, long long window) {
    QLF_Measurement m{};
    m.timestamp = 1709625660;
    if (processes) {
        m.namesProcesses = true;
        m.processes = processes->data();
        m.numProcesses = static_cast<int>(processes->size());
        m.processWindowSeconds = window;
    }
    return m;
}

std::string recordText(const QLF_Measurement& m) {
    std::string text;
    appendMeasurementText(text, m);
    return text;
}

}  // namespace

TEST(TopProcessesTest, TheRecordNamesItsProcessesAfterTheInterfaces) {
    QLF_Process dump;
    dump.pid = 4242;
    dump.start = 98765;
    dump.command = "pg_dump";
    dump.unit = "postgresql.service";
    dump.cpuMilliseconds = 1530;
    dump.majorFaults = 12;
    dump.ioBytes = 104857600;
    dump.rssKilobytes = 20480;
    QLF_Process odd;
    odd.pid = 7;
    odd.start = 1;
    odd.command = std::string("a\"b\\c\n\x01\xff", 8);
    odd.cpuMilliseconds = 3;
    odd.rssKilobytes = 0;
    const std::vector<QLF_Process> processes = {dump, odd};
    const std::string text = recordText(recordWith(&processes, 12));
    EXPECT_EQ(text,
              "\t\t{\"m\":[{\"t\":1709625660,\"c\":[],\"r\":[],\"d\":[],\"n\":[],\"pw\":12,\"p\":["
              "{\"i\":4242,\"s\":98765,\"n\":\"pg_dump\",\"g\":\"postgresql.service\",\"c\":1530,\"f\":12,"
              "\"b\":104857600,\"r\":20480},"
              "{\"i\":7,\"s\":1,\"n\":\"a\\\"b\\\\c\\n\\u0001\\u00ff\",\"c\":3,\"f\":0,\"r\":0}]}]}");
    json parsed = json::parse(text);
    EXPECT_EQ(parsed["m"][0]["p"][1]["n"].get<std::string>().substr(0, 6), "a\"b\\c\n");

    const std::vector<QLF_Process> none;
    EXPECT_EQ(recordText(recordWith(&none, 0)),
              "\t\t{\"m\":[{\"t\":1709625660,\"c\":[],\"r\":[],\"d\":[],\"n\":[],\"pw\":0,\"p\":[]}]}");
    // Without the option the record is the one of before, byte for byte.
    EXPECT_EQ(recordText(recordWith(nullptr, 0)),
              "\t\t{\"m\":[{\"t\":1709625660,\"c\":[],\"r\":[],\"d\":[],\"n\":[]}]}");

    // The longest record: 80 processes of the longest names, every byte escaped.
    QLF_Process longest = dump;
    longest.command = std::string(15, '\x01');
    longest.unit = std::string(QLF_MAX_UNIT_NAME, '\x02');
    longest.cpuMilliseconds = longest.majorFaults = longest.ioBytes = longest.rssKilobytes = LLONG_MAX;
    const std::vector<QLF_Process> many(QLF_MAX_RECORD_PROCESSES, longest);
    std::string built;
    buildMeasurementRecord(built, recordWith(&many, 86400), false);
    EXPECT_NO_THROW(json::parse(built.substr(2)));
}

// A file cut anywhere in a record that names processes is continued as any
// other: the complete records stay, the torn one goes.
TEST(TopProcessesTest, TheContinuationKeepsRecordsWithProcesses) {
    QLF_Process p;
    p.pid = 1;
    p.command = "x";
    p.unit = "u.service";
    p.cpuMilliseconds = 5;
    const std::vector<QLF_Process> processes(3, p);
    std::string first, second;
    buildMeasurementRecord(first, recordWith(&processes, 1), true);
    buildMeasurementRecord(second, recordWith(&processes, 2), false);
    QLF_Header header;
    header.date = 20240305;
    header.id = "m";
    const std::string before = std::string(QLF_OPENING_TEXT) + headerText(header) + first;
    const std::string whole = before + second;
    for (size_t cut = before.size(); cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string text = whole.substr(0, cut);
        QLFRepairPlan plan = planQLFContinuation(text.substr(0, std::strlen(QLF_OPENING_TEXT)), text, text.size());
        ASSERT_TRUE(plan.isQLF);
        ASSERT_EQ(plan.state, QLF_READY_FOR_RECORD);
        const size_t kept = cut == whole.size() ? whole.size() : before.size();
        EXPECT_EQ(plan.keepBytes, kept);
        std::string continued = text.substr(0, plan.keepBytes) + closingTextAfterPlan(plan);
        json document = json::parse(continued);
        EXPECT_EQ(document["log"][1]["values"].size(), cut == whole.size() ? 2u : 1u);
    }
}

// A walk's records summed per process, in each order a walk gives them: the
// loop's (each thread right after its process) and the task iterator's
// program's, by pid (a thread before its process, or after another's); an
// ended process in the ring with the pid of a live one keeps its own.
TEST(TopProcessesTest, AThreadsRecordAddsToItsProcessInEveryOrder) {
    auto process = [](unsigned tgid, unsigned long long cpuMs, const char* name) {
        tasktop_record r{};
        r.kind = TASKTOP_PROCESS;
        r.tgid = tgid;
        r.start = 1000000000ULL * tgid;
        r.cpu = cpuMs * 1000000;
        r.faults = 1;
        r.io = 10;
        r.residentPages = 2;
        std::snprintf(r.command, sizeof r.command, "%s", name);
        return r;
    };
    auto thread = [](unsigned tgid, unsigned long long cpuMs) {
        tasktop_record r{};
        r.kind = TASKTOP_THREAD;
        r.tgid = tgid;
        r.cpu = cpuMs * 1000000;
        r.faults = 3;
        r.io = 100;
        return r;
    };
    const tasktop_record a = process(10, 5, "a"), b = process(20, 7, "b");
    struct Case {
        const char* name;
        std::vector<tasktop_record> walked;
    };
    const std::vector<Case> cases = {
        {"the loop's order", {a, thread(10, 1), thread(10, 2), b, thread(20, 4)}},
        {"a thread before its process", {thread(10, 1), a, thread(20, 4), thread(10, 2), b}},
        {"after another process", {a, b, thread(10, 1), thread(20, 4), thread(10, 2)}},
    };
    tasktop_record endedB = process(20, 9, "old-b");
    endedB.kind = TASKTOP_ENDED;
    tasktop_record endedIdle = process(30, 0, "idle");
    endedIdle.kind = TASKTOP_ENDED;
    endedIdle.faults = endedIdle.io = 0;
    const std::vector<tasktop_record> ended = {endedB, endedIdle};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ProcessFigures> out;
        sumTaskRecords(c.walked.data(), c.walked.size(), ended, 100, 4, out);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(std::string(out[0].command), "a");
        EXPECT_EQ(out[0].cpuMilliseconds, 8);
        EXPECT_EQ(out[0].majorFaults, 7);
        EXPECT_EQ(out[0].ioBytes, 210);
        EXPECT_EQ(out[0].start, 1000);
        EXPECT_EQ(out[0].rssKilobytes, 8);
        EXPECT_EQ(std::string(out[1].command), "b");
        EXPECT_EQ(out[1].cpuMilliseconds, 11);
        EXPECT_EQ(out[1].majorFaults, 4);
        EXPECT_EQ(out[1].ioBytes, 110);
        // The ended process of the same pid: its own figures only.
        EXPECT_EQ(std::string(out[2].command), "old-b");
        EXPECT_EQ(out[2].cpuMilliseconds, 9);
        EXPECT_EQ(out[2].majorFaults, 1);
    }
}

// The floor of the next walk is the rank-th largest resident memory of a
// walk (none when it had fewer processes); a second walk adds to the first
// by process, pid and start, and a process only in the second is added.
TEST(TopProcessesTest, TheFloorAndTheSecondWalk) {
    auto process = [](int pid, long long start, long long cpu, long long rss) {
        ProcessFigures p;
        p.pid = pid;
        p.start = start;
        p.cpuMilliseconds = cpu;
        p.majorFaults = 1;
        p.ioBytes = 10;
        p.rssKilobytes = rss;
        return p;
    };
    const std::vector<ProcessFigures> walk = {process(1, 5, 0, 400), process(2, 5, 3, 4000), process(3, 5, 0, 40),
                                              process(4, 5, 0, 800), process(5, 5, 1, 0)};
    struct Row {
        const char* name;
        size_t rank;
        unsigned long long floor;
    };
    for (const Row& row : std::vector<Row>{{"the largest", 1, 1000},
                                           {"the third", 3, 100},
                                           {"the last", 5, 0},
                                           {"more than the walk had", 6, 0},
                                           {"none", 0, 0}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nextResidentFloor(walk, row.rank, 4), row.floor);
    }
    std::vector<ProcessFigures> into = walk;
    // The same pid 3 begun again, and pid 2 once more with more memory.
    mergeWalks(into, {process(2, 5, 2, 4100), process(3, 9, 7, 80), process(6, 5, 1, 12)});
    ASSERT_EQ(into.size(), 7u);
    EXPECT_EQ(into[1].cpuMilliseconds, 5);
    EXPECT_EQ(into[1].majorFaults, 2);
    EXPECT_EQ(into[1].ioBytes, 20);
    EXPECT_EQ(into[1].rssKilobytes, 4100);
    EXPECT_EQ(into[2].cpuMilliseconds, 0);
    EXPECT_EQ(into[5].pid, 3);
    EXPECT_EQ(into[5].start, 9);
    EXPECT_EQ(into[5].cpuMilliseconds, 7);
    EXPECT_EQ(into[6].pid, 6);
}

// ---------------------------------------------------------------------------
// The fixture workload: processes that burn known CPU, take known major
// faults on a fresh file mapping, write known bytes and hold known memory,
// each at a signal and then idle until told to end.

namespace {

// BurnInThread burns a fifth of Burn's in a thread other than the leader,
// which lives on between periods (the leader waits for it, doing nothing):
// the walk adds it to its process. BurnInEndedThread burns as much in a
// thread begun and ended within each period, begun by such a thread: what it
// did is left to the leader, which did nothing.
enum class Work { Burn, Fault, Write, Hold, BurnAndEnd, BurnInThread, BurnInEndedThread };

struct Child {
    Work work;
    pid_t pid = -1;
    int go = -1;    // the test writes a byte: do the work once more
    int done = -1;  // the child writes a byte: done
};

// What the kernel accounts for a process, read by the test from /proc.
struct Accounted {
    long long cpuMilliseconds = 0;
    long long majorFaults = 0;
    long long ioBytes = -1;
    long long rssKilobytes = 0;
    long long start = 0;
};

Accounted accountedOf(pid_t pid) {
    Accounted a;
    ProcessStat stat;
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!parseProcessStatText(text, &stat)) return a;
    a.cpuMilliseconds = stat.cpuTicks * 1000 / sysconf(_SC_CLK_TCK);
    a.majorFaults = stat.majorFaults;
    a.start = stat.start;
    long long bytes = 0;
    if (parseProcessIoText(readFile("/proc/" + std::to_string(pid) + "/io"), &bytes)) a.ioBytes = bytes;
    long long size = 0, resident = 0;
    std::sscanf(readFile("/proc/" + std::to_string(pid) + "/statm").c_str(), "%lld %lld", &size, &resident);
    a.rssKilobytes = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return a;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr double BURN_SECONDS = 0.25;
constexpr size_t FAULT_FILE_BYTES = 4 << 20;
// The end-to-end burst: far more faults than the processes ending meanwhile
// can take out of the machine's sum (tests run side by side).
constexpr size_t BURST_FILE_BYTES = 32 << 20;
constexpr size_t WRITE_BYTES = 4 << 20;
constexpr size_t HOLD_BYTES = 48 << 20;

void burn(double seconds = BURN_SECONDS) {
    double until = threadCpuSeconds() + seconds;
    volatile unsigned long spin = 0;
    while (threadCpuSeconds() < until)
        for (int i = 0; i < 10000; ++i) spin = spin + 1;
}

// Every page of a file just dropped from the page cache, read through a
// mapping without read-ahead: one major fault a page.
void faultOn(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        madvise(map, bytes, MADV_RANDOM);
        volatile char sum = 0;
        for (size_t at = 0; at < bytes; at += 4096) sum = sum + static_cast<const char*>(map)[at];
        munmap(map, bytes);
    }
    close(fd);
}

void writeTo(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<char> block(1 << 20, 'q');
    for (size_t written = 0; written < WRITE_BYTES; written += block.size())
        if (write(fd, block.data(), block.size()) < 0) break;
    fsync(fd);
    close(fd);
}

char* held = nullptr;

void hold() {
    if (!held) held = static_cast<char*>(malloc(HOLD_BYTES));
    if (held)
        for (size_t at = 0; at < HOLD_BYTES; at += 4096) held[at] = 1;
}

const char* commandOf(Work work) {
    switch (work) {
        case Work::Burn: return "qt-burn";
        case Work::Fault: return "qt-fault";
        case Work::Write: return "qt-write";
        case Work::Hold: return "qt-hold";
        case Work::BurnAndEnd: return "qt-brief";
        case Work::BurnInThread: return "qt-threaded";
        case Work::BurnInEndedThread: return "qt-thread-ends";
    }
    return "";
}

class Workload {
public:
    explicit Workload(const testutil::TempDir& directory, size_t faultBytes = FAULT_FILE_BYTES)
        : directory_(directory), faultBytes_(faultBytes) {
        // The file to fault on, written and synced so that its pages can be dropped.
        std::string path = directory_ / "mapped";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(faultBytes_, 'm');
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        fsync(fd);
        close(fd);
    }
    ~Workload() {
        for (Child& child : children_) end(child);
    }

    // Starts a child that waits for its first signal.
    Child& start(Work work) {
        int go[2], done[2];
        EXPECT_EQ(pipe(go), 0);
        EXPECT_EQ(pipe(done), 0);
        Child child;
        child.work = work;
        child.pid = fork();
        if (child.pid == 0) {
            prctl(PR_SET_NAME, commandOf(work));
            close(go[1]);
            close(done[0]);
            auto serve = [&] {
                char byte = 0;
                while (read(go[0], &byte, 1) == 1) {
                    switch (work) {
                        case Work::Burn:
                        case Work::BurnAndEnd: burn(); break;
                        case Work::BurnInThread: burn(BURN_SECONDS / 5); break;
                        case Work::BurnInEndedThread: std::thread([] { burn(BURN_SECONDS / 5); }).join(); break;
                        case Work::Fault: faultOn(directory_ / "mapped", faultBytes_); break;
                        case Work::Write: writeTo(directory_ / ("written-" + std::to_string(getpid()))); break;
                        case Work::Hold: hold(); break;
                    }
                    if (write(done[1], &byte, 1) != 1 || work == Work::BurnAndEnd) _exit(0);
                }
                _exit(0);
            };
            if (work == Work::BurnInThread || work == Work::BurnInEndedThread) std::thread(serve).join();
            serve();
        }
        close(go[0]);
        close(done[1]);
        child.go = go[1];
        child.done = done[0];
        children_.push_back(child);
        return children_.back();
    }

    // Each child does its work once; returns when all have.
    void run() {
        for (Child& child : children_)
            if (child.pid > 0) {
                EXPECT_EQ(write(child.go, "x", 1), 1);
            }
        for (Child& child : children_) {
            if (child.pid <= 0) continue;
            char byte;
            EXPECT_EQ(read(child.done, &byte, 1), 1);
            if (child.work == Work::BurnAndEnd) reap(child);
        }
    }

    const std::vector<Child>& children() const { return children_; }
    // The CPU time of the children that ended, by pid, from wait4.
    long long endedCpuMilliseconds(pid_t pid) const {
        for (const auto& [endedPid, ms] : ended_)
            if (endedPid == pid) return ms;
        return -1;
    }

private:
    void reap(Child& child) {
        rusage usage{};
        wait4(child.pid, nullptr, 0, &usage);
        long long ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
        ended_.push_back({child.pid, ms});
        close(child.go);
        close(child.done);
        child.pid = -child.pid;
    }
    void end(Child& child) {
        if (child.pid <= 0) return;
        close(child.go);
        close(child.done);
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }

    const testutil::TempDir& directory_;
    size_t faultBytes_;
    std::vector<Child> children_;
    std::vector<std::pair<pid_t, long long>> ended_;
};

const ProcessFigures* findFigures(const std::vector<ProcessFigures>& all, pid_t pid) {
    for (const ProcessFigures& p : all)
        if (p.pid == pid) return &p;
    return nullptr;
}

// Within a few percent (and the clock tick /proc counts CPU time in).
void expectNear(long long walked, long long accounted, long long slack, const char* what) {
    long long margin = std::max(slack, accounted * 4 / 100);
    EXPECT_NEAR(static_cast<double>(walked), static_cast<double>(accounted), static_cast<double>(margin)) << what;
}

std::string whyNoTaskPrograms() {
    if (geteuid() != 0) return "needs root to load the BPF task programs";
    int state = loadTaskTopPrograms();
    if (state == TASK_TOP_PROGRAMS_NOT_BUILT) return "built without the BPF programs";
    if (state != 0) return std::string("the BPF task programs cannot be loaded here: ") + std::strerror(state);
    return "";
}

}  // namespace

// Over two periods of the fixture workload, each source's walk gives each
// fixture process what the kernel accounts for it in that period (read by
// the test from /proc at the same moment). A process that ended within the
// period counts with the programs (their end hook), not in the /proc walk.
//
// The loop and the task iterator's program (taken here as on a kernel without
// the loop's kfuncs) both: each against the kernel is each against the other.
TEST(TopProcessesTest, TheWalksGiveWhatTheKernelAccounts) {
    struct Row {
        const char* name;
        bool programs;
        TaskTopWalk walk;
    };
    std::vector<Row> rows = {{"/proc", false, TaskTopWalk::None}};
    const std::string why = whyNoTaskPrograms();
    if (why.empty()) {
        rows.push_back({"BPF task iterator, open-coded", true, TaskTopWalk::Loop});
        rows.push_back({"BPF task iterator's program", true, TaskTopWalk::Iterator});
    } else {
        std::printf("[ SKIPPED ] the BPF rows: %s\n", why.c_str());
    }
    // The usual programs again afterwards, for the tests after this one.
    struct Reload {
        ~Reload() {
            if (taskTopWalk() == TaskTopWalk::Iterator) reloadTaskTopProgramsForTests(false);
        }
    } reload;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.programs && taskTopWalk() != row.walk) {
            ASSERT_EQ(reloadTaskTopProgramsForTests(row.walk == TaskTopWalk::Iterator), 0);
            ASSERT_EQ(taskTopWalk(), row.walk);
        }
        testutil::TempDir directory;
        TopProcessSettings settings;
        settings.count = 20;
        settings.useTaskPrograms = row.programs;
        // A small process that does nothing after it starts (before the first
        // walk): the programs leave it out while it is below the floor, and
        // name it with nothing done (and its memory) when the walk is taken
        // again without one.
        pid_t idle = fork();
        if (idle == 0) {
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(idle, 0);
        struct EndIdle {
            pid_t pid;
            ~EndIdle() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } endIdle{idle};
        ASSERT_TRUE(testutil::waitFor([&] { return readFile("/proc/" + std::to_string(idle) + "/comm") == "sleep\n"; }, 10));
        TopProcessWalker walker(settings);
        walker.start();
        ASSERT_EQ(walker.fromTaskPrograms(), row.programs);
        // The programs read the memory counters as the kernel keeps them, without
        // each CPU's share not yet folded in (at most 32 pages a CPU and counter).
        const long long rssSlack =
            row.programs ? 3 * 32 * sysconf(_SC_NPROCESSORS_CONF) * (sysconf(_SC_PAGESIZE) / 1024) : 0;
        Workload workload(directory);
        for (Work work : {Work::Burn, Work::Fault, Work::Write, Work::Hold, Work::BurnInThread, Work::BurnInEndedThread})
            workload.start(work);
        std::vector<Accounted> before(workload.children().size());
        for (int period = 0; period < 2; ++period) {
            SCOPED_TRACE(period);
            if (period == 1) workload.start(Work::BurnAndEnd);
            // The second period's walk from a floor above every process: fewer
            // than n at or above it, so it is taken again without one.
            if (period == 1) walker.setResidentFloorForTests(1ULL << 40);
            workload.run();
            std::vector<Accounted> now;
            for (const Child& child : workload.children())
                now.push_back(child.pid > 0 ? accountedOf(child.pid) : Accounted{});
            std::vector<QLF_Process> named;
            long long window = -1;
            walker.walk(named, &window);
            EXPECT_GE(window, 0);
            const std::vector<ProcessFigures>& all = walker.figuresForTests();
            for (size_t i = 0; i < workload.children().size(); ++i) {
                const Child& child = workload.children()[i];
                SCOPED_TRACE(commandOf(child.work));
                if (child.pid < 0) {
                    // Ended within the period.
                    const ProcessFigures* ended = findFigures(all, -child.pid);
                    if (!row.programs) {
                        EXPECT_EQ(ended, nullptr);
                        continue;
                    }
                    ASSERT_NE(ended, nullptr);
                    EXPECT_EQ(std::string(ended->command), commandOf(child.work));
                    expectNear(ended->cpuMilliseconds, workload.endedCpuMilliseconds(-child.pid), 20, "cpu");
                    continue;
                }
                const ProcessFigures* walked = findFigures(all, child.pid);
                ASSERT_NE(walked, nullptr);
                const Accounted& was = i < before.size() ? before[i] : Accounted{};
                EXPECT_EQ(std::string(walked->command), commandOf(child.work));
                EXPECT_EQ(walked->start, now[i].start);
                expectNear(walked->cpuMilliseconds, now[i].cpuMilliseconds - was.cpuMilliseconds, 20, "cpu");
                EXPECT_EQ(walked->majorFaults, now[i].majorFaults - was.majorFaults);
                EXPECT_EQ(walked->ioBytes, now[i].ioBytes - (was.ioBytes < 0 ? 0 : was.ioBytes));
                expectNear(walked->rssKilobytes, now[i].rssKilobytes, rssSlack, "rss");
            }
            // The work itself, so that the comparisons above compare something.
            const ProcessFigures* burner = findFigures(all, workload.children()[0].pid);
            const ProcessFigures* faulter = findFigures(all, workload.children()[1].pid);
            const ProcessFigures* writer = findFigures(all, workload.children()[2].pid);
            const ProcessFigures* holder = findFigures(all, workload.children()[3].pid);
            const ProcessFigures* threaded = findFigures(all, workload.children()[4].pid);
            const ProcessFigures* threadEnds = findFigures(all, workload.children()[5].pid);
            ASSERT_TRUE(burner && faulter && writer && holder && threaded && threadEnds);
            EXPECT_GE(burner->cpuMilliseconds, 200);
            EXPECT_GE(threaded->cpuMilliseconds, 40);
            EXPECT_GE(threadEnds->cpuMilliseconds, 40);
            EXPECT_GE(faulter->majorFaults, 500);
            EXPECT_GE(writer->ioBytes, static_cast<long long>(WRITE_BYTES));
            EXPECT_GE(holder->rssKilobytes, static_cast<long long>(HOLD_BYTES / 1024));
            const ProcessFigures* idleFigures = findFigures(all, idle);
            if (row.programs && period == 1) {
                EXPECT_EQ(walker.walkedAgainForTests(), 1);
                ASSERT_NE(idleFigures, nullptr);
                EXPECT_EQ(idleFigures->cpuMilliseconds, 0);
                EXPECT_EQ(idleFigures->majorFaults, 0);
                expectNear(idleFigures->rssKilobytes, accountedOf(idle).rssKilobytes, rssSlack, "idle rss");
            } else if (row.programs) {
                EXPECT_EQ(walker.walkedAgainForTests(), 0);
                // Its memory is far below the 160th largest of a machine running these tests.
                if (walker.residentFloorForTests() * (sysconf(_SC_PAGESIZE) / 1024) >
                    static_cast<unsigned long long>(accountedOf(idle).rssKilobytes) + rssSlack) {
                    EXPECT_EQ(idleFigures, nullptr);
                }
                if (row.walk == TaskTopWalk::Loop) {
                    EXPECT_GT(taskTopUnchangedForTests(), 0u);
                }
            }
            before = now;
        }
    }
}

// The /proc walk knows a process by its pid and its start: a pid used again
// by a process begun since the previous walk is a new process, whose
// figures are all it did, never a difference against the one before.
TEST(TopProcessesTest, APidUsedAgainIsAnotherProcess) {
    testutil::TempDir proc;
    // Starts after now (in clock ticks since boot): begun since any walk.
    const long long later = 1LL << 40;
    auto lay = [&](int pid, long long start, long long utime, long long faults) {
        mkdir((proc / std::to_string(pid)).c_str(), 0755);
        testutil::writeFile(proc / (std::to_string(pid) + "/stat"),
                            std::to_string(pid) + " (reused) S 1 1 1 0 -1 0 0 0 " + std::to_string(faults) + " 0 " +
                                std::to_string(utime) + " 0 0 0 20 0 1 0 " + std::to_string(start) +
                                " 1000 10 0\n");
        testutil::writeFile(proc / (std::to_string(pid) + "/io"), "read_bytes: 0\nwrite_bytes: 0\n");
        testutil::writeFile(proc / (std::to_string(pid) + "/cgroup"), "0::/a.service\n");
    };
    TopProcessSettings settings;
    settings.count = 5;
    settings.useTaskPrograms = false;
    settings.roots.proc = proc.path();
    TopProcessWalker walker(settings);
    lay(100, later, 1000, 40);
    walker.start();
    lay(100, later + 1, 50, 3);  // another process, same pid
    std::vector<QLF_Process> named;
    long long window = 0;
    walker.walk(named, &window);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].pid, 100);
    EXPECT_EQ(named[0].start, later + 1);
    EXPECT_EQ(named[0].cpuMilliseconds, 50 * 1000 / sysconf(_SC_CLK_TCK));
    EXPECT_EQ(named[0].majorFaults, 3);
    EXPECT_EQ(named[0].unit, "a.service");
    // The same process again: the difference.
    lay(100, later + 1, 80, 5);
    walker.walk(named, &window);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].cpuMilliseconds, 30 * 1000 / sysconf(_SC_CLK_TCK));
    EXPECT_EQ(named[0].majorFaults, 2);
}

// ---------------------------------------------------------------------------
// The daemon itself.

namespace {

// The daemon in the background, its standard output and error into files;
// killed with SIGKILL at the end of scope unless it ended.
class Daemon {
public:
    Daemon(const std::vector<std::string>& argv, const std::string& outPath) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> copy = argv;
            std::vector<char*> args;
            for (auto& a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            int devNull = open("/dev/null", O_RDWR);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(devNull, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TZ", "UTC", 1);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Daemon() { kill(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Its exit status, once it ended within `seconds`; -1 otherwise.
    int wait(int seconds) {
        int status = -1;
        bool ended = testutil::waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// A cgroup of the test's own in the cgroup v2 tree, removed at the end.
class TestCgroup {
public:
    TestCgroup() {
        std::ifstream mounts("/proc/self/mounts");
        std::string device, point, type, rest;
        while (mounts >> device >> point >> type && std::getline(mounts, rest))
            if (type == "cgroup2") {
                name_ = "quarld-test-" + std::to_string(getpid()) + ".scope";
                path_ = point + "/" + name_;
                if (mkdir(path_.c_str(), 0755) != 0) path_.clear();
                break;
            }
    }
    ~TestCgroup() {
        if (!path_.empty()) rmdir(path_.c_str());
    }
    bool usable() const { return !path_.empty(); }
    const std::string& name() const { return name_; }
    bool add(pid_t pid) const {
        std::ofstream procs(path_ + "/cgroup.procs");
        procs << pid << std::flush;
        return static_cast<bool>(procs);
    }

private:
    std::string name_;
    std::string path_;
};

std::vector<json> recordsOf(const json& document) {
    std::vector<json> records;
    for (const auto& entry : document["log"])
        if (entry.contains("values"))
            for (const auto& record : entry["values"]) records.push_back(record["m"][0]);
    return records;
}

testutil::RunOptions utc() {
    testutil::RunOptions options;
    options.env = {{"TZ", "UTC"}};
    return options;
}

void openToEveryone(const testutil::TempDir& root) {
    chmod(root.path().c_str(), 0755);
    chmod((root / "bin").c_str(), 0755);
    chmod((root / "logs").c_str(), 0777);
}

}  // namespace

// Over the fixture's burst of major faults, as root and as a user whose
// capabilities end after the load (the BPF programs), and as a user without
// capabilities (/proc): only the passes at or above the
// page-fault threshold write a record, every record names its processes, and
// the one after the burst names the faulting process with the faults the
// kernel counted for it and its cgroup; /proc leaves out the disk bytes of
// another user's process and says so once.
TEST(TopProcessesTestEndToEnd, TheFaultingProcessIsNamedAtThePassesAboveThreshold) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as root and as another user";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    struct Row {
        const char* name;
        std::vector<std::string> prefix;
        std::string source;
        bool bytes;
    };
    std::vector<Row> rows = {
        {"a user without capabilities",
         {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"},
         whyNoTaskPrograms() == "built without the BPF programs"
             ? "Top processes from /proc (built without the BPF task iterator)"
             : "Top processes from /proc (no BPF task iterator: Operation not permitted)",
         false},
    };
    if (whyNoTaskPrograms().empty()) {
        rows.push_back({"root", {}, "Top processes from the BPF task iterator (open-coded, in one program)", true});
        // As quarld.service starts it: the two capabilities ambient, given up
        // after the load; the walks at the passes take none.
        rows.push_back({"a user with CAP_BPF and CAP_PERFMON until the load",
                        {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+bpf,+perfmon",
                         "--ambient-caps=+bpf,+perfmon"},
                        "Top processes from the BPF task iterator (open-coded, in one program)",
                        true});
        // The same with the task iterator's program, as a kernel without the
        // loop's kfuncs (before 6.7) has it: each walk makes an iterator from
        // its link and reads it, with no capability either.
        rows.push_back({"the task iterator's program, CAP_BPF and CAP_PERFMON until the load",
                        {"/usr/bin/env", "QUARLD_TASK_WALK=iterator", SETPRIV, "--reuid=65534", "--regid=65534",
                         "--clear-groups", "--inh-caps=+bpf,+perfmon", "--ambient-caps=+bpf,+perfmon"},
                        "Top processes from the BPF task iterator (its program run per task)",
                        true});
    }
    const int threshold = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir root;
        std::vector<std::string> argv = row.prefix;
        argv.push_back(testutil::makeInstallRoot(root));
        for (const char* arg : {"-v", "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0", "-trp", "100",
                                "-trst", "2000000000", "-trsu", "2000000000", "--top-processes", "5"})
            argv.push_back(arg);
        openToEveryone(root);
        TestCgroup cgroup;
        testutil::TempDir directory;
        Workload workload(directory, BURST_FILE_BYTES);
        Child faulter = workload.start(Work::Fault);
        const bool inCgroup = cgroup.usable() && cgroup.add(faulter.pid);
        if (!inCgroup) std::printf("no cgroup v2 tree to make a cgroup in: the unit is not checked\n");
        const std::string outPath = directory / "out";
        Daemon daemon(argv, outPath);
        // After the start-up reading and the first pass: the burst, within one period.
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                return testutil::fileExists(outPath) &&
                       testutil::countOf(readFile(outPath), " page faults in ") >= 2;
            },
            30));
        // Two bursts: what the first does after the last recorded pass of its
        // own counts at a recorded pass of the second, so that all of the
        // first is named, and at most both.
        workload.run();
        const Accounted accounted = accountedOf(faulter.pid);
        ASSERT_GE(accounted.majorFaults, threshold);
        workload.run();
        const Accounted afterBoth = accountedOf(faulter.pid);
        const size_t passes = testutil::countOf(readFile(outPath), " page faults in ");
        ASSERT_TRUE(testutil::waitFor(
            [&] { return testutil::countOf(readFile(outPath), " page faults in ") >= passes + 2; }, 30));
        daemon.kill();
        const std::string out = readFile(outPath);
        EXPECT_EQ(testutil::countOf(out, row.source + "\n"), 1u) << out;
        EXPECT_EQ(testutil::countOf(out, "the disk bytes of other users' processes are unreadable"),
                  row.bytes ? 0u : 1u)
            << out;

        // Closed as the next start would close it.
        const std::string text = readFile(testutil::todaysLogFile(root));
        QLFRepairPlan plan = planQLFContinuation(text.substr(0, std::strlen(QLF_OPENING_TEXT)), text, text.size());
        ASSERT_TRUE(plan.isQLF);
        json document = json::parse(text.substr(0, plan.keepBytes) + closingTextAfterPlan(plan));
        std::vector<json> records = recordsOf(document);
        ASSERT_FALSE(records.empty());
        long long faultsNamed = 0, bytesNamed = 0;
        int namings = 0;
        for (const json& record : records) {
            EXPECT_GE(record["r"][0]["p"].get<long long>(), threshold) << record.dump();
            ASSERT_TRUE(record.contains("pw")) << record.dump();
            ASSERT_TRUE(record["p"].is_array());
            EXPECT_LE(record["p"].size(), 20u);
            for (const json& process : record["p"]) {
                if (process["i"].get<int>() != faulter.pid) continue;
                ++namings;
                faultsNamed += process["f"].get<long long>();
                EXPECT_EQ(process["n"], "qt-fault");
                EXPECT_EQ(process["s"].get<long long>(), accounted.start);
                EXPECT_EQ(process.contains("b"), row.bytes) << process.dump();
                if (row.bytes) bytesNamed += process["b"].get<long long>();
                if (inCgroup) {
                    EXPECT_EQ(process["g"], cgroup.name()) << process.dump();
                }
            }
        }
        EXPECT_GE(namings, 1) << text;
        EXPECT_GE(faultsNamed, accounted.majorFaults);
        EXPECT_LE(faultsNamed, afterBoth.majorFaults);
        if (row.bytes) {
            EXPECT_GE(bytesNamed, accounted.ioBytes);
            EXPECT_LE(bytesNamed, afterBoth.ioBytes);
        }
    }
}

// Killed with -9 while it names processes, the daemon's next start continues
// the file: every complete record keeps its processes and the closed file is
// one JSON document. Without the option no record names any and the daemon
// says nothing of processes.
TEST(TopProcessesTestEndToEnd, TheContinuationAfterAKillKeepsTheProcesses) {
    testutil::TempDir root;
    const std::string binary = testutil::makeInstallRoot(root);
    const std::string file = testutil::todaysLogFile(root);
    {
        Daemon daemon({binary, "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0", "--top-processes", "3"},
                      root / "out");
        ASSERT_TRUE(testutil::waitFor(
            [&] { return testutil::fileExists(file) && testutil::countOf(readFile(file), "\"p\":[") >= 2; }, 30));
        daemon.kill();
    }
    auto again = testutil::runProcess({binary, "-i", "2", "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0",
                                       "--top-processes", "3"},
                                      utc());
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    json document = json::parse(readFile(file));
    std::vector<json> records = recordsOf(document);
    ASSERT_GE(records.size(), 4u);
    for (const json& record : records) {
        ASSERT_TRUE(record.contains("p")) << record.dump();
        EXPECT_GE(record["p"].size(), 1u);  // the daemon itself, at least by memory
        EXPECT_LE(record["p"].size(), 12u);
    }

    testutil::TempDir plain;
    const std::string plainBinary = testutil::makeInstallRoot(plain);
    auto run = testutil::runProcess({plainBinary, "-v", "-i", "2", "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0"},
                                    utc());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.find("Top processes"), std::string::npos);
    const std::string text = readFile(testutil::todaysLogFile(plain));
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    for (const json& record : recordsOf(json::parse(text))) EXPECT_FALSE(record.contains("p"));
}
