#include "daemons/pgfltbpf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemons/pgflt.h"
#include "daemons/settings.h"
#include "testutil.h"

namespace {

using testutil::linesOf;

const char* const SETPRIV = "/usr/bin/setpriv";
const char* const KERNEL_BTF = "/sys/kernel/btf/vmlinux";

// Why the BPF programs cannot be tried here, or "" when they can. Root with
// the kernel's BTF must load them: a failure there is the program's fault.
// Nothing is loaded in this process: the programs' tables would be shared
// with every child forked after.
std::string whyNoIterator() {
    if (geteuid() != 0) return "loading the BPF programs needs root";
    if (!pageFaultProgramsBuilt()) return "built without QUARLD_BPF";
    if (!testutil::fileExists(KERNEL_BTF)) return "the kernel has no BTF";
    return "";
}

// ---------------------------------------------------------------------------
// The processes of the namespace, all run in forked children that report
// through pipes; nothing here may use the test framework.

constexpr int PAGES_PER_MAPPING = 64;

long majorFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_majflt;
}

// A file of its own, written, synced and dropped from the page cache, and
// mapped (read-ahead off), so that reading each page of the mapping is a
// major fault; MAP_FAILED when it cannot be made. *size: the mapping's.
void* mapFreshFile(const std::string& path, size_t* size) {
    *size = PAGES_PER_MAPPING * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return MAP_FAILED;
    std::string bytes(*size, 'q');
    bool written = write(fd, bytes.data(), *size) == static_cast<ssize_t>(*size) && fsync(fd) == 0;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    void* mapping = written ? mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapping != MAP_FAILED) madvise(mapping, *size, MADV_RANDOM);
    return mapping;
}

// Touches each page of a fresh mapping; returns the major faults this
// thread took for it.
long touchFreshMapping(const std::string& path) {
    long before = majorFaultsOfThisThread();
    size_t size = 0;
    void* mapping = mapFreshFile(path, &size);
    if (mapping == MAP_FAILED) return 0;
    volatile const char* page = static_cast<const char*>(mapping);
    long sum = 0;
    for (size_t at = 0; at < size; at += static_cast<size_t>(sysconf(_SC_PAGESIZE))) sum += page[at];
    munmap(mapping, size);
    return sum > 0 ? majorFaultsOfThisThread() - before : 0;
}

// The same through get_user_pages (madvise's MADV_POPULATE_READ, since
// Linux 5.14): the faults are counted in this thread without registers, so
// without the software event of major faults.
long populateFreshMapping(const std::string& path) {
    long before = majorFaultsOfThisThread();
    size_t size = 0;
    void* mapping = mapFreshFile(path, &size);
    if (mapping == MAP_FAILED) return 0;
    constexpr int POPULATE_READ = 22;  // MADV_POPULATE_READ
    bool populated = madvise(mapping, size, POPULATE_READ) == 0;
    munmap(mapping, size);
    return populated ? majorFaultsOfThisThread() - before : 0;
}

struct Worker {
    std::string directory;
    int ready = -1;  // write end: the major faults taken, as a long, once they are all taken
    int hold = -1;   // read end: the worker waits here until the namespace ends
};

void report(const Worker& worker, long faults) {
    if (write(worker.ready, &faults, sizeof faults) != sizeof faults) _exit(3);
}

void waitForTheEnd(const Worker& worker) {
    char byte;
    while (read(worker.hold, &byte, 1) < 0 && errno == EINTR) {
    }
}

struct ThreadTask {
    std::string path;
    long faults = 0;
    bool touched = false;            // set once faults holds the thread's count
    const Worker* waitOn = nullptr;  // when set, the thread stays until the end
};

void* faultingThread(void* argument) {
    auto* task = static_cast<ThreadTask*>(argument);
    task->faults = touchFreshMapping(task->path);
    __atomic_store_n(&task->touched, true, __ATOMIC_SEQ_CST);
    if (task->waitOn) waitForTheEnd(*task->waitOn);
    return nullptr;
}

