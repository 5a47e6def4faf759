#pragma once

// A collector's storage tree reported: a page beside each day's copy, a page
// per machine, and the fleet's overview (index.html) at its top.

#include <string>

#include "s3storage.h"

class StorageTree;

// How a storage report is run: JOBS days are read and drawn at a time (the
// pages are the same for any); with SHARDS > 1 only the machines of shard
// SHARD (0-based) are reported and its state is written instead of the
// overview; ASSEMBLE > 0 writes only the overview, from ASSEMBLE shards' states.
struct StorageRun {
    int jobs = 1;
    int shard = 0, shards = 1;
    int assemble = 0;
};

// PAGE, a day's page of COPY as this report writes them, with its navigation
// and its summary's links replaced by LINKS: the page a run from nothing
// makes once the day's neighbours changed. False when PAGE has no summary
// of COPY as it is now, or no navigation.
struct PageLinks;
struct TreeFile;
bool relinkedPage(const std::string& page, const TreeFile& copy, const PageLinks& links, std::string* relinked);

// Prints one line on standard error for every copy that cannot be read and
// goes on with the others; a ReportStatus.
int runStorageReport(StorageTree& tree, const StorageRun& run = {});

// The tree at STORAGE, a directory or s3://BUCKET reached with S3 (checked
// before: checkS3Storage); a copy larger than MAX_BYTES (-1: no bound) is
// skipped with a line.
int runStorageReport(const std::string& storage, const S3StorageOptions& s3, long long maxBytes,
                     const StorageRun& run);
