// The page-fault sum of every process, kept in the kernel as things happen,
// and a task iterator that visits every task.
//
// A process's figure in /proc/<pid>/stat is the major faults its ended
// threads left in its signal record plus those of its live threads (the
// kernel counts a fault in the task that took it, and moves a thread's count
// into the signal record when the thread is released).
//
// The kept sum is the sum of what each counted process has put into it, its
// share:
//   - a process is counted (adopted) once: by a walk of the iterator that
//     meets any of its tasks, or at its creation (task_newtask); its share
//     starts with its signal record's faults, those of threads already gone;
//   - a task of a counted process is claimed once, with all the faults it
//     has taken; after that, what it takes from then on is added as it takes
//     it, at each walk that meets it and when the task ends (see "Where a
//     task's new faults are added" below);
//   - when its last thread ends (sched_process_exit) the process is noted as
//     ending; it leaves /proc when its leader is released, and a reading
//     takes out the shares of the ending processes whose leader is released
//     (sum_released);
//   - when its leader is freed, a grace period after the release
//     (sched_process_free), its share is taken out of the kept sum itself.
// The signal record is read once, at the adoption: a thread that ends later
// moves into it faults that were claimed, or will be at its end. So
// each fault is in the sum once, but for a thread released just before its
// process is adopted by a walk and leaving its CPU just after: only processes
// that were there before the hooks are adopted that way, at start-up.
// Every change is a compare and swap on the task's claimed figure or the
// process's state, so that a walk and the hooks may run at the same time in
// any order.
//
// Where a task's new faults are added. The kernel counts a major fault in
// the task that takes it (current), then, when the fault came with
// registers, raises the software event of major faults on that CPU:
//   - the fault event (major_fault, a program on that event of every CPU,
//     opened by the daemon) adds the task's faults at each major fault;
//   - faults without registers raise no event: those taken for
//     get_user_pages and fixup_user_fault (mlock, MAP_POPULATE,
//     MADV_POPULATE_*, direct I/O into a mapping, process_vm_readv,
//     /proc/PID/mem, a hypervisor's guest memory, a futex word) and a
//     device's page requests. All of them are taken with the address
//     space's mmap lock held, so the hook on its release (mmap_lock_released)
//     adds the releasing task's (current's);
//   - a thread's end (sched_process_exit) adds what is left, so that its
//     count is in before it moves into the signal record.
// A CPU brought online after the events were opened has no event: the
// hot-plug hook marks the kept sum as possibly short from then on
// (cpusChanged).
// Where the events or those hooks cannot be had, the switch hook
// (task_leaving_cpu) adds a task's faults each time it leaves a CPU instead
// (a fault is taken by a running task, and a task leaves its CPU for the
// last time after its last fault), at a cost on every switch.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

// The reader's PID namespace, set by the first run of the iterator; the
// hooks count nothing until then. Read by every hook on every CPU, so it has
// a cache line of its own, apart from the counters below that every process's
// creation and end writes.
__u64 namespaceAddress = 0;
__u32 namespaceLevel = 0;
__u32 apartFromTheCounters[13] = {};

// The kept sum and count (two's complement: shares leave as well as come).
__u64 faultsKept = 0;
__u64 processesKept = 0;
// Processes or tasks that could not be counted (a table below was full, or
// the kernel had no memory for a task's claim): while it is not zero the
// kept sum may be short.
__u64 processesNotKept = 0;

// One run's totals; reset by the run's first call. Runs of one loaded
// program must not overlap.
__u64 majorFaults = 0;
__u64 processes = 0;

struct task_faults {
    __u64 majorFaults;
    __u64 processes;
};

enum { NOT_COUNTED = 0, COUNTED = 1 };

// Where an ending process is noted: not yet (NOT_ENDING), nowhere for want
// of room (NOT_NOTED: counted in endingNotNoted), or in the slot of the
// ending table FIRST_ENDING_SLOT below the figure.
enum { NOT_ENDING = 0, NOT_NOTED = 1, FIRST_ENDING_SLOT = 2 };

struct process_share {
    __u64 state;
    __u64 faults;
    __u64 ending;
};

// Counted processes by the address of their signal record, which a process
// keeps through an exec by any of its threads.
// Its elements are allocated when the table is made (4 MiB of kernel
// memory): taken at every creation and given back at every free, they cost
// 0.3 to 0.4 us less per process than elements allocated at the insertion.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 16);
    __type(key, __u64);
    __type(value, struct process_share);
} shares SEC(".maps");

// The faults each claimed task has put into the sum; UNCLAIMED until then.
// Kept with the task, and freed with it.
#define UNCLAIMED (~0ULL)
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, __u64);
} claimed SEC(".maps");

