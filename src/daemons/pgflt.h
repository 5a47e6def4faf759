#pragma once

#include <cstddef>

#include "config/config.h"
#include "daemons/kernelroots.h"

// Running sum of major page faults, rebuilt by every getPageFaults and wrapping at 32 bits.
extern int page_faults;

// Chooses, once at start-up, where getPageFaults takes its sum from: the BPF
// task iterator when it can be loaded here, else the /proc scan (also the
// source until this is called). Says which in verbose mode.
void choosePageFaultSource();

// Sum of the major page faults of all live processes (32-bit running sum),
// from the source choosePageFaultSource chose; the scan reads below roots.proc.
RC getPageFaults(long long* pageFaults, const KernelRoots& roots = realKernelRoots());
// The scan of roots.proc's numbered entries, whatever the source chosen. The
// directory is kept open from count to count (opened again when the proc
// root differs from the last count's).
RC scanPageFaults(long long* pageFaults, const KernelRoots& roots = realKernelRoots());
int stat2proc(int pid);

// Major-fault count (the tenth field after the command name's last ")") of the
// text of a /proc/<pid>/stat file of length bytes. False for fewer than 80
// bytes or no ")"; true with 0 when the text stops before the field.
bool majorFaultsFromStatText(const char* text, size_t length, unsigned long long* majorFaults);
