#pragma once

#include <string>

#include "daemons/kernelroots.h"

// Memory values in kB as /proc/meminfo gives them, and the derived ones.
extern unsigned long long kb_main_total, kb_main_free, kb_main_used, kb_main_shared, kb_main_buffers,
    kb_main_cached, kb_main_available, kb_swap_total, kb_swap_free, kb_swap_used;

// The other values of the /proc/meminfo name table (kB, unsigned 64-bit).
extern unsigned long long kb_active, kb_active_file, kb_anon_pages, kb_bounce, kb_page_cache, kb_commit_limit,
    kb_committed_as, kb_dirty, kb_high_free, kb_high_total, kb_inact_clean, kb_inact_dirty, kb_inact_laundry,
    kb_inact_target, kb_inactive, kb_inactive_file, kb_low_free, kb_low_total, kb_mapped, kb_nfs_unstable,
    kb_pagetables, nr_reversemaps, kb_slab_reclaimable, kb_slab_unreclaimable, kb_slab, kb_swap_cached,
    kb_vmalloc_chunk, kb_vmalloc_total, kb_vmalloc_used, kb_writeback;
// /proc/sys/vm/min_free_kbytes, read only to estimate available memory.
extern unsigned long long kb_min_free;

#define FREE_HUMANREADABLE (1 << 1)
#define FREE_SI (1 << 5)

#define BAD_OPEN_MESSAGE "Error: /proc must be mounted\n"

// One entry of the name table: a /proc/meminfo key and the variable it fills.
struct mem_table_struct {
    const char* name;
    unsigned long long* slot;
};

// Reads roots.proc + "/meminfo" (and, when MemAvailable has to be estimated,
// sys/vm/min_free_kbytes and sys/kernel/osrelease below it) through
// descriptors kept from call to call, opened again when the proc root differs
// from the last call's. Ends the process with 102 or 103 when it cannot.
void meminfo(const KernelRoots& roots = realKernelRoots());
// Text in a static buffer, overwritten by the next call.
const char* scale_size(unsigned long long size, int flags, int exp);
double power(unsigned int base, unsigned int expo);

// Parses the text of /proc/meminfo into the memory variables and recomputes
// the derived values. linuxVersion is the kernel's version code (negative when
// unknown); readMinFreeKbytes is called only when MemAvailable has to be
// estimated, and its result is kept in kb_min_free.
void parseMeminfoText(const char* text, int linuxVersion, unsigned long long (*readMinFreeKbytes)());
// The same with the version code asked from linuxVersion, which is called only
// when MemAvailable has to be estimated (and only then is the version needed).
void parseMeminfoTextWith(const char* text, int (*linuxVersion)(), unsigned long long (*readMinFreeKbytes)());

// For tests only:
// Closes the kept descriptors, returns to the real roots and zeroes every
// memory variable.
void resetMeminfoForTests();
