#pragma once

// Fuzzing harnesses, one per parser of outside input. Each takes arbitrary
// bytes, feeds them to its parser the way the daemon would, checks what must
// hold whatever the input, and returns 0, or -1 after printing what did not
// hold. The libFuzzer entry points (fuzz_*.cpp, the CMake targets of
// -DQUARLD_FUZZ=ON that scripts/fuzz.sh builds) abort on -1;
// FuzzRegressionTest replays the corpus under tests/fuzz/corpus/.

#include <cstddef>
#include <cstdint>

// getCommandLineOptions: argv is the input split at NUL bytes; arguments that
// would end the process (-V, -u, -h and unknown options) are left out.
int fuzzOptionParser(const uint8_t* data, size_t size);
// ioc_parse over a device naming file, then names looked up from the tables.
int fuzzIoconf(const uint8_t* data, size_t size);
// parseCpuStatText over /proc/stat text; the first byte chooses the CPU and node counts.
int fuzzCpuStat(const uint8_t* data, size_t size);
// parseMeminfoText over /proc/meminfo text; the first byte chooses the kernel version.
int fuzzMeminfo(const uint8_t* data, size_t size);
// majorFaultsFromStatText over /proc/<pid>/stat text.
int fuzzPidStat(const uint8_t* data, size_t size);
// /proc/diskstats lines (parseDiskstatsLine, countDiskstatsLines) and the
// /sys/block/<device>/stat text (parseSysfsStat).
int fuzzDiskStats(const uint8_t* data, size_t size);
// The disk registry over successive /proc/diskstats readings: the input, split
// at NUL bytes, is up to three diskstats texts read one after the other by
// getDataBusMeasurement (through the collector's test roots) after a start-up
// reading of nine devices.
int fuzzDiskRegistry(const uint8_t* data, size_t size);
// parseCounterText over an interface counter file's text.
int fuzzCounterText(const uint8_t* data, size_t size);
// planQLFContinuation over a day's file as runs that ended in any way leave
// it: the input drives the records of several runs (each continued from the
// last one's file as a restart does), then a crash cuts the file anywhere and
// may leave zeros after the cut. Every complete record must survive, and the
// continued file must close to one JSON document.
int fuzzQlfContinuation(const uint8_t* data, size_t size);
// checkUploadName over a name received by the collection server.
int fuzzUploadName(const uint8_t* data, size_t size);
