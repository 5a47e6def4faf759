// Major page faults of all live processes, from the BPF task iterator of
// src/bpf/pgflt.bpf.c, embedded as a bpftool skeleton.

#include "pgfltbpf.h"

#ifdef QUARLD_BPF

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "pgflt.skel.h"

namespace {

// Loaded and attached for the rest of the process.
pgflt_bpf* skeleton = nullptr;
bpf_link* iteratorLink = nullptr;
bool opened = false;
int openResult = 0;

// What the program writes at the end of a run.
struct TaskFaultsRecord {
    uint64_t majorFaults;
    uint64_t processes;
};

// libbpf reports every failed step on standard error by default; where the
// iterator is unavailable (no root, no BTF) that is expected, not an error.
int ignoreLibbpfMessage(libbpf_print_level, const char*, va_list) { return 0; }

int loadAndAttach() {
    libbpf_set_print(ignoreLibbpfMessage);
    skeleton = pgflt_bpf__open_and_load();
    if (!skeleton) return errno ? errno : EINVAL;
    iteratorLink = bpf_program__attach_iter(skeleton->progs.sum_major_faults, nullptr);
    if (!iteratorLink) {
        int failure = errno ? errno : EINVAL;
        pgflt_bpf__destroy(skeleton);
        skeleton = nullptr;
        return failure;
    }
    return 0;
}

// Reads the run's one record; the iterator runs in the kernel during the reads.
bool readRecord(int iteratorFd, TaskFaultsRecord* record) {
    char* into = reinterpret_cast<char*>(record);
    size_t held = 0;
    while (held < sizeof *record) {
        ssize_t got = read(iteratorFd, into + held, sizeof *record - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        held += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int openTaskIterator() {
    if (!opened) {
        openResult = loadAndAttach();
        opened = true;
    }
    return openResult;
}

bool readTaskIterator(task_faults_t* faults) {
    if (!iteratorLink) return false;
    int iteratorFd = bpf_iter_create(bpf_link__fd(iteratorLink));
    if (iteratorFd < 0) return false;
    TaskFaultsRecord record{};
    bool complete = readRecord(iteratorFd, &record);
    close(iteratorFd);
    if (!complete) return false;
    faults->majorFaults = record.majorFaults;
    faults->processes = static_cast<int>(record.processes);
    return true;
}

#else

int openTaskIterator() { return TASK_ITERATOR_NOT_BUILT; }

bool readTaskIterator(task_faults_t*) { return false; }

#endif
