#pragma once

// quarl-report's top: its options parsed and the run they ask for dispatched
// to the file report or the storage report.

#include <string>
#include <vector>

#include "objectstore/s3storage.h"
#include "report/reportline.h"

struct ReportOptions {
    std::vector<std::string> files;  // day's files, plain or gzip copies
    std::string htmlFile;            // --html: the page to write
    std::string csvDirectory;        // --csv: where cpu.csv and the others go
    std::string errorLog;            // --errors: daemon.error.log
    std::string storageDirectory;    // --storage: a collector's tree, a directory or s3://BUCKET
    // With --storage s3://BUCKET: the store and how to reach it. The
    // credentials come from a file or the environment, never from here.
    S3StorageOptions s3;
    // --max-bytes N: a copy of the storage tree larger than this is skipped
    // with a line (the collector's default: it stores none larger).
    long long maxBytes = 1LL << 30;
    // --jobs N: days made in parallel with --storage; 0: one per CPU.
    int jobs = 0;
    // --store-requests N: requests to the store at a time with --storage; 0: the default.
    int storeRequests = 0;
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
// The default and the most of --store-requests: eight saturate a store of
// one gateway; each request waiting to be made holds at most a page.
constexpr int DEFAULT_STORE_REQUESTS = 8;
constexpr int MAX_STORE_REQUESTS = 256;

// The most runners --shard and --assemble take.
constexpr int MAX_REPORT_SHARDS = 4096;

// Reports the files (--html, --csv) or the storage tree; prints one line on
// standard error for every input that cannot be read and goes on.
int runReport(const ReportOptions& options);
