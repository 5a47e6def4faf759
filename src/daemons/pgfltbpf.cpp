// Major page faults of all live processes, from the BPF programs of
// src/bpf/pgflt.bpf.c, embedded as a light skeleton (pgfltload.c).

#include "daemons/pgfltbpf.h"

#include <bpf/bpf.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "daemons/pgfltload.h"

namespace {

// Loaded and attached for the rest of the process.
pgflt_loaded programs{};
bool opened = false;
int openResult = 0;
int hooksResult = ENOENT;
bool tryFaultEvents = true;  // else the switch hook (tests)

// The programs are loaded once their shared memory is mapped.
bool loaded() { return programs.state != nullptr; }

// The check of the kept sum against a walk: what it adds to every reading,
// and when it is next due.
struct KeptSumCheck {
    int periodSeconds = 600;
    timespec due{};  // set when the programs are loaded: the start-up walk is a check
    int tries = 0;          // checks made since the last one that ended
    bool differed = false;  // the last check found the difference below
    uint64_t faultsDifference = 0;
    uint64_t processesDifference = 0;
    uint64_t faultsCorrection = 0;
    uint64_t processesCorrection = 0;
};
KeptSumCheck check;

// What the iterator writes at the end of a run.
struct TaskFaultsRecord {
    uint64_t majorFaults;
    uint64_t processes;
};

uint64_t shared(const uint64_t& value) { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }

// Reads the run's one record; the iterator runs in the kernel during the reads.
bool readRecord(int iteratorFd, TaskFaultsRecord* record) {
    char* into = reinterpret_cast<char*>(record);
    size_t held = 0;
    while (held < sizeof *record) {
        ssize_t got = read(iteratorFd, into + held, sizeof *record - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        held += static_cast<size_t>(got);
    }
    return true;
}

bool walk(TaskFaultsRecord* record) {
    int iteratorFd = bpf_iter_create(programs.iteratorLink);
    if (iteratorFd < 0) return false;
    bool complete = readRecord(iteratorFd, record);
    close(iteratorFd);
    return complete;
}

uint64_t recursionMisses(int program) {
    bpf_prog_info info{};
    uint32_t length = sizeof info;
    return bpf_obj_get_info_by_fd(program, &info, &length) == 0 ? info.recursion_misses : 0;
}

// Whether a reading of the kept sum may be wrong: a process or task the
// kernel's tables had no room for, a creation, an end, a free or an mmap
// lock's release whose hook did not run (a hook already running on the
// same CPU), or a CPU that came online after the fault events were opened;
// for as long as it lasts, ending processes the table had no room for
// (counted until their leader is freed, though gone from /proc). A switch
// whose hook did not run costs nothing: the next one brings the task up to
// date.
bool keptSumIsShort() {
    const pgflt_kernel_state& kernel = *programs.state;
    if (shared(kernel.processesNotKept) != 0 || shared(kernel.endingNotNoted) != 0) return true;
    if (programs.faultEvents > 0 && shared(kernel.cpusChanged) != 0) return true;
    for (pgflt_hook hook : {PGFLT_HOOK_CREATION, PGFLT_HOOK_END, PGFLT_HOOK_FREE})
        if (recursionMisses(programs.hookPrograms[hook]) != 0) return true;
    if (programs.faultEvents > 0)
        if (recursionMisses(programs.hookPrograms[PGFLT_HOOK_LOCK_RELEASED]) != 0) return true;
    return false;
}

// The kept sum less the processes released but not yet freed; read again
// when a free started or ended meanwhile.
bool readKeptLessReleased(task_faults_t* faults) {
    const pgflt_kernel_state& kernel = *programs.state;
    for (int attempt = 0;; ++attempt) {
        uint64_t freesDone = shared(kernel.freesDone);
        uint64_t keptFaults = shared(kernel.faultsKept);
        uint64_t keptProcesses = shared(kernel.processesKept);
        bpf_test_run_opts run{};
        run.sz = sizeof run;
        if (bpf_prog_test_run_opts(programs.sumReleased, &run) != 0) return false;
        if (shared(kernel.freesStarted) != freesDone && attempt < 8) continue;
        faults->majorFaults = keptFaults - shared(kernel.releasedFaults);
        faults->processes = static_cast<int>(keptProcesses - shared(kernel.releasedProcesses));
        return true;
    }
}

void nextCheckIn(int seconds);

int loadAndAttach() {
    int failure = pgflt_load(&programs);
    if (failure != 0) return failure;
    // The first walk tells the hooks the reader's namespace and counts the
    // processes already there; the hooks, attached before it, count those
    // that come after its start.
    hooksResult = pgflt_attach_hooks(&programs, tryFaultEvents ? 1 : 0);
    TaskFaultsRecord first{};
    if (hooksResult == 0 && !walk(&first)) hooksResult = EIO;
    nextCheckIn(check.periodSeconds);
    return 0;
}

void fromRecord(const TaskFaultsRecord& record, task_faults_t* faults) {
    faults->majorFaults = record.majorFaults;
    faults->processes = static_cast<int>(record.processes);
}

}  // namespace

int loadPageFaultPrograms() {
    if (!opened) {
        openResult = loadAndAttach();
        opened = true;
    }
    return openResult;
}

bool pageFaultProgramsBuilt() { return true; }

int keptSumState() { return loaded() ? hooksResult : openResult; }

bool readTaskIterator(task_faults_t* faults) {
    if (!loaded()) return false;
    TaskFaultsRecord record{};
    if (!walk(&record)) return false;
    fromRecord(record, faults);
    return true;
}

namespace {

bool checkIsDue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > check.due.tv_sec || (now.tv_sec == check.due.tv_sec && now.tv_nsec >= check.due.tv_nsec);
}

void nextCheckIn(int seconds) {
    clock_gettime(CLOCK_MONOTONIC, &check.due);
    check.due.tv_sec += seconds;
    check.tries = 0;
    check.differed = false;
}

// Checks that could not end (a machine that changes all the time) give up
// until the next period after this many readings.
constexpr int CHECK_TRIES = 5;

// A walk between two readings of the kept sum that agree: a difference the
// walk shows at two such checks in a row is a lost event, and is made up for
// from then on; one it shows once may be a change the walk met before the
// kept sum did (a running task's faults), and is checked again at the next
// reading. Checks whose kept sums disagree are made again at the next reading.
void checkAgainstAWalk(const task_faults_t& kept) {
    if (++check.tries > CHECK_TRIES) {
        nextCheckIn(check.periodSeconds);
        return;
    }
    TaskFaultsRecord walked{};
    task_faults_t keptAfter;
    if (!walk(&walked) || !readKeptLessReleased(&keptAfter)) return;
    if (keptAfter.majorFaults != kept.majorFaults || keptAfter.processes != kept.processes) return;
    uint64_t faultsDifference = walked.majorFaults - kept.majorFaults;
    uint64_t processesDifference = walked.processes - static_cast<uint64_t>(kept.processes);
    if (faultsDifference == 0 && processesDifference == 0) {
        nextCheckIn(check.periodSeconds);
        return;
    }
    if (check.differed && faultsDifference == check.faultsDifference &&
        processesDifference == check.processesDifference) {
        check.faultsCorrection += faultsDifference;
        check.processesCorrection += processesDifference;
        nextCheckIn(check.periodSeconds);
        return;
    }
    check.differed = true;
    check.faultsDifference = faultsDifference;
    check.processesDifference = processesDifference;
}

bool readCheckedKeptSum(task_faults_t* faults) {
    task_faults_t kept;
    if (!readKeptLessReleased(&kept)) return false;
    kept.majorFaults += check.faultsCorrection;
    kept.processes += static_cast<int>(check.processesCorrection);
    if (checkIsDue()) checkAgainstAWalk(kept);
    faults->majorFaults = kept.majorFaults;
    faults->processes = kept.processes;
    return true;
}

}  // namespace

bool readKeptSum(task_faults_t* faults) {
    if (!loaded()) return false;
    if (hooksResult != 0 || keptSumIsShort()) return readTaskIterator(faults);
    return readCheckedKeptSum(faults) || readTaskIterator(faults);
}

void setKeptSumCheckPeriodForTests(int seconds) {
    check.periodSeconds = seconds;
    nextCheckIn(seconds);
}

void useTheSwitchHookForTests() { tryFaultEvents = false; }

int faultEventsForTests() { return loaded() && hooksResult == 0 ? programs.faultEvents : 0; }

void shiftKeptFaultsForTests(long long faults) {
    if (loaded()) __atomic_fetch_add(&programs.state->faultsKept, static_cast<uint64_t>(faults), __ATOMIC_SEQ_CST);
}
