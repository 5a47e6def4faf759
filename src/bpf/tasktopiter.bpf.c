// The walk as the task iterator's program (SEC("iter/task")), for kernels
// before Linux 6.7, which have no open-coded task iterator: the kernel runs
// it once per task (and once more with none at the end) while the daemon
// reads an iterator made from its link, which gives no bytes; the records go
// into the slots of tasktopshared.bpf.h as the loop's do. The kernel takes
// each task by its pid, in the order of the pids, so a thread's record need
// not follow its process's: the daemon adds it by its process's id.

#include "tasktopshared.bpf.h"

struct task_iterator_context {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
};

SEC("iter/task")
int walk_tasks(struct task_iterator_context* ctx) {
    if (ctx->meta->seq_num == 0) walkCount = 0;
    struct task_struct* task = ctx->task;
    if (!task) {
        walked = 1;
        return 0;
    }
    walkTask(task, false);
    return 0;
}
