/*
 * Checks a --storage value together with its options and turns them into store settings.
 * checkS3Storage stops at the first fault, so the endpoint is looked at only once the bucket name
 * has passed; s3SettingsFor copies the values over without checking them again.
 */
#include "objectstore/s3storage.h"

bool anyS3StorageOption(const S3StorageOptions& options) {
    // The region has a non-empty default, so it is compared with a fresh object's; giving that
    // default explicitly does not count.
    return !options.endpoint.empty() || !options.credentialsFile.empty() || !options.caFile.empty() ||
           options.region != S3StorageOptions().region;
}

S3StorageFault checkS3Storage(const std::string& storage, const S3StorageOptions& options, bool otherOptionGiven,
                              std::string* bucket, std::string* why) {
    if (!looksLikeS3Url(storage))
        return anyS3StorageOption(options) || otherOptionGiven ? S3StorageFault::STRAY_OPTION : S3StorageFault::NONE;
    if (!parseS3Url(storage, bucket)) return S3StorageFault::INVALID_BUCKET;
    if (options.endpoint.empty()) return S3StorageFault::NO_ENDPOINT;
    if (!isValidS3Endpoint(options.endpoint, why)) return S3StorageFault::INVALID_ENDPOINT;
    return S3StorageFault::NONE;
}

std::string invalidBucketMessage(const std::string& storage) {
    return "invalid bucket in --storage " + storage + " (3 to 63 of a-z, 0-9, '.' and '-')";
}

std::string invalidEndpointMessage(const std::string& why) { return "invalid value for --s3-endpoint: " + why; }

S3Settings s3SettingsFor(const std::string& bucket, const S3StorageOptions& options) {
    S3Settings settings;
    settings.endpoint = options.endpoint;
    settings.bucket = bucket;
    settings.region = options.region;
    settings.caFile = options.caFile;
    return settings;
}