// Processes whose every thread has ended: each in a slot of its own, its
// signal record's address and its leader's (a task address), from the end
// of its last thread to the leader's free; a free slot holds zeros. Such a
// process leaves /proc when its leader is released, and the kept sum a grace
// period later, when the leader is freed: a reading takes out of the kept
// sum those whose leader is released already (sum_released).
// An array rather than a hash: its look-ups take no lock and its slots are
// taken and given back with a compare and swap, 0.2 to 0.3 us less per
// process than a hash's insertion and deletion. A slot counts only while
// its process's share names it.
#define ENDING_SLOTS 2048  // a reading visits every slot
#define ENDING_SLOTS_LOOKED_AT 64
struct ending_slot {
    __u64 signal;
    __u64 leader;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, ENDING_SLOTS);
    __type(key, __u32);
    __type(value, struct ending_slot);
} ending SEC(".maps");

// Where the next search for a free slot starts: slots are mostly given back
// in the order they were taken, so the first one looked at is nearly always
// free.
__u64 nextEndingSlot = 0;

// Ending processes there was no room for, until their leader is freed:
// while it is not zero a reading of the kept sum may count processes that
// have left /proc.
__u64 endingNotNoted = 0;

// Bumped by every step of a CPU's hot-plug: a CPU that comes online has no
// fault event.
__u64 cpusChanged = 0;

// Bumped at the start and at the end of every leader's free: a reading that
// saw a free start or not end between the kept sum and the ending processes
// reads again.
__u64 freesStarted = 0;
__u64 freesDone = 0;

// What sum_released found in one run.
__u64 releasedFaults = 0;
__u64 releasedProcesses = 0;

// Whether the process whose thread-group id is `pid` is listed by the
// reader's /proc: the id has a number in the reader's namespace.
static bool listedByReader(struct pid* pid) {
    __u64 namespace = namespaceAddress;
    if (!namespace || !pid) return false;
    unsigned int level = namespaceLevel;
    if (level == 0) return true;  // the first namespace holds every id
    if (BPF_CORE_READ(pid, level) < level) return false;
    struct upid upid = {};
    bpf_probe_read_kernel(&upid, sizeof upid, &pid->numbers[level & 31]);
    return (__u64)upid.ns == namespace;
}

// Counts the process of signal record `signal` unless it is counted already.
// A share made here is counted as it is made (one map operation, as at
// every creation); one there already is counted by whoever turns its state.
static void adopt(struct signal_struct* signal, __u64 signalFaults) {
    __u64 key = (__u64)signal;
    struct process_share fresh = {COUNTED, signalFaults, 0};
    if (bpf_map_update_elem(&shares, &key, &fresh, BPF_NOEXIST) == 0) {
        if (signalFaults) __sync_fetch_and_add(&faultsKept, signalFaults);
        __sync_fetch_and_add(&processesKept, 1);
        return;
    }
    struct process_share* share = bpf_map_lookup_elem(&shares, &key);
    if (!share) {
        __sync_fetch_and_add(&processesNotKept, 1);
        return;
    }
    if (__sync_val_compare_and_swap(&share->state, NOT_COUNTED, COUNTED) != NOT_COUNTED) return;
    __sync_fetch_and_add(&share->faults, signalFaults);
    __sync_fetch_and_add(&faultsKept, signalFaults);
    __sync_fetch_and_add(&processesKept, 1);
}

// Brings the sum up to the task's own count, when its process is counted.
// The checks that end most calls, on the scheduler's every switch, come
// first: a task with no fault (most tasks never take one; its count only
// grows, so it has put nothing into the sum either), which spares the
// look-up of its claim, then one already up to date.
static void bringUpToDate(struct task_struct* task, __u64 taskFaults) {
    if (taskFaults == 0) return;
    __u64* put = bpf_task_storage_get(&claimed, task, 0, 0);
    if (put && *put == taskFaults) return;
    __u64 key = (__u64)BPF_CORE_READ(task, signal);
    struct process_share* share = bpf_map_lookup_elem(&shares, &key);
    if (!share || share->state != COUNTED) return;
    if (!put) {
        __u64 unclaimed = UNCLAIMED;
        put = bpf_task_storage_get(&claimed, task, &unclaimed, BPF_LOCAL_STORAGE_GET_F_CREATE);
        if (!put) {
            __sync_fetch_and_add(&processesNotKept, 1);
            return;
        }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        __u64 before = *put;
        if (before == taskFaults) return;
        __u64 added = before == UNCLAIMED ? taskFaults : taskFaults - before;
        if (__sync_val_compare_and_swap(put, before, taskFaults) != before) continue;
        __sync_fetch_and_add(&share->faults, added);
        __sync_fetch_and_add(&faultsKept, added);
        return;
    }
}

