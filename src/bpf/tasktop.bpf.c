// The walk as one program run by the daemon that loops over every task (an
// open-coded task iterator: its kfuncs are Linux 6.7's), with the maps and
// the end hook of tasktopshared.bpf.h. tasktopiter.bpf.c is the same walk for
// older kernels, in an object of its own: a kernel without these kfuncs
// refuses this object as a whole.

#define TASKTOP_KEEP_ORDER
#include "tasktopshared.bpf.h"

extern int bpf_iter_task_new(struct bpf_iter_task* it, struct task_struct* task, unsigned int flags) __ksym;
extern struct task_struct* bpf_iter_task_next(struct bpf_iter_task* it) __ksym;
extern void bpf_iter_task_destroy(struct bpf_iter_task* it) __ksym;
extern void bpf_rcu_read_lock(void) __ksym;
extern void bpf_rcu_read_unlock(void) __ksym;

// A walk of every task, run by the daemon (BPF_PROG_TEST_RUN): a loop over
// the tasks within the program rather than the task iterator's program run
// once per task, which looks each pid up and takes a reference on each task
// (some 0.75 us a task, where the loop's step is a list's next). Every
// thread of every process, within an RCU read section.
SEC("syscall")
int walk_all(void* ctx) {
    struct bpf_iter_task tasks;
    struct task_struct* task;
    walkCount = 0;
    walkProcess = 0;
    // The previous walk's order becomes the one looked in; this walk's is
    // written in the other half.
    previousWalkBegin = lastWalkBegin;
    lastWalkBegin = bpf_ktime_get_ns();
    orderPrevious = orderCount;
    orderHalf ^= 1;
    orderCount = 0;
    orderCursor = 0;
    orderPassBudget = 4 * orderPrevious + 64;
    carriedOverflowNow = carriedOverflow;
    carriedOverflow = 0;
    unchangedTasks = 0;
    bpf_rcu_read_lock();
    bpf_iter_task_new(&tasks, NULL, BPF_TASK_ITER_ALL_THREADS);
    while ((task = bpf_iter_task_next(&tasks))) walkTask(task, true);
    bpf_iter_task_destroy(&tasks);
    bpf_rcu_read_unlock();
    walked = 1;
    return 0;
}