// Starts `threads` threads that each fault in a mapping of their own; with
// `ended` they are joined at once, else they stay until the end.
long faultInThreads(const Worker& worker, const std::string& name, int threads, bool ended,
                    std::vector<pthread_t>* running, std::vector<ThreadTask>* tasks) {
    tasks->resize(static_cast<size_t>(threads));
    running->resize(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        (*tasks)[t].path = worker.directory + "/" + name + std::to_string(t);
        (*tasks)[t].waitOn = ended ? nullptr : &worker;
    }
    long faults = 0;
    if (ended) {
        for (int t = 0; t < threads; ++t) {
            pthread_create(&(*running)[t], nullptr, faultingThread, &(*tasks)[t]);
            pthread_join((*running)[t], nullptr);
            faults += (*tasks)[t].faults;
        }
        return faults;
    }
    // Live threads report once their mappings are touched: wait for each.
    for (int t = 0; t < threads; ++t) pthread_create(&(*running)[t], nullptr, faultingThread, &(*tasks)[t]);
    for (int t = 0; t < threads; ++t) {
        while (!__atomic_load_n(&(*tasks)[t].touched, __ATOMIC_SEQ_CST)) usleep(1000);
        faults += (*tasks)[t].faults;
    }
    return faults;
}

// One process of each kind; each reports its faults on `ready` and then
// waits (or, for the zombie, ends).
enum WorkerKind { SINGLE_THREADED, LIVE_THREADS, ENDED_THREADS, ZOMBIE, LEADER_ENDED, EXEC_FROM_THREAD, POPULATED };
const std::vector<WorkerKind> WORKER_KINDS = {SINGLE_THREADED, LIVE_THREADS, ENDED_THREADS, ZOMBIE, LEADER_ENDED};
// The processes started once the BPF programs are loaded: every kind again,
// a process that an exec from a thread other than its leader replaces, and
// one whose faults are all taken through get_user_pages.
const std::vector<WorkerKind> LATER_KINDS = {SINGLE_THREADED, LIVE_THREADS, ENDED_THREADS, ZOMBIE, LEADER_ENDED,
                                             EXEC_FROM_THREAD, POPULATED};
const char* const SLEEP = "/bin/sleep";

// Reports to expect from a set of workers: LEADER_ENDED's two threads report.
size_t reportsOf(const std::vector<WorkerKind>& kinds) {
    size_t reports = kinds.size();
    for (WorkerKind kind : kinds) reports += kind == LEADER_ENDED;
    return reports;
}

struct LeaderEnded {
    const Worker* worker;
    std::string path;
};

void* afterTheLeader(void* argument) {
    auto* state = static_cast<LeaderEnded*>(argument);
    report(*state->worker, touchFreshMapping(state->path));
    waitForTheEnd(*state->worker);
    _exit(0);
}

// The thread faults, reports, and replaces its process with sleep: the
// leader's faults move to the process's record, the thread's stay its own.
void* execAfterFaults(void* argument) {
    auto* state = static_cast<LeaderEnded*>(argument);
    report(*state->worker, touchFreshMapping(state->path));
    execl(SLEEP, "sleep", "1000", static_cast<char*>(nullptr));
    _exit(10);
}