// Notes the process as ending, once: a walk and the end of its last thread
// may both try, at the same time.
static void processEnding(struct signal_struct* signal, struct task_struct* leader) {
    __u64 key = (__u64)signal;
    struct process_share* share = bpf_map_lookup_elem(&shares, &key);
    if (!share || share->state != COUNTED || share->ending != NOT_ENDING) return;
    for (int looked = 0; looked < ENDING_SLOTS_LOOKED_AT; ++looked) {
        __u32 index = (__u32)(__sync_fetch_and_add(&nextEndingSlot, 1) % ENDING_SLOTS);
        struct ending_slot* slot = bpf_map_lookup_elem(&ending, &index);
        if (!slot) return;
        if (slot->signal != 0 || __sync_val_compare_and_swap(&slot->signal, 0, key) != 0) continue;
        // A reading takes the slot once the leader is in it and the share
        // names it.
        __sync_lock_test_and_set(&slot->leader, (__u64)leader);
        if (__sync_val_compare_and_swap(&share->ending, NOT_ENDING, FIRST_ENDING_SLOT + index) == NOT_ENDING) return;
        // Noted meanwhile by the other one: the slot is given back.
        __sync_lock_test_and_set(&slot->leader, 0);
        __sync_lock_test_and_set(&slot->signal, 0);
        return;
    }
    // Without room the process leaves the kept sum only when its leader is
    // freed: until then readings are walks (endingNotNoted).
    if (__sync_val_compare_and_swap(&share->ending, NOT_ENDING, NOT_NOTED) == NOT_ENDING)
        __sync_fetch_and_add(&endingNotNoted, 1);
}

// The iterator's context, the kernel's fixed interface to every task
// iterator (struct bpf_iter_meta, struct bpf_iter__task), declared here
// rather than relocated: that spares the relocation two searches through the
// kernel's BTF when the program is loaded. The task's fields are relocated.
struct iterator_meta {
    struct seq_file* seq;
    __u64 session_id;
    __u64 seq_num;
};

struct task_iterator_context {
    struct iterator_meta* meta;
    struct task_struct* task;
};

static void rememberReadersNamespace(void) {
    struct task_struct* reader = bpf_get_current_task_btf();
    struct pid* pid = BPF_CORE_READ(reader, thread_pid);
    unsigned int level = BPF_CORE_READ(pid, level);
    struct upid upid = {};
    bpf_probe_read_kernel(&upid, sizeof upid, &pid->numbers[level & 31]);
    if (namespaceLevel != level) namespaceLevel = level;
    if (namespaceAddress != (__u64)upid.ns) namespaceAddress = (__u64)upid.ns;
}

SEC("iter/task")
int sum_major_faults(struct task_iterator_context* ctx) {
    struct task_struct* task = ctx->task;
    if (ctx->meta->seq_num == 0) {
        rememberReadersNamespace();
        majorFaults = 0;
        processes = 0;
    }
    if (!task) {
        struct task_faults out = {majorFaults, processes};
        bpf_seq_write(ctx->meta->seq, &out, sizeof out);
        return 0;
    }
    // Pointers are read with BPF_CORE_READ rather than loaded: the verifier
    // looks up every pointer loaded through a trusted one by name in the
    // kernel's BTF, which costs milliseconds at each load of the program.
    __u64 taskFaults = task->maj_flt;
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    __u64 signalFaults = BPF_CORE_READ(signal, maj_flt);
    majorFaults += taskFaults;
    if (task->pid == task->tgid) {
        ++processes;
        majorFaults += signalFaults;
    }
    // A task already released (its ids detached) is met no more: its
    // process may be gone from the hooks' table already. The program runs
    // within an RCU read section, and a process leaves the table only a
    // grace period after its release.
    if (!BPF_CORE_READ(task, thread_pid)) return 0;
    adopt(signal, signalFaults);
    bringUpToDate(task, taskFaults);
    if (task->pid == task->tgid && BPF_CORE_READ(signal, live.counter) == 0) processEnding(signal, task);
    return 0;
}

static void addIfReleased(__u32 index, struct ending_slot* slot) {
    __u64 signalAddress = slot->signal;
    struct task_struct* leader = (struct task_struct*)slot->leader;
    if (!signalAddress || !leader) return;  // free, or being taken or given back
    struct process_share* share = bpf_map_lookup_elem(&shares, &signalAddress);
    if (!share || share->state != COUNTED || share->ending != FIRST_ENDING_SLOT + index) return;
    if (BPF_CORE_READ(leader, thread_pid)) return;  // a zombie: still listed
    releasedFaults += share->faults;
    ++releasedProcesses;
}

