// The collector storing into a bucket whose store answers as a broken one
// would: a small HTTP server on loopback in the test itself
// (fake_store_support.h), scripted per case.
#include <gtest/gtest.h>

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
    EXPECT_EQ(requests[1].body, storedMarkerBody(4, sha256Hex("data")));
}

}  // namespace
