#pragma once

// Who caused it: the processes a day's records name (quarld's
// --top-processes), kept so that a stretch of the day can be asked which
// processes and units did the most of a quantity there, and the texts that
// name them ("pg_dump (postgresql.service)").

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/qlfreader.h"

enum class ProcessQuantity { CpuTime, MajorFaults, DiskBytes, ResidentMemory };

// The processes of a day's records, each naming kept once. Bounded: past
// MAX_DAY_PROCESS_ENTRIES the later records' processes are not kept
// (truncated), so a hostile or enormous file costs at most some 16 MiB here.
class DayProcesses {
public:
    static constexpr size_t MAX_DAY_PROCESS_ENTRIES = 1 << 18;

    struct Entry {
        long long time;
        uint32_t name;  // into names()
        long long pid, start;
        long long cpuMilliseconds, majorFaults, ioBytes, rssKilobytes;  // ioBytes -1: not recorded
    };
    struct Name {
        std::string command, unit;
    };

    // Keeps the processes of a record (nothing for one without them).
    void add(const QLFMeasurement& m);
    bool empty() const { return entries_.empty(); }
    bool truncated() const { return truncated_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Name>& names() const { return names_; }

private:
    std::vector<Entry> entries_;
    std::vector<Name> names_;
    std::unordered_map<std::string, uint32_t> nameIndex_;
    bool truncated_ = false;
};

// One process (pid and start) over a stretch: the sum of its figures (the
// largest, for resident memory).
struct ProcessShare {
    std::string command, unit;
    long long pid = 0, start = 0;
    long long total = 0;
};
struct UnitShare {
    std::string unit;
    long long total = 0;
};

// The N processes with the most of Q over the records of [from, to]
// (timestamps, both included), most first, ties by command and pid; none
// with nothing of it.
std::vector<ProcessShare> topProcesses(const DayProcesses& day, ProcessQuantity q, long long from, long long to,
                                       size_t n);
// The same by unit (processes without one left out).
std::vector<UnitShare> topUnits(const DayProcesses& day, ProcessQuantity q, long long from, long long to, size_t n);

// "pg_dump (postgresql.service)", or "pg_dump" without a unit.
std::string processLabel(const std::string& command, const std::string& unit);
// A figure of Q as a page shows it: "1.5 s CPU", "12 faults", "100 MiB", "20 MiB resident".
std::string quantityText(ProcessQuantity q, long long value);
// "pg_dump (postgresql.service) 100 MiB, postgres (postgresql.service) 8 KiB"; empty without shares.
std::string sharesText(const std::vector<ProcessShare>& shares, ProcessQuantity q);
