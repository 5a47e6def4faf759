// The task programs when the daemon is built without BPF (-DQUARLD_BPF=OFF):
// nothing loads, and --top-processes walks /proc.

#include "daemons/tasktopbpf.h"

int loadTaskTopPrograms(bool) { return TASK_TOP_PROGRAMS_NOT_BUILT; }

bool walkTaskTop(std::vector<tasktop_record>&, const tasktop_record** walked, size_t* count, unsigned long long) {
    *walked = nullptr;
    *count = 0;
    return false;
}

unsigned long long taskTopEndedLost() { return 0; }

unsigned long long taskTopUnchangedForTests() { return 0; }

TaskTopWalk taskTopWalk() { return TaskTopWalk::None; }

int reloadTaskTopProgramsForTests(bool) { return TASK_TOP_PROGRAMS_NOT_BUILT; }
