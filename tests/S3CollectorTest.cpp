// The collector storing into a bucket of the test suite's S3 store: what the
// store holds under each name is exactly what arrived, and an upload that was
// not stored (cut off, refused by the store, the store away) gets no reply
// and leaves nothing in the bucket or the spool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "metrics_test_support.h"
#include "objectstore/s3.h"
#include "s3_test_support.h"
#include "layout/storedmarker.h"
#include "testutil.h"
#include "tls_test_support.h"

#include "layout/notificationcopy.h"

namespace {

namespace fs = std::filesystem;

// Every byte value, so that nothing on the way may treat the upload as text.
std::string binaryBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

// The UTC date now, as a marker's key carries it.
std::string today() { return storedMarkerDate(static_cast<long long>(time(nullptr))); }

// The keys a store of NAME leaves: its marker (of one of two dates, the run
// may pass midnight) and the copy, in key order.
bool storedWithMarker(const std::vector<std::string>& keys, const std::string& name, const std::string& dayBefore,
                      const std::string& dayAfter) {
    UploadName parts;
    checkUploadName(name, &parts, nullptr);
    return keys.size() == 2 && keys[1] == name &&
           (keys[0] == storedMarkerKey(dayBefore, parts) || keys[0] == storedMarkerKey(dayAfter, parts));
}

std::string sha256Of(const std::string& bytes) {
    Sha256Stream hash;
    hash.update(bytes);
    return hash.hexDigest();
}

class S3CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!findS3TestStore(&store, &why)) GTEST_SKIP() << why;
        bucket = freshTestBucket(store);
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(spool());
    }
    std::string spool() const { return dir / "spool"; }
    std::string goodCredentials() const {
        return writeCredentialsFile(dir / "credentials", store.credentials.accessKeyId,
                               store.credentials.secretAccessKey);
    }
    // A collector on the bucket; the credentials from FILE, or from the
    // environment when it is empty.
    void start(const std::vector<std::string>& extraArgs = {}, const std::string& credentials = "",
               const std::string& endpoint = "") {
        std::vector<std::string> args = {"--s3-endpoint", endpoint.empty() ? store.endpoint : endpoint,
                                         "--s3-region",   store.region,
                                         "--spool",       spool()};
        if (!credentials.empty()) args.insert(args.end(), {"--s3-credentials", credentials});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        collector = std::make_unique<tlstest::CollectorProcess>(certs.localhostCert, certs.localhostKey,
                                                                "s3://" + bucket.bucket, dir / "collector.log", args);
    }
    std::vector<std::string> keys() const { return bucketKeys(bucket, store.credentials); }
    std::string object(const std::string& key) const { return bucketObject(bucket, store.credentials, key); }
    // The names in the spool directory other than subdirectories.
    std::vector<std::string> spooled() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(spool()))
            if (!entry.is_directory() || entry.is_symlink()) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    S3TestStore store;
    S3Settings bucket;
    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
    std::unique_ptr<tlstest::CollectorProcess> collector;
};

