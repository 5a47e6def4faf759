#include "daemons/tasktopload.h"

#include <errno.h>
#include <stddef.h>
#include <linux/types.h>
#include <sys/mman.h>

#include "bpf/tasktop.h"

#include "daemons/lskelcompat.h"

#include "tasktop.lskel.h"

#define SAME_FIELD(name)                                                                                      \
    _Static_assert(offsetof(struct tasktop_kernel_state, name) == offsetof(struct tasktop_bpf__bss, name), \
                   "tasktop_kernel_state." #name " is not where the programs keep it")
SAME_FIELD(walked);
SAME_FIELD(endedLost);
SAME_FIELD(carriedLost);
SAME_FIELD(walkCount);
SAME_FIELD(walkLost);
_Static_assert(sizeof(struct tasktop_kernel_state) == sizeof(struct tasktop_bpf__bss),
               "tasktop_kernel_state does not hold the programs' global variables");

static struct tasktop_bpf* skeleton;

int tasktop_load(struct tasktop_loaded* loaded) {
    errno = 0;
    skeleton = tasktop_bpf__open_and_load();
    if (!skeleton) return errno ? errno : EINVAL;
    errno = 0;
    if (tasktop_bpf__task_ending__attach(skeleton) > 0) {
        loaded->state = (struct tasktop_kernel_state*)skeleton->bss;
        loaded->walkProgram = skeleton->progs.walk_all.prog_fd;
        loaded->endedRing = skeleton->maps.ended.map_fd;
        // The walk's slots (WALK_SLOTS of tasktop.bpf.c).
        const size_t slots = 65536, size = slots * sizeof(struct tasktop_record);
        void* mapped = mmap(NULL, size, PROT_READ, MAP_SHARED, skeleton->maps.walkRecords.map_fd, 0);
        if (mapped != MAP_FAILED) {
            loaded->walkRecords = (const struct tasktop_record_slot*)mapped;
            loaded->walkSlots = (int)slots;
            return 0;
        }
    }
    int failure = errno ? errno : EINVAL;
    tasktop_bpf__destroy(skeleton);
    skeleton = NULL;
    return failure;
}
