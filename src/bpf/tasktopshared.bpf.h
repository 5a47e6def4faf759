// What each process did since the previous walk: a walk of every task that
// the daemon runs at the passes that write a record (--top-processes), and a
// hook on the end of a task so that what a thread or a process did before
// it ended is not lost with it.
//
// Every task keeps in its task storage the figures already handed to the
// daemon (seen): CPU runtime, major faults, bytes read and written. A walk
// hands over the difference to its present figures and remembers them:
//   - a process's leader gives one record, with its own difference, what its
//     ended threads left (carried, below), its resident pages, cgroup and
//     command name; but a process of one thread that did nothing since the
//     previous walk gives none when its resident pages are below the floor
//     the daemon sets before each walk (residentFloor: it lists only the
//     largest by memory, and checks after the walk that enough were at or
//     above it, else walks again without one);
//   - another thread gives a record only when it did something: the loop,
//     which goes over a process's threads right after its leader, adds it
//     to its process's record in the kernel; the task iterator's program,
//     which goes by pid, gives a record of its own, described as its
//     process's (whose record it may come before, or which may have none: a
//     thread begun after the walk passed a leader of one thread), which the
//     daemon adds to its process's or takes as its process's.
// A task without storage is one born after the previous walk: all it did is
// new. (The daemon's first walk, at start-up, hands over everything done
// before it and is not written.)
// When a thread ends (sched_process_exit, the task is current), its last
// difference is added to its leader's carried figures, which the next walk
// hands over with the leader's record; the end of a process's last thread
// instead puts the process's last record (its difference and all its leader
// carried) into a ring that the daemon empties at each walk. A walk that
// meets the leader of a process whose threads have all ended gives nothing:
// the ring has it.
//
// Included by the two objects of the walk, one of which the daemon loads:
// tasktop.bpf.c (a loop within one program, Linux 6.7 and later) and
// tasktopiter.bpf.c (the task iterator's program, run once per task); each
// has these maps and this end hook of its own. Only what both kernels have
// is used here (Debian 12's 6.1 among them).

#pragma once

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "tasktop.h"

char LICENSE[] SEC("license") = "GPL";

// Set by the first walk: before it no task has storage, and the end hook
// does nothing.
__u64 walked = 0;
// Ended processes the ring had no room for, and threads whose leader had no
// storage to carry their figures (the kernel had no memory): what they did
// since the previous walk is lost.
__u64 endedLost = 0;
__u64 carriedLost = 0;

struct figures {
    __u64 cpu;
    __u64 faults;
    __u64 io;
};

struct task_figures {
    struct figures seen;
    struct figures carried;  // a leader's: what its ended threads left since the last walk
};

struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct task_figures);
} figuresOf SEC(".maps");

// 256 KiB: some 3,200 processes ending within one period.
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 256 * 1024);
} ended SEC(".maps");

// The records of a walk (walk_all), from the first slot on, walkCount of
// them; mapped into the daemon, which reads them where they are. Only the
// pages a walk writes are ever touched (some 18 kB at 250 processes, 370 kB
// at 5,000); the rest of the 64 Ki slots (4.5 MiB) are room for the largest
// machines.
#define WALK_SLOTS 65536
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(map_flags, BPF_F_MMAPABLE);
    __uint(max_entries, WALK_SLOTS);
    __type(key, __u32);
    __type(value, struct tasktop_record);
} walkRecords SEC(".maps");

__u64 walkCount = 0;
// Records a walk had no room for: that walk is short.
__u64 walkLost = 0;
// Set by the daemon before a walk: a process of one thread that did nothing
// and has fewer resident pages than this gives no record.
__u64 residentFloor = 0;
// The loop's process whose threads follow: its id and its record's slot.
__u64 walkProcess = 0;
__u64 walkProcessSlot = 0;
// The loop's order of the previous walk (TASKTOP_KEEP_ORDER, below): the half
// of walkOrder being written (0 or 1), its entries so far, the other half's
// (the previous walk's), where the next task's entry is looked for there and
// how many entries may still be passed over in this walk; when the previous
// walk began; a thread's end that had no room in carriedLeaders (every
// leader takes the slow way at the next walk); tasks that took the fast way.
__u64 orderHalf = 0;
__u64 orderCount = 0;
__u64 orderPrevious = 0;
__u64 orderCursor = 0;
__u64 orderPassBudget = 0;
__u64 previousWalkBegin = 0;
__u64 lastWalkBegin = 0;
__u64 carriedOverflow = 0;
__u64 carriedOverflowNow = 0;
__u64 unchangedTasks = 0;

