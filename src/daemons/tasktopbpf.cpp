// The task programs of src/bpf/tasktop.bpf.c, embedded as a light skeleton
// (tasktopload.c); their rings read with libbpf.

#include "daemons/tasktopbpf.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemons/tasktopload.h"

namespace {

tasktop_loaded programs{};
ring_buffer* rings = nullptr;  // the walk's records and the ended processes
// Set after the first attempt whether it worked or not, so a failed load is not tried again: later
// calls get the stored openResult.
bool opened = false;
int openResult = 0;
std::vector<tasktop_record>* ringInto = nullptr;  // during a walk's consume only

// Runs inside ring_buffer__consume. While ringInto is null the record is dropped, yet the 0
// returned still lets the consume go on, which is how loadAndAttach empties the ring.
int takeRecord(void*, void* data, size_t size) {
    if (size >= sizeof(tasktop_record) && ringInto) {
        tasktop_record record;
        std::memcpy(&record, data, sizeof record);
        ringInto->push_back(record);
    }
    return 0;
}

int loadAndAttach(bool iteratorOnly) {
    // Starting from EINVAL sends an iteratorOnly call straight to the second load without trying
    // the loop. When both loads fail, the iterator's error is the one returned.
    int failure = iteratorOnly ? EINVAL : tasktop_load(&programs, TASKTOP_WALK_LOOP);
    if (failure != 0) failure = tasktop_load(&programs, TASKTOP_WALK_ITERATOR);
    if (failure != 0) return failure;
    errno = 0;
    rings = ring_buffer__new(programs.endedRing, takeRecord, nullptr, nullptr);
    if (!rings) return errno ? errno : EINVAL;
    // What the ring held before: nothing of a walk.
    ring_buffer__consume(rings);
    return 0;
}

// The iterator's program runs while an iterator made from its link is read;
// it gives no bytes (its records are in the slots).
bool runIterator() {
    int iteratorFd = bpf_iter_create(programs.iteratorLink);
    if (iteratorFd < 0) return false;
    char ignored[64];
    ssize_t got;
    // Reading is what drives the walk. A read of 0 is its end, an interrupted read is repeated,
    // and another error leaves got negative, so the walk counts as not run.
    do got = read(iteratorFd, ignored, sizeof ignored);
    while (got > 0 || (got < 0 && errno == EINTR));
    close(iteratorFd);
    return got == 0;
}

}  // namespace

int loadTaskTopPrograms(bool iteratorOnly) {
    if (!opened) {
        openResult = loadAndAttach(iteratorOnly);
        opened = true;
    }
    return openResult;
}

bool walkTaskTop(std::vector<tasktop_record>& ended, const tasktop_record** walked, size_t* count,
                 unsigned long long residentFloor) {
    *walked = nullptr;
    *count = 0;
    if (!rings || openResult != 0) return false;
    __atomic_store_n(&programs.state->residentFloor, residentFloor, __ATOMIC_RELAXED);
    // The lost count is compared with itself after the walk, so losses of earlier walks do not
    // make this one fail.
    unsigned long long lostBefore = __atomic_load_n(&programs.state->walkLost, __ATOMIC_RELAXED);
    bool ran;
    if (programs.walkProgram >= 0) {
        bpf_test_run_opts run{};
        run.sz = sizeof run;
        ran = bpf_prog_test_run_opts(programs.walkProgram, &run) == 0;
    } else {
        ran = runIterator();
    }
    if (ran) {
        *walked = reinterpret_cast<const tasktop_record*>(programs.walkRecords);
        *count = std::min<size_t>(__atomic_load_n(&programs.state->walkCount, __ATOMIC_ACQUIRE),
                                  static_cast<size_t>(programs.walkSlots));
    }
    // The ring is drained even when the walk failed, so the processes that ended still reach the
    // caller. The pointer is cleared afterwards because `ended` belongs to the caller.
    ringInto = &ended;
    ring_buffer__consume(rings);
    ringInto = nullptr;
    return ran && __atomic_load_n(&programs.state->walkLost, __ATOMIC_RELAXED) == lostBefore;
}

unsigned long long taskTopEndedLost() {
    return programs.state ? __atomic_load_n(&programs.state->endedLost, __ATOMIC_RELAXED) : 0;
}

unsigned long long taskTopUnchangedForTests() {
    return programs.state ? __atomic_load_n(&programs.state->unchangedTasks, __ATOMIC_RELAXED) : 0;
}

TaskTopWalk taskTopWalk() {
    if (!rings || openResult != 0) return TaskTopWalk::None;
    return programs.walkProgram >= 0 ? TaskTopWalk::Loop : TaskTopWalk::Iterator;
}

int reloadTaskTopProgramsForTests(bool iteratorOnly) {
    // The reader goes before tasktop_unload, since it was made from the ring's map descriptor,
    // which belongs to the loaded object.
    if (rings) ring_buffer__free(rings);
    rings = nullptr;
    tasktop_unload(&programs);
    openResult = loadAndAttach(iteratorOnly);
    opened = true;
    return openResult;
}
