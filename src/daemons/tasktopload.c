/*
 * Loads one of two BPF objects, maps its walk slots read-only and fills a tasktop_loaded with the
 * descriptors and the state pointer that the walks use. Both loaders go through the same stages:
 * open and load, attach, map the slots, and publish the result. A failure at one stage destroys
 * the object again and leaves the caller's struct as it was. The object and the mapping are held
 * in variables of this unit, so after a successful load tasktop_unload has to run before the next
 * one.
 */
#include "daemons/tasktopload.h"

#include <errno.h>
#include <stddef.h>
#include <linux/types.h>
#include <sys/mman.h>

#include "bpf/tasktop.h"

#include "daemons/lskelcompat.h"

#include "tasktop.lskel.h"
#include "tasktopiter.lskel.h"

// Both objects keep the same global variables (tasktopshared.bpf.h).
#define SAME_FIELD(skeleton, name)                                                                       \
    _Static_assert(offsetof(struct tasktop_kernel_state, name) == offsetof(struct skeleton##__bss, name), \
                   "tasktop_kernel_state." #name " is not where the programs keep it")
// The state pointer is a plain cast of the skeleton's bss, so a field moved on one side would be
// read as another. These checks stop the build instead.
#define SAME_STATE(skeleton)                                                                  \
    SAME_FIELD(skeleton, walked);                                                             \
    SAME_FIELD(skeleton, endedLost);                                                          \
    SAME_FIELD(skeleton, carriedLost);                                                        \
    SAME_FIELD(skeleton, walkCount);                                                          \
    SAME_FIELD(skeleton, walkLost);                                                           \
    SAME_FIELD(skeleton, residentFloor);                                                      \
    SAME_FIELD(skeleton, walkProcess);                                                        \
    SAME_FIELD(skeleton, walkProcessSlot);                                                    \
    SAME_FIELD(skeleton, unchangedTasks);                                                     \
    _Static_assert(sizeof(struct tasktop_kernel_state) == sizeof(struct skeleton##__bss), \
                   "tasktop_kernel_state does not hold the programs' global variables")
SAME_STATE(tasktop_bpf);
SAME_STATE(tasktopiter_bpf);

// The walk's slots (WALK_SLOTS of tasktopshared.bpf.h).
static const size_t walkSlots = 65536, walkBytes = 65536 * sizeof(struct tasktop_record);

static struct tasktop_bpf* loop;
static struct tasktopiter_bpf* iterator;
// MAP_FAILED, not null, stands for no mapping, as that is what mmap returns on failure and what
// tasktop_unload tests.
static void* mapped = MAP_FAILED;

static int mapSlots(struct tasktop_loaded* loaded, int slotsMap) {
    mapped = mmap(NULL, walkBytes, PROT_READ, MAP_SHARED, slotsMap, 0);
    if (mapped == MAP_FAILED) return errno ? errno : EINVAL;
    loaded->walkRecords = (const struct tasktop_record_slot*)mapped;
    loaded->walkSlots = (int)walkSlots;
    return 0;
}

static int loadLoop(struct tasktop_loaded* loaded) {
    errno = 0;
    loop = tasktop_bpf__open_and_load();
    if (!loop) return errno ? errno : EINVAL;
    errno = 0;
    // An attach gives a descriptor above 0 on success. errno is cleared beforehand so that a stale
    // value is not reported, and EINVAL stands in when none was set, since 0 would read as
    // success.
    int failure = tasktop_bpf__task_ending__attach(loop) > 0 ? mapSlots(loaded, loop->maps.walkRecords.map_fd)
                                                             : (errno ? errno : EINVAL);
    if (failure != 0) {
        tasktop_bpf__destroy(loop);
        loop = NULL;
        return failure;
    }
    loaded->state = (struct tasktop_kernel_state*)loop->bss;
    loaded->walkProgram = loop->progs.walk_all.prog_fd;
    // The -1 here and in loadIterator's walkProgram tells the two walks apart: the caller runs
    // walkProgram when it is 0 or more, else reads an iterator made from the link.
    loaded->iteratorLink = -1;
    loaded->endedRing = loop->maps.ended.map_fd;
    return 0;
}

static int loadIterator(struct tasktop_loaded* loaded) {
    errno = 0;
    iterator = tasktopiter_bpf__open_and_load();
    if (!iterator) return errno ? errno : EINVAL;
    errno = 0;
    int link = tasktopiter_bpf__walk_tasks__attach(iterator);
    int failure = 0;
    if (link <= 0)
        failure = errno ? errno : EINVAL;
    else if (tasktopiter_bpf__task_ending__attach(iterator) <= 0)
        failure = errno ? errno : EINVAL;
    else
        failure = mapSlots(loaded, iterator->maps.walkRecords.map_fd);
    if (failure != 0) {
        tasktopiter_bpf__destroy(iterator);
        iterator = NULL;
        return failure;
    }
    loaded->state = (struct tasktop_kernel_state*)iterator->bss;
    loaded->walkProgram = -1;
    loaded->iteratorLink = link;
    loaded->endedRing = iterator->maps.ended.map_fd;
    return 0;
}

int tasktop_load(struct tasktop_loaded* loaded, enum tasktop_walk walk) {
    return walk == TASKTOP_WALK_LOOP ? loadLoop(loaded) : loadIterator(loaded);
}

void tasktop_unload(struct tasktop_loaded* loaded) {
    // Each handle is reset once released, so a second call, or one with nothing loaded, releases
    // nothing.
    if (mapped != MAP_FAILED) munmap(mapped, walkBytes);
    mapped = MAP_FAILED;
    if (loop) tasktop_bpf__destroy(loop);
    if (iterator) tasktopiter_bpf__destroy(iterator);
    loop = NULL;
    iterator = NULL;
    struct tasktop_loaded none = {NULL, -1, -1, NULL, 0, -1};
    *loaded = none;
}
