#pragma once

// Runs TASK(0) .. TASK(COUNT - 1) on JOBS threads (the calling one among
// them), each taking the next index as it is done with one, so that every
// job holds one task's memory at a time. TASK must not throw.

#include <cstddef>
#include <functional>

void runJobs(size_t count, int jobs, const std::function<void(size_t)>& task);

// The CPUs this process may run on (at least 1).
int availableCpus();