static struct figures figuresNow(struct task_struct* task) {
    struct figures now = {
        task->se.sum_exec_runtime,
        task->maj_flt,
        task->ioac.read_bytes + task->ioac.write_bytes,
    };
    return now;
}

#ifdef TASKTOP_KEEP_ORDER
// The loop goes over the tasks in the kernel's order, which changes from one
// walk to the next only where tasks began or ended (and where a thread's
// exec made it its process's leader, in its leader's place). Each walk keeps
// every task's figures in that order, in one half of walkOrder; the next walk
// finds a task's entry at or after where the one before it was found (the
// entries passed over are of tasks that ended), and where its present figures
// are those of the entry, the task did nothing since: its task storage (whose
// seen figures are the entry's) is left untouched. That spares most tasks of
// an idle machine the look-up of their storage, the walk's largest cost (a
// few lines of memory found cold at every walk), for a read of the entries in
// order. A task begun since the previous walk began has no entry; one whose
// entry is not found (the previous walk had no room, or it was just begun)
// takes the slow way, as does every task that did something.
extern int bpf_iter_num_new(struct bpf_iter_num* it, int start, int end) __ksym;
extern int* bpf_iter_num_next(struct bpf_iter_num* it) __ksym;
extern void bpf_iter_num_destroy(struct bpf_iter_num* it) __ksym;

struct order_entry {
    __u64 task;  // its task_struct's address: only ever compared
    struct figures seen;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 2 * 65536);
    __type(key, __u32);
    __type(value, struct order_entry);
} walkOrder SEC(".maps");

// The leaders that ended threads left figures to (carried, in their
// storage) since they were last walked: those take the slow way, which
// hands the carried figures over. Full (a period of many processes' threads
// ending): every leader takes the slow way at the next walk.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 512);
    __type(key, __u64);
    __type(value, __u8);
} carriedLeaders SEC(".maps");
#endif

static __u64 since(__u64 now, __u64 before) { return now > before ? now - before : 0; }

// The difference against what was seen, which becomes what is seen.
static struct figures takeDifference(struct figures* seen, struct figures now) {
    struct figures difference = {
        since(now.cpu, seen->cpu),
        since(now.faults, seen->faults),
        since(now.io, seen->io),
    };
    *seen = now;
    return difference;
}

static void takeCarried(struct task_figures* leader, struct figures* into) {
    into->cpu += __sync_lock_test_and_set(&leader->carried.cpu, 0);
    into->faults += __sync_lock_test_and_set(&leader->carried.faults, 0);
    into->io += __sync_lock_test_and_set(&leader->carried.io, 0);
}

// Fields are loaded directly rather than with BPF_CORE_READ: each such load
// is one instruction the kernel guards against a fault, where a
// bpf_probe_read_kernel is a helper call; it costs the verifier some
// milliseconds at the start-up load, once.
//
// Before Linux 6.2 the memory counters were atomics in one struct
// (mm_rss_stat) rather than one percpu counter each: the layout the kernel
// has is chosen at load (the other is never run, and the verifier drops it).
struct mm_rss_stat___atomics {
    atomic_long_t count[4];
} __attribute__((preserve_access_index));
struct mm_struct___atomics {
    struct mm_rss_stat___atomics rss_stat;
} __attribute__((preserve_access_index));

static __u64 residentPages(struct task_struct* task) {
    struct mm_struct* mm = task->mm;
    if (!mm) return 0;  // a kernel thread, or a process past its exit
    __s64 pages;
    if (bpf_core_type_exists(struct mm_rss_stat___atomics)) {
        struct mm_struct___atomics* old = (void*)mm;
        pages = old->rss_stat.count[MM_FILEPAGES].counter + old->rss_stat.count[MM_ANONPAGES].counter +
                old->rss_stat.count[MM_SHMEMPAGES].counter;
    } else {
        pages = mm->rss_stat[MM_FILEPAGES].count + mm->rss_stat[MM_ANONPAGES].count +
                mm->rss_stat[MM_SHMEMPAGES].count;
    }
    return pages > 0 ? (__u64)pages : 0;
}

