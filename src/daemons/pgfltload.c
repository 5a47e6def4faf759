/*
 * Loads the BPF programs, attaches them and hands their descriptors and shared memory to the
 * caller. pgflt_load comes first: it sets the file-wide skeleton, which the other functions use
 * without checking it. pgflt_attach_hooks then works through ranges of enum pgflt_hook, and has
 * faults added either by one perf event a CPU or by the switch hook. Failures come back as errno
 * values, saved before the clean-up calls can overwrite errno.
 */
#include "daemons/pgfltload.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemons/lskelcompat.h"

#include "pgflt.lskel.h"

// Stops the build when a field's offset differs between the two structs, since pgflt_load casts a
// pointer to one into a pointer to the other.
#define SAME_FIELD(name)                                                                      \
    _Static_assert(offsetof(struct pgflt_kernel_state, name) == offsetof(struct pgflt_bpf__bss, name), \
                   "pgflt_kernel_state." #name " is not where the programs keep it")
SAME_FIELD(namespaceAddress);
SAME_FIELD(namespaceLevel);
// The 13 words fill up a block: 8 + 4 + 13 * 4 = 64, so faultsKept starts at byte 64.
SAME_FIELD(apartFromTheCounters);
SAME_FIELD(faultsKept);
SAME_FIELD(processesKept);
SAME_FIELD(processesNotKept);
SAME_FIELD(majorFaults);
SAME_FIELD(processes);
SAME_FIELD(nextEndingSlot);
SAME_FIELD(endingNotNoted);
SAME_FIELD(cpusChanged);
SAME_FIELD(freesStarted);
SAME_FIELD(freesDone);
SAME_FIELD(releasedFaults);
SAME_FIELD(releasedProcesses);
// Catches a variable added after the last field, which no offset check would notice.
_Static_assert(sizeof(struct pgflt_kernel_state) == sizeof(struct pgflt_bpf__bss),
               "pgflt_kernel_state does not hold the programs' global variables");

static struct pgflt_bpf* skeleton;

int pgflt_load(struct pgflt_loaded* loaded) {
    // Cleared so that a value left by an earlier call is not taken for the cause; a failure that
    // sets none becomes EINVAL, as 0 would mean success.
    errno = 0;
    skeleton = pgflt_bpf__open_and_load();
    if (!skeleton) return errno ? errno : EINVAL;
    int link = pgflt_bpf__sum_major_faults__attach(skeleton);
    if (link <= 0) {
        int failure = errno ? errno : EINVAL;
        pgflt_bpf__destroy(skeleton);
        skeleton = NULL;
        return failure;
    }
    // Points into the skeleton's own mapping, so the skeleton must not be destroyed after a
    // successful load.
    loaded->state = (struct pgflt_kernel_state*)skeleton->bss;
    loaded->iteratorLink = link;
    loaded->sumReleased = skeleton->progs.sum_released.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_CREATION] = skeleton->progs.task_created.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_END] = skeleton->progs.task_exiting.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_FREE] = skeleton->progs.task_freed.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_LOCK_RELEASED] = skeleton->progs.mmap_lock_released.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_CPU_CHANGING] = skeleton->progs.cpu_changing.prog_fd;
    loaded->hookPrograms[PGFLT_HOOK_SWITCH] = skeleton->progs.task_leaving_cpu.prog_fd;
    return 0;
}

typedef int (*attach_function)(struct pgflt_bpf*);

// The link of each hook, by enum pgflt_hook.
static int* hookLink(int hook) {
    // Must keep the order of enum pgflt_hook, as must the attach table in attachHooks: both are
    // indexed by the same number.
    int* links[PGFLT_HOOK_COUNT] = {&skeleton->links.task_created_fd,       &skeleton->links.task_exiting_fd,
                                    &skeleton->links.task_freed_fd,         &skeleton->links.mmap_lock_released_fd,
                                    &skeleton->links.cpu_changing_fd,       &skeleton->links.task_leaving_cpu_fd};
    return links[hook];
}

// Detaches the hooks from..to-1.
static void detachHooks(int from, int to) {
    for (int hook = from; hook < to; ++hook) {
        close(*hookLink(hook));
        *hookLink(hook) = 0;
    }
}

// Attaches the hooks from..to-1; none on failure.
static int attachHooks(int from, int to) {
    static const attach_function attach[PGFLT_HOOK_COUNT] = {
        pgflt_bpf__task_created__attach,       pgflt_bpf__task_exiting__attach, pgflt_bpf__task_freed__attach,
        pgflt_bpf__mmap_lock_released__attach, pgflt_bpf__cpu_changing__attach, pgflt_bpf__task_leaving_cpu__attach};
    for (int hook = from; hook < to; ++hook) {
        errno = 0;
        if (attach[hook](skeleton) > 0) continue;
        int failure = errno ? errno : EINVAL;
        // The hook that failed has no link and is left out: a failure at hook 2 of 0 to 2 detaches
        // 0 and 1.
        detachHooks(from, hook);
        return failure;
    }
    return 0;
}

