#pragma once

// Days of a small fleet written with the daemon's record texts, each with
// an incident planted in it (a disk at 100 %, memory and swap, faults, a
// burst on one interface, CPU system, one CPU of two, a nightly batch below
// its thresholds), and their partial copies as the daemon sends them: for
// the tests of what crossed and of the overview in a browser.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"
#include "report_test_support.h"
#include "testutil.h"

namespace fleetdays {

const long long YESTERDAY = 1709596800;  // 2024-03-05 00:00 UTC
const long long TODAY = YESTERDAY + 86400;
inline long long at(long long day, int hours, int minutes) { return day + hours * 3600 + minutes * 60; }

// The thresholds of the fixture machines: CPU user 90 %, system 30 %, 600
// major faults a reading (10/s), swap off, I/Os in progress off, 45 s busy
// a reading (75 % of 60 s), 60 MB received or sent a reading (1 MB/s).
inline QLF_Thresholds thresholds(long long time, float cpuUser = 90) {
    return QLF_Thresholds{time, cpuUser, 30.0f, 600, 0, 0, 0, 45000, 60000000, 60000000};
}

// One reading of a fixture machine, quiet unless the day's lambda says otherwise.
struct Reading {
    std::vector<std::pair<float, float>> cpus;  // user, system
    long long memoryUsed = 2 << 20;              // kB of the 8 GiB
    long long swapUsed = 0;                      // kB
    long long faults = 10;                       // per reading
    std::vector<long long> busy;                 // ms per reading, per disk
    std::vector<std::pair<long long, long long>> network;  // bytes per reading, per interface
    bool namesProcesses = false;                 // as with --top-processes: "pw" and "p"
    std::vector<QLF_Process> processes;
};

// A day's file as quarld writes it, every 60 s from FROM to TO (or, with
// SKIP, without the passes SKIP says were below every threshold).
class Day {
public:
    Day(const std::string& machine, long long midnight, int cpus, std::vector<std::string> disks,
        std::vector<std::string> interfaces)
        : cpus_(cpus), disks_(std::move(disks)), interfaces_(std::move(interfaces)) {
        QLF_Header header;
        char date[16];
        time_t t = static_cast<time_t>(midnight);
        tm utc{};
        gmtime_r(&t, &utc);
        strftime(date, sizeof date, "%Y%m%d", &utc);
        header.date = std::stoll(date);
        header.id = machine;
        header.totalCPU = static_cast<float>(cpus * 100);
        header.totalRAM = 8 << 20;
        header.totalDataBus = disks_.data();
        header.numTotalDataBus = static_cast<int>(disks_.size());
        header.totalNetwork = interfaces_.data();
        header.numTotalNetwork = static_cast<int>(interfaces_.size());
        text_ = std::string(QLF_OPENING_TEXT) + headerText(header);
    }
    Day& start(const QLF_Thresholds& t) {
        if (started_) text_ += "\n\t]\n\t}";
        text_ += thresholdsText(t);
        started_ = true;
        first_ = true;
        return *this;
    }
    Day& readings(long long from, long long to, const std::function<void(long long, Reading&)>& shape,
                  const std::function<bool(long long)>& skip = nullptr) {
        for (long long t = from; t <= to; t += 60) {
            if (skip && skip(t)) continue;
            Reading r;
            r.cpus.assign(static_cast<size_t>(cpus_), {5.0f, 2.0f});
            r.busy.assign(disks_.size(), 600);
            r.network.assign(interfaces_.size(), {60000, 60000});
            shape(t, r);
            write(t, r);
        }
        return *this;
    }
    std::string text() const { return text_ + QLF_CLOSING_TEXT; }

private:
    void write(long long t, const Reading& r) {
        std::vector<float> cpu;
        for (auto [u, s] : r.cpus) cpu.push_back(u), cpu.push_back(s);
        std::vector<long long> ram = {r.memoryUsed, 1000, 200000, 1000000, 4 << 20, r.swapUsed, r.faults};
        std::vector<long long> disk;
        for (long long b : r.busy) {
            std::array<long long, 11> c = {800, 800, 20, 0, 40, 20, 0, 40, 0, b, b};
            disk.insert(disk.end(), c.begin(), c.end());
        }
        std::vector<long long> net;
        for (auto [rx, tx] : r.network) net.push_back(rx), net.push_back(tx);
        QLF_Measurement m{t,
                          cpu.data(),
                          cpus_,
                          ram.data(),
                          disk.empty() ? nullptr : disk.data(),
                          static_cast<int>(disks_.size()),
                          disks_.data(),
                          net.empty() ? nullptr : net.data(),
                          static_cast<int>(interfaces_.size()),
                          interfaces_.data()};
        m.namesProcesses = r.namesProcesses;
        m.processes = r.processes.data();
        m.numProcesses = static_cast<int>(r.processes.size());
        m.processWindowSeconds = 60;
        text_ += first_ ? QLF_VALUES_BLOCK_OPEN : ",\n";
        first_ = false;
        appendMeasurementText(text_, m);
    }

