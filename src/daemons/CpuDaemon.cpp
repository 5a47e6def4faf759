// CPU usage from the cumulative tick counters of /proc/stat.
//
// The collector keeps its state in the process-wide variables below and in the
// static stream, table and buffer of cpus_refresh. Only the measurement thread
// reads counters, and never two at once, so nothing here takes a lock.

#include "daemons/CpuDaemon.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemons/settings.h"

long long smp_num_cpus = 1;
int Numa_node_tot = 0;
int (*Numa_max_node)(void) = nullptr;
int (*Numa_node_of_cpu)(int) = nullptr;
void* Libnuma_handle = nullptr;
const char* Myname = nullptr;

namespace {

// The collector's messages, in stab_type order.
const char* const STAB_TEXTS[] = {
    "failed memory allocation",
    "failed memory re-allocation",
    "failed /proc/stat read",
    "failed /proc/stat open: %s",
};
// State kept between readings. The stream is a plain descriptor read from its
// start with pread: one system call per reading once the buffer holds the
// whole text, and no stdio buffer to discard.
int statFd = -1;
std::string statProcRoot = "/proc";  // the proc root statFd was opened under
std::string statPath = "/proc/stat";
CPU_t* cpuTable = nullptr;
char* statBuffer = nullptr;
size_t statBufferSize = 0;
long long tableCpuCount = -1;  // CPU count the table was sized for

constexpr size_t STAT_BUFFER_STEP = 1024;

// NUMA node of each CPU number as libnuma answered it, so that a reading asks
// libnuma (which allocates a bit mask and walks every node per question) only
// for a CPU number it has not seen before. libnuma keeps the CPU masks of the
// nodes it has read for the life of the process, so its answer for a CPU
// number never changes and the kept one is the answer it would give again.
constexpr int NODE_UNKNOWN = -2147483647 - 1;
int* nodeOfCpuCache = nullptr;
int nodeOfCpuCacheSize = 0;

int cachedNodeOfCpu(int cpu) {
    if (cpu < 0) return Numa_node_of_cpu(cpu);
    if (cpu >= nodeOfCpuCacheSize) {
        int size = cpu + 1 > 2 * nodeOfCpuCacheSize ? cpu + 1 : 2 * nodeOfCpuCacheSize;
        int* grown = static_cast<int*>(realloc(nodeOfCpuCache, static_cast<size_t>(size) * sizeof(int)));
        if (!grown) return Numa_node_of_cpu(cpu);
        for (int k = nodeOfCpuCacheSize; k < size; ++k) grown[k] = NODE_UNKNOWN;
        nodeOfCpuCache = grown;
        nodeOfCpuCacheSize = size;
    }
    if (nodeOfCpuCache[cpu] == NODE_UNKNOWN) nodeOfCpuCache[cpu] = Numa_node_of_cpu(cpu);
    return nodeOfCpuCache[cpu];
}

void forgetNodesOfCpus() {
    free(nodeOfCpuCache);
    nodeOfCpuCache = nullptr;
    nodeOfCpuCacheSize = 0;
}

const char* message(stab_type type) { return STAB_TEXTS[type]; }

// "<Myname>: <text>\n" cut to 256 bytes, then the system's error printer adds
// ": <description of errno>\n". Reports only; the process goes on.
void error_exit(const char* text) {
    int savedErrno = errno;
    char line[256];
    snprintf(line, sizeof line, "%s: %s\n", Myname ? Myname : "", text);
    errno = savedErrno;
    perror(line);
}

const char* fmtmk(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* fmtmk(const char* format, ...) {
    static char text[2048];
    int savedErrno = errno;
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    errno = savedErrno;
    return text;
}

void* alloc_c(size_t size) {
    void* p = size ? calloc(1, size) : nullptr;
    if (!p) error_exit(message(FAIL_alloc_c_txt));
    return p;
}

// On failure the old block stays valid and null is returned.
void* alloc_r(void* pointer, size_t size) {
    void* p = size ? realloc(pointer, size) : nullptr;
    if (!p) error_exit(message(FAIL_alloc_r_txt));
    return p;
}

void cpuinfo() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    smp_num_cpus = online < 1 ? 1 : online;
}

// Number scanning bounded by the end of the line: a cpu line that stops early
// never takes its missing fields from the line below.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool scanTicks(const char*& p, TIC_t& out) {
    while (isBlank(*p)) ++p;
    if (*p < '0' || *p > '9') return false;
    TIC_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<TIC_t>(*p++ - '0');
    out = value;
    return true;
}

