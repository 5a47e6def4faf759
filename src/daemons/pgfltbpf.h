#pragma once

// The page-fault sum taken in the kernel by a BPF task iterator: the same
// figure as the /proc scan of pgflt.cpp without a file per process.

// One run of the iterator: the major faults of every process of the reader's
// PID namespace (summed in 64 bits) and the number of processes.
struct task_faults_t {
    unsigned long long majorFaults = 0;
    int processes = 0;
};

// Loads the iterator program and attaches it, once; later calls return the
// first call's answer. 0 when it is ready, else why it cannot be used here:
// an errno value (EPERM without root or CAP_BPF + CAP_PERFMON, ENOENT or
// ESRCH without kernel BTF or task iterators, ...), or TASK_ITERATOR_NOT_BUILT.
// Prints nothing: an unavailable iterator is not an error.
int openTaskIterator();

// Returned by openTaskIterator when the program was built without it.
constexpr int TASK_ITERATOR_NOT_BUILT = -1;

// One run of the opened iterator. False when it is not open or the run
// failed (no descriptor left, a short read); *faults is then unchanged.
bool readTaskIterator(task_faults_t* faults);