[[noreturn]] void runWorker(WorkerKind kind, const Worker& worker) {
    std::vector<pthread_t> threads;
    std::vector<ThreadTask> tasks;
    switch (kind) {
        case SINGLE_THREADED:
            report(worker, touchFreshMapping(worker.directory + "/single"));
            break;
        case LIVE_THREADS:
            report(worker, touchFreshMapping(worker.directory + "/live-main") +
                               faultInThreads(worker, "live", 4, false, &threads, &tasks));
            break;
        case ENDED_THREADS:
            report(worker, faultInThreads(worker, "ended", 3, true, &threads, &tasks));
            break;
        case ZOMBIE:
            report(worker, touchFreshMapping(worker.directory + "/zombie"));
            _exit(0);
        case POPULATED:
            report(worker, populateFreshMapping(worker.directory + "/populated"));
            break;
        case LEADER_ENDED: {
            // The leader faults, then ends while its other thread lives on.
            long leaderFaults = touchFreshMapping(worker.directory + "/leader");
            static LeaderEnded state{&worker, worker.directory + "/after-leader"};
            report(worker, leaderFaults);
            pthread_t thread;
            pthread_create(&thread, nullptr, afterTheLeader, &state);
            // The thread alone, with nothing unwound (pthread_exit would unwind this
            // forked copy of the test program's frames).
            syscall(SYS_exit, 0);
            __builtin_unreachable();
        }
        case EXEC_FROM_THREAD: {
            touchFreshMapping(worker.directory + "/before-exec");  // the leader's, reported by the thread
            static LeaderEnded state{&worker, worker.directory + "/exec-thread"};
            pthread_t thread;
            pthread_create(&thread, nullptr, execAfterFaults, &state);
            waitForTheEnd(worker);  // until the exec ends this thread
            _exit(0);
        }
    }
    waitForTheEnd(worker);
    _exit(0);
}

char stateOf(pid_t pid) {
    std::string text = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits for a change of a process that its own threads make, polling its /proc entry.
template <typename Condition>
bool becomes(Condition condition) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (condition()) return true;
        usleep(1000);
    }
    return false;
}

bool becomesZombie(pid_t pid) {
    return becomes([pid] { return stateOf(pid) == 'Z'; });
}

bool runsSleep(pid_t pid) {
    return becomes([pid] { return testutil::readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
}

// A set of workers started together, with their own pipes.
struct Workers {
    Worker worker;
    int holdEnd = -1;  // write end of worker.hold: closing it ends them
    std::vector<pid_t> pids;
    long taken = 0;    // their own count of their major faults
};

// Starts one process of each kind and waits until every one has taken its
// faults (and the zombies and the exec are done); false when one failed.
bool startWorkers(const std::string& directory, const std::vector<WorkerKind>& kinds, Workers* workers) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return false;
    workers->worker = Worker{directory, ready[1], hold[0]};
    workers->holdEnd = hold[1];
    for (WorkerKind kind : kinds) {
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            runWorker(kind, workers->worker);
        }
        workers->pids.push_back(pid);
    }
    for (size_t reports = 0; reports < reportsOf(kinds); ++reports) {
        long faults = 0;
        if (read(ready[0], &faults, sizeof faults) != sizeof faults) return false;
        workers->taken += faults;
    }
    for (size_t w = 0; w < kinds.size(); ++w) {
        if (kinds[w] == ZOMBIE || kinds[w] == LEADER_ENDED)
            if (!becomesZombie(workers->pids[w])) return false;
        if (kinds[w] == EXEC_FROM_THREAD && !runsSleep(workers->pids[w])) return false;
    }
    return true;
}

// Ends every worker of the set and reaps it.
void endWorkers(Workers* workers) {
    close(workers->holdEnd);
    for (pid_t pid : workers->pids) {
        kill(pid, SIGKILL);  // the process that became sleep does not read the pipe
        waitpid(pid, nullptr, 0);
    }
}

void reap(pid_t pid) { waitpid(pid, nullptr, 0); }

constexpr int LOST_FAULTS = 7;

// The readings of one moment, printed: the scan, the kept sum, a walk of the
// iterator and the scan again.
void printReadings(const char* moment) {
    printf("%s\n", moment);
    long long pageFaults = 0;
    scanPageFaults(&pageFaults);
    getPageFaults(&pageFaults);
    task_faults_t walked;
    if (readTaskIterator(&walked))
        printf("%d page faults in %d processes\n", static_cast<int>(static_cast<unsigned int>(walked.majorFaults)),
               walked.processes);
    else
        printf("no walk\n");
    scanPageFaults(&pageFaults);
}

