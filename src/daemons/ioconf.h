#pragma once

// Reader of the device naming file (ioconf format): per major device number it
// says how the disks and partitions of a controller are named. The disk
// collector asks it for the name of every whole device read from
// /proc/diskstats. The tables are process-wide and unlocked: only one disk
// reading runs at a time.

#include <cstddef>

#include "daemons/kernelroots.h"

constexpr unsigned int MAX_BLKDEV = 255;    // majors 0..255 have a table entry
constexpr unsigned int IOC_MAXMINOR = 2047; // minors at or above this get no name
constexpr int IOC_LINESIZ = 255;            // a line holds at most 254 characters
constexpr int IOC_NAMELEN = 32;             // name and extension name: at most 31 characters
constexpr int IOC_FMTLEN = 16;              // each format: at most 15 characters
constexpr int IOC_DESCLEN = 64;             // description: at most 63 characters
constexpr int IOC_DEVLEN = 48;              // a built name: at most 47 characters
constexpr const char* K_NODEV = "nodev";

// The formats of one base record, shared by the indirect entries that refer to it.
struct blk_config {
    char name[IOC_NAMELEN];
    char cfmt[IOC_FMTLEN];  // controller format: "*" for the name alone
    char dfmt[IOC_FMTLEN];  // disk format: "a" letters, "d" decimal, "%text" text and decimal
    char pfmt[IOC_FMTLEN];  // partition format: "*" for the number alone
    int ctrl_explicit;      // non-zero: the controller number is written into the name
    unsigned int dcount;    // disks per controller
    unsigned int pcount;    // minor numbers per disk
    char desc[IOC_DESCLEN];
    char cconv;             // first character of the disk format: 'a', 'd' or '%'
    char ext_name[IOC_NAMELEN];
    int ext;                // non-zero when an extension record names ext_minor
    unsigned int ext_minor;
};

struct ioc_entry {
    int live;                // 1: defined by a base record, 0: indirect
    unsigned int ctrlno;     // controller number
    unsigned int basemajor;  // the major whose formats the entry uses
    char* desc;              // own description, or the base's for an indirect record without one
    blk_config* blkp;
};

// Name of device (major, minor) from the naming file, in a static buffer valid
// until the next call; K_NODEV for a device the file does not describe; null
// when there is no naming file (or no base record in it, for the look-up that
// read it), or for a major at or above MAX_BLKDEV or a minor at or above
// IOC_MAXMINOR. Until a file has been read to its end every look-up tries to
// open one again at the roots' places, except within a disk reading (see
// ioc_begin_reading); a file once read serves until ioc_free.
char* ioc_name(unsigned int major, unsigned int minor, const KernelRoots& roots = realKernelRoots());

// A disk reading asks for the name of every whole device. While no naming
// file exists, each of those look-ups would try both paths again: two failed
// opens per device per reading, the largest cost of a reading on a machine
// without the file. Between ioc_begin_reading and ioc_end_reading a file that
// could not be found is therefore looked for once only; the next reading
// looks again. Outside such a bracket every look-up tries the paths again.
void ioc_begin_reading();
void ioc_end_reading();

// Reads the naming file (roots.ioconf, else roots.localIoconf) into the
// tables; returns the number of base records, or -1 when neither path can be
// opened or memory ran out.
int ioc_init(const KernelRoots& roots = realKernelRoots());
// Parses the text of a naming file (lines of at most IOC_LINESIZ - 1 characters)
// into the tables, reporting faulty records under fileName on standard error.
// Returns the number of base records, or -1 when memory ran out (the tables are
// then released). Sets the parsed state on success.
int ioc_parse(const char* text, size_t length, const char* fileName);
// Releases all tables and forgets that a file was read.
void ioc_free();

// Numbers as written into names, in a static buffer valid until the next call.
char* ioc_ito10(unsigned int n);  // decimal
char* ioc_ito26(unsigned int n);  // letters: 0 is a, 25 is z, 26 is aa
char* ioc_conv(char conv, unsigned int n);

// For tests only:
// Releases the tables and ends a disk reading's bracket.
void resetIoconfForTests();