bool scanInt(const char*& p, int& out) {
    while (isBlank(*p)) ++p;
    bool negative = *p == '-';
    const char* q = negative || *p == '+' ? p + 1 : p;
    if (*q < '0' || *q > '9') return false;
    unsigned int value = 0;
    while (*q >= '0' && *q <= '9') value = value * 10 + static_cast<unsigned int>(*q++ - '0');
    out = static_cast<int>(negative ? 0u - value : value);
    p = q;
    return true;
}

// Reads up to eight counters into u ... z; returns how many were read.
int scanCounters(const char*& p, CT_t& ct) {
    TIC_t* fields[] = {&ct.u, &ct.n, &ct.s, &ct.i, &ct.w, &ct.x, &ct.y, &ct.z};
    int count = 0;
    for (TIC_t* field : fields) {
        if (!scanTicks(p, *field)) break;
        ++count;
    }
    return count;
}

}  // namespace

int parseCpuStatText(const char* text, CPU_t* table, long long cpuCount, int nodeCount, int (*nodeOfCpu)(int)) {
    if (!text || !table || cpuCount < 1) return 0;
    if (!nodeOfCpu) nodeCount = 0;
    CPU_t& sum = table[cpuCount];

    // Summary line: "cpu  2651 0 1373 1264701 271 0 137 44 0 0"
    sum.sav = sum.cur;
    int summaryNumbers = 0;
    if (strncmp(text, "cpu", 3) == 0) {
        const char* p = text + 3;
        summaryNumbers = scanCounters(p, sum.cur);
    }
    const CT_t& c = sum.cur;
    sum.cur.tot = static_cast<SIC_t>(c.u + c.n + c.s + c.i + c.w + c.x + c.y + c.z);
    // 20 percent of the mean per-CPU tick difference since the reading before.
    // The difference is taken unsigned so that a wrapped total cannot overflow.
    SIC_t totalDifference = static_cast<SIC_t>(static_cast<TIC_t>(sum.cur.tot) - static_cast<TIC_t>(sum.sav.tot));
    sum.edge = (totalDifference / cpuCount) / (100 / TICS_EDGE);

    for (int node = 0; node < nodeCount; ++node) table[cpuCount + 1 + node] = CPU_t{};

    const char* line = text;
    for (long long k = 0; k < cpuCount; ++k) {
        CPU_t& cpu = table[k];
        const char* next = strchr(line, '\n');
        // Per-CPU line: "cpu3 196 0 112 78933 4 0 65 7 0 0". A missing or
        // unparsable line (fewer CPUs online than counted) gives this slot the
        // machine-wide record; later slots keep their old counters.
        int items = 0;
        if (next) {
            line = next + 1;
            cpu.sav = cpu.cur;
            if (strncmp(line, "cpu", 3) == 0) {
                const char* p = line + 3;
                CT_t parsed = cpu.cur;
                int id = cpu.id;
                if (scanInt(p, id)) items = 1 + scanCounters(p, parsed);
                if (items >= 4) {
                    cpu.id = id;
                    cpu.cur = parsed;   // counters missing from a short line keep their values
                    cpu.cur.tot = 0;    // only the summary carries a total
                }
            }
        }
        if (items < 4) {
            cpu = sum;
            break;
        }
        cpu.edge = sum.edge;
        if (nodeCount > 0) {
            int node = nodeOfCpu(cpu.id);
            if (node >= 0 && node < nodeCount) {
                CPU_t& nodeRecord = table[cpuCount + 1 + node];
                nodeRecord.cur.u += cpu.cur.u;
                nodeRecord.cur.n += cpu.cur.n;
                nodeRecord.cur.s += cpu.cur.s;
                nodeRecord.cur.i += cpu.cur.i;
                nodeRecord.cur.w += cpu.cur.w;
                nodeRecord.cur.x += cpu.cur.x;
                nodeRecord.cur.y += cpu.cur.y;
                nodeRecord.cur.z += cpu.cur.z;
                nodeRecord.sav.u += cpu.sav.u;
                nodeRecord.sav.n += cpu.sav.n;
                nodeRecord.sav.s += cpu.sav.s;
                nodeRecord.sav.i += cpu.sav.i;
                nodeRecord.sav.w += cpu.sav.w;
                nodeRecord.sav.x += cpu.sav.x;
                nodeRecord.sav.y += cpu.sav.y;
                nodeRecord.sav.z += cpu.sav.z;
                nodeRecord.edge = sum.edge;
                nodeRecord.id = -1;
                cpu.node = node;
            }
        }
    }
    return summaryNumbers;
}

