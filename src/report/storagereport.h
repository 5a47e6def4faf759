#pragma once

// A collector's storage tree reported: a page beside each day's copy, a page
// per machine, and the fleet's overview (index.html) at its top.

#include <string>

#include "objectstore/s3storage.h"
#include "report/storagerun.h"

class StorageTree;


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
