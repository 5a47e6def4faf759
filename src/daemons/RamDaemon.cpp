// Memory figures from /proc/meminfo, and the short human units of the verbose
// memory table.

#include "daemons/RamDaemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemons/version.h"
#include "utilities/processend.h"

unsigned long long kb_main_total, kb_main_free, kb_main_used, kb_main_shared, kb_main_buffers, kb_main_cached,
    kb_main_available, kb_swap_total, kb_swap_free, kb_swap_used;
unsigned long long kb_active, kb_active_file, kb_anon_pages, kb_bounce, kb_page_cache, kb_commit_limit,
    kb_committed_as, kb_dirty, kb_high_free, kb_high_total, kb_inact_clean, kb_inact_dirty, kb_inact_laundry,
    kb_inact_target, kb_inactive, kb_inactive_file, kb_low_free, kb_low_total, kb_mapped, kb_nfs_unstable,
    kb_pagetables, nr_reversemaps, kb_slab_reclaimable, kb_slab_unreclaimable, kb_slab, kb_swap_cached,
    kb_vmalloc_chunk, kb_vmalloc_total, kb_vmalloc_used, kb_writeback;
unsigned long long kb_min_free;

namespace {

// Sorted in byte-wise order of the names, for the bisection of the parser.
const mem_table_struct mem_table[] = {
    {"Active", &kb_active},
    {"Active(file)", &kb_active_file},
    {"AnonPages", &kb_anon_pages},
    {"Bounce", &kb_bounce},
    {"Buffers", &kb_main_buffers},
    {"Cached", &kb_page_cache},
    {"CommitLimit", &kb_commit_limit},
    {"Committed_AS", &kb_committed_as},
    {"Dirty", &kb_dirty},
    {"HighFree", &kb_high_free},
    {"HighTotal", &kb_high_total},
    {"Inact_clean", &kb_inact_clean},
    {"Inact_dirty", &kb_inact_dirty},
    {"Inact_laundry", &kb_inact_laundry},
    {"Inact_target", &kb_inact_target},
    {"Inactive", &kb_inactive},
    {"Inactive(file)", &kb_inactive_file},
    {"LowFree", &kb_low_free},
    {"LowTotal", &kb_low_total},
    {"Mapped", &kb_mapped},
    {"MemAvailable", &kb_main_available},
    {"MemFree", &kb_main_free},
    {"MemTotal", &kb_main_total},
    {"NFS_Unstable", &kb_nfs_unstable},
    {"PageTables", &kb_pagetables},
    {"ReverseMaps", &nr_reversemaps},
    {"SReclaimable", &kb_slab_reclaimable},
    {"SUnreclaim", &kb_slab_unreclaimable},
    {"Shmem", &kb_main_shared},
    {"Slab", &kb_slab},
    {"SwapCached", &kb_swap_cached},
    {"SwapFree", &kb_swap_free},
    {"SwapTotal", &kb_swap_total},
    {"VmallocChunk", &kb_vmalloc_chunk},
    {"VmallocTotal", &kb_vmalloc_total},
    {"VmallocUsed", &kb_vmalloc_used},
    {"Writeback", &kb_writeback},
};
constexpr size_t MEM_TABLE_COUNT = sizeof mem_table / sizeof mem_table[0];
static_assert(MEM_TABLE_COUNT == 37);

// One buffer for both files; the min_free_kbytes text is read only after the
// meminfo text has been parsed.
char buf[8192];
int meminfo_fd = -1;
int vm_min_free_fd = -1;
// The files below the proc root the descriptors were opened under.
std::string keptProcRoot = "/proc";
std::string meminfoPath = "/proc/meminfo";
std::string minFreePath = "/proc/sys/vm/min_free_kbytes";

// These end the process on the pass thread, while the RAID monitor thread may
// still run: without the static destructors, as the normal end does.
[[noreturn]] void failOpen() {
    fputs(BAD_OPEN_MESSAGE, stderr);
    endProcessWithoutDestructors(102);
}

[[noreturn]] void failRead(const char* path) {
    perror(path);
    endProcessWithoutDestructors(103);
}

// Reads a whole small /proc file through its kept descriptor into buf, from
// its start, in one read.
void readKeptFile(int* fd, const char* path) {
    if (*fd == -1) {
        *fd = open(path, O_RDONLY | O_CLOEXEC);
        if (*fd == -1) failOpen();
    }
    ssize_t got = pread(*fd, buf, sizeof buf - 1, 0);
    if (got < 0) failRead(path);
    buf[got] = '\0';
}

unsigned long long readMinFreeKbytes() {
    readKeptFile(&vm_min_free_fd, minFreePath.c_str());
    return strtoull(buf, nullptr, 10);
}

// The kernel's version code decides only how a missing MemAvailable is
// estimated, so osrelease is read only for a reading that needs it. The
// running kernel's release cannot change, so a version once read is kept;
// a failed reading is tried again the next time it is needed.
std::string osreleasePath = "/proc/sys/kernel/osrelease";
int keptLinuxVersion = -1;
bool linuxVersionKept = false;

int linuxVersionOnce() {
    if (linuxVersionKept) return keptLinuxVersion;
    int version = linuxVersionFromFile(osreleasePath.c_str());
    if (version >= 0) {
        keptLinuxVersion = version;
        linuxVersionKept = true;
    }
    return version;
}

void closeKeptFiles() {
    if (meminfo_fd != -1) close(meminfo_fd);
    if (vm_min_free_fd != -1) close(vm_min_free_fd);
    meminfo_fd = vm_min_free_fd = -1;
    linuxVersionKept = false;
    keptLinuxVersion = -1;
}

void useProcRoot(const std::string& procRoot) {
    closeKeptFiles();
    keptProcRoot = procRoot;
    meminfoPath = procRoot + "/meminfo";
    minFreePath = procRoot + "/sys/vm/min_free_kbytes";
    osreleasePath = procRoot + "/sys/kernel/osrelease";
}

}  // namespace

