#include "daemons/notificationupload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "layout/errorlogrecord.h"
#include "layout/notificationcopy.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using testutil::countOf;
using testutil::fileExists;
using testutil::readFile;
using testutil::waitFor;

std::string today() { return quarlaneLogFileDateStringAt(time(nullptr)); }

std::string recordText(long long timestamp, const std::string& kind) {
    return errorLogRecordText({std::atoll(today().c_str()), timestamp, "node1", kind, "over the threshold\n"});
}

class NotificationUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }
    std::string storage() const { return dir / "storage"; }
    std::string storedName() const {
        return "node1/" + today().substr(0, 4) + "/daemon.log." + today() + ".notifications.gz";
    }
    // The copy the collector holds; false when there is none or it does not parse.
    bool stored(NotificationCopy* copy) const {
        std::string path = storage() + "/" + storedName();
        std::string reason;
        return fileExists(path) && parseNotificationCopyBytes(readFile(path), copy, &reason);
    }
    long long storedCount(size_t kind) const {
        NotificationCopy copy;
        return stored(&copy) ? copy.kinds[kind].count : -1;
    }
    std::unique_ptr<NotificationUploads> start(int port, const std::string& errorLog = "") {
        return std::make_unique<NotificationUploads>(ShippingTarget{"localhost", std::to_string(port), "node1"},
                                                     "daemon.log.", errorLog, settings, steadyShippingClock());
    }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
    // A minute of two seconds, retries after one or two.
    ShippingSettings settings{.retryFirstSeconds = 1, .retryMaxSeconds = 2, .minuteSeconds = 2,
                              .senderTimeoutSeconds = 5};
};

// The first notification goes at once; those of the next two seconds go
// together in one copy, which holds the whole day and replaces the first.
// Earlier notifications of today in the error log's tail are in it too,
// yesterday's are not.
TEST_F(NotificationUploadTest, NotificationsGoAtOnceThenCoalescedAtMostOnceAMinute) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    const std::string errorLog = dir / "daemon.error.log";
    long long now = time(nullptr);
    testutil::writeFile(errorLog,
                        errorLogRecordText({20000101, 946684800, "node1", NOTIFY_CPU_USER, "long ago\n"}) +
                            recordText(now - 100, NOTIFY_CPU_USER));
    testing::internal::CaptureStderr();
    auto uploads = start(collector.port(), errorLog);
    EXPECT_TRUE(waitFor([&] { return uploads->acknowledgedUploads() == 1; }, 20));
    EXPECT_EQ(storedCount(0), 1);

    uploads->noted(recordText(now, NOTIFY_CPU_USER));
    for (int i = 0; i < 5; ++i) uploads->noted(recordText(now + i, NOTIFY_NETWORK_RX));
    EXPECT_TRUE(waitFor([&] { return storedCount(7) == 5; }, 20)) << collector.log();
    uploads->finish();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_EQ(uploads->acknowledgedUploads(), 2) << "the five came in one copy";
    EXPECT_EQ(countOf(collector.log(), "stored " + storedName()), 2u) << collector.log();
    NotificationCopy copy;
    ASSERT_TRUE(stored(&copy));
    EXPECT_EQ(copy.kinds[0].count, 2);
    EXPECT_EQ(copy.kinds[0].latest, now);
    EXPECT_EQ(copy.newest.size(), 7u);
}

// Notifications while the collector is down: one line, tries until it is
// back, then the newest state; and one that refuses the copy (as an older
// collector refuses the name; here its store cannot take it) costs one line
// and no further try, while nothing else changes.
TEST_F(NotificationUploadTest, ADownCollectorGetsTheNewestStateLaterARefusingOneCostsOneLine) {
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    int port = 0;
    close(tlstest::listenLoopback(1, &port));
    testing::internal::CaptureStderr();
    auto uploads = start(port);
    long long now = time(nullptr);
    uploads->noted(recordText(now, NOTIFY_DISK_ALERT));
    uploads->noted(recordText(now + 1, NOTIFY_DISK_ALERT));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few tries fail meanwhile
    uploads->noted(recordText(now + 2, NOTIFY_DISK_ALERT));
    {
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                            {"--port", std::to_string(port)});
        EXPECT_TRUE(waitFor([&] { return storedCount(9) == 3; }, 20)) << collector.log();
        // The collector stores the copy before it answers: stopped at once,
        // its answer could be lost and the upload counted as not acknowledged.
        EXPECT_TRUE(waitFor([&] { return uploads->acknowledgedUploads() == 1; }, 20));
    }
    uploads->finish();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "could not be reached; it is tried again until it answers"), 1u) << err;
    EXPECT_EQ(uploads->acknowledgedUploads(), 1);

    // A collector whose store cannot take the copy (a directory in its place).
    fs::remove_all(storage());
    fs::create_directories(storage() + "/" + storedName());
    tlstest::CollectorProcess refusing(certs.localhostCert, certs.localhostKey, storage(), dir / "refusing.log");
    testing::internal::CaptureStderr();
    auto refused = start(refusing.port());
    refused->noted(recordText(now, NOTIFY_DISK_ALERT));
    EXPECT_TRUE(refusing.waitForLog("refused " + storedName()));
    for (int i = 0; i < 5; ++i) refused->noted(recordText(now + i, NOTIFY_DISK_ALERT));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // more than a minute of the test
    refused->finish();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "was refused by the collector"), 1u) << err;
    EXPECT_EQ(countOf(refusing.log(), "refused "), 1u) << refusing.log();
}

// The real daemon with a notification every pass and -n: the collector
// holds the day's copy and the notification copy beside it, which counts
// every record of the error log.
TEST_F(NotificationUploadTest, TheDaemonSendsTheDaysNotificationsBesideTheDaysCopy) {
    testutil::TempDir root;
    std::string binary = testutil::makeInstallRoot(root, QUARLD_SECONDS_BINARY);
    testutil::writeFile(root / "config/notification_command", "true\n");
    chmod((root / "config/notification_command").c_str(), 0644);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    testutil::RunOptions options;
    options.env = {{"TZ", "UTC"}, {"SSL_CERT_FILE", certs.ca}};
    options.workingDirectory = root.path();
    options.timeoutSeconds = 90;
    auto run = testutil::runProcess({binary, "-n", "-i", "4", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-tcs",
                                     "0.0001", "-tcw", "1", "-dnc", "0", "-sh", "localhost", "-sp",
                                     std::to_string(collector.port())},
                                    options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::string errorLog = readFile(root / "logs/daemon.error.log");
    size_t records = countOf(errorLog, "Resource Type: 'CPU System %'");
    ASSERT_GE(records, 1u) << errorLog;
    std::string machine = getQuarlaneMachineID();
    std::string year = today().substr(0, 4);
    EXPECT_TRUE(fileExists(storage() + "/" + machine + "/" + year + "/daemon.log." + today() + ".qlf.gz"));
    std::string reason;
    NotificationCopy copy;
    ASSERT_TRUE(parseNotificationCopyBytes(
        readFile(storage() + "/" + machine + "/" + year + "/daemon.log." + today() + ".notifications.gz"), &copy,
        &reason))
        << reason << collector.log();
    EXPECT_EQ(copy.kinds[1].count, static_cast<long long>(records));
    EXPECT_EQ(copy.newest.size(), countOf(errorLog, "Resource Type: '")) << errorLog;
}

}  // namespace
