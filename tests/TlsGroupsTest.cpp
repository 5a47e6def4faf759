// The key exchange groups both ends offer (tls/groups.h): the collector's
// --tls-groups and quarld's --tls-groups replace the system's OpenSSL
// configuration, and either end still agrees with a peer that lacks X25519.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemons/client.h"
#include "daemons/settings.h"
#include "testutil.h"
#include "tls/groups.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;

TEST(TlsGroupsTest, ListsAreCheckedBeforeUse) {
    struct Row {
        const char* name;
        std::string list;
        bool usable;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"the default", DEFAULT_TLS_GROUPS, true, ""},
        {"one", "P-521", true, ""},
        {"OpenSSL's other names", "x25519:secp384r1:prime256v1", true, ""},
        {"unknown", "X25519:X9", false,
         "names a group this OpenSSL does not know (known are e.g. X25519, X448, P-256, P-384, P-521)"},
        {"empty", "", false, "no group named"},
        {"an empty name", "X25519::P-256", false,
         "names a group this OpenSSL does not know (known are e.g. X25519, X448, P-256, P-384, P-521)"},
        {"control characters", "X25519\n", false, "not a list of group names separated by ':'"},
        {"too long", std::string(257, 'P'), false, "longer than 256 characters"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_EQ(checkTlsGroups(row.list, &why), row.usable);
        EXPECT_EQ(why, row.why);
    }
}

// quarld's sender against the collector with the groups of each side
// overridden: a collector without X25519 (the daemon offers a share of
// X25519 first and is asked for another), a daemon without it, and no group
// in common, which fails the handshake and stores nothing.
TEST(TlsGroupsTest, EitherEndAgreesWithAPeerWithoutX25519) {
    testutil::TempDir dir;
    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    const std::string saved = tlsGroups;
    struct Row {
        const char* name;
        std::string collectorGroups, daemonGroups;
        bool stored;
    };
    const std::vector<Row> rows = {
        {"both defaults", DEFAULT_TLS_GROUPS, DEFAULT_TLS_GROUPS, true},
        {"a collector without X25519", "P-384", DEFAULT_TLS_GROUPS, true},
        {"a daemon without X25519", DEFAULT_TLS_GROUPS, "P-256", true},
        {"nothing in common", "P-521", DEFAULT_TLS_GROUPS, false},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string storage = dir / ("storage" + std::to_string(++row));
        fs::create_directories(storage);
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage,
                                            dir / ("collector" + std::to_string(row) + ".log"),
                                            {"--tls-groups", r.collectorGroups});
        tlsGroups = r.daemonGroups;
        const std::string shortName = "daemon.log.20240301.qlf";
        const std::string log = dir / shortName;
        testutil::writeFile(log, "{\"day\": 1}\n");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        UploadOutcome outcome = sendNamedQLFLogFile(
            "localhost", std::to_string(collector.port()), log,
            uploadNameFor(getQuarlaneMachineID(), getCurrentQuarlaneLogFileDateString(), shortName), 0);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.acknowledged, r.stored) << err;
        EXPECT_EQ(tlstest::filesBelow(storage).size(), r.stored ? 1u : 0u);
        if (!r.stored) {
            EXPECT_NE(err.find("SSL CONNECT Failed"), std::string::npos) << err;
        }
    }
    tlsGroups = saved;
}

}  // namespace