RC initializeCPUDaemon(const char* programName) {
    Myname = programName;
    cpuinfo();
    forgetNodesOfCpus();

    Numa_node_tot = 0;
    if (!Libnuma_handle) {
        Libnuma_handle = dlopen("libnuma.so", RTLD_LAZY);
        if (!Libnuma_handle) Libnuma_handle = dlopen("libnuma.so.1", RTLD_LAZY);
    }
    if (!Libnuma_handle) return RC_OK;

    Numa_max_node = reinterpret_cast<int (*)(void)>(dlsym(Libnuma_handle, "numa_max_node"));
    Numa_node_of_cpu = reinterpret_cast<int (*)(int)>(dlsym(Libnuma_handle, "numa_node_of_cpu"));
    if (!Numa_max_node || !Numa_node_of_cpu) {
        dlclose(Libnuma_handle);
        Libnuma_handle = nullptr;
        Numa_max_node = nullptr;
        Numa_node_of_cpu = nullptr;
        return RC_OK;
    }
    int highestNode = Numa_max_node();
    // A negative answer would shrink the table below its CPU slots.
    Numa_node_tot = highestNode < 0 ? 0 : highestNode + 1;
    return RC_OK;
}


// When the stream cannot be opened or memory cannot be had, the message is
// printed and this reading yields no table (null): the pass then records no
// CPU figures, and the next reading tries again. The process goes on.
struct CPU_t* cpus_refresh(const KernelRoots& roots) {
    if (roots.proc != statProcRoot) {
        if (statFd >= 0) close(statFd);
        statFd = -1;
        statProcRoot = roots.proc;
        statPath = roots.proc + "/stat";
    }
    if (tableCpuCount != smp_num_cpus) {
        if (statFd >= 0) close(statFd);
        statFd = -1;
        free(cpuTable);
        cpuTable = nullptr;
        tableCpuCount = -1;
    }
    if (statFd < 0) {
        statFd = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);  // the notification shell does not inherit it
        if (statFd < 0) {
            error_exit(fmtmk(message(FAIL_statopn_fmt), strerror(errno)));
            return nullptr;
        }
    }
    if (!cpuTable) {
        cpuTable = static_cast<CPU_t*>(
            alloc_c(static_cast<size_t>(smp_num_cpus + 1 + Numa_node_tot) * sizeof(CPU_t)));
        if (!cpuTable) return nullptr;
        tableCpuCount = smp_num_cpus;
    }
    if (!statBuffer) {
        statBuffer = static_cast<char*>(alloc_c(STAT_BUFFER_STEP));
        if (!statBuffer) return nullptr;
        statBufferSize = STAT_BUFFER_STEP;
    }

    // The whole file from its start. A read that fills the buffer grows it, so
    // the text always ends below its size and the NUL fits.
    size_t total = 0;
    for (;;) {
        ssize_t got = pread(statFd, statBuffer + total, statBufferSize - total, static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<size_t>(got);
        if (total < statBufferSize) break;
        char* grown = static_cast<char*>(alloc_r(statBuffer, statBufferSize + STAT_BUFFER_STEP));
        if (!grown) return nullptr;
        statBuffer = grown;
        statBufferSize += STAT_BUFFER_STEP;
    }
    statBuffer[total] = '\0';

    if (parseCpuStatText(statBuffer, cpuTable, smp_num_cpus, Numa_node_tot,
                         Numa_node_of_cpu ? cachedNodeOfCpu : nullptr) < 4)
        error_exit(message(FAIL_statget_txt));
    return cpuTable;
}

