#include "s3_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

namespace {

std::map<std::string, std::string> readEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

bool findS3TestStore(S3TestStore* store, std::string* why) {
    const char* fromEnvironment = getenv("QUARLD_TEST_S3_DIR");
    store->directory = fromEnvironment && *fromEnvironment ? fromEnvironment : QUARLD_TEST_S3_DIR;
    auto values = readEnvFile(store->directory + "/s3.env");
    store->endpoint = values["S3_ENDPOINT"];
    store->region = values["S3_REGION"];
    store->credentials.accessKeyId = values["AWS_ACCESS_KEY_ID"];
    store->credentials.secretAccessKey = values["AWS_SECRET_ACCESS_KEY"];
    if (store->endpoint.empty() || store->credentials.accessKeyId.empty()) {
        *why = "no S3 test store at " + store->directory +
               " (ctest brings one up; by hand: scripts/s3store-up.sh DIR and QUARLD_TEST_S3_DIR=DIR)";
        return false;
    }
    return true;
}

S3Settings freshTestBucket(const S3TestStore& store) {
    static std::atomic<int> made{0};
    S3Settings settings;
    settings.endpoint = store.endpoint;
    settings.region = store.region;
    settings.bucket = "quarld-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr) % 100000) + "-" +
                      std::to_string(made++);
    S3Outcome outcome = S3Client(settings, store.credentials).createBucket();
    EXPECT_TRUE(outcome.ok) << settings.bucket << ": " << outcome.error;
    return settings;
}

std::vector<std::string> s3CredentialEnvironment(const S3TestStore& store) {
    return {"AWS_ACCESS_KEY_ID=" + store.credentials.accessKeyId,
            "AWS_SECRET_ACCESS_KEY=" + store.credentials.secretAccessKey};
}