// Two collectors on one bucket, each sent the same names at once with other
// bytes (a machine that gave up on one and sent its day to the other): each
// name ends with one whole copy, and its marker names that copy (its size
// and entity tag as the store has them), whichever collector put last. The
// interleaving that needs the marker put again is rare here (the fake
// store's test makes it every time); this one checks what that relies on:
// the store's PUT and HEAD give one object the same entity tag.
TEST_F(S3CollectorTest, RacingCollectorsLeaveMarkersThatNameTheCopyThere) {
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId);
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey);
    start();
    fs::create_directories(dir / "spool2");
    fs::permissions(dir / "spool2", fs::perms::owner_all);
    tlstest::CollectorProcess other(certs.localhostCert, certs.localhostKey, "s3://" + bucket.bucket,
                                    dir / "collector2.log",
                                    {"--s3-endpoint", store.endpoint, "--s3-region", store.region, "--spool",
                                     dir / "spool2"});
    const int names = 20;
    std::vector<std::string> uploaded;
    for (int i = 1; i <= names; ++i) {
        char name[64];
        snprintf(name, sizeof name, "node1/2024/daemon.log.202403%02d.qlf.gz", i);
        uploaded.push_back(name);
        std::string first, second;
        std::thread one([&] { first = tlstest::upload(collector->port(), certs.ca, name, binaryBytes(30000)); });
        std::thread two([&] { second = tlstest::upload(other.port(), certs.ca, name, binaryBytes(20000 + i)); });
        one.join();
        two.join();
        EXPECT_EQ(first, "30000") << collector->log();
        EXPECT_EQ(second, std::to_string(20000 + i)) << other.log();
    }
    S3Client client(bucket, store.credentials);
    std::map<std::string, std::string> markerOf;
    for (const std::string& key : keys()) {
        std::string date, why;
        UploadName name;
        if (parseStoredMarkerKey(key, &date, &name, &why)) markerOf[uploadNameOf(name)] = key;
    }
    for (const std::string& name : uploaded) {
        SCOPED_TRACE(name);
        ASSERT_EQ(markerOf.count(name), 1u);
        S3Outcome head = client.head(name);
        ASSERT_TRUE(head.ok) << head.error;
        ASSERT_TRUE(head.contentLength == 30000 || head.contentLength > 20000) << head.contentLength;
        StoredMarkerBody body;
        std::string why;
        ASSERT_TRUE(parseStoredMarkerBody(object(markerOf[name]), &body, &why)) << why;
        EXPECT_EQ(body.size, head.contentLength);
        EXPECT_EQ(body.etag, head.etag);
        const std::string copy = object(name);
        if (!body.sha256.empty()) {
            EXPECT_EQ(body.sha256, sha256Of(copy));
        }
    }
}

TEST_F(S3CollectorTest, StoresEachUploadAsAnObjectUnderItsName) {
    struct Row {
        const char* name;
        std::vector<std::string> writes;  // after the name
        std::string stored;
    };
    const std::string block = binaryBytes(70000);
    const std::vector<Row> rows = {
        {"terminator in a write of its own", {"abc", "def", "QUARLTERMINATOR"}, "abcdef"},
        {"terminator split over two writes", {block, "QUARL", "TERMINATOR"}, block},
        {"the same name again replaces the object", {"second", "QUARLTERMINATOR"}, "second"},
        {"no data at all", {"QUARLTERMINATOR"}, ""},
    };
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId);
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey);
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tlstest::UploadClient client(collector->port(), certs.ca);
        ASSERT_TRUE(client.connected());
        const std::string before = today();
        ASSERT_TRUE(client.write("node1/2024/daemon.log.20240305.qlf.gz"));
        for (const std::string& piece : row.writes) ASSERT_TRUE(client.write(piece));
        EXPECT_EQ(client.read(), std::to_string(row.stored.size()));
        // The copy and its marker of the day it was stored, which tells its
        // size, the entity tag the store has for it and its SHA-256 (so a
        // copy stored again with other bytes is told apart).
        const std::vector<std::string> stored = keys();
        EXPECT_TRUE(storedWithMarker(stored, "node1/2024/daemon.log.20240305.qlf.gz", before, today()))
            << testing::PrintToString(stored);
        EXPECT_EQ(object("node1/2024/daemon.log.20240305.qlf.gz"), row.stored);
        if (!stored.empty()) {
            S3Outcome head = S3Client(bucket, store.credentials).head("node1/2024/daemon.log.20240305.qlf.gz");
            ASSERT_TRUE(head.ok) << head.error;
            EXPECT_EQ(head.contentLength, static_cast<long long>(row.stored.size()));
            EXPECT_FALSE(head.etag.empty());
            EXPECT_EQ(object(stored[0]),
                      storedMarkerBody({static_cast<long long>(row.stored.size()), head.etag, sha256Of(row.stored)}));
        }
        EXPECT_TRUE(spooled().empty());
    }
    // The longest file name there is, still a day's copy.
    const std::string longest = "node1/2024/" + std::string(239, 'f') + ".20240305.qlf.gz";
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, longest, "data"), "4");
    EXPECT_EQ(object(longest), "data");
    EXPECT_NE(collector->log().find(" stored node1/2024/daemon.log.20240305.qlf.gz (6 bytes)\n"), std::string::npos)
        << collector->log();
    EXPECT_EQ(collector->log().find(store.credentials.secretAccessKey), std::string::npos);
}

