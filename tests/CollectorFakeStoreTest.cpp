// The collector storing into a bucket whose store answers as a broken one
// would: a small HTTP server on loopback in the test itself
// (fake_store_support.h), scripted per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_store_support.h"
#include "layout/storedmarker.h"
#include "metrics_test_support.h"
#include "objectstore/sigv4.h"
#include "testutil.h"
#include "tls_test_support.h"

namespace {

namespace fs = std::filesystem;

// A store that takes the copy but not its marker: the upload is not
// acknowledged (the machine sends it again), the line says why, and the
// metrics count a store failure, as for a failed PUT of the copy.
TEST(CollectorFakeStoreTest, AMarkerThatCannotBePutFailsTheStoreAndCountsAsAStoreFailure) {
    testutil::TempDir dir, certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    fs::create_directories(dir / "spool");
    fs::permissions(dir / "spool", fs::perms::owner_all);
    faketest::FakeStore store([](const faketest::Request& request) -> faketest::Answer {
        if (request.method != "PUT") return {400, ""};
        if (request.target.find("/.quarl-stored/") != std::string::npos)
            return {503, "<Error><Code>SlowDown</Code><Message>try later</Message></Error>"};
        return {200, ""};
    });
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", "secret");
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, "s3://fleet", dir / "collector.log",
                                        {"--s3-endpoint", store.endpoint(), "--spool", dir / "spool",
                                         "--metrics-listen", "127.0.0.1:0"});
    EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "node1/2024/daemon.log.20240305.qlf.gz", "data"), "");
    ASSERT_TRUE(collector.waitForLog(" refused node1/2024/daemon.log.20240305.qlf.gz: cannot mark it stored in "
                                     "s3://fleet (.quarl-stored/"))
        << collector.log();
    EXPECT_NE(collector.log().find("/node1/2024/daemon.log.20240305.qlf.gz): HTTP 503 SlowDown: try later; nothing "
                                   "stored\n"),
              std::string::npos)
        << collector.log();
    EXPECT_EQ(collector.log().find(" stored node1"), std::string::npos) << collector.log();
    const std::string metrics = metricstest::scrape(collector);
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_store_failures_total"), "1") << metrics;
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_uploads_refused_total{reason=\"store\"}"), "1");
    EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_uploads_stored_total"), "0");
    // The copy was put first, then its marker.
    std::vector<faketest::Request> requests = store.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/fleet/node1/2024/daemon.log.20240305.qlf.gz");
    EXPECT_EQ(requests[1].body, storedMarkerBody({4, "", sha256Hex("data")}));  // no entity tag came
}

// Another collector stores the same name between this one's copy and its
// marker (the store's HEAD shows that copy): the marker is put again naming
// the object that is there, so marker and object agree whatever the order;
// a copy that keeps changing under it fails the upload after a few rounds.
TEST(CollectorFakeStoreTest, AMarkerNamesTheObjectThereWhenAnotherCollectorStoredItToo) {
    struct Row {
        const char* name;
        std::vector<std::string> heads;  // the entity tags the HEADs find, the last one again and again
        bool stored;
        std::vector<std::string> markers;
    };
    const std::string sha = sha256Hex("data");
    const std::vector<Row> rows = {
        {"nobody else", {"aaa"}, true, {storedMarkerBody({4, "aaa", sha})}},
        {"another collector's copy after this one's", {"bbb"}, true,
         {storedMarkerBody({4, "aaa", sha}), storedMarkerBody({7, "bbb", ""})}},
        {"this one's again after another's", {"bbb", "aaa"}, true,
         {storedMarkerBody({4, "aaa", sha}), storedMarkerBody({7, "bbb", ""}), storedMarkerBody({4, "aaa", ""})}},
        {"a copy that keeps changing", {"b1", "b2", "b3", "b4", "b5"}, false,
         {storedMarkerBody({4, "aaa", sha}), storedMarkerBody({7, "b1", ""}), storedMarkerBody({7, "b2", ""}),
          storedMarkerBody({7, "b3", ""})}},
    };
    testutil::TempDir certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", "secret");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir dir;
        fs::create_directories(dir / "spool");
        fs::permissions(dir / "spool", fs::perms::owner_all);
        std::atomic<size_t> heads{0};
        faketest::FakeStore store([&](const faketest::Request& request) -> faketest::Answer {
            faketest::Answer answer(200, "");
            if (request.method == "PUT" && request.target.find("/.quarl-stored/") == std::string::npos) {
                answer.headers = "ETag: \"aaa\"\r\n";
            } else if (request.method == "HEAD") {
                const std::string& tag = row.heads[std::min(heads++, row.heads.size() - 1)];
                answer.body = tag == "aaa" ? "data" : "another";  // its length is the object's
                answer.headers = "ETag: \"" + tag + "\"\r\n";
            } else if (request.method != "PUT") {
                answer.status = 400;
            }
            return answer;
        });
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, "s3://fleet",
                                            dir / "collector.log",
                                            {"--s3-endpoint", store.endpoint(), "--spool", dir / "spool"});
        EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "node1/2024/daemon.log.20240305.qlf.gz", "data"),
                  row.stored ? "4" : "");
        if (row.stored) {
            EXPECT_TRUE(collector.waitForLog(" stored node1/2024/daemon.log.20240305.qlf.gz (4 bytes)\n"))
                << collector.log();
        } else {
            EXPECT_TRUE(collector.waitForLog("): the copy changed under its marker 4 times (other collectors storing "
                                             "it too); nothing stored\n"))
                << collector.log();
        }
        std::vector<std::string> markers;
        for (const faketest::Request& request : store.requests())
            if (request.method == "PUT" && request.target.find("/.quarl-stored/") != std::string::npos)
                markers.push_back(request.body);
        EXPECT_EQ(markers, row.markers);
    }
}

// Uploads one after the other go to the store on one kept connection: each
// upload's copy, marker and look at the object, and the next upload's, all
// on the connection the first one opened.
TEST(CollectorFakeStoreTest, UploadsReuseOneStoreConnection) {
    testutil::TempDir dir, certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    fs::create_directories(dir / "spool");
    fs::permissions(dir / "spool", fs::perms::owner_all);
    faketest::FakeStore store(
        [](const faketest::Request& request) -> faketest::Answer {
            faketest::Answer answer(200, request.method == "HEAD" ? "data" : "");
            if (request.method != "PUT" || request.target.find("/.quarl-stored/") == std::string::npos)
                answer.headers = "ETag: \"aaa\"\r\n";
            return answer;
        },
        true);
    tlstest::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    tlstest::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", "secret");
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, "s3://fleet", dir / "collector.log",
                                        {"--s3-endpoint", store.endpoint(), "--spool", dir / "spool"});
    const int uploads = 10;
    for (int i = 1; i <= uploads; ++i) {
        char name[64];
        snprintf(name, sizeof name, "node1/2024/daemon.log.202403%02d.qlf.gz", i);
        EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, name, "data"), "4") << collector.log();
    }
    EXPECT_EQ(store.requests().size(), 3u * uploads);
    EXPECT_EQ(store.connections(), 1);
}

}  // namespace
