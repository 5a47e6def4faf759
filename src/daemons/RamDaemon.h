#pragma once

#include <string>

// Memory values in kB as /proc/meminfo gives them, and the derived ones.
extern unsigned long long kb_main_total, kb_main_free, kb_main_used, kb_main_shared, kb_main_buffers,
    kb_main_cached, kb_main_available, kb_swap_total, kb_swap_free, kb_swap_used;

#define FREE_HUMANREADABLE (1 << 1)
#define FREE_SI (1 << 5)

// Reads /proc/meminfo (ends the process with 102 or 103 when it cannot).
void meminfo();
// Text in a static buffer, overwritten by the next call.
const char* scale_size(unsigned long long size, int flags, int exp);
double power(unsigned int base, unsigned int expo);