// The first process of the new namespace: mounts its own /proc, starts
// workers before and after the BPF programs are loaded, ends and reaps some,
// and prints, to `out`:
//   "taken N" (the workers' own count of their major faults),
//   the source line,
//   the readings (printReadings) once the later workers have taken their faults,
//   the readings after LOST_FAULTS were taken from the kept sum, and after two
//   checks of it against a walk,
//   "taken N" of the workers still there after the first ones and the later
//   zombie were reaped, and the readings then;
//   "fault events N", the CPUs with one.
// With theSwitchHook set before, the faults are added by the switch hook.
bool theSwitchHook = false;

[[noreturn]] void runNamespace(const std::string& directory, int out) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(4);
    Workers first, later;
    if (!startWorkers(directory, WORKER_KINDS, &first)) _exit(5);

    dup2(out, STDOUT_FILENO);
    verboseOutput = true;
    if (theSwitchHook) useTheSwitchHookForTests();
    choosePageFaultSource();
    if (!startWorkers(directory, LATER_KINDS, &later)) _exit(6);
    printf("taken %ld\n", first.taken + later.taken);
    printReadings("all");

    // A lost event, as the kernel's tables would show it: the kept sum is
    // read as it is until its check against a walk, then made up for.
    shiftKeptFaultsForTests(-LOST_FAULTS);
    printReadings("lost");
    setKeptSumCheckPeriodForTests(0);
    task_faults_t faults;
    for (int checks = 0; checks < 2; ++checks) readKeptSum(&faults);
    printReadings("checked");

    endWorkers(&first);
    for (size_t w = 0; w < LATER_KINDS.size(); ++w)
        if (LATER_KINDS[w] == ZOMBIE) reap(later.pids[w]);
    printf("taken %ld\n", later.taken);
    printReadings("after the ends");
    printf("fault events %d\n", faultEventsForTests());
    fflush(stdout);
    _exit(0);
}

// More processes ending at once than the table of ending processes holds
// (2,048): while those it had no room for are not freed, a reading cannot
// take them out of the kept sum, and is a walk instead. The first process of
// a new namespace loads the programs, shifts the kept sum as a lost event
// would (a reading of the kept sum shows it, a walk does not), and prints,
// to `out`: the source line, the readings (printReadings) while the ended
// processes are zombies, and "kept again" with the readings once they are
// reaped and the kept sum is read again (or "never kept again" after 10 s);
// then, as the slots given back are taken again, the readings while
// ENDING_AGAIN more processes are zombies ("zombies again") and right after
// they are reaped, before their leaders are freed ("reaped again").
constexpr int ENDING_AT_ONCE = 2300;
constexpr int ENDING_AGAIN = 100;

// Starts `count` processes that end at once, with vfork (no copy of this
// large, maybe sanitized, process's page tables): their ids, or false.
bool startEnding(int count, std::vector<pid_t>& ended) {
    const size_t target = ended.size() + static_cast<size_t>(count);
    while (ended.size() < target) {
        pid_t pid = vfork();
        if (pid == 0) _exit(0);
        if (pid < 0) return false;
        ended.push_back(pid);
    }
    return true;
}

// COUNT processes ended and waited for as zombies (the child's exit status
// 5 or 6 when they cannot be); prints the readings then, under LABEL.
std::vector<pid_t> endAsZombies(int count, const char* label) {
    std::vector<pid_t> ended;
    if (!startEnding(count, ended)) _exit(5);
    for (pid_t pid : ended)
        if (!becomesZombie(pid)) _exit(6);
    printReadings(label);
    return ended;
}

