#pragma once

// Loading the page-fault programs of src/bpf/pgflt.bpf.c as a light
// skeleton: a loader program run in the kernel relocates them against the
// kernel's own BTF and finds their attach points there, so that the daemon
// never reads or parses the kernel's 5 MB BTF itself. C, as the generated
// loader is.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The programs' global variables, as the kernel keeps them (mapped into the
// daemon). The loader's unit checks that this matches the programs' layout.
struct pgflt_kernel_state {
    uint64_t namespaceAddress;
    uint32_t namespaceLevel;
    uint32_t apartFromTheCounters[13];
    uint64_t faultsKept;
    uint64_t processesKept;
    uint64_t processesNotKept;
    uint64_t majorFaults;
    uint64_t processes;
    uint64_t nextEndingSlot;  // the programs' own
    uint64_t endingNotNoted;
    uint64_t cpusChanged;
    uint64_t freesStarted;
    uint64_t freesDone;
    uint64_t releasedFaults;
    uint64_t releasedProcesses;
};

// The hooks that keep the sum, in the order they are attached.
enum pgflt_hook {
    PGFLT_HOOK_CREATION,      // a task is created
    PGFLT_HOOK_END,           // a task exits
    PGFLT_HOOK_FREE,          // a task is freed
    PGFLT_HOOK_LOCK_RELEASED, // an mmap lock is released
    PGFLT_HOOK_CPU_CHANGING,  // a step of a CPU's hot-plug
    PGFLT_HOOK_SWITCH,        // a task leaves a CPU (instead of the two above and the fault events)
    PGFLT_HOOK_COUNT
};

// Descriptors of what was loaded, kept for the rest of the process.
struct pgflt_loaded {
    struct pgflt_kernel_state* state;  // null until loaded
    int iteratorLink;                  // the task iterator's link
    int sumReleased;                   // a program run on demand (BPF_PROG_TEST_RUN)
    int hookPrograms[PGFLT_HOOK_COUNT];
    int faultEvents;                   // CPUs with a fault event; 0: the switch hook adds faults
};

// Loads every program and attaches the iterator. 0, or an errno value
// (EPERM without the rights, ...).
int pgflt_load(struct pgflt_loaded* loaded);
// Attaches the hooks: those of creations, ends and frees, and either the
// fault event of every online CPU with the hooks of mmap lock releases and
// of hot-plug or, where one of those cannot be had (no software events, a
// kernel without those tracepoints), the switch hook. 0, or an errno value
// (the ones attached before a failure are detached again). Sets
// loaded->faultEvents. With tryFaultEvents 0, the switch hook at once.
int pgflt_attach_hooks(struct pgflt_loaded* loaded, int tryFaultEvents);

#ifdef __cplusplus
}
#endif
