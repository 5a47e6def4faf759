#pragma once

// The page-fault sum taken in the kernel by BPF programs: the same figure as
// the /proc scan of pgflt.cpp without a file per process. Hooks on the
// kernel's scheduler and process tracepoints keep the sum as things happen,
// so that a reading costs the same whatever the number of processes; a task
// iterator, which visits every task, counts the processes that were there
// before the hooks.

// The major faults of every process of the reader's PID namespace (summed in
// 64 bits) and the number of processes.
struct task_faults_t {
    unsigned long long majorFaults = 0;
    int processes = 0;
};

// Loads every program (the task iterator, the hooks that keep the sum and the
// sum of the released) and attaches them, once; later calls return the first
// call's answer. 0 when the iterator is ready, else why it cannot be used
// here: an errno value (EPERM without root or CAP_BPF + CAP_PERFMON, ENOENT
// or ESRCH without kernel BTF or task iterators, ...), or
// PAGE_FAULT_PROGRAMS_NOT_BUILT. Prints nothing: an unavailable iterator is not an
// error.
int loadPageFaultPrograms();

// Returned by loadPageFaultPrograms and keptSumState when the daemon was
// built without the programs.
constexpr int PAGE_FAULT_PROGRAMS_NOT_BUILT = -1;

// Whether the daemon was built with the BPF programs (loads nothing).
bool pageFaultProgramsBuilt();

// After loadPageFaultPrograms returned 0: 0 when the hooks that keep the sum are
// attached too, else the errno value of the attach that failed (the readings
// are then walks of the iterator).
int keptSumState();

// One run of the opened iterator. False when it is not open or the run
// failed (no descriptor left, a short read); *faults is then unchanged.
bool readTaskIterator(task_faults_t* faults);

// The kept sum: loads from memory shared with the kernel, less the processes
// released but not yet freed (one run of a program over the ending ones). A
// walk of the iterator instead when the hooks are not attached or the kept
// sum may be short (a table was full, or the kernel lost a creation or an
// end). Every check period after the start-up walk, the kept sum is also
// checked against a walk, and a difference found twice in a row is made up
// for from then on. False as readTaskIterator.
bool readKeptSum(task_faults_t* faults);

// For tests only:
// The period of readKeptSum's check against a walk: 600 seconds unless set;
// 0 checks at every reading. The next check is due a period from now.
void setKeptSumCheckPeriodForTests(int seconds);
// Moves the kept fault sum in the kernel by `faults`, as a lost event would.
void shiftKeptFaultsForTests(long long faults);
// Before loadPageFaultPrograms: the faults are added by the switch hook, as
// where the fault events cannot be had.
void useTheSwitchHookForTests();
// The CPUs with a fault event (0 with the switch hook or without the hooks).
int faultEventsForTests();