[[noreturn]] void runManyEndings(const std::string& directory, int out) {
    (void)directory;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(4);
    dup2(out, STDOUT_FILENO);
    verboseOutput = true;
    choosePageFaultSource();
    shiftKeptFaultsForTests(-LOST_FAULTS);
    for (pid_t pid : endAsZombies(ENDING_AT_ONCE, "zombies")) reap(pid);
    // Their leaders are freed a grace period after the reaping.
    verboseOutput = false;
    bool keptAgain = false;
    for (int tries = 0; tries < 1000 && !keptAgain; ++tries) {
        long long scanned = 0;
        scanPageFaults(&scanned);
        task_faults_t kept;
        keptAgain = readKeptSum(&kept) && kept.processes == 1 &&
                    static_cast<int>(static_cast<unsigned int>(kept.majorFaults)) == scanned - LOST_FAULTS;
        if (!keptAgain) usleep(10000);
    }
    verboseOutput = true;
    printReadings(keptAgain ? "kept again" : "never kept again");
    for (pid_t pid : endAsZombies(ENDING_AGAIN, "zombies again")) reap(pid);
    printReadings("reaped again");
    fflush(stdout);
    _exit(0);
}

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) text.append(chunk, static_cast<size_t>(got));
    return text;
}

// A fresh PID namespace, as `unshare --pid --fork --mount-proc` makes one:
// the namespace's output, or "" when it could not be made.
std::string outputOfFreshNamespace(const std::string& directory, int* status,
                                   void (*run)(const std::string&, int) = runNamespace) {
    int out[2];
    if (pipe(out) != 0) return "";
    fflush(stdout);  // the children must not print this process's pending output
    pid_t outer = fork();
    if (outer == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(8);
        pid_t first = fork();
        if (first == 0) {
            run(directory, out[1]);
            _exit(7);
        }
        if (first < 0) _exit(9);
        // The namespace's first process ignores its own alarm; this one ends it,
        // and with it the namespace, after a minute.
        int firstStatus = 0;
        for (int waited = 0; waitpid(first, &firstStatus, WNOHANG) == 0; ++waited) {
            if (waited == 6000) kill(first, SIGKILL);
            usleep(10000);
        }
        _exit(WIFEXITED(firstStatus) ? WEXITSTATUS(firstStatus) : 128 + WTERMSIG(firstStatus));
    }
    close(out[1]);
    std::string text = readAll(out[0]);
    close(out[0]);
    waitpid(outer, status, 0);
    return text;
}

// ---------------------------------------------------------------------------

struct Readings {
    std::string scan, kept, walk, scanAgain;
};

// The readings printReadings printed after the line `moment`.
Readings readingsAt(const std::vector<std::string>& lines, const std::string& moment) {
    for (size_t i = 0; i + 4 < lines.size(); ++i)
        if (lines[i] == moment) return {lines[i + 1], lines[i + 2], lines[i + 3], lines[i + 4]};
    return {};
}

int processesIn(const std::string& reading) {
    int sum = -1, processes = -1;
    return sscanf(reading.c_str(), "%d page faults in %d processes", &sum, &processes) == 2 ? processes : -1;
}

long long faultsIn(const std::string& reading) {
    long long sum = -1;
    int processes = -1;
    return sscanf(reading.c_str(), "%lld page faults in %d processes", &sum, &processes) == 2 ? sum : -1;
}

void checkTheKeptSumInAFreshPidNamespace(long faultEvents);

