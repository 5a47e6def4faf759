#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "layout/uploadname.h"
#include "objectstore/s3.h"

// Where the collector keeps what it received: a directory tree or a bucket of
// an S3 object store. Either way an upload is stored whole under its name
// MACHINE/YEAR/FILE.gz, replacing an earlier one of that name, or not at all.

using StorageClock = std::chrono::steady_clock;

// One upload being received. Its bytes are kept aside until commit() stores
// them under the upload's name; destroyed without a successful commit, it
// leaves nothing behind.
class PendingUpload {
public:
    virtual ~PendingUpload() = default;
    // Appends data bytes; false with *why when they cannot be kept.
    virtual bool write(std::string_view data, std::string* why) = 0;
    // Stores the bytes written under the upload's name, finishing before
    // DEADLINE. Only a true return means stored; false with *why.
    virtual bool commit(StorageClock::time_point deadline, std::string* why) = 0;
};

class StorageBackend {
public:
    virtual ~StorageBackend() = default;
    // Begins an upload of NAME; null with *why, a text for "refused NAME: WHY".
    virtual std::unique_ptr<PendingUpload> begin(const UploadName& name, std::string* why) = 0;
    // Removes the temporary files of uploads that a crash cut off, before any
    // upload runs; returns the path of each, as the log shows it.
    virtual std::vector<std::string> removeLeftovers() = 0;
};

// A bucket as storage: the store, its credentials and the collector's spool
// directory for uploads in progress.
struct BucketStorageSettings {
    S3Settings store;
    std::string credentialsFile;  // empty: the environment's
    std::string spoolDir;
    // Idle connections to the store kept for the next uploads: as many as
    // uploads are served at once (--max-clients), so that the busiest
    // moment's connections stay open; the descriptor plan counts one per
    // client already.
    int keptConnections = 16;
};

// The storage, checked for use: the existing DIRECTORY, or the bucket's CA
// file, credentials and spool directory (the bucket itself is not reached:
// the store may be down while the collector starts). Null with *error, a
// text for "quarl-collector: ERROR".
std::unique_ptr<StorageBackend> openDirectoryStorage(const std::string& directory, std::string* error);
std::unique_ptr<StorageBackend> openBucketStorage(const BucketStorageSettings& settings, std::string* error);

// DIRECTORY opened as a directory (O_RDONLY | O_DIRECTORY | O_CLOEXEC); -1
// with *error "WHAT DIRECTORY: WHY" when it is missing, no directory or
// cannot be opened.
int openExistingDirectory(const std::string& directory, const std::string& what, std::string* error);