// Run by user space (BPF_PROG_TEST_RUN), attached to nothing: the shares of
// the ending processes whose leader is released, into releasedFaults and
// releasedProcesses. A program of the kind user space runs through the bpf()
// call; the light skeleton's generator cannot take a tracepoint program
// without a tracepoint. The leaders it looks at are read with
// bpf_probe_read_kernel, which is safe on a task freed meanwhile: such a
// reading is made again (freesStarted, freesDone).
SEC("syscall")
int sum_released(void* ctx) {
    releasedFaults = 0;
    releasedProcesses = 0;
    // A loop of its own rather than bpf_for_each_map_elem: the look-up of an
    // array's slot is inlined here, where the other makes a call for every
    // slot (about 4 us a reading instead of 40).
    for (__u32 index = 0; index < ENDING_SLOTS; ++index) {
        struct ending_slot* slot = bpf_map_lookup_elem(&ending, &index);
        if (slot && slot->signal) addIfReleased(index, slot);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The hooks.

static void bringCurrentUpToDate(void) {
    if (!namespaceAddress) return;
    struct task_struct* task = bpf_get_current_task_btf();
    bringUpToDate(task, task->maj_flt);
}

// A major fault with registers on this CPU, counted in the faulting task
// (current) just before the event.
SEC("perf_event")
int major_fault(void* ctx) {
    bringCurrentUpToDate();
    return 0;
}

// An mmap lock released, after faults that the kernel counts in the task
// that took them (current) without the event.
SEC("raw_tp/mmap_lock_released")
int BPF_PROG(mmap_lock_released) {
    bringCurrentUpToDate();
    return 0;
}

// A step of a CPU's hot-plug.
SEC("raw_tp/cpuhp_enter")
int BPF_PROG(cpu_changing) {
    __sync_fetch_and_add(&cpusChanged, 1);
    return 0;
}

// Instead of the four above: the task leaving its CPU is the one still
// running (current).
SEC("raw_tp/sched_switch")
int BPF_PROG(task_leaving_cpu) {
    bringCurrentUpToDate();
    return 0;
}

// A thread ends (the task is current): its faults are brought in. When it
// is the last thread of its process, the process is a zombie until its
// leader is released.
// The count of live threads falls before the tracepoint, to zero in the last
// thread; read rather than taken from the tracepoint, whose second argument
// not every kernel has.
SEC("raw_tp/sched_process_exit")
int BPF_PROG(task_exiting) {
    if (!namespaceAddress) return 0;
    struct task_struct* task = bpf_get_current_task_btf();
    bringUpToDate(task, task->maj_flt);
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, live.counter) != 0) return 0;
    processEnding(signal, BPF_CORE_READ(task, group_leader));
    return 0;
}

// A new process: listed from before this event on, with no faults yet.
SEC("raw_tp/task_newtask")
int BPF_PROG(task_created, struct task_struct* task, __u64 cloneFlags) {
    if (cloneFlags & 0x00010000) return 0;  // CLONE_THREAD: a thread of a process met before
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (!listedByReader(BPF_CORE_READ(signal, pids[PIDTYPE_TGID]))) return 0;
    adopt(signal, 0);
    return 0;
}

// The end of a process: its leader freed, a grace period after the release
// that took the process out of /proc. (A leader replaced by an exec in
// another thread is no longer its own group's leader when it is freed.)
SEC("raw_tp/sched_process_free")
int BPF_PROG(task_freed, struct task_struct* task) {
    if (BPF_CORE_READ(task, group_leader) != task) return 0;
    __u64 key = (__u64)BPF_CORE_READ(task, signal);
    struct process_share* share = bpf_map_lookup_elem(&shares, &key);
    if (!share) return 0;
    __sync_fetch_and_add(&freesStarted, 1);
    if (__sync_val_compare_and_swap(&share->state, COUNTED, NOT_COUNTED) == COUNTED) {
        __u64 faults = share->faults;
        if (faults) __sync_fetch_and_sub(&faultsKept, faults);
        __sync_fetch_and_sub(&processesKept, 1);
    }
    // No walk notes the process any more: it met the leader before its
    // release, a grace period ago.
    __u64 noted = share->ending;
    if (noted == NOT_NOTED) {
        __sync_fetch_and_sub(&endingNotNoted, 1);
    } else if (noted >= FIRST_ENDING_SLOT) {
        __u32 index = (__u32)(noted - FIRST_ENDING_SLOT);
        struct ending_slot* slot = bpf_map_lookup_elem(&ending, &index);
        if (slot) {
            __sync_lock_test_and_set(&slot->leader, 0);
            __sync_lock_test_and_set(&slot->signal, 0);
        }
    }
    bpf_map_delete_elem(&shares, &key);
    __sync_fetch_and_add(&freesDone, 1);
    return 0;
}
