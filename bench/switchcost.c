// What the kernel's work costs the rest of the machine while quarld's BPF
// programs are attached: nanoseconds per context switch (two processes on one
// CPU passing a byte back and forth through pipes), microseconds per process
// started, ended and reaped (fork, _exit, waitpid), and nanoseconds per major
// fault (a fresh file-backed mapping touched page by page after the file is
// dropped from the page cache). Prints one line per figure, the best of
// ROUNDS rounds. -m measures one figure only (switch, process or fault).
//
// Usage: switchcost [-c CPU] [-r ROUNDS] [-d DIRECTORY] [-m switch|process|fault]
//   (DIRECTORY on a disk, for the faults)

#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct options {
    int cpu;
    int rounds;
    const char* directory;
    const char* measure;  // NULL: all three
};

static double seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Nanoseconds per switch: each round trip is two switches.
static double switchCost(int trips) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return -1;
    pid_t echo = fork();
    if (echo == 0) {
        close(there[1]);
        close(back[0]);
        char byte;
        while (read(there[0], &byte, 1) == 1 && write(back[1], &byte, 1) == 1) {
        }
        _exit(0);
    }
    char byte = 'q';
    double start = seconds();
    for (int t = 0; t < trips; ++t)
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) break;
    double elapsed = seconds() - start;
    close(there[1]);
    waitpid(echo, NULL, 0);
    close(there[0]);
    close(back[0]);
    close(back[1]);
    return elapsed / trips / 2 * 1e9;
}

static double processCost(int processes) {
    double start = seconds();
    for (int p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, NULL, 0);
    }
    return (seconds() - start) / processes * 1e6;
}

// Nanoseconds per major fault, reading ahead off.
static double faultCost(const char* directory, size_t pages) {
    char path[4096];
    snprintf(path, sizeof path, "%s/switchcost.%d", directory, (int)getpid());
    size_t size = pages * (size_t)sysconf(_SC_PAGESIZE);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    unlink(path);
    char* bytes = malloc(size);
    memset(bytes, 'q', size);
    int written = write(fd, bytes, size) == (ssize_t)size && fsync(fd) == 0;
    free(bytes);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char* mapping = written ? mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapping == MAP_FAILED) return -1;
    madvise(mapping, size, MADV_RANDOM);
    volatile long sum = 0;
    double start = seconds();
    for (size_t at = 0; at < size; at += (size_t)sysconf(_SC_PAGESIZE)) sum += mapping[at];
    double elapsed = seconds() - start;
    munmap(mapping, size);
    return elapsed / (double)pages * 1e9;
}

static double best(double a, double b) { return a < 0 || (b >= 0 && b < a) ? b : a; }

int main(int argc, char** argv) {
    struct options options = {(int)sysconf(_SC_NPROCESSORS_ONLN) - 1, 5, ".", NULL};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-c") == 0) options.cpu = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-r") == 0) options.rounds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-d") == 0) options.directory = argv[i + 1];
        else if (strcmp(argv[i], "-m") == 0) options.measure = argv[i + 1];
    }
    int all = options.measure == NULL;
    int switches = all || strcmp(options.measure, "switch") == 0;
    int processes = all || strcmp(options.measure, "process") == 0;
    int faults = all || strcmp(options.measure, "fault") == 0;
    pinTo(options.cpu);
    double perSwitch = -1, perProcess = -1, perFault = -1;
    for (int round = 0; round < options.rounds; ++round) {
        if (switches) perSwitch = best(perSwitch, switchCost(200000));
        if (processes) perProcess = best(perProcess, processCost(2000));
        if (faults) perFault = best(perFault, faultCost(options.directory, 2048));
    }
    if (switches) printf("context switch %.0f ns\n", perSwitch);
    if (processes) printf("process started, ended and reaped %.1f us\n", perProcess);
    if (faults) printf("major fault %.0f ns\n", perFault);
    return 0;
}
