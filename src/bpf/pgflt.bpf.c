// The page-fault sum of every process, taken in the kernel by a task iterator.
//
// One run of the iterator visits every task (thread) of the reader's PID
// namespace once, as that namespace's /proc lists them. A process's figure in
// /proc/<pid>/stat is the major faults its ended threads left in its signal
// record plus those of its live threads; summing every visited thread and
// adding the signal record once per process, at its leader, gives the same
// total. Kernel threads count as processes with their own figure, as in /proc.
//
// The sums are written once, as the last act of a run, when the iterator
// calls the program without a task.

#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

// One run's totals; reset by the run's first call. Runs of one loaded
// program must not overlap.
__u64 majorFaults = 0;
__u64 processes = 0;

struct task_faults {
    __u64 majorFaults;
    __u64 processes;
};

// The iterator's context, the kernel's fixed interface to every task
// iterator (struct bpf_iter_meta, struct bpf_iter__task), declared here
// rather than relocated: that spares libbpf two searches through the
// kernel's BTF when it loads the program. The task's fields are relocated.
struct iterator_meta {
    struct seq_file* seq;
    __u64 session_id;
    __u64 seq_num;
};

struct task_iterator_context {
    struct iterator_meta* meta;
    struct task_struct* task;
};

SEC("iter/task")
int sum_major_faults(struct task_iterator_context* ctx) {
    struct task_struct* task = ctx->task;
    if (ctx->meta->seq_num == 0) {
        majorFaults = 0;
        processes = 0;
    }
    if (!task) {
        struct task_faults out = {majorFaults, processes};
        bpf_seq_write(ctx->meta->seq, &out, sizeof out);
        return 0;
    }
    // Plain loads, relocated like the reads of BPF_CORE_READ but without a
    // helper call for each: the verifier lets a tracing program load
    // through the task it is given.
    majorFaults += task->maj_flt;
    if (task->pid == task->tgid) {
        ++processes;
        majorFaults += task->signal->maj_flt;
    }
    return 0;
}
