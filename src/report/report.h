#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "series.h"

class CsvWriter;
class StorageTree;

struct ReportOptions {
    std::vector<std::string> files;  // day's files, plain or gzip copies
    std::string htmlFile;            // --html: the page to write
    std::string csvDirectory;        // --csv: where cpu.csv and the others go
    std::string errorLog;            // --errors: daemon.error.log
    std::string storageDirectory;    // --storage: a collector's tree, a directory or s3://BUCKET
    // With --storage s3://BUCKET: the store and how to reach it. The
    // credentials come from a file or the environment, never from here.
    std::string s3Endpoint;           // --s3-endpoint URL
    std::string s3Region = "us-east-1";  // --s3-region
    std::string s3CredentialsFile;    // --s3-credentials FILE
    std::string s3CaFile;             // --s3-ca FILE
    // --max-bytes N: a copy of the storage tree larger than this is skipped
    // with a line (the collector's default: it stores none larger).
    long long maxBytes = 1LL << 30;
    // --jobs N: days made in parallel with --storage; 0: one per CPU.
    int jobs = 0;
    // --shard I/N: this runner's share of the machines (shard 0-based here).
    int shard = 0, shards = 1;
    // --assemble N: the overview from N shards' states.
    int assemble = 0;
    // --full-listing: every key of the bucket listed, not only what its markers name.
    bool fullListing = false;
};

// Fills *options from the arguments (args[0] is skipped). False with *error
// set for an unknown option, a missing value, no file, no output for the
// files, --storage mixed with the other options, an S3 option without
// --storage s3://BUCKET, or a bucket without a valid --s3-endpoint.
bool parseReportOptions(const std::vector<std::string>& args, ReportOptions* options, std::string* error);
std::string reportUsage();

// The most --jobs takes: each job holds a day in memory.
constexpr int MAX_REPORT_JOBS = 256;

// The most runners --shard and --assemble take.
constexpr int MAX_REPORT_SHARDS = 4096;

// Exit statuses of the program.
enum ReportStatus { REPORT_OK = 0, REPORT_INPUT_FAILED = 1, REPORT_USAGE = 2 };

// Reports the files (--html, --csv) or the storage tree; prints one line on
// standard error for every input that cannot be read and goes on.
int runReport(const ReportOptions& options);

// Reads one day's file into *day (and its records into csv, if not null).
// False with *error set when the file could not be read to its end; day
// then holds what came before the fault.
bool readDay(const std::string& path, DayReport* day, CsvWriter* csv, std::string* error);
// The same from an open descriptor, which it closes; PATH names the file.
bool readDay(int fd, const std::string& path, DayReport* day, CsvWriter* csv, std::string* error);

// The storage tree: index.html at its top and a page beside each day's copy.
// How a storage report is run: JOBS days are read and drawn at a time (the
// pages are the same for any); with SHARDS > 1 only the machines of shard
// SHARD (0-based) are reported and its state is written instead of the
// overview; ASSEMBLE > 0 writes only the overview, from ASSEMBLE shards' states.
struct StorageRun {
    int jobs = 1;
    int shard = 0, shards = 1;
    int assemble = 0;
    // A tree whose collectors mark what they stored (a bucket's) is read
    // only where the markers since the last run point, unless FULL_LISTING
    // (markedrun.h). NOW: the run's time (0: the clock's), for the markers' dates.
    bool fullListing = false;
    long long now = 0;
};
int runStorageReport(StorageTree& tree, const StorageRun& run = {});
int runStorageReport(const std::string& directory, long long maxBytes = -1, const StorageRun& run = {});

// Mode of the pages, the index and the CSV files: for whoever serves them.
constexpr mode_t REPORT_FILE_MODE = 0644;

// Writes text to path through a new temporary file in the same directory
// (O_CREAT|O_EXCL|O_NOFOLLOW, fsync, rename), so a reader never sees half a
// page and a link planted beside it is never followed.
bool writeFileWhole(const std::string& path, const std::string& text, std::string* error);

// "quarl-report: WHAT: MESSAGE" on standard error, with control characters
// and bytes that are not UTF-8 as \xNN (both may come from a store or a file).
void reportError(const std::string& what, const std::string& message);
