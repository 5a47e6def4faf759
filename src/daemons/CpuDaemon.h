#pragma once

#include "config/config.h"
#include "daemons/kernelroots.h"

typedef unsigned long long TIC_t;
typedef long long SIC_t;

// One set of /proc/stat counters of a cpu line.
struct CT_t {
    TIC_t u, n, s, i, w, x, y, z;
    SIC_t tot;  // sum of the eight; carried only by the summary record and its copies
};

struct CPU_t {
    CT_t cur;
    CT_t sav;
    SIC_t edge;
    int id;
    int node;
};

#define TICS_EDGE 20

extern long long smp_num_cpus;  // CPUs online at initialisation, at least 1
extern int Numa_node_tot;

RC initializeCPUDaemon(const char* programName);
// Reads roots.proc + "/stat" through a descriptor kept from call to call
// (opened again when the proc root differs from the last call's). The CPU
// table stays owned by the collector and is valid until the next call; null
// when the file cannot be read or the table cannot be allocated.
struct CPU_t* cpus_refresh(const KernelRoots& roots = realKernelRoots());
// New array of 2 * smp_num_cpus floats (user, system per CPU), released by the
// caller with delete[]; null for a null table.
float* get_and_print_cpus(struct CPU_t* cpus, int debug_only);

// The collector's messages, indexed by stab_type.
enum stab_type {
    FAIL_alloc_c_txt = 0,
    FAIL_alloc_r_txt = 1,
    FAIL_statget_txt = 2,
    FAIL_statopn_fmt = 3,
};

// Bound from libnuma when it can be loaded; null otherwise.
extern int (*Numa_max_node)(void);
extern int (*Numa_node_of_cpu)(int);
extern void* Libnuma_handle;
extern const char* Myname;

// Parses the text of /proc/stat into a table of cpuCount + 1 + nodeCount records
// (CPU slots in line order, the summary at slot cpuCount, then the node records),
// moving each record's latest counters to its previous ones first. nodeOfCpu
// gives the NUMA node of a CPU number; with a null nodeOfCpu or nodeCount 0 the
// node records are left zeroed. Returns how many numbers the summary line gave;
// fewer than 4 means the reading is damaged (the fields that were parsed are set).
int parseCpuStatText(const char* text, struct CPU_t* table, long long cpuCount, int nodeCount,
                     int (*nodeOfCpu)(int));

// For tests only:
// Closes the stream, releases the table, the read buffer and the messages,
// unloads libnuma and returns the collector to its uninitialised state and the
// real roots.
void resetCpuDaemonForTests();
