#pragma once

#include "config.h"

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
// The CPU table stays owned by the collector and is valid until the next call;
// null when /proc/stat cannot be read or the table cannot be allocated.
struct CPU_t* cpus_refresh();
// New array of 2 * smp_num_cpus floats (user, system per CPU), released by the
// caller with delete[]; null for a null table.
float* get_and_print_cpus(struct CPU_t* cpus, int debug_only);
