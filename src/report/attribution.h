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

#include "report/findings.h"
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

// Who caused a finding: the processes of the records in its stretch (from
// its first reading to its last) with the most of what crossed: a disk's
// stretch by disk bytes (the task's I/O is not split by device), a fault
// burst by major faults, CPU by CPU time, memory and swap by resident
// memory; a network finding has no such figure and names none. The text
// is the labels of at most WHO_PER_FINDING processes, most first, a label
// said once ("postgres (postgresql.service)" for all of a unit's workers),
// each command cut to WHO_COMMAND_BYTES and each unit to WHO_UNIT_BYTES
// (at a character's start, ending in "\u2026"), so that it stays within
// MAX_WHO_TEXT; empty when the records there name none. Bytes that are not
// UTF-8, and control characters, read as "?".
constexpr size_t WHO_PER_FINDING = 3;
constexpr size_t WHO_COMMAND_BYTES = 32;
constexpr size_t WHO_UNIT_BYTES = 64;
constexpr size_t MAX_WHO_TEXT = WHO_PER_FINDING * (WHO_COMMAND_BYTES + WHO_UNIT_BYTES + 3) + 2 * (WHO_PER_FINDING - 1);
static_assert(MAX_WHO_TEXT <= MAX_FINDING_WHO);
std::string findingWho(const Finding& f, const DayProcesses& day);
// Fills each finding's who (findingWho); nothing when the day names no processes.
void nameWhoCaused(DayFindings* found, const DayProcesses& day);