    int cpus_;
    std::vector<std::string> disks_, interfaces_;
    std::string text_;
    bool started_ = false, first_ = true;
};

inline bool within(long long t, long long from, long long to) { return t >= from && t <= to; }

// The planted incidents, one day each. END: the day's last reading.
inline Day diskDay(long long day, long long end) {
    Day d("disk", day, 4, {"sda", "sdb", "sdc"}, {"eth0"});
    d.start(thresholds(day)).readings(day + 60, end, [&](long long t, Reading& r) {
        if (t >= at(day, 2, 30)) r.busy[2] = 60000;  // sdc 100 % busy: the mean (33 %) stays below 75 %
    });
    return d;
}

inline Day memoryDay(long long day, long long end) {
    Day d("memory", day, 4, {"sda"}, {"eth0"});
    d.start(thresholds(day)).readings(day + 60, end, [&](long long t, Reading& r) {
        if (t < at(day, 2, 40)) return;
        long long minutes = (t - at(day, 2, 40)) / 60;
        r.memoryUsed = 8220000;                                     // 98 % of 8 GiB
        r.swapUsed = std::min(2202009LL, (minutes + 1) * 40000);  // growing to 2.1 GiB
        r.faults = 9000;                                            // 150/s
    });
    return d;
}

inline Day faultsDay(long long day) {
    Day d("faults", day, 4, {"sda"}, {"eth0"});
    d.start(thresholds(day)).readings(day + 60, day + 86340, [&](long long t, Reading& r) {
        if (within(t, at(day, 21, 0), at(day, 21, 30))) r.faults = 1200;  // 20/s
    });
    return d;
}

inline Day networkDay(long long day) {
    Day d("network", day, 4, {"sda"}, {"eth0", "eth1"});
    d.start(thresholds(day)).readings(day + 60, day + 86340, [&](long long t, Reading& r) {
        if (within(t, at(day, 22, 15), at(day, 22, 35))) r.network[1].first = 7080000000;  // 118 MB/s on eth1
        // Longer, but more than 24 hours before the fleet's 05:00 of the next day.
        if (within(t, at(day, 2, 15), at(day, 3, 15))) r.network[0].second = 7080000000;
    });
    return d;
}

inline Day cpuSystemDay(long long day) {
    Day d("cpu-system", day, 4, {"sda"}, {"eth0"});
    d.start(thresholds(day)).readings(day + 60, day + 86340, [&](long long t, Reading& r) {
        if (within(t, at(day, 23, 0), at(day, 23, 39)))
            r.cpus = {{10, 40}, {10, 50}, {10, 40}, {10, 50}};  // system 45 %, cpu1 the highest
    });
    return d;
}

// One CPU of two held busy: the mean (50 %) crosses a threshold of 40 %.
inline Day oneCpuDay(long long day, long long end) {
    Day d("one-cpu", day, 2, {"sda"}, {"eth0"});
    d.start(thresholds(day, 40)).readings(day + 60, end, [&](long long t, Reading& r) {
        if (within(t, at(day, 1, 0), at(day, 2, 10))) r.cpus = {{0, 0}, {100, 0}};
    });
    return d;
}

// The nightly batch: two hours at 85 % user, below its threshold of 90 %
// and the 90 % limit; and spikes too short to count.
inline Day batchDay(long long day) {
    Day d("batch", day, 4, {"sda"}, {"eth0"});
    d.start(thresholds(day)).readings(day + 60, day + 86340, [&](long long t, Reading& r) {
        if (within(t, at(day, 1, 0), at(day, 3, 0))) r.cpus.assign(4, {85, 2});
        if (within(t, at(day, 4, 0), at(day, 4, 3))) r.busy[0] = 60000;      // 4 min at 100 %: under 5
        if (within(t, at(day, 5, 0), at(day, 5, 8))) r.cpus.assign(4, {5, 35});  // 9 readings: under the window
    });
    return d;
}


// Days whose records name their processes (--top-processes).
inline QLF_Process named(int pid, const char* command, const char* unit, long long cpu, long long faults, long long bytes,
                  long long rss) {
    QLF_Process p;
    p.pid = pid;
    p.start = 1000 + pid;
    p.command = command;
    p.unit = unit;
    p.cpuMilliseconds = cpu;
    p.majorFaults = faults;
    p.ioBytes = bytes;
    p.rssKilobytes = rss;
    return p;
}

// The processes every reading of a fixture day names from FROM on, each
// first by one quantity: rsync by CPU time, updatedb by faults, pg_dump by
// bytes, java by resident memory; two postgres workers of one label. Before
// FROM a process with the most of everything, which no finding may name.
inline void nameProcesses(long long t, long long from, Reading& r) {
    r.namesProcesses = true;
    if (t < from) {
        r.processes = {named(9, "early", "before.service", 1 << 30, 1 << 30, 1LL << 40, 1 << 30)};
        return;
    }
    r.processes = {named(4242, "pg_dump", "postgresql.service", 2000, 1, 500 << 20, 20000),
                   named(611, "postgres", "postgresql.service", 1000, 0, 300 << 20, 900000),
                   named(612, "postgres", "postgresql.service", 1000, 0, 300 << 20, 900000),
                   named(77, "rsync", "backup.service", 40000, 0, 100 << 20, 1000),
                   named(3100, "java", "app.service", 30000, 900, 0, 4000000),
                   named(5, "updatedb", "", 10, 5000, 4096, 500)};
}

// The fixture's incidents from 02:30 to 04:00 (as the fleet's days plant
// them), the records naming processes (nameProcesses) or, with NONE, naming
// none where the incident is.
inline std::string incidentDay(const std::string& kind, bool none = false) {
    const long long from = at(YESTERDAY, 2, 30), end = at(YESTERDAY, 4, 0);
    Day d(kind, YESTERDAY, 4, {"sda", "sdb", "sdc"}, {"eth0", "eth1"});
    d.start(thresholds(YESTERDAY)).readings(YESTERDAY + 60, end, [&](long long t, Reading& r) {
        nameProcesses(t, from, r);
        if (none && t >= from) r.processes.clear();
        if (t < from) return;
        if (kind == "disk") r.busy[2] = 60000;
        if (kind == "memory") r.memoryUsed = 8220000, r.faults = 9000;
        if (kind == "cpu") r.cpus = {{10, 40}, {10, 50}, {10, 40}, {10, 50}};
        if (kind == "network" && t <= at(YESTERDAY, 2, 50)) r.network[1].first = 7080000000;
    });
    return d.text();
}

// A gzip copy whose header says it is a partial copy, as the daemon sends one.
// MADE_AT: when it was made, as the daemon writes it into the gzip header (0: not said).
inline std::string partialCopy(const std::string& text, long long madeAt = 0) {
    return reporttest::gzipMember(text, Z_BEST_SPEED, reporttest::GzipHeader{QLF_PARTIAL_COPY_COMMENT, madeAt});
}

inline void place(const std::string& storage, const std::string& machine, const std::string& date, const std::string& bytes) {
    const std::string directory = storage + "/" + machine + "/" + date.substr(0, 4);
    std::filesystem::create_directories(directory);
    testutil::writeFile(directory + "/daemon.log." + date + ".qlf.gz", bytes);
}


}  // namespace fleetdays
