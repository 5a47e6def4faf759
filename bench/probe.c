/*
 * Looks at running processes from the outside, for bench/run.
 *
 * Usage: probe PID...
 * Prints one line per process:
 *   PID CPU_NS PEAK_RSS_KB RSS_KB PRIVATE_DIRTY_KB
 * CPU_NS is the process's own CPU clock (all its threads, ended ones
 * included) in nanoseconds; PEAK_RSS_KB and RSS_KB are VmHWM and VmRSS of
 * /proc/PID/status; PRIVATE_DIRTY_KB is Private_Dirty of
 * /proc/PID/smaps_rollup. A value that cannot be read is -1.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

static long long cpuNanoseconds(pid_t pid) {
    clockid_t clock;
    struct timespec now;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return -1;
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Value in kB of the line "KEY: value kB" of a /proc file, or -1. */
static long long kilobytes(pid_t pid, const char* file, const char* key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE* in = fopen(path, "re");
    if (!in) return -1;
    char line[256];
    size_t keyLength = strlen(key);
    long long value = -1;
    while (fgets(line, sizeof line, in)) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            value = strtoll(line + keyLength + 1, NULL, 10);
            break;
        }
    }
    fclose(in);
    return value;
}

int main(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        pid_t pid = (pid_t)strtol(argv[k], NULL, 10);
        printf("%d %lld %lld %lld %lld\n", (int)pid, cpuNanoseconds(pid), kilobytes(pid, "status", "VmHWM"),
               kilobytes(pid, "status", "VmRSS"), kilobytes(pid, "smaps_rollup", "Private_Dirty"));
    }
    return 0;
}
