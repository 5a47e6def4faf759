#pragma once

// What the task programs of tasktop.bpf.c hand to the daemon, shared by the
// programs (after vmlinux.h) and the daemon (after <linux/types.h>).

// A record's kind.
enum tasktop_kind {
    TASKTOP_PROCESS = 1,  // a walk met a process's leader: its own figures and its ended threads'
    TASKTOP_THREAD = 2,   // a walk met another thread that did something (and did not add it to its process)
    TASKTOP_ENDED = 3,    // the last thread of a process ended (the ring of ended processes)
};

// Figures since the task's previous record: CPU time in ns (the scheduler's
// runtime, which /proc/PID/stat splits into utime and stime), major faults,
// bytes read and written (the task's I/O accounting). A process record and a
// thread record have the leader's start (ns since boot), the
// process's resident pages, its cgroup v2 id and its leader's command name
// (a thread's record is its process's when the walk gave none for it).
struct tasktop_record {
    __u32 kind;
    __u32 tgid;
    __u64 start;
    __u64 cpu;
    __u64 faults;
    __u64 io;
    __u64 residentPages;
    __u64 cgroup;
    char command[16];
};
