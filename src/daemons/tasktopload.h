#pragma once

// Loading the task programs of src/bpf/tasktop.bpf.c (--top-processes) as a
// light skeleton, as pgfltload.h does for the page-fault programs. C, as the
// generated loader is.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The programs' global variables, as the kernel keeps them (mapped into the
// daemon); the loader's unit checks the layout.
struct tasktop_kernel_state {
    uint64_t walked;
    uint64_t endedLost;
    uint64_t carriedLost;
    uint64_t walkCount;
    uint64_t walkLost;
};

// Descriptors of what was loaded, kept for the rest of the process.
struct tasktop_record_slot;  // struct tasktop_record of src/bpf/tasktop.h

struct tasktop_loaded {
    struct tasktop_kernel_state* state;  // null until loaded
    int walkProgram;                     // run on demand (BPF_PROG_TEST_RUN)
    const struct tasktop_record_slot* walkRecords;  // a walk's records, mapped (read only)
    int walkSlots;
    int endedRing;                       // the ring of ended processes (a map)
};

// Loads the programs and attaches the hook on a task's end.
// 0, or an errno value (EPERM without the rights, ...), with nothing left
// loaded.
int tasktop_load(struct tasktop_loaded* loaded);

#ifdef __cplusplus
}
#endif
