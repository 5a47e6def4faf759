// One scrape of the collector's metrics per machine at a fleet's size: the
// render time (best of five) and bytes of /metrics's machine series, and the
// memory the machines take, for 100,000 machines that each sent two days'
// files (so each has an interval) of which one in a hundred, one in ten or
// every one notified of two kinds. Targets: at most 1 s and 20 MB per scrape.
//
// Usage: alerts-scrape [MACHINES [EVERY]]   (EVERY: 1 in EVERY machines notified; 0: both cases,
//                                             each measured in a process of its own)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "collector/machinemetrics.h"

namespace {

long long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

void measure(long machines, long everyNotifying) {
    long long before = residentKilobytes();
    MachineMetrics metrics;
    char name[64];
    for (long i = 0; i < machines; ++i) {
        snprintf(name, sizeof name, "node-%06ld.rack%02ld.example.com", i, i % 40);
        NotificationCopy copy;
        const NotificationCopy* given = nullptr;
        if (i % everyNotifying == 0) {
            copy.date = 20240305;
            addToNotificationCopy(copy, {20240305, 1709625600 + i, name, NOTIFY_CPU_USER,
                                         "'CPU User %' has been detected to be above the threshold '95.00' for the "
                                         "last '10' measurements (window is set to '10').\nYou will not ..."});
            addToNotificationCopy(copy, {20240305, 1709625601 + i, name, NOTIFY_DISK_TOTAL_TICKS,
                                         "'DataBus Tot Ticks' has been detected to be above the threshold '900' "
                                         "for the last '10' measurements (window is set to '10')."});
            given = &copy;
        }
        metrics.stored(name, 1709625600 + i, false, nullptr);
        metrics.stored(name, 1709625900 + i, given != nullptr, given);
    }
    long long after = residentKilobytes();
    double best = 1e9;
    size_t bytes = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::string text = metrics.render();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
        bytes = text.size();
    }
    printf("%ld machines, 1 in %ld notified of 2 kinds: render %.3f s (target <= 1 s), %.1f MB (target <= 20 MB), "
           "machines' memory %.1f MB\n",
           machines, everyNotifying, best, static_cast<double>(bytes) / 1e6, static_cast<double>(after - before) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    long machines = argc > 1 ? std::atol(argv[1]) : 100000;
    long every = argc > 2 ? std::atol(argv[2]) : 0;
    if (every > 0) {
        measure(machines, every);
        return 0;
    }
    // Each case in a fresh process, so that one's freed memory does not hide the other's.
    std::string self = argv[0];
    for (const char* ratio : {"100", "10", "1"}) {
        std::string command = "'" + self + "' " + std::to_string(machines) + " " + ratio;
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}
