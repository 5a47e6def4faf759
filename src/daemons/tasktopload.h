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
    uint64_t residentFloor;    // set by the daemon before a walk
    uint64_t walkProcess;      // the loop's own, during a walk
    uint64_t walkProcessSlot;
    uint64_t orderHalf;        // the loop's order of tasks (tasktopshared.bpf.h)
    uint64_t orderCount;
    uint64_t orderPrevious;
    uint64_t orderCursor;
    uint64_t orderPassBudget;
    uint64_t previousWalkBegin;
    uint64_t lastWalkBegin;
    uint64_t carriedOverflow;
    uint64_t carriedOverflowNow;
    uint64_t unchangedTasks;   // of the last walk: tasks whose storage it left untouched
};

// Descriptors of what was loaded, kept for the rest of the process.
struct tasktop_record_slot;  // struct tasktop_record of src/bpf/tasktop.h

struct tasktop_loaded {
    struct tasktop_kernel_state* state;  // null until loaded
    int walkProgram;                     // the loop, run on demand (BPF_PROG_TEST_RUN); else -1
    int iteratorLink;                    // the task iterator's program: an iterator made from it walks; else -1
    const struct tasktop_record_slot* walkRecords;  // a walk's records, mapped (read only)
    int walkSlots;
    int endedRing;                       // the ring of ended processes (a map)
};

// The two objects of the walk (src/bpf/tasktop.bpf.c, src/bpf/tasktopiter.bpf.c).
enum tasktop_walk {
    TASKTOP_WALK_LOOP = 1,      // one program's loop over the tasks (Linux 6.7 and later)
    TASKTOP_WALK_ITERATOR = 2,  // the task iterator's program, run once per task
};

// Loads one of them and attaches its hook on a task's end (and the
// iterator's program to its link). 0, or an errno value (EPERM without the
// rights, EINVAL where this kernel refuses the object, ...), with nothing
// left loaded.
int tasktop_load(struct tasktop_loaded* loaded, enum tasktop_walk walk);

// Takes away what was loaded (for tests that load the other object).
void tasktop_unload(struct tasktop_loaded* loaded);

#ifdef __cplusplus
}
#endif
