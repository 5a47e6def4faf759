#pragma once

// --top-processes: the processes a record names. At each pass that writes a
// record (and once at start-up, as the base of the first), one walk over
// every process takes what each did since the previous walk: CPU time, major
// faults, bytes read and written, and its resident memory now. Of those, the
// N with the most of each quantity are named, each process once. A pass
// that writes nothing walks nothing, so a record's figures cover the time
// since the previous record (its window, "pw").
//
// The walk is the BPF program of tasktopbpf.h where its programs were
// loaded at start-up, else /proc/PID/stat and io (and cgroup for the named
// ones). A process is its pid and its start, so that a pid used again within
// a day is another process. A process that ended since the previous walk
// still counts with what it did until its end with the programs (their hook
// on a task's end); /proc no longer lists it, so the /proc walk misses what
// it did since the previous walk.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemons/kernelroots.h"
#include "logger/qlftext.h"

// One process's figures of a walk.
struct ProcessFigures {
    int pid = 0;
    long long start = 0;  // clock ticks since boot, as /proc/PID/stat's starttime
    char command[16] = {};
    unsigned long long cgroup = 0;  // cgroup v2 id (the programs'); 0: not known
    long long cpuMilliseconds = 0;
    long long majorFaults = 0;
    long long ioBytes = -1;  // -1: unreadable
    long long rssKilobytes = 0;
};

// The union of the n processes with the most CPU time, major faults, bytes
// and resident memory (a process with none of a quantity is in none of its
// list; ties go to the smaller pid), each once: positions in `all`, chosen in
// one pass over it (a heap of n per list), ordered by CPU time, faults,
// bytes, memory (most first), then pid.
std::vector<size_t> chooseTopProcesses(const std::vector<ProcessFigures>& all, int n);

// The records of a walk of the programs (`count` of them at `walked`), then
// those of the processes that ended since the previous walk, summed per
// process into `out` (cleared first): a thread's record adds to its
// process's wherever it comes (the loop gives it right after its process's,
// the task iterator's program in the order of the pids); an ended process
// that did nothing is left out. CPU in ms, start in clock ticks.
struct tasktop_record;
void sumTaskRecords(const tasktop_record* walked, size_t count, const std::vector<tasktop_record>& ended,
                    long long clockTicks, long long pageKilobytes, std::vector<ProcessFigures>& out);

// The processes of a second walk added to those of the first, by process
// (pid and start): figures summed, the larger resident memory kept; a process
// only in the second is added.
void mergeWalks(std::vector<ProcessFigures>& into, const std::vector<ProcessFigures>& more);

// The resident pages of the rank-th largest process by memory of a walk: the
// floor below which the next walk leaves out the processes of one thread that
// did nothing (0, none, when the walk had fewer). The next walk is exact as
// long as at least n of its processes are at or above it (n < rank leaves
// room for some of the largest to shrink or end), else walked again without.
unsigned long long nextResidentFloor(const std::vector<ProcessFigures>& processes, size_t rank,
                                     long long pageKilobytes);

// The fields of a /proc/PID/stat text that a walk takes.
struct ProcessStat {
    std::string_view command;  // within the text, at most 15 bytes
    long long cpuTicks = 0;    // utime + stime
    long long majorFaults = 0;
    long long start = 0;
    long long residentPages = 0;
};
// "1234 (cmd) S 1 1234 ... utime stime ... starttime vsize rss ...": false
// when there is no ")" or the text stops before rss. The command ends at the
// last ")", as it may hold blanks and parentheses.
bool parseProcessStatText(std::string_view text, ProcessStat* out);
// The resident pages (the second field) of a /proc/PID/statm text.
bool parseProcessStatmText(std::string_view text, long long* residentPages);
// read_bytes + write_bytes of a /proc/PID/io text; false without either.
bool parseProcessIoText(std::string_view text, long long* bytes);
// The last component of the cgroup v2 path ("0::/system.slice/x.service"
// gives "x.service") of a /proc/PID/cgroup text, at most QLF_MAX_UNIT_NAME
// bytes; where that is the root, the named systemd hierarchy's of a machine
// with both (v1 and v2) trees; empty for the root or without either.
std::string unitFromCgroupText(std::string_view text);

struct TopProcessSettings {
    int count = 0;  // N, 1 to 20
    bool verbose = false;
    bool useTaskPrograms = true;  // when loaded; false: /proc, whatever was loaded
    KernelRoots roots;
};

// The walks and what they keep from one to the next. One walker per daemon,
// used by the pass thread one pass at a time.
class TopProcessWalker {
public:
    explicit TopProcessWalker(TopProcessSettings settings);
    ~TopProcessWalker();  // where tasktop_record is complete
    TopProcessWalker(const TopProcessWalker&) = delete;
    TopProcessWalker& operator=(const TopProcessWalker&) = delete;

    // Chooses the source (says which with verbose) and takes the first walk,
    // which names nothing.
    void start();
    // A walk: the named processes (replacing `out`'s) and the seconds since
    // the previous walk.
    void walk(std::vector<QLF_Process>& out, long long* windowSeconds);
    bool fromTaskPrograms() const { return fromPrograms_; }

    // For tests only: every process of the last walk (of the programs: those
    // that gave a record); the walks taken again without a floor (fewer
    // processes than n were at or above it).
    const std::vector<ProcessFigures>& figuresForTests() const { return processes_; }
    int walkedAgainForTests() const { return walkedAgain_; }
    // The resident floor (pages) of the next walk of the programs, and setting it.
    unsigned long long residentFloorForTests() const { return residentFloor_; }
    void setResidentFloorForTests(unsigned long long pages) { residentFloor_ = pages; }

private:
    long long gather();  // the walk's figures; the seconds since the previous walk
    void walkPrograms();
    void walkProc();
    std::string unitOf(const ProcessFigures& process);
    void describe(const std::vector<size_t>& chosen, std::vector<QLF_Process>& out);

    TopProcessSettings settings_;
    bool fromPrograms_ = false;
    bool saidIoUnreadable_ = false;
    long long clockTicks_ = 100;
    long long pageKilobytes_ = 4;
    double previousWalk_ = 0;  // monotonic seconds
    long long previousWalkTicks_ = 0;  // clock ticks since boot, of the /proc walk
    unsigned long long residentFloor_ = 0;  // pages, for the programs' next walk (nextResidentFloor)
    int walkedAgain_ = 0;
    std::vector<ProcessFigures> processes_;  // of the walk, reused
    std::vector<tasktop_record> ended_;      // the ring's records of a walk, reused
    std::vector<ProcessFigures> again_;      // a walk taken again, reused
    struct Totals {
        long long cpuTicks;
        long long majorFaults;
        long long ioBytes;
    };
    // The /proc walk's previous totals by process (pid and start).
    std::unordered_map<unsigned long long, Totals> previous_, current_;
    std::unordered_map<unsigned long long, std::string> units_;  // by cgroup id, bounded
};

// The daemon's walker, made by startTopProcesses from the settings
// (topProcesses, verboseOutput): nothing happens without --top-processes.
void startTopProcesses();
// The named processes of a pass that writes a record; false without
// --top-processes.
bool takeTopProcesses(std::vector<QLF_Process>& out, long long* windowSeconds);
