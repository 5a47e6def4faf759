#pragma once

#include <cstddef>

#include "config/config.h"

// Running sum of major page faults, rebuilt by every getPageFaults and wrapping at 32 bits.
extern int page_faults;

// Chooses, once at start-up, where getPageFaults takes its sum from: the BPF
// task iterator when it can be loaded here, else the /proc scan (also the
// source until this is called). Says which in verbose mode.
void choosePageFaultSource();

// Sum of the major page faults of all live processes (32-bit running sum).
RC getPageFaults(long long* pageFaults);
int stat2proc(int pid);

// The same scan over procRoot's numbered entries instead of /proc (tests);
// opens and closes procRoot on every call.
RC getPageFaultsAt(long long* pageFaults, const char* procRoot);

// Major-fault count (the tenth field after the command name's last ")") of the
// text of a /proc/<pid>/stat file of length bytes. False for fewer than 80
// bytes or no ")"; true with 0 when the text stops before the field.
bool majorFaultsFromStatText(const char* text, size_t length, unsigned long long* majorFaults);
