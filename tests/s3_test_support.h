#pragma once

// The throwaway S3 store that ctest brings up for the tests named S3...
// (scripts/s3store-fixture.sh), and fresh buckets in it.

#include <string>
#include <vector>

#include "objectstore/s3.h"

struct S3TestStore {
    std::string directory;  // where the store keeps its files, logs and s3.env
    std::string endpoint;   // "http://127.0.0.1:PORT"
    std::string region;
    S3Credentials credentials;
};

// The store of this run, from DIRECTORY/s3.env (QUARLD_TEST_S3_DIR, or the
// build tree's). False with *why when there is none.
bool findS3TestStore(S3TestStore* store, std::string* why);

// Settings for a new, empty bucket of its own for one test ("quarld-" and a
// unique suffix), made in the store.
S3Settings freshTestBucket(const S3TestStore& store);

// The keys of every object in the bucket, in key order, and one object's
// bytes (empty, with the test's failure added, when it cannot be had).
std::vector<std::string> bucketKeys(const S3Settings& bucket, const S3Credentials& credentials);
std::string bucketObject(const S3Settings& bucket, const S3Credentials& credentials, const std::string& key);

// A credentials file at PATH with the "[default]" keys, mode 0600; returns
// PATH.
std::string writeCredentialsFile(const std::string& path, const std::string& accessKeyId, const std::string& secret);

// The environment a program needs to reach the store: "AWS_ACCESS_KEY_ID=..."
// and "AWS_SECRET_ACCESS_KEY=...".
std::vector<std::string> s3CredentialEnvironment(const S3TestStore& store);

// Each test body begins with this: the test is skipped (not failed) when run
// outside ctest without a store.
#define REQUIRE_S3_TEST_STORE(store)                                  \
    S3TestStore store;                                                \
    do {                                                              \
        std::string whyNoStore;                                       \
        if (!findS3TestStore(&store, &whyNoStore)) GTEST_SKIP() << whyNoStore; \
    } while (0)

// A RADOS gateway of its own on the test store (scripts/s3store-gateway.sh),
// serving the same buckets, for a test that stops or pauses one. Killed when
// the object goes.
class S3TestGateway {
public:
    S3TestGateway(const S3TestStore& store, const std::string& name);
    ~S3TestGateway();
    S3TestGateway(const S3TestGateway&) = delete;
    S3TestGateway& operator=(const S3TestGateway&) = delete;

    bool running() const { return !endpoint_.empty(); }
    const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:PORT"
    void pause();   // SIGSTOP: connections are taken but not answered
    void resume();  // SIGCONT
    // Stops it and waits until it is gone: SIGKILL when paused (what it holds
    // is never answered), else SIGTERM, which also takes its watches on the
    // cluster away at once (a killed gateway's linger and slow the others).
    void stop();
    // Starts it again on the same port; false when it does not answer.
    bool restart();

private:
    bool start(const std::string& port);
    int pid() const;
    std::string directory_, name_, endpoint_, port_;
};
