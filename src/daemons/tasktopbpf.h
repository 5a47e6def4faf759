#pragma once

// The walks of --top-processes taken in the kernel: a BPF program
// (src/bpf/tasktop.bpf.c) that loops over every task (an open-coded task
// iterator, Linux 6.7 and later), or on older kernels the task iterator's
// program (src/bpf/tasktopiter.bpf.c) run once per task, writes what each
// did since the previous walk into slots mapped into the daemon, and the ring
// of the processes that ended meanwhile. Run at the passes that write a
// record only.

#include <linux/types.h>

#include <cstddef>
#include <vector>

#include "bpf/tasktop.h"

// Loads the programs and attaches them, once; later calls return the first
// call's answer. The loop first; where it cannot be loaded (a kernel without
// its kfuncs), the task iterator's program; only that one when iteratorOnly
// (QUARLD_TASK_WALK=iterator). 0 when one is ready, else why neither can be
// used here (the iterator's failure):
// an errno value (EPERM without root or CAP_BPF + CAP_PERFMON, ...) or
// TASK_TOP_PROGRAMS_NOT_BUILT. Prints nothing. Called while the start-up
// rights are held; the walks need none.
int loadTaskTopPrograms(bool iteratorOnly = false);

constexpr int TASK_TOP_PROGRAMS_NOT_BUILT = -1;

// Which of the two walks is loaded.
enum class TaskTopWalk { None, Loop, Iterator };
TaskTopWalk taskTopWalk();

// One walk: *walked points at the records of every process (but those of
// one thread that did nothing and have fewer than residentFloor resident
// pages) and of every other thread that did something and was not added to
// its process's, *count of them, valid until the next walk (read where the
// programs wrote them); the records of the processes that ended since the
// previous walk are appended to `ended`. False when the programs are not
// loaded or the walk had no room for every record (those it had are given).
bool walkTaskTop(std::vector<tasktop_record>& ended, const tasktop_record** walked, size_t* count,
                 unsigned long long residentFloor);

// Ended processes lost since the start for want of room in the ring.
unsigned long long taskTopEndedLost();

// For tests only: the tasks of the last walk whose figures it found
// unchanged in its order of the previous walk (the loop only; 0 otherwise);
unsigned long long taskTopUnchangedForTests();
// and reloadTaskTopProgramsForTests takes away the programs loaded and loads them again, only
// the task iterator's program when iteratorOnly (this kernel has the loop's
// kfuncs); loadTaskTopPrograms() then answers with what this returns.
int reloadTaskTopProgramsForTests(bool iteratorOnly);
