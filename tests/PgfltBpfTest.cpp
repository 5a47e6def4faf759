#include "pgfltbpf.h"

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

#include "pgflt.h"
#include "settings.h"
#include "testutil.h"

namespace {

using testutil::linesOf;

const char* const SETPRIV = "/usr/bin/setpriv";
const char* const KERNEL_BTF = "/sys/kernel/btf/vmlinux";

// Why the iterator cannot be tried here, or "" when it can. Root with the
// kernel's BTF must load it: a failure there is the program's fault.
std::string whyNoIterator() {
    if (geteuid() != 0) return "loading the BPF task iterator needs root";
    if (openTaskIterator() == TASK_ITERATOR_NOT_BUILT) return "built without QUARLD_BPF";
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

// A file of its own, written, synced and dropped from the page cache, so that
// touching each page of a mapping of it (read-ahead off) is a major fault.
// Returns the major faults this thread took for it.
long touchFreshMapping(const std::string& path) {
    const size_t size = PAGES_PER_MAPPING * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::string bytes(size, 'q');
    bool written = write(fd, bytes.data(), size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    long before = majorFaultsOfThisThread();
    void* mapping = written ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapping == MAP_FAILED) return 0;
    madvise(mapping, size, MADV_RANDOM);
    volatile const char* page = static_cast<const char*>(mapping);
    long sum = 0;
    for (size_t at = 0; at < size; at += static_cast<size_t>(sysconf(_SC_PAGESIZE))) sum += page[at];
    munmap(mapping, size);
    return sum > 0 ? majorFaultsOfThisThread() - before : 0;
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
enum WorkerKind { SINGLE_THREADED, LIVE_THREADS, ENDED_THREADS, ZOMBIE, LEADER_ENDED };
const std::vector<WorkerKind> WORKER_KINDS = {SINGLE_THREADED, LIVE_THREADS, ENDED_THREADS, ZOMBIE, LEADER_ENDED};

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

bool becomesZombie(pid_t pid) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (stateOf(pid) == 'Z') return true;
        usleep(1000);
    }
    return false;
}

// The first process of the new namespace: mounts its own /proc, starts the
// workers, and once they have all taken their faults prints, to `out`:
//   "taken N" (the workers' own count of their major faults),
//   the verbose lines of the scan, the iterator and the scan again.
[[noreturn]] void runNamespace(const std::string& directory, int out) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(4);
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) _exit(5);
    Worker worker{directory, ready[1], hold[0]};
    std::vector<pid_t> workers;
    for (WorkerKind kind : WORKER_KINDS) {
        pid_t pid = fork();
        if (pid == 0) runWorker(kind, worker);
        workers.push_back(pid);
    }
    long taken = 0;
    for (size_t reports = 0; reports < WORKER_KINDS.size() + 1; ++reports) {  // LEADER_ENDED reports twice
        long faults = 0;
        if (read(ready[0], &faults, sizeof faults) != sizeof faults) _exit(6);
        taken += faults;
    }
    for (size_t w = 0; w < WORKER_KINDS.size(); ++w) {
        if (WORKER_KINDS[w] == ZOMBIE || WORKER_KINDS[w] == LEADER_ENDED)
            if (!becomesZombie(workers[w])) _exit(7);
    }

    dup2(out, STDOUT_FILENO);
    printf("taken %ld\n", taken);
    verboseOutput = true;
    choosePageFaultSource();
    long long pageFaults = 0;
    getPageFaultsAt(&pageFaults, "/proc");
    getPageFaults(&pageFaults);
    getPageFaultsAt(&pageFaults, "/proc");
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
std::string outputOfFreshNamespace(const std::string& directory, int* status) {
    int out[2];
    if (pipe(out) != 0) return "";
    fflush(stdout);  // the children must not print this process's pending output
    pid_t outer = fork();
    if (outer == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(8);
        pid_t first = fork();
        if (first == 0) runNamespace(directory, out[1]);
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

// Processes with live threads, ended threads, an ended leader and a zombie,
// all of which took major faults: both sources count the same processes and
// the same sum, in the same state of the machine.
TEST(PgfltBpfTest, BothSourcesGiveTheSameSumInAFreshPidNamespace) {
    std::string why = whyNoIterator();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(openTaskIterator(), 0) << strerror(openTaskIterator());
    testutil::TempDir directory;  // on a disk-backed file system, so that faults are major

    int status = -1;
    std::string out = outputOfFreshNamespace(directory.path(), &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(lines.size(), 5u) << out;

    long taken = -1;
    ASSERT_EQ(sscanf(lines[0].c_str(), "taken %ld", &taken), 1) << out;
    EXPECT_GT(taken, 0) << "the workers took no major faults (is " << directory.path() << " on tmpfs?)";
    EXPECT_EQ(lines[1], "Page faults from the BPF task iterator");
    const std::string& scan = lines[2];
    const std::string& iterator = lines[3];
    EXPECT_EQ(lines[4], scan) << "the namespace changed between the readings";
    EXPECT_EQ(iterator, scan);

    testing::Test::RecordProperty("reading", iterator);
    testing::Test::RecordProperty("faults_taken", std::to_string(taken));
    int sum = -1, processes = -1;
    ASSERT_EQ(sscanf(iterator.c_str(), "%d page faults in %d processes", &sum, &processes), 2) << iterator;
    EXPECT_EQ(processes, 1 + static_cast<int>(WORKER_KINDS.size()));  // the first process and its workers
    EXPECT_GE(sum, taken);
}

// The daemon says once, at start-up, where its page faults come from; an
// iterator it may not load is no error.
TEST(PgfltBpfTest, TheSourceIsSaidOnceAtStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon with and without the rights to load BPF";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const bool built = openTaskIterator() != TASK_ITERATOR_NOT_BUILT;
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
    if (whyNoIterator().empty()) rows.push_back({"root", {}, "Page faults from the BPF task iterator"});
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
            if (lines[i].starts_with("Page faults from")) {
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

}  // namespace
