#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/qlfvocabulary.h"

// The facts of a day's header record.
struct QLFHeaderFacts {
    long long date = 0;  // YYYYMMDD
    std::string machine;
    double totalCPU = 0;  // number of CPUs times 100
    long long totalRAM = 0;  // kB
    std::vector<std::string> disks, interfaces;
};

// One start of the daemon: its thresholds record. A threshold written as
// null (not finite) is NaN.
struct QLFStart {
    long long timestamp = 0;
    double cpuUser = 0, cpuSystem = 0;
    double ramPageRate = 0, ramSwapTotal = 0, ramSwapUsed = 0;
    double dataBusIosPgr = 0, dataBusTotTicks = 0;
    double networkRx = 0, networkTx = 0;
};

// A value as the record holds it: its text, exactly as written, and its
// number. A null value has an empty text and a NaN number.
struct QLFValue {
    std::string text;
    double number = 0;
};

struct QLFCpu {
    QLFValue user, system;
    bool present = false;
};
struct QLFDisk {
    std::string name;
    std::array<QLFValue, DISK_COUNTER_COUNT> counters;  // by QLFDiskCounter
};
struct QLFInterface {
    std::string name;
    QLFValue rx, tx;
};

// One process a record names (--top-processes): its figures for the
// record's window. ioBytes and unit as the record has them: -1 and empty
// when left out.
struct QLFProcess {
    long long pid = 0;
    long long start = 0;
    std::string command;  // at most QLF_MAX_PROCESS_COMMAND bytes kept
    std::string unit;     // at most QLF_MAX_UNIT_NAME bytes kept
    long long cpuMilliseconds = 0;
    long long majorFaults = 0;
    long long ioBytes = -1;
    long long rssKilobytes = 0;
};

// One measurement record. A resource the pass did not measure has no entries
// (cpus empty, hasMemory false, disks or interfaces empty).
struct QLFMeasurement {
    long long timestamp = 0;
    std::vector<QLFCpu> cpus;  // by CPU number
    bool hasMemory = false;
    std::array<QLFValue, MEM_VALUE_COUNT> memory;  // by QLFMemoryValue
    std::vector<QLFDisk> disks;
    std::vector<QLFInterface> interfaces;
    bool hasNetwork = false;  // the network section held an object (perhaps empty)
    bool hasProcesses = false;  // the record names its processes ("p"), perhaps none
    long long processWindowSeconds = 0;  // "pw"
    std::vector<QLFProcess> processes;
};

// Bounds of what a day's file may claim, well above what real machines
// have: a record or a day naming more CPUs, disks or interfaces, or a line
// longer than quarld can write, ends the readable part of the file there.
// Linux builds for at most 8192 CPUs; real machines reach a few thousand
// disks or interfaces; and a record of 8192 disks of names as long as quarld
// keeps them (127 characters) is a line of some 14 MiB.
constexpr size_t QLF_MAX_CPUS = 8192;
constexpr size_t QLF_MAX_NAMES = 8192;  // disks, and interfaces, each
constexpr size_t QLF_MAX_LINE = 16 << 20;
// A header naming 8192 disks and 8192 interfaces is some 1.2 MiB.
constexpr size_t QLF_MAX_OTHER_LINE = 4 << 20;
// A record naming more processes than quarld writes (QLF_MAX_RECORD_PROCESSES)
// ends the readable part as well; a command name is kept to this many bytes
// (quarld writes at most 15).
constexpr size_t QLF_MAX_PROCESS_COMMAND = 64;

// A gzip copy's text is bounded by its compressed size: QLF text deflates
// to a tenth or a twentieth of itself (a quiet machine's idle counters
// perhaps to a fortieth), while a run of one byte deflates a thousandfold,
// so that a copy of a few megabytes could stand for gigabytes of text and
// tens of seconds of reading. A copy whose text passes
// QLF_MAX_INFLATE_RATIO times its compressed size plus QLF_INFLATE_ALLOWANCE
// (for small files), or QLF_MAX_TEXT bytes in any case, is damaged: reading
// stops there, its time bounded by some hundred times its size.
constexpr long long QLF_MAX_INFLATE_RATIO = 100;
constexpr long long QLF_INFLATE_ALLOWANCE = 16LL << 20;
constexpr long long QLF_MAX_TEXT = 8LL << 30;

// What the reader hands on, record by record, in file order.
struct QLFRecordHandlers {
    std::function<void(const QLFHeaderFacts&)> header;
    std::function<void(const QLFStart&)> start;
    std::function<void(const QLFMeasurement&)> measurement;
};

// Reads a day's file (plain, or a gzip copy) as a stream of records and
// passes each to the handlers. A file left open (by a crash, or because the
// day is not over) is read as the next start of the daemon would close it:
// a torn last record is left out. Returns false with *error set when the file
// cannot be read, does not begin like a QLF log, holds a line that is not a
// record, or its gzip data stops short, or it passes one of the bounds
// above; the records before the fault have been handed on. Time grows with
// the file's length, and memory with its longest line.
bool readQLFFile(const std::string& path, const QLFRecordHandlers& handlers, std::string* error);

// The same over an open descriptor, which it closes. *PAST_TEXT_BOUND (if
// not null) tells whether it stopped at the bounds of a copy's text above.
bool readQLFDescriptor(int fd, const QLFRecordHandlers& handlers, std::string* error,
                       bool* pastTextBound = nullptr);

// The same over a file's whole text (tests).
bool readQLFText(const std::string& text, const QLFRecordHandlers& handlers, std::string* error);

// True when FIRST_BYTES, the start of a file, is the gzip header of a
// partial copy: a day's file its machine sent while the day was still being
// written, closed in memory (its header's comment is QLF_PARTIAL_COPY_COMMENT).
// Its QLF text is that of any day's file. Only the first 4 KiB are looked at.
bool isPartialCopyHeader(std::string_view firstBytes);
// The first bytes of the file open at FD, as many as the gzip header's
// fields that tell a partial copy need, read from its offset 0 (pread: the
// descriptor's own offset is left as it is).
std::string gzipHeadOfDescriptor(int fd);
// The time in the gzip header FIRST_BYTES begin with (seconds since the
// epoch; a partial copy's is when it was made), or 0 when none is given.
long long gzipHeaderTime(std::string_view firstBytes);