namespace {

// Byte-wise order of a key of length bytes (no NUL in it) against a name of
// the table, as strcmp orders the key cut out and terminated.
int compareKey(const char* key, size_t length, const char* name) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char a = static_cast<unsigned char>(key[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a != b) return a < b ? -1 : 1;  // a NUL of the name sorts first
    }
    return name[length] == '\0' ? 0 : -1;
}

// Bisection over the sorted table with the key where it stands in the text,
// in byte-wise order of the names, without cutting the key out.
const mem_table_struct* findMemTableEntry(const char* key, size_t length) {
    size_t low = 0, high = MEM_TABLE_COUNT;
    while (low < high) {
        size_t middle = (low + high) / 2;
        int order = compareKey(key, length, mem_table[middle].name);
        if (order == 0) return &mem_table[middle];
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return nullptr;
}

// strtoull(text, nullptr, 10), with the kernel's plain "   16318412 kB"
// read directly; any other form (other blanks, a sign, 20 digits or more) is
// left to strtoull.
unsigned long long valueAfter(const char* text) {
    const char* p = text;
    while (*p == ' ') ++p;
    const char* digits = p;
    unsigned long long value = 0;
    while (*p >= '0' && *p <= '9' && p - digits < 19) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (p > digits && (*p < '0' || *p > '9')) return value;
    return strtoull(text, nullptr, 10);
}

}  // namespace

namespace {
int givenLinuxVersion = 0;
int givenVersion() { return givenLinuxVersion; }
}  // namespace

void parseMeminfoText(const char* text, int linuxVersion, unsigned long long (*readMinFreeKbytes)()) {
    givenLinuxVersion = linuxVersion;
    parseMeminfoTextWith(text, givenVersion, readMinFreeKbytes);
}

