/*
 * Loads the page-fault BPF programs through their generated light skeleton and hands the caller
 * descriptors and a pointer to the programs' mapped global variables. Compile-time checks tie the
 * hand-written struct to the generated layout. pgflt_load must have returned 0 before
 * pgflt_attach_hooks is called, since the second uses the skeleton the first left in a static
 * pointer. Both return 0 or an errno value and undo partial work on failure.
 */
#include "pgfltload.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bpf/skel_internal.h>

// Debian 12's bpftool (7.1) writes loaders for a newer skel_internal.h than
// its libbpf-dev (1.1) has: three calls take one more argument, whether the
// map is mapped into the process, which for the programs' global variables
// it always is. The calls are taken to the older functions here.
static void* prepareMappedData(const void* value, size_t mappedSize, int mapped, size_t valueSize) {
    return mapped ? skel_prep_map_data(value, mappedSize, valueSize) : NULL;
}
static void* finalizeMappedData(__u64* initialValue, size_t mappedSize, int mapped, int flags, int fd) {
    return mapped ? skel_finalize_map_data(initialValue, mappedSize, flags, fd) : NULL;
}
static void freeMappedData(void* data, __u64 address, size_t size, int mapped) {
    if (mapped) skel_free_map_data(data, address, size);
}
// Defined after the wrappers and before the generated header: the wrappers' own calls still reach
// the library's functions, while the generated loader's calls expand to the wrappers.
#define skel_prep_map_data(value, mappedSize, mapped, valueSize) \
    prepareMappedData(value, mappedSize, mapped, valueSize)
#define skel_finalize_map_data(initialValue, mappedSize, mapped, flags, fd) \
    finalizeMappedData(initialValue, mappedSize, mapped, flags, fd)
#define skel_free_map_data(data, address, size, mapped) freeMappedData(data, address, size, mapped)

#include "pgflt.lskel.h"

#define SAME_FIELD(name)                                                                      \
    _Static_assert(offsetof(struct pgflt_kernel_state, name) == offsetof(struct pgflt_bpf__bss, name), \
                   "pgflt_kernel_state." #name " is not where the programs keep it")
SAME_FIELD(namespaceAddress);
SAME_FIELD(namespaceLevel);
SAME_FIELD(faultsKept);
SAME_FIELD(processesKept);
SAME_FIELD(processesNotKept);
SAME_FIELD(majorFaults);
SAME_FIELD(processes);
SAME_FIELD(endingNotNoted);
SAME_FIELD(freesStarted);
SAME_FIELD(freesDone);
SAME_FIELD(releasedFaults);
SAME_FIELD(releasedProcesses);
// Equal offsets would not show a variable added after the last field; the size does.
_Static_assert(sizeof(struct pgflt_kernel_state) == sizeof(struct pgflt_bpf__bss),
               "pgflt_kernel_state does not hold the programs' global variables");

static struct pgflt_bpf* skeleton;

int pgflt_load(struct pgflt_loaded* loaded) {
    errno = 0;
    skeleton = pgflt_bpf__open_and_load();
    // errno was cleared above, so an older error is not reported; EINVAL stands in when none was
    // set, because 0 would mean success.
    if (!skeleton) return errno ? errno : EINVAL;
    int link = pgflt_bpf__sum_major_faults__attach(skeleton);
    if (link <= 0) {
        int failure = errno ? errno : EINVAL;
        pgflt_bpf__destroy(skeleton);
        skeleton = NULL;
        return failure;
    }
    // Points into the skeleton's mapping, so the skeleton must stay undestroyed for as long as the
    // state is read.
    loaded->state = (struct pgflt_kernel_state*)skeleton->bss;
    loaded->iteratorLink = link;
    loaded->sumReleased = skeleton->progs.sum_released.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_SWITCH] = skeleton->progs.task_leaving_cpu.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_CREATION] = skeleton->progs.task_created.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_END] = skeleton->progs.task_exiting.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_FREE] = skeleton->progs.task_freed.prog_fd;
    return 0;
}

int pgflt_attach_hooks(void) {
    // Both arrays follow the order of enum pgflt_hook, as one index picks the attach function and
    // its link.
    int (*attach[PGFLT_HOOK_COUNT])(struct pgflt_bpf*) = {
        pgflt_bpf__task_leaving_cpu__attach, pgflt_bpf__task_created__attach, pgflt_bpf__task_exiting__attach,
        pgflt_bpf__task_freed__attach};
    int* links[PGFLT_HOOK_COUNT] = {&skeleton->links.task_leaving_cpu_fd, &skeleton->links.task_created_fd,
                     &skeleton->links.task_exiting_fd, &skeleton->links.task_freed_fd};
    for (int hook = 0; hook < PGFLT_HOOK_COUNT; ++hook) {
        errno = 0;
        if (attach[hook](skeleton) > 0) continue;
        int failure = errno ? errno : EINVAL;
        while (hook > 0) {
            --hook;
            // Closing a link's descriptor detaches its hook. If hook 2 fails, hooks 1 and 0 are
            // closed in that order.
            close(*links[hook]);
            *links[hook] = 0;
        }
        return failure;
    }
    return 0;
}
