#pragma once

// The walks of --top-processes taken in the kernel: a BPF program
// (src/bpf/tasktop.bpf.c) that loops over every task (an open-coded task
// iterator, Linux 6.7 and later) and writes what each did since the
// previous walk into slots mapped into the daemon, and the ring of the
// processes that ended meanwhile. Run at the passes that write a record only.

#include <linux/types.h>

#include <cstddef>
#include <vector>

#include "bpf/tasktop.h"

// Loads the programs and attaches them, once; later calls return the first
// call's answer. 0 when they are ready, else why they cannot be used here:
// an errno value (EPERM without root or CAP_BPF + CAP_PERFMON, ...) or
// TASK_TOP_PROGRAMS_NOT_BUILT. Prints nothing. Called while the start-up
// rights are held; the walks need none.
int loadTaskTopPrograms();

constexpr int TASK_TOP_PROGRAMS_NOT_BUILT = -1;

// One walk: *walked points at the records of every process (and of every
// other thread that did something), *count of them, valid until the next
// walk (read where the programs wrote them); the records of the processes
// that ended since the previous walk are appended to `ended`. False when the
// programs are not loaded or the walk had no room for every record (those it
// had are given).
bool walkTaskTop(std::vector<tasktop_record>& ended, const tasktop_record** walked, size_t* count);

// Ended processes lost since the start for want of room in the ring.
unsigned long long taskTopEndedLost();
