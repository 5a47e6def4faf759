#pragma once

// Runs TASK(0) .. TASK(COUNT - 1) on JOBS threads (the calling one among
// them), each taking the next index as it is done with one, so that every
// job holds one task's memory at a time. TASK must not throw.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

void runJobs(size_t count, int jobs, const std::function<void(size_t)>& task);

// The CPUs this process may run on (at least 1).
int availableCpus();

// At most N holders at a time: the tasks of runJobs wait here for a share of
// what is bounded apart from their number (the requests to a store, the
// days drawn in memory). Copying is deleted; the lock lives inside.
class JobGate {
public:
    explicit JobGate(int n) : free_(n < 1 ? 1 : n) {}
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;

    // One share, held from its making to its end.
    class Held {
    public:
        explicit Held(JobGate& gate) : gate_(gate) { gate_.take(); }
        ~Held() { gate_.give(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        JobGate& gate_;
    };

private:
    void take();
    void give();
    std::mutex lock_;
    std::condition_variable freed_;
    int free_;
};