// The day's notification copy goes beside the day's copy, with its marker
// as every upload.
TEST_F(S3CollectorTest, ANotificationCopyIsStoredBesideTheDayWithItsMarker) {
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId);
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey);
    start();
    NotificationCopy copy;
    copy.date = 20240305;
    addToNotificationCopy(copy, {20240305, 1709625600, "node1", NOTIFY_CPU_USER, "over"});
    const std::string bytes = notificationCopyBytes(copy);
    const std::string name = "node1/2024/daemon.log.20240305.notifications.gz";
    const std::string before = today();
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, name, bytes), std::to_string(bytes.size()));
    EXPECT_TRUE(storedWithMarker(keys(), name, before, today())) << testing::PrintToString(keys());
    EXPECT_EQ(object(name), bytes);
}

TEST_F(S3CollectorTest, BrokenUploadsStoreNothingAndLeaveTheSpoolEmpty) {
    start({"--timeout", "1", "--max-bytes", "100"}, goodCredentials());
    for (const tlstest::BrokenUpload& upload : tlstest::brokenUploads()) {
        SCOPED_TRACE(upload.name);
        tlstest::sendBrokenUpload(*collector, certs.ca, upload);
        EXPECT_TRUE(keys().empty());
        EXPECT_TRUE(spooled().empty());
    }
    const std::string before = today();
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/daemon.log.20240304.qlf.gz", std::string(100, 'y')), "100");
    EXPECT_TRUE(storedWithMarker(keys(), "node1/2024/daemon.log.20240304.qlf.gz", before, today()));
    EXPECT_TRUE(spooled().empty());
}

// The store's refusal is the log line's reason, the client gets no reply (so
// the daemon tries again later), and the secret shows nowhere.
TEST_F(S3CollectorTest, AWrongSecretIsLoggedAndGetsNoReply) {
    const std::string wrongSecret = "wrong-secret-0123456789abcdefghijklmnop";
    start({"--metrics-listen", "127.0.0.1:0"},
          writeCredentialsFile(dir / "wrong", store.credentials.accessKeyId, wrongSecret));
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/daemon.log.20240310.qlf.gz", "data"), "");
    ASSERT_TRUE(collector->waitForLog(" refused node1/2024/daemon.log.20240310.qlf.gz: cannot store it in s3://" + bucket.bucket +
                                      ": HTTP 403 SignatureDoesNotMatch; nothing stored\n"))
        << collector->log();
    // The refused PUT is a store failure, timed like any store request.
    const std::string metrics = metricstest::scrape(*collector);
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_store_failures_total"), "1") << metrics;
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_uploads_refused_total{reason=\"store\"}"), "1");
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_store_duration_seconds_count"), "1");
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_uploads_stored_total"), "0");
    EXPECT_EQ(collector->log().find(wrongSecret), std::string::npos) << collector->log();
    EXPECT_EQ(collector->log().find(" stored "), std::string::npos) << collector->log();
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(spooled().empty());
}

// A store that is down, or that takes the request and never answers: the
// collector starts all the same, and each upload ends within the
// connection's deadline without a reply.
TEST_F(S3CollectorTest, AStoreAwayOrSilentGetsNoReplyWithinTheDeadline) {
    int silentPort = 0;
    int silent = tlstest::listenLoopback(16, &silentPort);  // connections wait in the backlog, unanswered
    int closedPort = 0;
    close(tlstest::listenLoopback(1, &closedPort));
    struct Row {
        const char* name;
        int port;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"nothing listens", closedPort, "refused node1/2024/daemon.log.20240310.qlf.gz: cannot store it in s3://" + bucket.bucket + ": "},
        {"never answers", silentPort, "refused node1/2024/daemon.log.20240310.qlf.gz: cannot store it in s3://" + bucket.bucket + ": "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start({"--timeout", "3"}, goodCredentials(), "http://127.0.0.1:" + std::to_string(row.port));
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/daemon.log.20240310.qlf.gz", "data"), "");
        EXPECT_TRUE(collector->waitForLog(row.logged)) << collector->log();
        EXPECT_TRUE(collector->waitForLog("; nothing stored\n")) << collector->log();
        EXPECT_TRUE(spooled().empty());
        collector.reset();
    }
    close(silent);
    EXPECT_TRUE(keys().empty());
}

