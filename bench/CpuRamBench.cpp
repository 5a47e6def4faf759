// Cost of one reading of each CPU and memory collector on this machine's /proc.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "daemons/CpuDaemon.h"
#include "daemons/RamDaemon.h"
#include "daemons/pgflt.h"
#include "daemons/pgfltbpf.h"
#include "daemons/settings.h"

namespace {

// Times one reading of the CPU percentages, the memory figures and the page-fault counts on the
// running machine. Each way of counting page faults has a shared measuring function, run first
// against the processes that happen to be live and then again with idle children added. The first
// benchmark that needs those children forks them, and they stay until the program exits, so the
// order of registration matters: a benchmark placed after them is measured with them present.
int numberedProcEntries() {
    int count = 0;
    // Process directories in /proc are the ones named by number, so the first character tells them
    // from entries such as meminfo. The count stays 0 if /proc cannot be opened.
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
        closedir(proc);
    }
    return count;
}

void BM_CpuRefreshAndPercentages(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static runs the initialisation once, outside the timed loop.
    static bool initialised = initializeCPUDaemon("quarld_bench") == RC_OK;
    benchmark::DoNotOptimize(initialised);
    verboseOutput = false;
    for (auto _ : state) {
        CPU_t* table = cpus_refresh();
        float* figures = get_and_print_cpus(table, 0);
        benchmark::DoNotOptimize(figures);
        // The caller owns the returned array, so freeing it is part of the cost of each reading.
        delete[] figures;
    }
    state.counters["cpus"] = static_cast<double>(smp_num_cpus);
}
BENCHMARK(BM_CpuRefreshAndPercentages);

void BM_Meminfo(benchmark::State& state) {
    for (auto _ : state) {
        meminfo();
        benchmark::DoNotOptimize(kb_main_available);
    }
}
BENCHMARK(BM_Meminfo);

// The scan over whatever processes live now, with their count and the cost per process.
void measurePageFaultScan(benchmark::State& state) {
    verboseOutput = false;
    long long pageFaults = 0;
    for (auto _ : state) {
        getPageFaults(&pageFaults);
        benchmark::DoNotOptimize(pageFaults);
    }
    state.counters["processes"] = numberedProcEntries();
    // The rate is processes times iterations over time, and kInvert turns it into time per
    // process: 200 processes, 1,000 iterations and 0.4 s give 500,000 per second, shown as 2 us.
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(numberedProcEntries()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_GetPageFaults(benchmark::State& state) {
    measurePageFaultScan(state);
}
BENCHMARK(BM_GetPageFaults);

// One run of the BPF task iterator (root, kernel BTF, a QUARLD_BPF build).
void measureTaskIterator(benchmark::State& state) {
    if (loadPageFaultPrograms() != 0) {
        state.SkipWithError("the BPF task iterator cannot be loaded here");
        // SkipWithError only marks the run as failed and does not leave the function, so the
        // return is needed.
        return;
    }
    task_faults_t faults;
    for (auto _ : state) {
        bool read = readTaskIterator(&faults);
        benchmark::DoNotOptimize(read);
    }
    state.counters["processes"] = faults.processes;
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(faults.processes),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TaskIterator(benchmark::State& state) { measureTaskIterator(state); }
BENCHMARK(BM_TaskIterator);

// One reading of the sum the BPF programs keep in the kernel.
void measureKeptSum(benchmark::State& state) {
    if (loadPageFaultPrograms() != 0 || keptSumState() != 0) {
        state.SkipWithError("the BPF programs cannot be loaded here");
        return;
    }
    task_faults_t faults;
    for (auto _ : state) {
        bool read = readKeptSum(&faults);
        benchmark::DoNotOptimize(read);
    }
    state.counters["processes"] = faults.processes;
}

void BM_KeptSum(benchmark::State& state) { measureKeptSum(state); }
BENCHMARK(BM_KeptSum);

// Idle children in a process group of their own, killed when the program ends
// (and by the kernel should this program die first).
pid_t childGroup = 0;
std::vector<pid_t> children;

void killChildren() {
    // A negative pid signals the whole group. Without the test, a group of 0 would signal this
    // program's own group.
    if (childGroup > 0) kill(-childGroup, SIGKILL);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    children.clear();
    childGroup = 0;
}

bool spawnIdleChildren(int count) {
    pid_t parent = getpid();
    for (int k = 0; k < count; ++k) {
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return false;
        }
        if (child == 0) {
            setpgid(0, childGroup);  // the first child founds the group
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come, so the
            // child checks for a new parent. _exit skips the inherited atexit handler, which would
            // kill the siblings.
            if (getppid() != parent) _exit(0);
            for (;;) pause();
        }
        // Parent and child both set the group, so it exists before the next fork whichever of them
        // runs first.
        setpgid(child, childGroup);
        if (childGroup == 0) childGroup = child;
        children.push_back(child);
    }
    return true;
}

bool idleChildrenStarted() {
    static bool spawned = [] {
        // Registered before the first fork, so that children of a spawn that fails halfway are
        // still killed. The static remembers a failure too, and later benchmarks skip without
        // trying again.
        atexit(killChildren);
        return spawnIdleChildren(3000);
    }();
    return spawned;
}

void BM_GetPageFaultsWithIdleProcesses(benchmark::State& state) {
    if (!idleChildrenStarted()) {
        state.SkipWithError("cannot fork the idle processes");
        return;
    }
    measurePageFaultScan(state);
}
BENCHMARK(BM_GetPageFaultsWithIdleProcesses)->Unit(benchmark::kMillisecond);

void BM_TaskIteratorWithIdleProcesses(benchmark::State& state) {
    if (!idleChildrenStarted()) {
        state.SkipWithError("cannot fork the idle processes");
        return;
    }
    measureTaskIterator(state);
}
BENCHMARK(BM_TaskIteratorWithIdleProcesses);

void BM_KeptSumWithIdleProcesses(benchmark::State& state) {
    if (!idleChildrenStarted()) {
        state.SkipWithError("cannot fork the idle processes");
        return;
    }
    measureKeptSum(state);
}
BENCHMARK(BM_KeptSumWithIdleProcesses);

}  // namespace