static void describeProcess(struct tasktop_record* record, struct task_struct* leader, struct task_struct* task) {
    record->tgid = leader->tgid;
    record->start = leader->start_boottime;
    record->cgroup = task->cgroups->dfl_cgrp->kn->id;
    __builtin_memcpy(record->command, leader->comm, sizeof record->command);
}

static struct tasktop_record* nextSlot(void) {
    __u32 slot = (__u32)walkCount;
    struct tasktop_record* into = bpf_map_lookup_elem(&walkRecords, &slot);
    if (!into) {
        walkLost += 1;
        return 0;
    }
    walkCount += 1;
    return into;
}

#ifdef TASKTOP_KEEP_ORDER
// Whether the task's entry of the previous walk has its present figures
// (found at or after the cursor, which then moves past it); and the task's
// entry for the next walk.
static __always_inline bool unchangedInOrder(struct task_struct* task, struct figures now) {
    __u64 me = (__u64)task;
    bool unchanged = false;
    if (task->start_time < previousWalkBegin) {
        __u64 at = orderCursor;
        struct bpf_iter_num steps;
        bpf_iter_num_new(&steps, 0, 65536);
        while (bpf_iter_num_next(&steps)) {
            if (at >= orderPrevious || orderPassBudget == 0) break;
            __u32 index = (__u32)((orderHalf ^ 1) * 65536 + at);
            struct order_entry* entry = bpf_map_lookup_elem(&walkOrder, &index);
            if (!entry) break;
            if (entry->task == me) {
                orderCursor = at + 1;
                unchanged = entry->seen.cpu == now.cpu && entry->seen.faults == now.faults &&
                            entry->seen.io == now.io;
                break;
            }
            at += 1;
            orderPassBudget -= 1;
        }
        bpf_iter_num_destroy(&steps);
    }
    if (orderCount < 65536) {
        __u32 index = (__u32)(orderHalf * 65536 + orderCount);
        struct order_entry* entry = bpf_map_lookup_elem(&walkOrder, &index);
        if (entry) {
            entry->task = me;
            entry->seen = now;
            orderCount += 1;
        }
    }
    return unchanged;
}
#endif

