// Major page faults of all live processes, from /proc/<pid>/stat or, when
// they can be loaded, from the BPF programs of pgfltbpf.cpp.

#include "daemons/pgflt.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "daemons/pgfltbpf.h"
#include "daemons/settings.h"

int page_faults = 0;

namespace {

// The proc root, listed again on every count through the same descriptor
// (opened again when the root differs from the last count's).
DIR* procDirectory = nullptr;
std::string procDirectoryRoot = "/proc";

// Chosen once at start-up by choosePageFaultSource.
bool fromPageFaultPrograms = false;

// The blanks between fields, looked up rather than compared three times per
// byte: this loop runs over every process at every RAM pass.
struct BlankTable {
    bool blank[256] = {};
    constexpr BlankTable() { blank[' '] = blank['\t'] = blank['\n'] = true; }
};
constexpr BlankTable BLANKS;

inline bool isBlank(char c) { return BLANKS.blank[static_cast<unsigned char>(c)]; }

// One open, one read of at most 799 bytes, one close; adds the process's
// major faults to page_faults and returns 1 when it was counted.
int countStat(int directoryFd, const char* path) {
    int fd = openat(directoryFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // the process has ended
    char text[800];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got < 80) return 0;
    text[got] = '\0';
    unsigned long long majorFaults = 0;
    if (!majorFaultsFromStatText(text, static_cast<size_t>(got), &majorFaults)) return 0;
    page_faults = static_cast<int>(static_cast<unsigned int>(page_faults) + static_cast<unsigned int>(majorFaults));
    return 1;
}

// Counts every entry whose name begins with a digit; returns the number of processes counted.
int countProcesses(DIR* directory) {
    int processes = 0;
    int directoryFd = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;  // "self", "sys", ...
        char path[32];  // "<pid>/stat"
        size_t length = 0;
        while (length < 20 && name[length] >= '0' && name[length] <= '9') {
            path[length] = name[length];
            ++length;
        }
        memcpy(path + length, "/stat", sizeof "/stat");
        processes += countStat(directoryFd, path);
    }
    return processes;
}

RC finishCount(long long* pageFaults, int processes) {
    if (verboseOutput) printf("%d page faults in %d processes\n", page_faults, processes);
    *pageFaults = page_faults;
    return RC_OK;
}

// The iterator's 64-bit sum kept to 32 bits, as the scan's running sum wraps.
int countWithTaskIterator(const task_faults_t& faults) {
    page_faults = static_cast<int>(static_cast<unsigned int>(faults.majorFaults));
    return faults.processes;
}

void printPageFaultSource(int iteratorState) {
    if (iteratorState == 0 && keptSumState() == 0)
        printf("Page faults kept in the kernel by BPF programs\n");
    else if (iteratorState == 0)
        printf("Page faults from the BPF task iterator (no kept sum: %s)\n", strerror(keptSumState()));
    else if (iteratorState == PAGE_FAULT_PROGRAMS_NOT_BUILT)
        printf("Page faults from /proc (built without the BPF task iterator)\n");
    else
        printf("Page faults from /proc (no BPF task iterator: %s)\n", strerror(iteratorState));
}

}  // namespace

bool majorFaultsFromStatText(const char* text, size_t length, unsigned long long* majorFaults) {
    if (length < 80) return false;
    // The command name may hold blanks and parentheses; it ends at the last ")".
    const char* close = static_cast<const char*>(memrchr(text, ')', length));
    if (!close) return false;
    // "1234 (cmd) S 1 1234 1234 0 -1 4194560 1520 0 37 0 ..."
    //             state ppid pgrp session tty tpgid flags minflt cminflt majflt
    const char* p = close + 1;
    const char* end = text + length;
    for (int field = 1; field < 10; ++field) {
        while (p < end && isBlank(*p)) ++p;
        while (p < end && !isBlank(*p)) ++p;
    }
    while (p < end && isBlank(*p)) ++p;
    unsigned long long value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long long>(*p++ - '0');
    *majorFaults = value;
    return true;
}

int stat2proc(int pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return countStat(AT_FDCWD, path);
}

void choosePageFaultSource() {
    int iteratorState = loadPageFaultPrograms();
    fromPageFaultPrograms = iteratorState == 0;
    if (verboseOutput) printPageFaultSource(iteratorState);
}

RC getPageFaults(long long* pageFaults, const KernelRoots& roots) {
    // A reading of the BPF programs that fails (no descriptor left for a walk) is made up for by the scan.
    task_faults_t faults;
    if (fromPageFaultPrograms && readKeptSum(&faults)) {
        page_faults = 0;
        return finishCount(pageFaults, countWithTaskIterator(faults));
    }
    return scanPageFaults(pageFaults, roots);
}

RC scanPageFaults(long long* pageFaults, const KernelRoots& roots) {
    page_faults = 0;
    int processes = 0;
    if (roots.proc != procDirectoryRoot) {
        if (procDirectory) closedir(procDirectory);
        procDirectory = nullptr;
        procDirectoryRoot = roots.proc;
    }
    if (procDirectory)
        rewinddir(procDirectory);
    else
        procDirectory = opendir(procDirectoryRoot.c_str());  // kept open; retried on the next count when it fails
    if (procDirectory) processes = countProcesses(procDirectory);
    return finishCount(pageFaults, processes);
}