// Processes with live threads, ended threads, an ended leader, a zombie and
// an exec from a thread, started before the BPF programs were loaded and
// after, all of which took major faults; then the first ones end and are
// reaped, with the later zombie: at both moments the scan, the kept sum and a
// walk give the same processes and the same sum. Faults taken from the kept
// sum in the kernel, as a lost event would, show until its check against a
// walk makes up for them. Both with the fault events of every CPU and with
// the switch hook that replaces them where they cannot be had.
TEST(PgfltBpfTest, TheKeptSumEqualsTheScanInAFreshPidNamespace) {
    std::string why = whyNoIterator();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Row {
        const char* name;
        bool switchHook;
        long faultEvents;
    };
    const std::vector<Row> rows = {{"fault events", false, sysconf(_SC_NPROCESSORS_ONLN)},
                                   {"switch hook", true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        theSwitchHook = row.switchHook;
        checkTheKeptSumInAFreshPidNamespace(row.faultEvents);
    }
    theSwitchHook = false;
}

void checkTheKeptSumInAFreshPidNamespace(long faultEvents) {
    testutil::TempDir directory;  // on a disk-backed file system, so that faults are major

    int status = -1;
    std::string out = outputOfFreshNamespace(directory.path(), &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(lines.size(), 24u) << out;
    EXPECT_EQ(lines[23], "fault events " + std::to_string(faultEvents));
    EXPECT_EQ(lines[0], "Page faults kept in the kernel by BPF programs");

    long takenByAll = -1, takenByLater = -1;
    ASSERT_EQ(sscanf(lines[1].c_str(), "taken %ld", &takenByAll), 1) << out;
    ASSERT_EQ(sscanf(lines[17].c_str(), "taken %ld", &takenByLater), 1) << out;
    EXPECT_GT(takenByLater, 0) << "the workers took no major faults (is " << directory.path() << " on tmpfs?)";
    EXPECT_GT(takenByAll, takenByLater);

    const Readings all = readingsAt(lines, "all");
    const Readings lost = readingsAt(lines, "lost");
    const Readings checked = readingsAt(lines, "checked");
    const Readings afterTheEnds = readingsAt(lines, "after the ends");
    for (const Readings* readings : {&all, &lost, &checked, &afterTheEnds}) {
        EXPECT_EQ(readings->scanAgain, readings->scan) << "the namespace changed between the readings\n" << out;
        EXPECT_EQ(readings->walk, readings->scan) << out;
    }
    for (const Readings* readings : {&all, &checked, &afterTheEnds}) EXPECT_EQ(readings->kept, readings->scan) << out;
    EXPECT_EQ(faultsIn(lost.kept), faultsIn(lost.scan) - LOST_FAULTS) << out;
    EXPECT_EQ(processesIn(lost.kept), processesIn(lost.scan)) << out;
    testing::Test::RecordProperty("reading", all.kept);
    // The first process and its workers; the first workers and the later zombie leave.
    EXPECT_EQ(processesIn(all.kept), 1 + static_cast<int>(WORKER_KINDS.size() + LATER_KINDS.size())) << out;
    EXPECT_EQ(processesIn(afterTheEnds.kept), static_cast<int>(LATER_KINDS.size())) << out;
    EXPECT_GE(faultsIn(all.kept), takenByAll) << out;
    EXPECT_GE(faultsIn(afterTheEnds.kept), takenByLater) << out;
    EXPECT_LT(faultsIn(afterTheEnds.kept), faultsIn(all.kept)) << out;
}

// More processes ending at once than the table of ending processes holds:
// while some of them are not noted, readings are walks (the lost faults do
// not show); once they are freed, the kept sum is read again (they do).
TEST(PgfltBpfTest, EndingsTheTableHadNoRoomForMakeReadingsWalksUntilTheyAreFreed) {
    std::string why = whyNoIterator();
    if (!why.empty()) GTEST_SKIP() << why;
    testutil::TempDir directory;
    int status = -1;
    std::string out = outputOfFreshNamespace(directory.path(), &status, runManyEndings);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(lines.size(), 21u) << out;
    EXPECT_EQ(lines[0], "Page faults kept in the kernel by BPF programs");
    const Readings zombies = readingsAt(lines, "zombies");
    EXPECT_EQ(processesIn(zombies.scan), 1 + ENDING_AT_ONCE) << out;
    EXPECT_EQ(zombies.kept, zombies.scan) << out;
    EXPECT_EQ(zombies.walk, zombies.scan) << out;
    const Readings keptAgain = readingsAt(lines, "kept again");
    EXPECT_EQ(processesIn(keptAgain.scan), 1) << out;
    EXPECT_EQ(processesIn(keptAgain.kept), 1) << out;
    EXPECT_EQ(faultsIn(keptAgain.kept), faultsIn(keptAgain.scan) - LOST_FAULTS) << out;
    // The kept sum's readings (the lost faults show), with the new zombies in
    // it and, once they are reaped, taken out of it by their slots or their
    // free, whichever came first.
    const Readings zombiesAgain = readingsAt(lines, "zombies again");
    EXPECT_EQ(processesIn(zombiesAgain.scan), 1 + ENDING_AGAIN) << out;
    EXPECT_EQ(processesIn(zombiesAgain.kept), 1 + ENDING_AGAIN) << out;
    EXPECT_EQ(faultsIn(zombiesAgain.kept), faultsIn(zombiesAgain.scan) - LOST_FAULTS) << out;
    const Readings reapedAgain = readingsAt(lines, "reaped again");
    EXPECT_EQ(processesIn(reapedAgain.scan), 1) << out;
    EXPECT_EQ(processesIn(reapedAgain.kept), 1) << out;
    EXPECT_EQ(faultsIn(reapedAgain.kept), faultsIn(reapedAgain.scan) - LOST_FAULTS) << out;
}

// The daemon says once, at start-up, where its page faults come from; an
// iterator it may not load is no error.
TEST(PgfltBpfTest, TheSourceIsSaidOnceAtStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon with and without the rights to load BPF";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const bool built = pageFaultProgramsBuilt();
    const std::string notPermitted = built ? "Page faults from /proc (no BPF task iterator: Operation not permitted)"
                                           : "Page faults from /proc (built without the BPF task iterator)";
    struct Row {
        std::string name;
        std::vector<std::string> prefix;
        std::string said;
    };
    std::vector<Row> rows = {
        {"root without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN",
         {SETPRIV, "--bounding-set=-bpf,-perfmon,-sys_admin"},
         notPermitted},
        {"unprivileged user", {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"}, notPermitted},
    };
    if (whyNoIterator().empty()) {
        rows.push_back({"root", {}, "Page faults kept in the kernel by BPF programs"});
        // As quarld.service starts it: the two capabilities ambient. It gives
        // them up after the load, and the passes still read the kept sum.
        rows.push_back({"unprivileged user with CAP_BPF and CAP_PERFMON",
                        {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+bpf,+perfmon",
                         "--ambient-caps=+bpf,+perfmon"},
                        "Page faults kept in the kernel by BPF programs"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir root;
        std::vector<std::string> argv = row.prefix;
        argv.push_back(testutil::makeInstallRoot(root));
        for (const char* arg : {"-v", "-i", "2", "-pc", "0", "-pr", "1", "-pd", "0", "-pn", "0"}) argv.push_back(arg);
        chmod(root.path().c_str(), 0755);
        chmod((root / "bin").c_str(), 0755);
        chmod((root / "logs").c_str(), 0777);
        auto run = testutil::runProcess(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> lines = linesOf(run.out);
        size_t said = 0, counts = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].starts_with("Page faults ")) {
                EXPECT_EQ(lines[i], row.said);
                EXPECT_EQ(said++, 0u);
                ASSERT_LT(i + 1, lines.size());
                EXPECT_NE(lines[i + 1].find(" page faults in "), std::string::npos) << lines[i + 1];
            }
            if (lines[i].find(" page faults in ") != std::string::npos) ++counts;
        }
        EXPECT_EQ(said, 1u) << run.out;
        EXPECT_EQ(counts, 3u) << run.out;  // start-up and two passes
    }
}

// What the notification command (and all it starts) gets from the daemon: no
// capability at all from a daemon that is not root, though it was started
// with two and loaded its programs with them, or that became the service's
// user after loading them as root; root's stays root's. No
// descriptor beyond the standard three either, so none of the programs'.
TEST(PgfltBpfTest, TheNotificationCommandGetsNoCapabilityAndNoBpfDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon with capabilities";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::string why = whyNoIterator();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Row {
        std::string name;
        std::vector<std::string> prefix;
        std::string serviceUser;  // QUARLD_USER
        std::string uid;
        bool capabilities;  // whether the command has the daemon's effective ones
    };
    const std::vector<Row> rows = {
        {"unprivileged user with CAP_BPF and CAP_PERFMON",
         {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+bpf,+perfmon",
          "--ambient-caps=+bpf,+perfmon"},
         "",
         "65534",
         false},
        // As quarld.service starts it: root with the unit's bounding set,
        // which becomes the service's user after the load.
        {"root with QUARLD_USER=nobody",
         {SETPRIV, "--bounding-set=-all,+bpf,+perfmon,+setuid,+setgid"},
         "nobody",
         "65534",
         false},
        {"root", {}, "", "0", true},
        {"root with QUARLD_USER=root", {}, "root", "0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir root;
        std::vector<std::string> argv = row.prefix;
        argv.push_back(testutil::makeInstallRoot(root));
        // A CPU window of one pass over a threshold every pass exceeds.
        for (const char* arg : {"-v", "-n", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-tcu", "0.0001",
                                "-tcs", "0.0001", "-tcw", "1"})
            argv.push_back(arg);
        chmod(root.path().c_str(), 0755);
        chmod((root / "bin").c_str(), 0755);
        chmod((root / "logs").c_str(), 0777);
        const std::string seen = root / "logs/seen";
        testutil::writeFile(root / "config/notification_command",
                            "[ -e '" + seen + "' ] && exit 0\n"
                            "status=$(grep -E '^(Uid|Cap(Inh|Prm|Eff|Amb)):' /proc/self/status)\n"
                            "fds=$(for fd in /proc/self/fd/*; do echo \"fd ${fd##*/} $(readlink \"$fd\")\"; done)\n"
                            "printf '%s\\n%s\\n' \"$status\" \"$fds\" >'" + seen + ".new' && mv '" + seen + ".new' '" +
                                seen + "'\n");
        chmod((root / "config/notification_command").c_str(), 0644);
        testutil::RunOptions options;
        if (!row.serviceUser.empty()) options.env.push_back({"QUARLD_USER", row.serviceUser});
        auto run = testutil::runProcess(argv, options);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.out.find("Page faults kept in the kernel by BPF programs"), std::string::npos) << run.out;
        ASSERT_TRUE(testutil::fileExists(seen)) << run.out << run.err;
        std::string text = testutil::readFile(seen);
        std::string capabilities;
        int open = 0;
        for (const std::string& line : linesOf(text)) {
            if (line.starts_with("Uid:")) {
                EXPECT_EQ(line.substr(0, line.find('\t', 5)), "Uid:\t" + row.uid) << text;
            } else if (line.starts_with("Cap")) {
                std::string value = line.substr(line.find('\t') + 1);
                if (!row.capabilities) {
                    EXPECT_EQ(value, "0000000000000000") << line;
                }
                if (line.starts_with("CapEff:")) capabilities = value;
            } else if (line.starts_with("fd ")) {
                // 0, 1, 2 and the directory the loop read, closed by the time it is looked at.
                EXPECT_EQ(line.find("bpf"), std::string::npos) << text;
                if (!line.ends_with(" ")) ++open;
            }
        }
        EXPECT_EQ(open, 3) << text;
        if (row.capabilities) {
            EXPECT_NE(capabilities, "0000000000000000") << text;
        }
    }
}

}  // namespace

namespace {

// A service user that does not exist ends start-up before anything is
// measured or written, with the reason.
TEST(PgfltBpfTest, AnUnknownServiceUserEndsStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "only root changes to the service's user";
    testutil::TempDir root;
    testutil::RunOptions options;
    options.env.push_back({"QUARLD_USER", "no-such-user-of-quarld"});
    auto run = testutil::runProcess({testutil::makeInstallRoot(root), "-i", "1", "-pc", "1"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(testutil::withoutLineNumbers(run.err),
              "ERROR: privileges.cpp:N becomeTheServiceUser - Couldn't find the user QUARLD_USER names "
              "(no-such-user-of-quarld): no such user\n"
              "ERROR: daemon.cpp:N main - Couldn't give up the start-up rights\n");
    EXPECT_FALSE(testutil::fileExists(testutil::todaysLogFile(root)));
}

}  // namespace
