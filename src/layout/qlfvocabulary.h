#pragma once

// The words of a QLF day's file, in one place for the writer, shipping, the
// report and the tools: the file's name PREFIX + YYYYMMDD + ".qlf" (PREFIX is
// "NAME.") and its stored copy's NAME.YYYYMMDD.qlf.gz, the records' keys and
// the positions of the values a measurement holds.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view QLF_DAY_FILE_EXTENSION = ".qlf";
inline constexpr size_t QLF_DAY_DATE_LENGTH = 8;  // YYYYMMDD, the local date

// PREFIX + DATE + ".qlf"; DATE is YYYYMMDD.
inline std::string qlfDayFileName(std::string_view prefix, std::string_view date) {
    std::string name(prefix);
    name += date;
    name += QLF_DAY_FILE_EXTENSION;
    return name;
}

// True when NAME is PREFIX followed by eight digits and ".qlf". With DATE
// given, the digits must be that date.
inline bool isQlfDayFileName(std::string_view name, std::string_view prefix, std::string_view date = {}) {
    if (name.size() != prefix.size() + QLF_DAY_DATE_LENGTH + QLF_DAY_FILE_EXTENSION.size() ||
        !name.starts_with(prefix) || !name.ends_with(QLF_DAY_FILE_EXTENSION))
        return false;
    std::string_view digits = name.substr(prefix.size(), QLF_DAY_DATE_LENGTH);
    if (!date.empty()) return digits == date;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stored copy of a day's file is the file gzipped: its name is the day
// file's with ".gz" added, NAME.YYYYMMDD.qlf.gz.
inline constexpr std::string_view QLF_COPY_SUFFIX = ".gz";
inline constexpr std::string_view QLF_COPY_EXTENSION = ".qlf.gz";

// The copy's name of the day's file DAY_FILE_NAME (PREFIX + DATE + ".qlf").
inline std::string qlfCopyName(std::string_view dayFileName) {
    std::string name(dayFileName);
    name += QLF_COPY_SUFFIX;
    return name;
}

// The date YYYYMMDD in the name of a day's file, NAME.YYYYMMDD.qlf, or of its
// copy, NAME.YYYYMMDD.qlf.gz (NAME may be empty): the eight digits between
// the "." and the extension. Empty for a name of any other shape. The
// digits are not checked to be a date of the calendar.
std::string_view dayFileDate(std::string_view name);

// The day of a day's file or of its copy by its name (as dayFileDate takes
// it), as days since 1970-01-01: false unless its digits are a date of the
// calendar, years 1 to 9999.
bool dayFileDays(std::string_view name, long long* days);

// The records of a day's file, each one line {"KEY":[{...}]}, and their
// members. The file is {"log":[ HEADER, THRESHOLDS, {"values":[ MEASUREMENT,
// ... ]}, THRESHOLDS, ... ]}.
inline constexpr char QLF_LOG_RECORD[] = "log";
inline constexpr char QLF_VALUES_RECORD[] = "values";

// The text a record's line begins with, {"KEY": (after its indentation).
inline std::string qlfRecordOpening(std::string_view key) {
    std::string text = "{\"";
    text += key;
    text += "\":";
    return text;
}

inline constexpr char QLF_HEADER_RECORD[] = "header";
inline constexpr char QLF_HEADER_DATE[] = "date";
inline constexpr char QLF_HEADER_ID[] = "id";
inline constexpr char QLF_HEADER_TOTAL_CPU[] = "totalcpu";
inline constexpr char QLF_HEADER_TOTAL_RAM[] = "totalram";
inline constexpr char QLF_HEADER_DISKS[] = "databusdevices";
inline constexpr char QLF_HEADER_INTERFACES[] = "networkinterfaces";

inline constexpr char QLF_THRESHOLDS_RECORD[] = "threshold";
inline constexpr char QLF_THRESHOLDS_TIME[] = "timestamp";
inline constexpr char QLF_THRESHOLD_CPU_USER[] = "cpuuser";
inline constexpr char QLF_THRESHOLD_CPU_SYSTEM[] = "cpusys";
inline constexpr char QLF_THRESHOLD_RAM_PAGE_RATE[] = "rampagerate";
inline constexpr char QLF_THRESHOLD_RAM_SWAP_TOTAL[] = "ramswaptotal";
inline constexpr char QLF_THRESHOLD_RAM_SWAP_USED[] = "ramswapused";
inline constexpr char QLF_THRESHOLD_DISK_IOS_IN_PROGRESS[] = "databusiospgr";
inline constexpr char QLF_THRESHOLD_DISK_TOTAL_TICKS[] = "databustotticks";
inline constexpr char QLF_THRESHOLD_NETWORK_RX[] = "networkrx";
inline constexpr char QLF_THRESHOLD_NETWORK_TX[] = "networktx";

// A measurement {"m":[{"t":TIME,"c":[...],"r":[...],"d":[...],"n":[...]}]}:
// its time and its four sections, CPUs, memory, disks and interfaces.
inline constexpr char QLF_MEASUREMENT_RECORD[] = "m";
inline constexpr char QLF_MEASUREMENT_TIME[] = "t";
inline constexpr char QLF_CPU_SECTION[] = "c";
inline constexpr char QLF_MEMORY_SECTION[] = "r";
inline constexpr char QLF_DISK_SECTION[] = "d";
inline constexpr char QLF_NETWORK_SECTION[] = "n";

// A CPU's members in "c" are its letter and its number: "u3", "s3".
inline constexpr char QLF_CPU_USER_KEY = 'u';
inline constexpr char QLF_CPU_SYSTEM_KEY = 's';

// The positions of the seven memory values of a measurement (kB, and the
// page faults since the reading before), in the order they are written.
enum QLFMemoryValue {
    MEM_USED,
    MEM_SHARED,
    MEM_BUFFERS,
    MEM_CACHED,
    MEM_SWAP_TOTAL,
    MEM_SWAP_USED,
    MEM_PAGE_FAULTS,
    MEM_VALUE_COUNT
};

// The keys of a memory record "r", by QLFMemoryValue.
inline constexpr size_t QLF_MEMORY_KEY_COUNT = MEM_VALUE_COUNT;
inline constexpr std::string_view QLF_MEMORY_KEYS[QLF_MEMORY_KEY_COUNT] = {"u", "s", "b", "c", "st", "su", "p"};

// The positions of a disk's eleven counters in a measurement, in the order
// they are written (the differences of /proc/diskstats' fields, whose own
// order is another).
enum QLFDiskCounter {
    DISK_READ_SECTORS,     // rd_sectors
    DISK_WRITTEN_SECTORS,  // wr_sectors
    DISK_READ_IOS,         // rd_ios
    DISK_READ_MERGES,      // rd_merges
    DISK_READ_TICKS,       // rd_ticks, ms
    DISK_WRITE_IOS,        // wr_ios
    DISK_WRITE_MERGES,     // wr_merges
    DISK_WRITE_TICKS,      // wr_ticks, ms
    DISK_IOS_IN_PROGRESS,  // ios_pgr, a level
    DISK_TOTAL_TICKS,      // tot_ticks, ms
    DISK_REQUEST_TICKS,    // rq_ticks, ms
    DISK_COUNTER_COUNT
};

// The suffixes of a disk's eleven counters in a record "d" (DEVICE_rds, ...),
// by QLFDiskCounter; each is four characters.
inline constexpr size_t QLF_DISK_KEY_SUFFIX_COUNT = DISK_COUNTER_COUNT;
inline constexpr size_t QLF_DISK_KEY_SUFFIX_LENGTH = 4;
inline constexpr char QLF_DISK_KEY_SUFFIXES[QLF_DISK_KEY_SUFFIX_COUNT][QLF_DISK_KEY_SUFFIX_LENGTH + 1] = {
    "_rds", "_wrs", "_rdi", "_rdm", "_rdt", "_wri", "_wrm", "_wrt", "_iop", "_tot", "_rqt"};

// The positions of an interface's two counters in a measurement (bytes
// received and sent), and their suffixes in a record "n" (DEVICE_rx, DEVICE_tx).
enum QLFNetworkCounter { NET_RX_BYTES, NET_TX_BYTES, NET_COUNTER_COUNT };
inline constexpr size_t QLF_NETWORK_KEY_SUFFIX_LENGTH = 3;
inline constexpr char QLF_NETWORK_KEY_SUFFIXES[NET_COUNTER_COUNT][QLF_NETWORK_KEY_SUFFIX_LENGTH + 1] = {"_rx",
                                                                                                        "_tx"};

// With --top-processes, a measurement also holds, after "n", the seconds its
// processes' figures cover ("pw": since the walk of the previous record, or
// of the start) and the processes ("p"), each an object:
//   {"i":PID,"s":START,"n":"COMM","g":"UNIT","c":CPU_MS,"f":MAJOR_FAULTS,
//    "b":DISK_BYTES,"r":RSS_KB}
// START is the process's start in clock ticks since boot (/proc/PID/stat's
// starttime), so that a pid used again is another process; "g" (the cgroup
// path's last component) is left out when unknown, "b" (bytes read and
// written, the task's I/O accounting) when unreadable.
inline constexpr char QLF_PROCESS_WINDOW[] = "pw";
inline constexpr char QLF_PROCESS_SECTION[] = "p";
inline constexpr char QLF_PROCESS_PID[] = "i";
inline constexpr char QLF_PROCESS_START[] = "s";
inline constexpr char QLF_PROCESS_COMMAND[] = "n";
inline constexpr char QLF_PROCESS_UNIT[] = "g";
inline constexpr char QLF_PROCESS_CPU_MS[] = "c";
inline constexpr char QLF_PROCESS_MAJOR_FAULTS[] = "f";
inline constexpr char QLF_PROCESS_DISK_BYTES[] = "b";
inline constexpr char QLF_PROCESS_RSS_KB[] = "r";
// The most processes one record names: four lists of at most 20 (the most
// --top-processes takes), each process once.
inline constexpr int QLF_MAX_TOP_PROCESSES = 20;
inline constexpr int QLF_MAX_RECORD_PROCESSES = 4 * QLF_MAX_TOP_PROCESSES;
// The longest unit name written (a cgroup directory's name, NAME_MAX).
inline constexpr size_t QLF_MAX_UNIT_NAME = 255;
