#pragma once

#include <cstddef>
#include <string>

#include "daemons/kernelroots.h"

// Disk ("data bus") collector: a registry of the machine's whole disks and
// virtual block devices with their cumulative I/O counters, read from
// /proc/diskstats, or from /sys/block/<device>/stat where that file is missing.
// The registry is process-wide and unlocked: start-up uses it on the main
// thread, afterwards only one measurement pass at a time.

constexpr int MAX_NAME_LEN = 128;         // a slot name holds at most 127 characters
constexpr int NR_DEV_PREALLOC = 4;        // spare slots for devices that appear later
constexpr unsigned int DISK_UNREGISTERED = 0;
constexpr unsigned int DISK_REGISTERED = 1;
constexpr unsigned int I_F_HAS_DISKSTATS = 0x800;
constexpr unsigned int I_F_HAS_SYSFS = 0x40;
constexpr int ACCEPT_VIRTUAL_DEVICES = 1;
constexpr const char* S_STAT = "stat";
// Lines of /proc/diskstats are taken at most this many characters at a time
// (the newline counting as one); the rest of a longer line is the next line.
constexpr int DISKSTATS_LINE_LEN = 255;

// Counters of one device. The 32-bit fields wrap at 2^32.
struct io_stats {
    unsigned long long rd_sectors;
    unsigned long long wr_sectors;
    unsigned long long rd_ios;
    unsigned long long rd_merges;
    unsigned long long wr_ios;
    unsigned long long wr_merges;
    unsigned int rd_ticks;
    unsigned int wr_ticks;
    unsigned int ios_pgr;  // I/Os in flight at the moment of reading
    unsigned int tot_ticks;
    unsigned int rq_ticks;
};

// Header of one registry slot.
struct io_hdr_stats {
    unsigned int status;  // DISK_REGISTERED: seen in the current reading
    unsigned int used;    // 1: the slot holds a device
    char name[MAX_NAME_LEN];
};

extern int iodev_nr;
extern io_hdr_stats* st_hdr_iodev;
extern io_stats* st_iodev[2];  // [1]: latest counters of each slot; [0]: cleared when a new device takes the slot

void get_HZ();
// Chooses roots.proc + "/diskstats" or roots.sys + "/block" and sizes the
// registry (ends the process with status 2 or 4 when it cannot). The readings
// that follow use these roots, the naming file's places included, until the
// next io_sys_init.
void io_sys_init(const KernelRoots& roots = realKernelRoots());
// Newly allocated arrays owned by the caller (new[] / delete[]): 11 counters
// per reported disk, and the disk names through *dataBusMeasurementDeviceNames.
// The names array has iodev_nr strings and the values array 11 * iodev_nr
// entries; the first *numDataBusMeasurements of each are set.
long long* getDataBusMeasurement(std::string** dataBusMeasurementDeviceNames, int* numDataBusMeasurements,
                                 bool print);
void io_sys_free();

// Clock ticks per second stored by get_HZ, and the source io_sys_init chose
// (I_F_HAS_DISKSTATS or I_F_HAS_SYSFS; 0 before it).
long getDiskHZ();
unsigned int getDiskSourceFlags();

// Parses one /proc/diskstats line ("%u %u %s %lu %lu %lu %lu %lu %lu %lu %u %u
// %u %u": major, minor, name, rd_ios, rd_merges, rd_sectors, rd_ticks, wr_ios,
// wr_merges, wr_sectors, wr_ticks, ios_pgr, tot_ticks, rq_ticks) the way
// sscanf would, and returns the number of items read; only 14 make a device
// line. The name is cut to nameSize - 1 characters. The counters of st are set
// only when all 14 items were read.
int parseDiskstatsLine(const char* line, unsigned int* major, unsigned int* minor, char* name, size_t nameSize,
                       io_stats* st);
// Parses the text of /sys/block/<device>/stat: 11 values (rd_ios, rd_merges,
// rd_sectors, rd_ticks, wr_ios, wr_merges, wr_sectors, wr_ticks, ios_pgr,
// tot_ticks, rq_ticks), or the 4 of the old partition format (rd_ios,
// rd_sectors, wr_ios, wr_sectors). Counters the text does not give are 0.
// Returns the number of values read (at most 11).
int parseSysfsStat(const char* text, io_stats* st);
// Number of lines of /proc/diskstats text, counted DISKSTATS_LINE_LEN
// characters at a time as the sizing does.
int countDiskstatsLines(const char* text, size_t length);

// For tests only:
// Releases the registry and the naming file's tables and returns to the real
// roots.
void resetDiskDaemonForTests();
