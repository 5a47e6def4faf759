// quarld (the real binary in a temporary root) shipping its days through
// collectors that store into one bucket of the test suite's S3 store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "objectstore/s3.h"
#include "s3_test_support.h"
#include "layout/storedmarker.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using testutil::fileExists;
using testutil::readFile;

using testutil::utcDate;

class S3EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!findS3TestStore(&store, &why)) GTEST_SKIP() << why;
        bucket = freshTestBucket(store);
        certs = tlstest::makeCertificates(certDir.path());
        binary = testutil::makeInstallRoot(root);
    }

    // A collector on the bucket with a spool of its own, its credentials from
    // the environment.
    std::unique_ptr<tlstest::CollectorProcess> collector(const std::string& name, const std::string& endpoint,
                                                         const std::vector<std::string>& extraArgs = {}) {
        fs::create_directories(spool(name));
        std::vector<std::string> args = {"--s3-endpoint", endpoint, "--spool", spool(name)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return std::make_unique<tlstest::CollectorProcess>(certs.localhostCert, certs.localhostKey,
                                                           "s3://" + bucket.bucket, dir / (name + ".log"), args);
    }
    std::string spool(const std::string& name) const { return dir / (name + "-spool"); }

    // One measuring pass, then the day's file is sent to PORT.
    testutil::ProcessResult runOnce(int port) {
        return run({"-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-sh", "localhost", "-sp",
                    std::to_string(port)});
    }
    testutil::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), binary);
        testutil::RunOptions options;
        options.env = {{"TZ", "UTC"},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"},
                       {"SSL_CERT_FILE", certs.ca}};
        options.workingDirectory = root.path();
        options.timeoutSeconds = 120;
        return testutil::runProcess(args, options);
    }
    // Yesterday's day file, closed, as a killed or offline machine leaves it
    // for the next start to send.
    void leaveYesterdaysFile() {
        auto begun = run({"-i", "-1"});
        ASSERT_EQ(begun.exitStatus, 0) << begun.err;
        fs::rename(logPath(utcDate(0)), logPath(utcDate(-1)));
    }
    std::string logPath(const std::string& date) const { return root / "logs" + "/daemon.log." + date + ".qlf"; }
    std::string key(const std::string& date) const {
        return getQuarlaneMachineID() + "/" + utcDate(0).substr(0, 4) + "/daemon.log." + date + ".qlf.gz";
    }
    // The copies, and apart from them the collectors' markers of what they stored.
    std::vector<std::string> keys() const {
        std::vector<std::string> copies = bucketKeys(bucket, store.credentials);
        std::erase_if(copies, [](const std::string& k) { return k.rfind(STORED_MARKER_PREFIX, 0) == 0; });
        return copies;
    }
    std::vector<std::string> markers() const {
        std::vector<std::string> all = bucketKeys(bucket, store.credentials);
        std::erase_if(all, [](const std::string& k) { return k.rfind(STORED_MARKER_PREFIX, 0) != 0; });
        return all;
    }
    std::string object(const std::string& name) const { return bucketObject(bucket, store.credentials, name); }

    S3TestStore store;
    S3Settings bucket;
    testutil::TempDir dir;
    testutil::TempDir certDir;
    testutil::TempDir root;
    tlstest::Certificates certs;
    std::string binary;
};

