#pragma once

// --storage s3://BUCKET and the options that go with it, as both quarl-collector
// and quarl-report take them: checked against each other in one place and
// turned into the settings of the store. The faults of the bucket's name and of
// the endpoint are worded here for both programs; a stray or a missing option
// each program words itself, since their options differ (the collector's
// --spool).

#include <string>

#include "objectstore/s3.h"

struct S3StorageOptions {
    std::string endpoint;               // --s3-endpoint: http(s)://host[:port]
    std::string region = "us-east-1";   // --s3-region
    std::string credentialsFile;        // --s3-credentials; empty: the environment's
    std::string caFile;                 // --s3-ca: authorities of the store's HTTPS certificate
};

// True when any of the options differs from its default.
bool anyS3StorageOption(const S3StorageOptions& options);

enum class S3StorageFault {
    NONE,
    STRAY_OPTION,      // an option given with a --storage that is no s3://...
    INVALID_BUCKET,    // s3://... with no valid bucket name
    NO_ENDPOINT,       // s3://BUCKET without --s3-endpoint
    INVALID_ENDPOINT,  // *why says what is wrong with it
};

// STORAGE, the --storage value, checked with OPTIONS in the order the faults
// are listed. OTHER_OPTION_GIVEN: the program's own option that goes only with
// a bucket was given. For s3://BUCKET the name goes to *bucket.
S3StorageFault checkS3Storage(const std::string& storage, const S3StorageOptions& options, bool otherOptionGiven,
                              std::string* bucket, std::string* why);

// The fault INVALID_BUCKET of STORAGE, as both programs report it:
// "invalid bucket in --storage STORAGE (3 to 63 of a-z, 0-9, '.' and '-')".
std::string invalidBucketMessage(const std::string& storage);
// The fault INVALID_ENDPOINT, WHY being checkS3Storage's reason, as both
// programs report it: "invalid value for --s3-endpoint: WHY".
std::string invalidEndpointMessage(const std::string& why);

// The settings for BUCKET with OPTIONS; timeouts are left at their defaults.
S3Settings s3SettingsFor(const std::string& bucket, const S3StorageOptions& options);
