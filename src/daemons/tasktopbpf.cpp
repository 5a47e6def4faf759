// The task programs of src/bpf/tasktop.bpf.c, embedded as a light skeleton
// (tasktopload.c); the ended processes' ring read with libbpf.

#include "daemons/tasktopbpf.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemons/tasktopload.h"

namespace {

tasktop_loaded programs{};
ring_buffer* endedRing = nullptr;
bool opened = false;
int openResult = 0;
std::vector<tasktop_record>* ringInto = nullptr;  // during a walk's consume only

int takeEnded(void*, void* data, size_t size) {
    if (size >= sizeof(tasktop_record) && ringInto) {
        tasktop_record record;
        std::memcpy(&record, data, sizeof record);
        ringInto->push_back(record);
    }
    return 0;
}

int loadAndAttach() {
    int failure = tasktop_load(&programs);
    if (failure != 0) return failure;
    errno = 0;
    endedRing = ring_buffer__new(programs.endedRing, takeEnded, nullptr, nullptr);
    return endedRing ? 0 : (errno ? errno : EINVAL);
}

// Reads the walk's records straight into `records` (after those it holds);
// the iterator runs in the kernel during the reads.
bool readWalk(int iteratorFd, std::vector<tasktop_record>& records) {
    constexpr size_t CHUNK = 1024;  // records of room added at a time
    const size_t first = records.size();
    size_t bytes = 0;  // read since `first`
    for (;;) {
        size_t room = (records.size() - first) * sizeof(tasktop_record) - bytes;
        if (room < sizeof(tasktop_record)) {
            records.resize(records.size() + CHUNK);
            room += CHUNK * sizeof(tasktop_record);
        }
        char* into = reinterpret_cast<char*>(records.data() + first) + bytes;
        ssize_t got = read(iteratorFd, into, room);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            records.resize(first + bytes / sizeof(tasktop_record));
            return got == 0 && bytes % sizeof(tasktop_record) == 0;
        }
        bytes += static_cast<size_t>(got);
    }
}

}  // namespace

int loadTaskTopPrograms() {
    if (!opened) {
        openResult = loadAndAttach();
        opened = true;
    }
    return openResult;
}

bool walkTaskTop(std::vector<tasktop_record>& records) {
    if (!endedRing) return false;
    int iteratorFd = bpf_iter_create(programs.iteratorLink);
    if (iteratorFd < 0) return false;
    bool complete = readWalk(iteratorFd, records);
    close(iteratorFd);
    ringInto = &records;
    ring_buffer__consume(endedRing);
    ringInto = nullptr;
    return complete;
}

unsigned long long taskTopEndedLost() {
    return programs.state ? __atomic_load_n(&programs.state->endedLost, __ATOMIC_RELAXED) : 0;
}