void parseMeminfoTextWith(const char* text, int (*linuxVersion)(), unsigned long long (*readMinFreeKbytes)()) {
    // A reading without a MemAvailable line leaves 0 here and gets the estimate.
    kb_main_available = 0;

    // "MemTotal:       16318412 kB"
    const char* head = text;
    for (;;) {
        const char* colon = strchr(head, ':');
        if (!colon) break;
        size_t length = static_cast<size_t>(colon - head);
        if (length < 32) {
            if (const mem_table_struct* found = findMemTableEntry(head, length)) *found->slot = valueAfter(colon + 1);
        }
        const char* newline = strchr(colon + 1, '\n');
        if (!newline) break;
        head = newline + 1;
    }

    kb_main_cached = kb_page_cache + kb_slab_reclaimable;
    kb_swap_used = kb_swap_total - kb_swap_free;
    if (kb_main_available > kb_main_total) kb_main_available = kb_main_free;

    // Buffers and cache can exceed what is not free; used then falls back to total - free.
    long long used = static_cast<long long>(kb_main_total - kb_main_free - kb_main_cached - kb_main_buffers);
    kb_main_used = used < 0 ? kb_main_total - kb_main_free : static_cast<unsigned long long>(used);

    if (kb_main_available == 0) {
        // MemAvailable exists since 3.14; kernels after 2.6.26 get the kernel's
        // own estimate from the low watermark, the file LRU lists and the
        // reclaimable slab; older ones (or an unknown version) count free memory.
        if (readMinFreeKbytes && linuxVersion() > LINUX_VERSION(2, 6, 26)) {
            kb_min_free = readMinFreeKbytes();
            unsigned long long watermark = kb_min_free * 5 / 4;
            unsigned long long fileLru = kb_active_file + kb_inactive_file;
            long long available = static_cast<long long>(
                kb_main_free - watermark + fileLru - (fileLru / 2 < watermark ? fileLru / 2 : watermark) +
                kb_slab_reclaimable - (kb_slab_reclaimable / 2 < watermark ? kb_slab_reclaimable / 2 : watermark));
            kb_main_available = available < 0 ? 0 : static_cast<unsigned long long>(available);
        } else {
            kb_main_available = kb_main_free;
        }
    }
}

void meminfo(const KernelRoots& roots) {
    if (roots.proc != keptProcRoot) useProcRoot(roots.proc);
    readKeptFile(&meminfo_fd, meminfoPath.c_str());
    parseMeminfoTextWith(buf, linuxVersionOnce, readMinFreeKbytes);
}

void resetMeminfoForTests() {
    useProcRoot(realKernelRoots().proc);
    for (const mem_table_struct& entry : mem_table) *entry.slot = 0;
    kb_main_used = kb_main_cached = kb_swap_used = kb_min_free = 0;
}

namespace {
// Truncation to long that stays defined for quotients beyond its range.
long truncated(double value) {
    if (value >= 9.2e18) return 9223372036854775807L;
    return static_cast<long>(value);
}
}  // namespace

double power(unsigned int base, unsigned int expo) {
    double result = 1.0;
    for (unsigned int k = 0; k < expo; ++k) result *= base;
    return result;
}

const char* scale_size(unsigned long long size, int flags, int exp) {
    static char text[8192];
    const char* const units = "BKMGTP";
    const unsigned int intBase = (flags & FREE_SI) ? 1000 : 1024;

    if (!(flags & FREE_HUMANREADABLE)) {
        // Not asked for by the daemon: the size in the unit of exp
        // (0 bytes, 1 kilo, 2 mega, ...), truncated, without a letter.
        double bytes = static_cast<double>(size) * 1024.0;
        snprintf(text, sizeof text, "%ld",
                 truncated(bytes / power(intBase, exp < 0 ? 0u : static_cast<unsigned int>(exp))));
        return text;
    }

    for (int level = 1; units[level - 1]; ++level) {
        const char letter = units[level - 1];
        if (level == 1) {
            snprintf(text, sizeof text, "%ld%c", static_cast<long>(size * 1024), letter);
            if (strlen(text) <= 4) return text;
        } else if (level == 2) {
            long kilo = intBase == 1000 ? truncated(static_cast<double>(size) / 0.9765625)
                                        : static_cast<long>(size);
            snprintf(text, sizeof text, "%ld%c", kilo, letter);
            if (strlen(text) <= 4) return text;
        } else {
            double quotient = static_cast<double>(size) / power(intBase, static_cast<unsigned int>(level - 2));
            snprintf(text, sizeof text, "%.1f%c", static_cast<double>(static_cast<float>(quotient)), letter);
            if (strlen(text) <= 4) return text;
            snprintf(text, sizeof text, "%ld%c", truncated(quotient), letter);
            if (strlen(text) <= 4) return text;
        }
    }
    return text;
}
