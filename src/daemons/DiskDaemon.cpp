#include "daemons/DiskDaemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemons/ioconf.h"
#include "daemons/settings.h"
#include "layout/qlfvocabulary.h"

int iodev_nr = 0;
io_hdr_stats* st_hdr_iodev = nullptr;
io_stats* st_iodev[2] = {nullptr, nullptr};

static unsigned int flags = 0;
static long hz = 0;

// The roots of the last io_sys_init, and the files below them.
static KernelRoots diskRoots;
static std::string diskstatsPath = "/proc/diskstats";
static std::string sysBlockPath = "/sys/block";

long getDiskHZ() { return hz; }
unsigned int getDiskSourceFlags() { return flags; }

// /sys/block, opened once for the existence checks of every reading (and
// again after a failed open, or when the roots change).
static int keptSysBlockFd = -1;

static void forgetSysBlock() {
    if (keptSysBlockFd >= 0) close(keptSysBlockFd);
    keptSysBlockFd = -1;
}

static int sysBlockDirectory() {
    if (keptSysBlockFd < 0) keptSysBlockFd = open(sysBlockPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return keptSysBlockFd;
}

static void useRoots(const KernelRoots& given) {
    diskRoots = given;
    diskstatsPath = diskRoots.proc + "/diskstats";
    sysBlockPath = diskRoots.sys + "/block";
}

void get_HZ() {
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks == -1) {
        std::perror("sysconf");
        return;
    }
    hz = ticks;
}

// ---------------------------------------------------------------------------
// Parsing

static void copyName(char* field, const char* text) {
    size_t length = std::strlen(text);
    if (length > static_cast<size_t>(MAX_NAME_LEN - 1)) length = MAX_NAME_LEN - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// One "%u" or "%lu" conversion: blanks skipped, optional sign, decimal digits.
// A 32-bit field keeps the low 32 bits, as scanf's %u does.
// The kernel's lines are plain spaces and digits: those are read here
// directly; anything else (other blanks, a sign, more than 19 digits) goes to
// strtoull from the start, so the result is always strtoull's.
static bool scanNumber(const char*& cursor, unsigned long long* value) {
    const char* p = cursor;
    while (*p == ' ') ++p;
    if (*p >= '0' && *p <= '9') {
        const char* digits = p;
        unsigned long long number = 0;
        while (*p >= '0' && *p <= '9' && p - digits < 19) number = number * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p < '0' || *p > '9') {
            cursor = p;
            *value = number;
            return true;
        }
    }
    char* end = nullptr;
    unsigned long long number = std::strtoull(cursor, &end, 10);
    if (end == cursor) return false;
    cursor = end;
    *value = number;
    return true;
}

// The eleven counters in the order the kernel prints them (reads, read merges,
// sectors read, read ticks, writes, ..., request ticks); the tick fields are 32-bit.
static void storeCountersInKernelOrder(const unsigned long long field[11], io_stats* st) {
    st->rd_ios = field[0];
    st->rd_merges = field[1];
    st->rd_sectors = field[2];
    st->rd_ticks = static_cast<unsigned int>(field[3]);
    st->wr_ios = field[4];
    st->wr_merges = field[5];
    st->wr_sectors = field[6];
    st->wr_ticks = static_cast<unsigned int>(field[7]);
    st->ios_pgr = static_cast<unsigned int>(field[8]);
    st->tot_ticks = static_cast<unsigned int>(field[9]);
    st->rq_ticks = static_cast<unsigned int>(field[10]);
}

