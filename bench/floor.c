/*
 * The floor of one measurement pass: the file reads a full pass of quarld
 * needs (all four resources due), and nothing else. No parsing beyond what
 * is needed to know which file to open next, no record, no thread.
 *
 * Per pass, at a 1-second period like the daemon's scheduler (sleep, then
 * pass):
 *   /proc/stat and /proc/meminfo, opened once and read again from the start;
 *   /proc listed through one kept directory stream, and every
 *     /proc/<pid>/stat opened relative to it, read once (799 bytes), closed;
 *   /proc/diskstats opened, read, closed, with one existence check of the
 *     entry under /sys/block (not followed) for every device line of at
 *     least 14 fields, and one look for the device naming file (both paths);
 *   the interfaces listed with getifaddrs (link-level entries, virbr0*
 *     left out) and their tx_bytes and rx_bytes files read from the start,
 *     opened at the first pass that lists the interface and kept open.
 *
 * After every pass one byte is written to standard output, so that a
 * watcher (bench/run) can tell how many passes are done.
 *
 * Usage: floor [--no-scan] [--thread] [--append] [PASSES]   (0 or nothing: run until killed)
 *   --no-scan  leave out the /proc/<pid>/stat reads (the listing of /proc
 *              too): the floor of everything but the per-process scan.
 *   --thread   make each pass on a thread of its own, started and joined per
 *              pass on one stack mapped once, as quarld does.
 *   --append   end each pass by appending a record of a measurement record's
 *              size (650 bytes) to ./floor-record.PID with one open, write and
 *              close, as quarld appends its records.
 *   --thread --append: the floor of quarld's design, which the plain floor
 *              leaves out.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char buffer[65536];

static int statFd = -1;
static int meminfoFd = -1;
static DIR* proc = NULL;
static int sysBlockFd = -1;

static void readKept(int fd) {
    ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    if (got > 0) buffer[got] = '\0';
}

static void readProcesses(void) {
    int procFd = dirfd(proc);
    rewinddir(proc);
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        char path[32];
        size_t length = strlen(name);
        if (length > 20) continue;
        memcpy(path, name, length);
        memcpy(path + length, "/stat", sizeof "/stat");
        int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[800];
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        (void)got;
    }
}

static void readDisks(void) {
    int fd = open("/proc/diskstats", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t held = 0;
    ssize_t got;
    while (held < sizeof buffer - 1 && (got = read(fd, buffer + held, sizeof buffer - 1 - held)) > 0)
        held += (size_t)got;
    close(fd);
    buffer[held] = '\0';
    for (char* line = buffer; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = '\0';
        /* The device name is the third field; lines of fewer than 14 are skipped. */
        int fields = 0;
        char* name = NULL;
        for (char* c = line; *c;) {
            while (*c == ' ' || *c == '\t') ++c;
            if (!*c) break;
            char* start = c;
            while (*c && *c != ' ' && *c != '\t') ++c;
            if (++fields == 3) name = start;
            if (fields == 3 && *c) *c++ = '\0';
        }
        if (fields >= 14 && name) {
            for (char* c = name; *c; ++c)
                if (*c == '/') *c = '!';
            struct stat entry;
            (void)fstatat(sysBlockFd, name, &entry, AT_SYMLINK_NOFOLLOW);
        }
        if (!end) break;
        line = end + 1;
    }
    /* No naming file on the machines measured: both paths fail to open. */
    for (int i = 0; i < 2; ++i) {
        int naming = open(i == 0 ? "/etc/sysconfig/sysstat.ioconf" : "./sysstat.ioconf", O_RDONLY | O_CLOEXEC);
        if (naming >= 0) close(naming);
    }
}

/* The counter files, kept open by interface name. */
#define KEPT 64
static struct {
    char name[IF_NAMESIZE];
    int fd[2];
} kept[KEPT];
static int keptCount = 0;

static int counterFile(const char* interfaceName, int which) {
    int k = 0;
    while (k < keptCount && strcmp(kept[k].name, interfaceName) != 0) ++k;
    if (k == keptCount) {
        if (keptCount == KEPT || strlen(interfaceName) >= IF_NAMESIZE) return -1;
        strcpy(kept[k].name, interfaceName);
        kept[k].fd[0] = kept[k].fd[1] = -1;
        ++keptCount;
    }
    if (kept[k].fd[which] < 0) {
        char path[512];
        snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", interfaceName,
                 which == 0 ? "tx_bytes" : "rx_bytes");
        kept[k].fd[which] = open(path, O_RDONLY | O_CLOEXEC);
    }
    return kept[k].fd[which];
}

static void readStatistic(const char* interfaceName, int which) {
    int fd = counterFile(interfaceName, which);
    if (fd < 0) return;
    char text[128];
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    (void)got;
}

static void readInterfaces(void) {
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (strncmp(entry->ifa_name, "virbr0", 6) == 0) continue;
        readStatistic(entry->ifa_name, 0);
        readStatistic(entry->ifa_name, 1);
    }
    freeifaddrs(list);
}

static int scanProcesses = 1;
static int appendRecord = 0;
static char recordPath[64];

static void appendOneRecord(void) {
    static char record[650];
    if (record[0] == '\0') {
        memset(record, 'x', sizeof record - 1);
        record[sizeof record - 1] = '\n';
    }
    int fd = open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, record, sizeof record);
    (void)written;
    close(fd);
}

static void onePass(void) {
    readKept(statFd);
    readKept(meminfoFd);
    if (scanProcesses) readProcesses();
    readDisks();
    readInterfaces();
    if (appendRecord) appendOneRecord();
}

static void* passThread(void* unused) {
    (void)unused;
    onePass();
    return NULL;
}

static pthread_attr_t threadAttributes;

static int threadStack(void) {
    size_t size = 8u << 20;
    void* stack = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
    return stack != MAP_FAILED && pthread_attr_init(&threadAttributes) == 0 &&
           pthread_attr_setstack(&threadAttributes, stack, size) == 0;
}

int main(int argc, char** argv) {
    int first = 1;
    int onThread = 0;
    for (; argc > first && argv[first][0] == '-'; ++first) {
        if (strcmp(argv[first], "--no-scan") == 0) scanProcesses = 0;
        else if (strcmp(argv[first], "--thread") == 0) onThread = 1;
        else if (strcmp(argv[first], "--append") == 0) appendRecord = 1;
        else {
            fprintf(stderr, "floor: unknown option %s\n", argv[first]);
            return 2;
        }
    }
    if (onThread && !threadStack()) {
        perror("floor: thread stack");
        return 1;
    }
    long passes = argc > first ? strtol(argv[first], NULL, 10) : 0;
    snprintf(recordPath, sizeof recordPath, "floor-record.%d", (int)getpid());
    statFd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    meminfoFd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    proc = opendir("/proc");
    sysBlockFd = open("/sys/block", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (statFd < 0 || meminfoFd < 0 || !proc || sysBlockFd < 0) {
        perror("floor");
        return 1;
    }
    for (long done = 0; passes <= 0 || done < passes; ++done) {
        struct timespec second = {1, 0};
        while (nanosleep(&second, &second) != 0) {
        }
        if (onThread) {
            pthread_t thread;
            if (pthread_create(&thread, &threadAttributes, passThread, NULL) != 0 || pthread_join(thread, NULL) != 0)
                return 1;
        } else {
            onePass();
        }
        if (write(1, ".", 1) != 1) return 1;
    }
    return 0;
}