// A null table, or no memory for the result, yields no array (null); the
// caller then records no CPU figures for this pass.
float* get_and_print_cpus(struct CPU_t* cpus, int debug_only) {
    if (!cpus || smp_num_cpus < 1) return nullptr;
    float* result = new (std::nothrow) float[static_cast<size_t>(2 * smp_num_cpus)];
    if (!result) {
        error_exit(message(FAIL_alloc_c_txt));
        return nullptr;
    }
    for (long long k = 0; k < smp_num_cpus; ++k) {
        const CPU_t& cpu = cpus[k];
        auto difference = [](TIC_t cur, TIC_t sav) {
            SIC_t d = static_cast<SIC_t>(cur - sav);
            return d < 0 ? 0 : d;  // a counter that went backwards contributes nothing
        };
        SIC_t u = difference(cpu.cur.u, cpu.sav.u);
        SIC_t n = difference(cpu.cur.n, cpu.sav.n);
        SIC_t s = difference(cpu.cur.s, cpu.sav.s);
        SIC_t i = difference(cpu.cur.i, cpu.sav.i);
        SIC_t w = difference(cpu.cur.w, cpu.sav.w);
        SIC_t x = difference(cpu.cur.x, cpu.sav.x);
        SIC_t y = difference(cpu.cur.y, cpu.sav.y);
        SIC_t z = difference(cpu.cur.z, cpu.sav.z);
        SIC_t total = static_cast<SIC_t>(static_cast<TIC_t>(u) + static_cast<TIC_t>(n) + static_cast<TIC_t>(s) +
                                         static_cast<TIC_t>(i) + static_cast<TIC_t>(w) + static_cast<TIC_t>(x) +
                                         static_cast<TIC_t>(y) + static_cast<TIC_t>(z));
        if (cpu.edge > total) u = n = s = i = w = x = y = z = total = 0;
        if (total <= 0) total = 1;
        float scale = 100.0f / static_cast<float>(total);
        float user = (static_cast<float>(u) + static_cast<float>(n)) * scale;
        float system = static_cast<float>(s) * scale;
        if (debug_only == 0 && verboseOutput) {
            printf("user = %d; system = %d; idle = %d; total = %d\n", static_cast<int>(cpu.cur.u),
                   static_cast<int>(cpu.cur.s), static_cast<int>(cpu.cur.i), static_cast<int>(cpu.cur.tot));
            printf("pct_user: %.1f pct_syst: %.1f total: %.1f idle: %.1f\n", user, system, user + system,
                   100.0f - user - system);
        }
        result[2 * k] = user;
        result[2 * k + 1] = system;
    }
    return result;
}

void resetCpuDaemonForTests() {
    if (statFd >= 0) close(statFd);
    statFd = -1;
    statProcRoot = realKernelRoots().proc;
    statPath = statProcRoot + "/stat";
    forgetNodesOfCpus();
    free(cpuTable);
    cpuTable = nullptr;
    free(statBuffer);
    statBuffer = nullptr;
    statBufferSize = 0;
    tableCpuCount = -1;
    if (Libnuma_handle) dlclose(Libnuma_handle);
    Libnuma_handle = nullptr;
    Numa_max_node = nullptr;
    Numa_node_of_cpu = nullptr;
    Numa_node_tot = 0;
    smp_num_cpus = 1;
    Myname = nullptr;
}
