#pragma once

#include "config.h"

// Sum of the major page faults of all live processes (32-bit running sum).
RC getPageFaults(long long* pageFaults);
int stat2proc(int pid);