int parseDiskstatsLine(const char* line, unsigned int* major, unsigned int* minor, char* name, size_t nameSize,
                       io_stats* st) {
    const char* cursor = line;
    unsigned long long number = 0;
    if (!scanNumber(cursor, &number)) return 0;
    *major = static_cast<unsigned int>(number);
    if (!scanNumber(cursor, &number)) return 1;
    *minor = static_cast<unsigned int>(number);

    while (*cursor && std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
    if (!*cursor) return 2;
    const char* start = cursor;
    while (*cursor && !std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
    size_t length = static_cast<size_t>(cursor - start);
    if (nameSize > 0) {
        if (length > nameSize - 1) length = nameSize - 1;
        std::memcpy(name, start, length);
        name[length] = '\0';
    }

    unsigned long long field[11];
    int items = 3;
    for (int i = 0; i < 11; ++i) {
        if (!scanNumber(cursor, &field[i])) return items;
        ++items;
    }
    storeCountersInKernelOrder(field, st);
    return items;
}

int parseSysfsStat(const char* text, io_stats* st) {
    unsigned long long field[11] = {};
    const char* cursor = text;
    int items = 0;
    while (items < 11 && scanNumber(cursor, &field[items])) ++items;
    std::memset(st, 0, sizeof *st);
    if (items == 4) {
        // Old partition format: reads, sectors read, writes, sectors written.
        st->rd_ios = field[0];
        st->rd_sectors = field[1];
        st->wr_ios = field[2];
        st->wr_sectors = field[3];
        return items;
    }
    storeCountersInKernelOrder(field, st);
    return items;
}

// Hands every line of data to lineFn, DISKSTATS_LINE_LEN characters at a time
// (the newline counting as one). An unterminated tail shorter than that is
// kept for the next call unless atEnd. Returns the number of bytes consumed.
template <class LineFn>
static size_t forEachLine(const char* data, size_t length, bool atEnd, LineFn&& lineFn) {
    size_t start = 0;
    while (start < length) {
        size_t available = length - start;
        size_t limit = available < static_cast<size_t>(DISKSTATS_LINE_LEN) ? available : DISKSTATS_LINE_LEN;
        const char* newline = static_cast<const char*>(std::memchr(data + start, '\n', limit));
        size_t lineLength;
        if (newline)
            lineLength = static_cast<size_t>(newline - (data + start)) + 1;
        else if (available >= static_cast<size_t>(DISKSTATS_LINE_LEN) || atEnd)
            lineLength = limit;
        else
            break;
        lineFn(data + start, lineLength);
        start += lineLength;
    }
    return start;
}

int countDiskstatsLines(const char* text, size_t length) {
    int count = 0;
    forEachLine(text, length, true, [&count](const char*, size_t) { ++count; });
    return count;
}

// Reads the file once, through a fixed buffer, handing each line to lineFn as
// a terminated string. Returns false when the file cannot be opened.
template <class LineFn>
static bool readLines(const char* path, LineFn&& lineFn) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[16384];
    size_t held = 0;
    auto deliver = [&lineFn](const char* text, size_t length) {
        char line[DISKSTATS_LINE_LEN + 1];
        std::memcpy(line, text, length);
        line[length] = '\0';
        lineFn(line);
    };
    for (;;) {
        ssize_t got = read(fd, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t used = forEachLine(buffer, held, false, deliver);
        std::memmove(buffer, buffer + used, held - used);
        held -= used;
    }
    forEachLine(buffer, held, true, deliver);
    close(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Registry

static void salloc_device(int slots) {
    st_iodev[0] = static_cast<io_stats*>(std::calloc(static_cast<size_t>(slots), sizeof(io_stats)));
    st_iodev[1] = static_cast<io_stats*>(std::calloc(static_cast<size_t>(slots), sizeof(io_stats)));
    st_hdr_iodev = static_cast<io_hdr_stats*>(std::calloc(static_cast<size_t>(slots), sizeof(io_hdr_stats)));
    if (!st_iodev[0] || !st_iodev[1] || !st_hdr_iodev) {
        std::perror("malloc");
        std::exit(4);
    }
}

static int get_diskstats_dev_nr() {
    int count = 0;
    if (!readLines(diskstatsPath.c_str(), [&count](const char*) { ++count; })) return 0;
    return count;
}

static bool hasReadableStat(int dirFd, const char* entry) {
    char path[MAX_NAME_LEN + 16];
    int written = std::snprintf(path, sizeof path, "%s/%s", entry, S_STAT);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) return false;
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

static bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

static int get_sysfs_dev_nr() {
    DIR* dir = opendir(sysBlockPath.c_str());
    if (!dir) return 0;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (isDotEntry(entry->d_name)) continue;
        if (hasReadableStat(dirfd(dir), entry->d_name)) ++count;
    }
    closedir(dir);
    return count;
}

void io_sys_init(const KernelRoots& given) {
    io_sys_free();
    // The naming file is looked for again at the places of these roots.
    if (given.ioconf != diskRoots.ioconf || given.localIoconf != diskRoots.localIoconf) ioc_free();
    useRoots(given);
    int count = get_diskstats_dev_nr();
    if (count > 0) {
        flags = I_F_HAS_DISKSTATS;
    } else {
        count = get_sysfs_dev_nr();
        if (count <= 0) {
            std::fputs("Cannot find disk data\n", stderr);
            std::exit(2);
        }
        flags = I_F_HAS_SYSFS;
    }
    iodev_nr = count + NR_DEV_PREALLOC;
    salloc_device(iodev_nr);
}

// Slot after the one the previous device of this reading matched. A slot's
// name is only ever set to a name no other slot holds, so device names are
// unique among the slots and a match at the hint is the match the search in
// slot order would find; in a steady reading every device hits its hint.
static int slotHint = 0;

static void set_entries_unregistered() {
    slotHint = 0;
    for (int i = 0; i < iodev_nr; ++i)
        if (st_hdr_iodev[i].status == DISK_REGISTERED) st_hdr_iodev[i].status = DISK_UNREGISTERED;
}

// A freed slot keeps its name and counters.
static void free_unregistered_entries() {
    for (int i = 0; i < iodev_nr; ++i)
        if (st_hdr_iodev[i].used && st_hdr_iodev[i].status == DISK_UNREGISTERED) st_hdr_iodev[i].used = 0;
}

static void save_stats(const char* name, const io_stats* st) {
    int slot = -1;
    if (slotHint < iodev_nr && std::strcmp(st_hdr_iodev[slotHint].name, name) == 0) {
        slot = slotHint;
    } else {
        for (int i = 0; i < iodev_nr; ++i) {
            if (std::strcmp(st_hdr_iodev[i].name, name) == 0) {
                slot = i;
                break;
            }
        }
    }
    if (slot < 0) {
        for (int i = 0; i < iodev_nr; ++i) {
            if (!st_hdr_iodev[i].used) {
                slot = i;
                st_hdr_iodev[i].used = 1;
                copyName(st_hdr_iodev[i].name, name);
                std::memset(&st_iodev[0][i], 0, sizeof(io_stats));
                break;
            }
        }
    }
    if (slot < 0) return;  // every slot is taken: not stored in this reading
    slotHint = slot + 1;
    io_hdr_stats* hdr = &st_hdr_iodev[slot];
    // A device that comes back while its old slot is still free (the slot kept
    // its name) takes that slot again and is reported from this reading on.
    if (!hdr->used) hdr->used = 1;
    if (hdr->status == DISK_UNREGISTERED) hdr->status = DISK_REGISTERED;
    st_iodev[1][slot] = *st;
}

// Whole disks and virtual block devices have an entry /sys/block/<name>;
// partitions do not. Real (non-virtual) devices also have <name>/device.
// The entry itself is looked at, not what it links to: in /sys/block it is a
// link into /sys/devices, and following it costs a walk down that tree.
static bool is_device(int sysBlockFd, const char* name, int acceptVirtual) {
    struct stat entry;
    if (sysBlockFd < 0 || fstatat(sysBlockFd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (acceptVirtual) return true;
    char path[DISKSTATS_LINE_LEN + 16];
    int written = std::snprintf(path, sizeof path, "%s/device", name);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) return false;
    return faccessat(sysBlockFd, path, F_OK, 0) == 0;
}

static void read_diskstats_stat() {
    set_entries_unregistered();
    int sysBlockFd = sysBlockDirectory();
    ioc_begin_reading();
    bool opened = readLines(diskstatsPath.c_str(), [sysBlockFd](char* line) {
        unsigned int major = 0, minor = 0;
        char name[DISKSTATS_LINE_LEN + 1];
        io_stats st;
        // Old kernels list partitions with 7 items; those lines are skipped.
        if (parseDiskstatsLine(line, &major, &minor, name, sizeof name, &st) != 14) return;
        for (char* c = name; *c; ++c)
            if (*c == '/') *c = '!';
        if (!is_device(sysBlockFd, name, ACCEPT_VIRTUAL_DEVICES)) return;
        char deviceName[MAX_NAME_LEN];
        copyName(deviceName, name);
        // A name from the naming file is used as it comes ("/" included).
        const char* configured = ioc_name(major, minor, diskRoots);
        if (configured && std::strcmp(configured, name) != 0 && std::strcmp(configured, K_NODEV) != 0)
            copyName(deviceName, configured);
        save_stats(deviceName, &st);
    });
    ioc_end_reading();
    // Unreadable this time: every device keeps its slot and last counters.
    if (!opened) return;
    free_unregistered_entries();
}

static void read_sysfs_file_stat(int sysBlockFd, const char* entry) {
    char path[MAX_NAME_LEN + 16];
    int written = std::snprintf(path, sizeof path, "%s/%s", entry, S_STAT);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) return;
    int fd = openat(sysBlockFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[1024];
    size_t held = 0;
    while (held < sizeof text - 1) {
        ssize_t got = read(fd, text + held, sizeof text - 1 - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
    }
    close(fd);
    text[held] = '\0';
    io_stats st;
    parseSysfsStat(text, &st);
    char deviceName[MAX_NAME_LEN];
    copyName(deviceName, entry);
    save_stats(deviceName, &st);
}

static void read_sysfs_stat() {
    set_entries_unregistered();
    if (DIR* dir = opendir(sysBlockPath.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (isDotEntry(entry->d_name)) continue;
            read_sysfs_file_stat(dirfd(dir), entry->d_name);
        }
        closedir(dir);
    }
    free_unregistered_entries();
}

static void rw_io_stat_loop() {
    if (flags & I_F_HAS_DISKSTATS)
        read_diskstats_stat();
    else if (flags & I_F_HAS_SYSFS)
        read_sysfs_stat();
}

long long* getDataBusMeasurement(std::string** dataBusMeasurementDeviceNames, int* numDataBusMeasurements,
                                 bool print) {
    int slots = st_hdr_iodev ? iodev_nr : 0;
    std::string* names = new std::string[static_cast<size_t>(slots)];
    long long* values = new long long[static_cast<size_t>(slots) * DISK_COUNTER_COUNT]();
    *numDataBusMeasurements = 0;
    if (slots > 0) rw_io_stat_loop();

    int count = 0;
    for (int i = 0; i < slots; ++i) {
        const io_hdr_stats& hdr = st_hdr_iodev[i];
        if (!hdr.used) continue;
        const io_stats& s = st_iodev[1][i];
        if (s.rd_ios == 0 && s.wr_ios == 0) continue;
        if (print && verboseOutput)
            std::printf(
                "name=%s ioi{ rd_sectors=%llu wr_sectors=%llu rd_ios=%llu rd_merges=%llu rd_ticks=%u wr_ios=%llu "
                "wr_merges=%llu wr_ticks=%u ios_pgr=%u tot_ticks=%u rq_ticks=%u }\n",
                hdr.name, s.rd_sectors, s.wr_sectors, s.rd_ios, s.rd_merges, s.rd_ticks, s.wr_ios, s.wr_merges,
                s.wr_ticks, s.ios_pgr, s.tot_ticks, s.rq_ticks);
        names[count] = hdr.name;
        long long* v = values + DISK_COUNTER_COUNT * count;
        v[DISK_READ_SECTORS] = static_cast<long long>(s.rd_sectors);
        v[DISK_WRITTEN_SECTORS] = static_cast<long long>(s.wr_sectors);
        v[DISK_READ_IOS] = static_cast<long long>(s.rd_ios);
        v[DISK_READ_MERGES] = static_cast<long long>(s.rd_merges);
        v[DISK_READ_TICKS] = s.rd_ticks;
        v[DISK_WRITE_IOS] = static_cast<long long>(s.wr_ios);
        v[DISK_WRITE_MERGES] = static_cast<long long>(s.wr_merges);
        v[DISK_WRITE_TICKS] = s.wr_ticks;
        v[DISK_IOS_IN_PROGRESS] = s.ios_pgr;
        v[DISK_TOTAL_TICKS] = s.tot_ticks;
        v[DISK_REQUEST_TICKS] = s.rq_ticks;
        ++count;
    }
    *dataBusMeasurementDeviceNames = names;
    *numDataBusMeasurements = count;
    return values;
}

void io_sys_free() {
    forgetSysBlock();
    std::free(st_iodev[0]);
    std::free(st_iodev[1]);
    std::free(st_hdr_iodev);
    st_iodev[0] = st_iodev[1] = nullptr;
    st_hdr_iodev = nullptr;
    iodev_nr = 0;
}

void resetDiskDaemonForTests() {
    io_sys_free();
    flags = 0;
    useRoots(realKernelRoots());
    resetIoconfForTests();
}
