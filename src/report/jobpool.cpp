/*
 * Spreads numbered tasks over threads drawing from one shared counter, and bounds concurrent
 * holders with a counting gate.
 */
#include "report/jobpool.h"

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

void runJobs(size_t count, int jobs, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
    };
    std::vector<std::thread> threads;
    // The caller works too: 4 jobs for 2 tasks start one extra thread, 1 job none.
    for (int j = 1; j < jobs && static_cast<size_t>(j) < count; ++j) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
}

int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void JobGate::take() {
    std::unique_lock<std::mutex> held(lock_);
    freed_.wait(held, [this] { return free_ > 0; });
    --free_;
}

void JobGate::give() {
    {
        std::lock_guard<std::mutex> held(lock_);
        ++free_;
    }
    // Signalled after unlocking, so the woken taker need not wait for this thread's lock.
    freed_.notify_one();
}