// One task of a walk: its record into the walk's next slot, when it has one.
// sumThreads (the loop): a thread's figures are added to the record of its
// process, which the walk met just before (walkProcess); else, and where
// that record is not the one before, the thread gives a record of its own.
static __always_inline void walkTask(struct task_struct* task, bool sumThreads) {
    if (!task->thread_pid) return;  // released: its end is counted
    bool leader = task->pid == task->tgid;
    int live = 1;
    if (leader) {
        live = task->signal->live.counter;
        if (live == 0) return;  // ended: in the ring of ended processes
    }
    struct figures now = figuresNow(task);
    struct figures difference = {};
#ifdef TASKTOP_KEEP_ORDER
    __u64 me = (__u64)task;
    bool carried = leader && (carriedOverflowNow || bpf_map_lookup_elem(&carriedLeaders, &me));
    bool unchanged = unchangedInOrder(task, now) && !carried;
    if (unchanged) {
        unchangedTasks += 1;
    } else {
        struct task_figures* kept = bpf_task_storage_get(&figuresOf, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
        if (!kept) return;
        difference = takeDifference(&kept->seen, now);
        if (leader) takeCarried(kept, &difference);
        if (carried) bpf_map_delete_elem(&carriedLeaders, &me);
    }
#else
    struct task_figures* kept = bpf_task_storage_get(&figuresOf, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (!kept) return;
    difference = takeDifference(&kept->seen, now);
    if (leader) takeCarried(kept, &difference);
#endif
    if (!leader) {
        if (!difference.cpu && !difference.faults && !difference.io) return;
        if (sumThreads && walkProcess == task->tgid + 1ULL) {
            __u32 slot = (__u32)walkProcessSlot;
            struct tasktop_record* process = bpf_map_lookup_elem(&walkRecords, &slot);
            if (process) {
                process->cpu += difference.cpu;
                process->faults += difference.faults;
                process->io += difference.io;
                return;
            }
        }
        // Described as its process is, as that may give no record (a thread
        // begun after the walk passed its leader of one thread).
        struct tasktop_record* into = nextSlot();
        if (!into) return;
        into->kind = TASKTOP_THREAD;
        describeProcess(into, task->group_leader, task);
        into->cpu = difference.cpu;
        into->faults = difference.faults;
        into->io = difference.io;
        into->residentPages = residentPages(task);
        return;
    }
    __u64 pages = residentPages(task);
    if (live == 1 && !difference.cpu && !difference.faults && !difference.io && pages < residentFloor) return;
    if (sumThreads) walkProcess = task->tgid + 1ULL;
    if (sumThreads) walkProcessSlot = walkCount;
    struct tasktop_record* into = nextSlot();
    if (!into) {
        walkProcess = 0;
        return;
    }
    into->kind = TASKTOP_PROCESS;
    describeProcess(into, task, task);
    into->cpu = difference.cpu;
    into->faults = difference.faults;
    into->io = difference.io;
    into->residentPages = pages;
}

// A thread ends; its figures are final (its address space is gone already,
// so an ended process has no resident pages).
SEC("raw_tp/sched_process_exit")
int BPF_PROG(task_ending) {
    if (!walked) return 0;
    struct task_struct* task = bpf_get_current_task_btf();
    // A task without storage was born after the previous walk: all it did is
    // new. None is made for it: most such tasks are short processes, and
    // making storage as they end would cost more than the rest of this.
    struct task_figures* kept = bpf_task_storage_get(&figuresOf, task, 0, 0);
    struct figures difference = figuresNow(task);
    if (kept) difference = takeDifference(&kept->seen, difference);
    struct task_struct* leader = task->group_leader;
    if (task->signal->live.counter != 0) {
        // Other threads live on: the leader's next record carries it. The
        // leader's own storage is made when it has none (a process born
        // since the previous walk), so that its next walk finds it.
        struct task_figures* leaderKept =
            leader == task && kept ? kept
                                   : bpf_task_storage_get(&figuresOf, leader, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
        if (!leaderKept) {
            __sync_fetch_and_add(&carriedLost, 1);
            return 0;
        }
        if (leader == task && !kept) leaderKept->seen = figuresNow(task);
        __sync_fetch_and_add(&leaderKept->carried.cpu, difference.cpu);
        __sync_fetch_and_add(&leaderKept->carried.faults, difference.faults);
        __sync_fetch_and_add(&leaderKept->carried.io, difference.io);
#ifdef TASKTOP_KEEP_ORDER
        __u64 key = (__u64)leader;
        __u8 one = 1;
        if (!bpf_map_lookup_elem(&carriedLeaders, &key) &&
            bpf_map_update_elem(&carriedLeaders, &key, &one, BPF_NOEXIST) != 0 &&
            !bpf_map_lookup_elem(&carriedLeaders, &key))
            carriedOverflow = 1;
#endif
        return 0;
    }
#ifdef TASKTOP_KEEP_ORDER
    __u64 key = (__u64)leader;
    bpf_map_delete_elem(&carriedLeaders, &key);
#endif
    struct task_figures* leaderKept = leader == task ? kept : bpf_task_storage_get(&figuresOf, leader, 0, 0);
    if (leaderKept) takeCarried(leaderKept, &difference);
    struct tasktop_record* record = bpf_ringbuf_reserve(&ended, sizeof *record, 0);
    if (!record) {
        __sync_fetch_and_add(&endedLost, 1);
        return 0;
    }
    record->kind = TASKTOP_ENDED;
    describeProcess(record, leader, task);
    record->cpu = difference.cpu;
    record->faults = difference.faults;
    record->io = difference.io;
    record->residentPages = 0;
    bpf_ringbuf_submit(record, BPF_RB_NO_WAKEUP);
    return 0;
}