// Two collectors behind one name share a bucket: whichever takes a day's
// file, the bucket holds it under its name with exactly the bytes sent, and
// the day sent again through the other collector replaces it.
TEST_F(S3EndToEndTest, QuarldShipsThroughTwoCollectorsIntoOneBucket) {
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId);
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey);
    auto first = collector("first", store.endpoint);
    auto second = collector("second", store.endpoint);
    leaveYesterdaysFile();
    const std::string yesterday = utcDate(-1), today = utcDate(0);

    auto through1 = runOnce(first->port());
    ASSERT_EQ(through1.exitStatus, 0) << through1.err;
    EXPECT_EQ(through1.err.find("ERROR"), std::string::npos) << through1.err;
    EXPECT_EQ(keys(), (std::vector<std::string>{key(yesterday), key(today)}));
    EXPECT_EQ(object(key(yesterday)), readFile(logPath(yesterday) + ".gz"));
    // Each copy marked under the day (UTC) it was stored.
    const std::string storedOn = storedMarkerDate(static_cast<long long>(time(nullptr)));
    auto markerOf = [&](const std::string& copy) {
        UploadName name;
        checkUploadName(copy, &name, nullptr);
        return storedMarkerKey(storedOn, name);
    };
    EXPECT_EQ(markers(), (std::vector<std::string>{markerOf(key(yesterday)), markerOf(key(today))}));
    const std::string todayAtFirst = readFile(logPath(today) + ".gz");
    EXPECT_EQ(object(key(today)), todayAtFirst);
    EXPECT_TRUE(fileExists(logPath(yesterday) + ".ack"));

    auto through2 = runOnce(second->port());
    ASSERT_EQ(through2.exitStatus, 0) << through2.err;
    EXPECT_EQ(through2.err.find("ERROR"), std::string::npos) << through2.err;
    EXPECT_EQ(keys(), (std::vector<std::string>{key(yesterday), key(today)}));
    EXPECT_NE(readFile(logPath(today) + ".gz"), todayAtFirst);  // one record more
    EXPECT_EQ(object(key(today)), readFile(logPath(today) + ".gz"));
    EXPECT_EQ(object(key(yesterday)), readFile(logPath(yesterday) + ".gz"));

    EXPECT_EQ(testutil::countOf(first->log(), "stored "), 2u) << first->log();
    EXPECT_EQ(testutil::countOf(first->log(), "stored " + key(yesterday) + " ("), 1u) << first->log();
    EXPECT_EQ(testutil::countOf(second->log(), "stored "), 1u) << second->log();
    EXPECT_EQ(testutil::countOf(second->log(), "stored " + key(today) + " ("), 1u) << second->log();
    EXPECT_TRUE(tlstest::filesBelow(spool("first")).empty());
    EXPECT_TRUE(tlstest::filesBelow(spool("second")).empty());
}

// The store stops answering while a day's file is on its way: the collector
// gives up at its deadline without a reply, the gateway is killed with the
// request in its socket, and nothing of the file is in the bucket. The
// daemon keeps the day unacknowledged and its next start stores it.
TEST_F(S3EndToEndTest, AStoreStoppedMidUploadStoresNothingAndTheDaemonsRetryStoresIt) {
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId);
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey);
    // The gateway is killed with the request in its socket: resumed, it would
    // serve it.
    S3TestGateway gateway(store, "collector" + std::to_string(getpid()));
    ASSERT_TRUE(gateway.running());
    auto taking = collector("taking", gateway.endpoint(), {"--timeout", "3"});
    leaveYesterdaysFile();
    const std::string yesterday = utcDate(-1);

    gateway.pause();
    auto cut = runOnce(taking->port());
    ASSERT_EQ(cut.exitStatus, 0) << cut.err;
    EXPECT_NE(cut.err.find("daemon.log." + yesterday + ".qlf was not acknowledged by the collector"),
              std::string::npos)
        << cut.err;
    EXPECT_TRUE(taking->waitForLog("refused " + key(yesterday) + ": cannot store it in s3://" + bucket.bucket + ": "))
        << taking->log();
    EXPECT_EQ(taking->log().find(" stored "), std::string::npos) << taking->log();
    gateway.stop();
    EXPECT_FALSE(fileExists(logPath(yesterday) + ".ack"));
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(tlstest::filesBelow(spool("taking")).empty());

    ASSERT_TRUE(gateway.restart());
    auto retried = runOnce(taking->port());
    ASSERT_EQ(retried.exitStatus, 0) << retried.err;
    EXPECT_EQ(retried.err.find("ERROR"), std::string::npos) << retried.err;
    EXPECT_TRUE(fileExists(logPath(yesterday) + ".ack"));
    EXPECT_EQ(keys(), (std::vector<std::string>{key(yesterday), key(utcDate(0))}));
    EXPECT_EQ(object(key(yesterday)), readFile(logPath(yesterday) + ".gz"));
    EXPECT_EQ(testutil::countOf(taking->log(), "stored " + key(yesterday) + " ("), 1u) << taking->log();
}

}  // namespace