// quarld waits 30 s for the reply once it has sent the end marker. A store
// that stalls longer (a gateway paused for more than that) is given up well
// within that wait, though the connection's --timeout would allow more: the
// slot and the spool file are free again, and when the store answers after
// the sender has gone, no reply is sent and "stored" is not logged.
TEST_F(S3CollectorTest, AStalledStoreIsGivenUpWhileTheSenderStillWaits) {
    S3TestGateway gateway(store, "stall" + std::to_string(getpid()));
    ASSERT_TRUE(gateway.running());
    start({"--max-clients", "1", "--timeout", "120"}, goodCredentials(), gateway.endpoint());
    const std::string stalled = "node1/2024/daemon.log.20240305.qlf.gz";
    tlstest::UploadClient client(collector->port(), certs.ca);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(stalled));
    ASSERT_TRUE(client.write(binaryBytes(5000)));
    gateway.pause();
    client.setReadWait(30);  // as long as quarld waits for the reply
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.write("QUARLTERMINATOR"));
    EXPECT_EQ(client.read(), "");
    // Whatever ended the read, the collector must have given up by now.
    std::string log = collector->log();
    EXPECT_NE(log.find(" refused " + stalled + ": cannot store it in s3://" + bucket.bucket + ": "), std::string::npos)
        << log;
    EXPECT_NE(log.find("; nothing stored\n"), std::string::npos) << log;
    EXPECT_TRUE(spooled().empty());

    // The store wakes up after the sender's wait.
    std::this_thread::sleep_until(sent + std::chrono::seconds(31));
    gateway.resume();
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/daemon.log.20240306.qlf.gz", "data"), "4")
        << collector->log();
    log = collector->log();
    EXPECT_EQ(log.find(" stored " + stalled), std::string::npos) << log;
    EXPECT_NE(log.find(" stored node1/2024/daemon.log.20240306.qlf.gz (4 bytes)\n"), std::string::npos) << log;
    EXPECT_TRUE(spooled().empty());
}

TEST_F(S3CollectorTest, LeftoverSpoolFilesAreRemovedAtStart) {
    testutil::TempDir outside;
    testutil::writeFile(outside / ".incoming-outside", "x");
    fs::create_directories(spool() + "/.incoming-directory");
    for (const char* file : {".incoming-abc123", ".incoming-", ".other", "kept.gz"})
        testutil::writeFile(spool() + "/" + file, "x");
    fs::create_symlink(outside / ".incoming-outside", spool() + "/.incoming-link");
    // Another user's file of such a name is not a leftover of this collector.
    bool asRoot = geteuid() == 0;
    if (asRoot) {
        testutil::writeFile(spool() + "/.incoming-foreign", "x");
        ASSERT_EQ(chown((spool() + "/.incoming-foreign").c_str(), 12345, 12345), 0);
    }
    start({}, goodCredentials());
    std::string log = collector->log();
    for (const char* removed : {".incoming-abc123", ".incoming-"})
        EXPECT_NE(log.find(" - removed the leftover temporary file " + spool() + "/" + removed + "\n"),
                  std::string::npos)
            << log;
    EXPECT_EQ(testutil::countOf(log, "removed the leftover"), 2u) << log;
    std::vector<std::string> kept = {".incoming-link", ".other", "kept.gz"};
    if (asRoot) kept.insert(kept.begin(), ".incoming-foreign");
    EXPECT_EQ(spooled(), kept);
    EXPECT_TRUE(fs::is_directory(spool() + "/.incoming-directory"));
    EXPECT_TRUE(fs::is_symlink(spool() + "/.incoming-link"));
    EXPECT_TRUE(testutil::fileExists(outside / ".incoming-outside"));
}

}  // namespace
