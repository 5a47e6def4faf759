// The page-fault programs when the daemon is built without them
// (-DQUARLD_BPF=OFF): nothing loads, and the /proc scan counts.

#include "daemons/pgfltbpf.h"

int loadPageFaultPrograms() { return PAGE_FAULT_PROGRAMS_NOT_BUILT; }

bool pageFaultProgramsBuilt() { return false; }

int keptSumState() { return PAGE_FAULT_PROGRAMS_NOT_BUILT; }

bool readTaskIterator(task_faults_t*) { return false; }

bool readKeptSum(task_faults_t*) { return false; }

void setKeptSumCheckPeriodForTests(int) {}

void shiftKeptFaultsForTests(long long) {}

void useTheSwitchHookForTests() {}

int faultEventsForTests() { return 0; }