// The fault events, one a CPU, kept open for the rest of the process.
static int* faultEvents;
// Entries in use. Offline CPUs are skipped, so an index into faultEvents is not a CPU id.
static int faultEventCount;

static void closeFaultEvents(void) {
    for (int event = 0; event < faultEventCount; ++event) close(faultEvents[event]);
    free(faultEvents);
    faultEvents = NULL;
    faultEventCount = 0;
}

// The number of CPU ids the kernel may use: one more than the highest in
// /sys/devices/system/cpu/possible ("0-14", "0,2-7"), or the configured
// CPUs when it cannot be read.
static long possibleCpus(void) {
    char text[256];
    // Stays -1 when the file cannot be opened, which skips the loop below and leads to the
    // fallback.
    ssize_t got = -1;
    int fd = open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, text, sizeof text - 1);
        close(fd);
    }
    long highest = -1;
    // Takes each run of digits as an id and anything else as a separator: "0,2-7" gives 0, 2 and
    // 7, hence 8 ids. The bound on id keeps a long run of digits from overflowing.
    for (ssize_t at = 0; at < got;) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        long id = 0;
        while (at < got && text[at] >= '0' && text[at] <= '9' && id < 1L << 20) id = id * 10 + (text[at++] - '0');
        if (id > highest) highest = id;
    }
    return highest >= 0 ? highest + 1 : sysconf(_SC_NPROCESSORS_CONF);
}

// The software event of major faults on every online CPU, each running
// major_fault at every fault; a CPU offline now has none (the hot-plug hook
// tells the reader). 0, or an errno value with none left open.
static int openFaultEvents(void) {
    long cpus = possibleCpus();
    if (cpus < 1) return EINVAL;
    faultEvents = calloc((size_t)cpus, sizeof *faultEvents);
    if (!faultEvents) return ENOMEM;
    struct perf_event_attr attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_SW_PAGE_FAULTS_MAJ;
    // An overflow at each single fault, so that the program runs for every one and not for a
    // sample.
    attributes.sample_period = 1;
    // Held back until the program is set on it; the second ioctl starts it.
    attributes.disabled = 1;
    for (long cpu = 0; cpu < cpus; ++cpu) {
        // Process -1 with a CPU number: the faults of whatever task runs on that CPU.
        int event = (int)syscall(SYS_perf_event_open, &attributes, -1, (int)cpu, -1, PERF_FLAG_FD_CLOEXEC);
        if (event < 0 && errno == ENODEV) continue;  // offline
        if (event < 0) {
            int failure = errno;
            closeFaultEvents();
            return failure;
        }
        // Stored before the ioctls, so that closeFaultEvents also closes this one if they fail.
        faultEvents[faultEventCount++] = event;
        if (ioctl(event, PERF_EVENT_IOC_SET_BPF, skeleton->progs.major_fault.prog_fd) != 0 ||
            ioctl(event, PERF_EVENT_IOC_ENABLE, 0) != 0) {
            int failure = errno;
            closeFaultEvents();
            return failure;
        }
    }
    return faultEventCount > 0 ? 0 : ENODEV;
}

int pgflt_attach_hooks(struct pgflt_loaded* loaded, int tryFaultEvents) {
    loaded->faultEvents = 0;
    // The end of a range is excluded: this attaches creation, end and free, which both ways of
    // adding faults need.
    int failure = attachHooks(PGFLT_HOOK_CREATION, PGFLT_HOOK_LOCK_RELEASED);
    if (failure != 0) return failure;
    // The hot-plug hook before the events: a CPU that comes online while they
    // are opened is seen.
    if (tryFaultEvents && attachHooks(PGFLT_HOOK_LOCK_RELEASED, PGFLT_HOOK_SWITCH) == 0) {
        if (openFaultEvents() == 0) {
            loaded->faultEvents = faultEventCount;
            return 0;
        }
        // These two serve only the fault events; the switch hook takes their place.
        detachHooks(PGFLT_HOOK_LOCK_RELEASED, PGFLT_HOOK_SWITCH);
    }
    failure = attachHooks(PGFLT_HOOK_SWITCH, PGFLT_HOOK_COUNT);
    if (failure != 0) detachHooks(PGFLT_HOOK_CREATION, PGFLT_HOOK_LOCK_RELEASED);
    return failure;
}
