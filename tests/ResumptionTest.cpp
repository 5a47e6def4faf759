// TLS session resumption between quarld and the collector: the client's
// sessions kept in memory (tls/sessioncache.h), and the collector's check of
// each resumed session's client certificate (tls/serverresumption.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/servertls.h"
#include "daemons/client.h"
#include "metrics_test_support.h"
#include "testutil.h"
#include "tls/sessioncache.h"
#include "tls/verifiedcertificates.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;

// A session that the cache takes as resumable: an id, issued at ISSUED, valid LIFETIME seconds.
SSL_SESSION* sessionIssuedAt(time_t issued, long lifetime, unsigned char id = 1) {
    SSL_SESSION* session = SSL_SESSION_new();
    const unsigned char bytes[4] = {id, 2, 3, 4};
    SSL_SESSION_set1_id(session, bytes, sizeof bytes);
    SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION);
    SSL_SESSION_set_time(session, static_cast<long>(issued));
    SSL_SESSION_set_timeout(session, lifetime);
    return session;
}

// Each session is handed out once; a replaced, expired or unresumable one is
// freed (the sanitizer tree finds one that is not), and the bound holds.
TEST(ResumptionTestCache, SessionsAreUsedOnceAndOnlyWithinTheirLifetime) {
    const time_t now = 1704412800;  // 5 January 2024
    TlsSessionCache cache(2);
    EXPECT_EQ(cache.take("a", now), nullptr);

    SSL_SESSION* first = sessionIssuedAt(now - 10, 3600);
    cache.keep("a", first, now);
    EXPECT_EQ(cache.take("b", now), nullptr);
    SSL_SESSION* taken = cache.take("a", now);
    EXPECT_EQ(taken, first);
    EXPECT_EQ(cache.take("a", now), nullptr) << "a session is handed out once";
    SSL_SESSION_free(taken);

    cache.keep("a", sessionIssuedAt(now - 10, 3600, 1), now);
    SSL_SESSION* newer = sessionIssuedAt(now - 5, 3600, 2);
    cache.keep("a", newer, now);  // replaces the first
    EXPECT_EQ(cache.size(), 1u);
    taken = cache.take("a", now);
    EXPECT_EQ(taken, newer);
    SSL_SESSION_free(taken);

    cache.keep("late", sessionIssuedAt(now - 3600, 3600), now);
    EXPECT_EQ(cache.size(), 0u) << "kept past its lifetime";
    cache.keep("soon", sessionIssuedAt(now, 60), now);
    EXPECT_EQ(cache.take("soon", now + 60), nullptr) << "taken past its lifetime";
    cache.keep("future", sessionIssuedAt(now + 100, 3600), now);
    EXPECT_EQ(cache.size(), 0u) << "issued after now: the clock went back";
    cache.keep("empty", SSL_SESSION_new(), now);
    EXPECT_EQ(cache.size(), 0u) << "nothing to resume with";
    cache.keep("null", nullptr, now);

    cache.keep("1", sessionIssuedAt(now, 3600), now);
    cache.keep("2", sessionIssuedAt(now, 3600), now);
    cache.keep("3", sessionIssuedAt(now, 3600), now);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.take("1", now), nullptr) << "the one kept longest ago goes";
    taken = cache.take("3", now);
    EXPECT_NE(taken, nullptr);
    SSL_SESSION_free(taken);
}

// The key changes with the server, the port and the client certificate.
TEST(ResumptionTestCache, TheKeyNamesServerCertificateAndTrust) {
    testutil::TempDir dir;
    tlstest::makeCertificates(dir.path());
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(dir.path(), "node1", "node1", {"node1"});
    tlstest::ClientCertificate node2 = tlstest::makeClientCertificate(dir.path(), "node2", "node2", {"node2"});
    auto contextWith = [](const tlstest::ClientCertificate& identity) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!identity.cert.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, identity.cert.c_str()), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM), 1);
        }
        return ctx;
    };
    SSL_CTX* none = contextWith({});
    SSL_CTX* one = contextWith(node1);
    SSL_CTX* oneAgain = contextWith(node1);
    SSL_CTX* two = contextWith(node2);
    const std::string key = sessionKey("collector", "7070", one, "t");
    EXPECT_EQ(sessionKey("collector", "7070", oneAgain, "t"), key) << "the same certificate, loaded again";
    const std::vector<std::string> others = {
        sessionKey("collector", "7070", two, "t"), sessionKey("collector", "7070", none, "t"),
        sessionKey("collector", "7071", one, "t"), sessionKey("collector2", "7070", one, "t"),
        sessionKey("collector", "7070", one, "u"),
        // Lengths keep the parts apart.
        sessionKey("collector 7070", "", one, "t")};
    for (const std::string& other : others) EXPECT_NE(other, key) << other;
    for (SSL_CTX* ctx : {none, one, oneAgain, two}) SSL_CTX_free(ctx);
}

CertificateDigest digestOf(unsigned char first) {
    CertificateDigest digest{};
    digest[0] = first;
    digest[31] = 7;
    return digest;
}

// A verdict counts for its certificate, against its trust, within its times;
// a new trust forgets them all; the table keeps its bound.
TEST(ResumptionTestVerdicts, AVerdictHoldsForItsCertificateTrustAndTimesOnly) {
    X509_STORE* trust = X509_STORE_new();
    X509_STORE* newer = X509_STORE_new();
    VerifiedCertificates verdicts(4);  // one set of 4: every digest meets the others
    const time_t from = 1704412800, until = from + 3600;
    EXPECT_FALSE(verdicts.holds(digestOf(1), trust, from));
    verdicts.remember(digestOf(1), trust, from, until);
    struct Row {
        const char* name;
        unsigned char digest;
        time_t now;
        bool holds;
    };
    for (const Row& row : {Row{"within its times", 1, from + 10, true}, Row{"at its start", 1, from, true},
                           Row{"before it", 1, from - 1, false}, Row{"at its end", 1, until, false},
                           Row{"another certificate", 2, from + 10, false}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdicts.holds(digestOf(row.digest), trust, row.now), row.holds);
    }
    verdicts.remember(digestOf(3), trust, until, from);  // no time at all: not kept
    EXPECT_EQ(verdicts.size(), 1u);

    // A revocation list read again is another store: nothing verified
    // against the one before counts, even once that one is given again.
    EXPECT_FALSE(verdicts.holds(digestOf(1), newer, from + 10));
    EXPECT_EQ(verdicts.size(), 0u);
    verdicts.remember(digestOf(1), newer, from, until);
    EXPECT_FALSE(verdicts.holds(digestOf(1), trust, from + 10));
    EXPECT_FALSE(verdicts.holds(digestOf(1), newer, from + 10));

    // Bounded: a fifth certificate takes the place of the one used longest ago.
    for (unsigned char d = 1; d <= 4; ++d) verdicts.remember(digestOf(d), trust, from, until);
    EXPECT_TRUE(verdicts.holds(digestOf(1), trust, from));
    verdicts.remember(digestOf(5), trust, from, until);
    EXPECT_EQ(verdicts.size(), 4u);
    EXPECT_FALSE(verdicts.holds(digestOf(2), trust, from));
    for (unsigned char d : {1, 3, 4, 5}) EXPECT_TRUE(verdicts.holds(digestOf(d), trust, from)) << int{d};
    X509_STORE_free(newer);
    X509_STORE_free(trust);
}

// One handshake between CLIENT and SERVER contexts in this process, over a
// pair of memory buffers, resuming SESSION when one is given; a byte from
// the server after it, so that a TLS 1.3 client takes its ticket. *NEXT: the
// client's session afterwards (the caller frees it). Null *NEXT when the
// handshake failed.
bool handshakeInProcess(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* session, SSL_SESSION** next, bool* reused,
                        const CheckedResumption& resumption) {
    SSL* s = SSL_new(server);
    SSL* c = SSL_new(client);
    BIO *serverEnd = nullptr, *clientEnd = nullptr;
    BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
    SSL_set_bio(s, serverEnd, serverEnd);
    SSL_set_bio(c, clientEnd, clientEnd);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    SSL_set1_host(c, "localhost");
    if (session) SSL_set_session(c, session);
    bool clientDone = false, serverDone = false, failed = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone) && !failed; ++round) {
        if (!clientDone) {
            int r = SSL_do_handshake(c);
            clientDone = r == 1;
            failed = r <= 0 && SSL_get_error(c, r) != SSL_ERROR_WANT_READ;
        }
        if (!serverDone && !failed) {
            int r = serverAccept(s, resumption);
            serverDone = r == 1;
            failed = r <= 0 && SSL_get_error(s, r) != SSL_ERROR_WANT_READ;
        }
    }
    char byte = 0;
    bool ok = clientDone && serverDone && SSL_write(s, "x", 1) == 1 && SSL_read(c, &byte, 1) == 1;
    *reused = ok && SSL_session_reused(s) == 1;
    // Forward secrecy: a resumption too agrees on a key exchange group.
    if (ok) {
        EXPECT_NE(SSL_get_negotiated_group(s), 0);
    }
    *next = nullptr;
    if (ok) {
        SSL_shutdown(c);  // a session stays resumable only after a closure
        *next = SSL_get1_session(c);
    }
    ERR_clear_error();
    SSL_free(c);
    SSL_free(s);
    return ok;
}

// The serial is looked up in the lists in force on every resumption, also
// while a verdict of the certificate's full verification is kept: a list
// that revokes it, put into the very store the verdict was made against,
// makes the next resumption a full handshake.
TEST(ResumptionTestInProcess, TheSerialIsCheckedAgainstTheListsEvenWithAVerdictKept) {
    testutil::TempDir dir;
    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(dir.path(), "node1", "node1", {"node1"});
    const std::string revoking = tlstest::makeRevocationList(dir.path(), "node1-revoked", {node1.cert});
    CheckedResumption resumption;
    SSL_CTX* server = makeServerContext(certs.localhostCert, certs.localhostKey, resumption);
    ASSERT_NE(server, nullptr);
    // Without the library's own revocation check: the full handshake after
    // a refused ticket goes through, so only the resumption's check refuses.
    ASSERT_TRUE(requireClientCertificates(server, certs.ca, false));
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(client, certs.ca.c_str(), nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(client, node1.cert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(client, node1.key.c_str(), SSL_FILETYPE_PEM), 1);

    struct Step {
        const char* name;
        bool revokeFirst;
        bool reused;
        uint64_t verifiedInFull, verdictsReused, ticketsRefused;
    };
    SSL_SESSION* session = nullptr;
    for (const Step& step : {Step{"the full handshake", false, false, 0, 0, 0},
                             Step{"resumed: verified in full", false, true, 1, 0, 0},
                             Step{"resumed: the verdict kept", false, true, 1, 1, 0},
                             Step{"revoked in the same store", true, false, 1, 1, 1}}) {
        SCOPED_TRACE(step.name);
        if (step.revokeFirst) {
            FILE* file = fopen(revoking.c_str(), "r");
            ASSERT_NE(file, nullptr);
            X509_CRL* crl = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr);
            fclose(file);
            ASSERT_EQ(X509_STORE_add_crl(SSL_CTX_get_cert_store(server), crl), 1);
            X509_CRL_free(crl);
        }
        SSL_SESSION* next = nullptr;
        bool reused = false;
        EXPECT_TRUE(handshakeInProcess(server, client, session, &next, &reused, resumption));
        EXPECT_EQ(reused, step.reused);
        EXPECT_EQ(resumption.verifiedInFull(), step.verifiedInFull);
        EXPECT_EQ(resumption.verdictsReused(), step.verdictsReused);
        EXPECT_EQ(resumption.ticketsRefused(), step.ticketsRefused);
        if (!session || !step.reused) {
            SSL_SESSION_free(session);
            session = next;
        } else {
            SSL_SESSION_free(next);  // the ticket of the full handshake is presented again
        }
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

// What one connection of a client that keeps its session came to.
struct Connection {
    bool reused = false;           // the handshake resumed the session given
    std::string reply;             // the collector's reply; empty: none
    SSL_SESSION* next = nullptr;   // the session after it (the caller frees it)
};

// One upload of DATA under NAME to the collector on PORT with CTX, resuming
// SESSION when one is given (not freed here).
Connection uploadWith(SSL_CTX* ctx, int port, SSL_SESSION* session, const std::string& name,
                      const std::string& data) {
    Connection result;
    // The collector may close before the upload is written.
    struct PipeIgnored {
        void (*old)(int) = signal(SIGPIPE, SIG_IGN);
        ~PipeIgnored() { signal(SIGPIPE, old); }
    } ignored;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    if (session) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1) {
        result.reused = SSL_session_reused(ssl) == 1;
        bool sent = SSL_write(ssl, name.data(), static_cast<int>(name.size())) > 0 &&
                    SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0 &&
                    SSL_write(ssl, "QUARLTERMINATOR", 15) > 0;
        char buffer[64];
        int n = sent ? SSL_read(ssl, buffer, sizeof buffer) : 0;
        if (n > 0) result.reply.assign(buffer, static_cast<size_t>(n));
        SSL_shutdown(ssl);  // a session stays resumable only after a closure
        result.next = SSL_get1_session(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return result;
}

class ResumptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }
    std::string storage() const { return dir / "storage"; }

    // A client context trusting the test CA, presenting IDENTITY, speaking at most MAX_VERSION.
    SSL_CTX* clientContext(const tlstest::ClientCertificate& identity, int maxVersion) const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx, certs.ca.c_str(), nullptr);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
        if (!identity.cert.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, identity.cert.c_str()), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM), 1);
        }
        return ctx;
    }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
};

// A resumed session stands for the certificate its full handshake verified,
// checked again on each resumption against the lists as they are now: it
// uploads only for that machine, whatever certificate the client now holds,
// and once the certificate is revoked the ticket is not used, the handshake
// is a full one, and that refuses the machine. In both protocol versions
// (TLS 1.2 resumes by ticket too; the collector keeps no sessions itself).
TEST_F(ResumptionTest, AResumedSessionIsCheckedAgainAsAFullHandshakeWould) {
    const std::string& d = certDir.path();
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(d, "node1", "node1", {"node1"});
    tlstest::ClientCertificate node2 = tlstest::makeClientCertificate(d, "node2", "node2", {"node2"});
    const std::string none = tlstest::makeRevocationList(d, "none");
    const std::string node1Revoked = tlstest::makeRevocationList(d, "node1-revoked", {node1.cert});
    struct Row {
        const char* name;
        int maxVersion;
    };
    for (const Row& row : {Row{"TLS 1.3", TLS1_3_VERSION}, Row{"TLS 1.2", TLS1_2_VERSION}}) {
        SCOPED_TRACE(row.name);
        const std::string crl = dir / "machines.crl";
        testutil::writeFile(crl, readFile(none));
        fs::remove_all(storage());
        fs::create_directories(storage());
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(),
                                            dir / (std::string("collector-") + row.name + ".log"),
                                            {"--client-crl", crl, "--metrics-listen", "127.0.0.1:0"}, {certs.ca, {}});
        SSL_CTX* asNode1 = clientContext(node1, row.maxVersion);
        SSL_CTX* asNode2 = clientContext(node2, row.maxVersion);
        SSL_CTX* anonymous = clientContext({}, row.maxVersion);

        Connection full = uploadWith(asNode1, collector.port(), nullptr, "node1/2024/daemon.log.20240301.qlf.gz", "data");
        EXPECT_FALSE(full.reused);
        EXPECT_EQ(full.reply, "4");
        ASSERT_NE(full.next, nullptr);
        Connection resumed =
            uploadWith(asNode1, collector.port(), full.next, "node1/2024/daemon.log.20240302.qlf.gz", "data");
        EXPECT_TRUE(resumed.reused);
        EXPECT_EQ(resumed.reply, "4");
        ASSERT_NE(resumed.next, nullptr);
        // One ticket, good for a day, and none after a resumption: the
        // client goes on with the ticket of its full handshake.
        EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(full.next), 86400u);
        const unsigned char *fullTicket = nullptr, *resumedTicket = nullptr;
        size_t fullLength = 0, resumedLength = 0;
        SSL_SESSION_get0_ticket(full.next, &fullTicket, &fullLength);
        SSL_SESSION_get0_ticket(resumed.next, &resumedTicket, &resumedLength);
        ASSERT_GT(fullLength, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(resumedTicket), resumedLength),
                  std::string(reinterpret_cast<const char*>(fullTicket), fullLength));

        // node1's session with node2's certificate loaded: the session, not
        // the file, is the identity.
        size_t from = collector.log().size();
        Connection other =
            uploadWith(asNode2, collector.port(), resumed.next, "node2/2024/daemon.log.20240303.qlf.gz", "data");
        EXPECT_TRUE(other.reused);
        EXPECT_EQ(other.reply, "");
        EXPECT_TRUE(collector.waitForLog(
            " refused node2/2024/daemon.log.20240303.qlf.gz: the client certificate is for \"node1\", not node2\n",
            from))
            << collector.log();

        testutil::writeFile(crl + ".new", readFile(node1Revoked));
        ASSERT_EQ(rename((crl + ".new").c_str(), crl.c_str()), 0);
        for (SSL_CTX* ctx : {asNode1, anonymous}) {
            SCOPED_TRACE(ctx == asNode1 ? "with node1's certificate" : "with no certificate");
            from = collector.log().size();
            Connection revoked =
                uploadWith(ctx, collector.port(), resumed.next, "node1/2024/daemon.log.20240304.qlf.gz", "data");
            EXPECT_FALSE(revoked.reused);
            EXPECT_EQ(revoked.reply, "");
            SSL_SESSION_free(revoked.next);
            const std::string refusal = ctx == asNode1 ? " refused: the client certificate of \"node1\" (serial "
                                                       : " handshake failed: ";
            EXPECT_TRUE(collector.waitForLog(refusal, from)) << collector.log();
        }
        // The others go on resuming.
        Connection node2Full =
            uploadWith(asNode2, collector.port(), nullptr, "node2/2024/daemon.log.20240305.qlf.gz", "data");
        Connection node2Resumed =
            uploadWith(asNode2, collector.port(), node2Full.next, "node2/2024/daemon.log.20240306.qlf.gz", "data");
        EXPECT_EQ(node2Full.reply, "4");
        EXPECT_TRUE(node2Resumed.reused);
        EXPECT_EQ(node2Resumed.reply, "4");
        // The collector counts them: node1's and node2's full handshakes,
        // three resumed (node1's twice, node2's); the refused ones not at all.
        const std::string metrics = metricstest::scrape(collector);
        EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_tls_handshakes_total{session=\"full\"}"), "2")
            << metrics;
        EXPECT_EQ(metricstest::sampleValue(metrics, "quarl_collector_tls_handshakes_total{session=\"resumed\"}"), "3")
            << metrics;
        EXPECT_EQ(tlstest::filesBelow(storage()),
                  (std::vector<std::string>{"node1/2024/daemon.log.20240301.qlf.gz",
                                            "node1/2024/daemon.log.20240302.qlf.gz",
                                            "node2/2024/daemon.log.20240305.qlf.gz",
                                            "node2/2024/daemon.log.20240306.qlf.gz"}));
        for (SSL_SESSION* session : {full.next, resumed.next, other.next, node2Full.next, node2Resumed.next})
            SSL_SESSION_free(session);
        for (SSL_CTX* ctx : {asNode1, asNode2, anonymous}) SSL_CTX_free(ctx);
    }
}

// The ticket keys live in one collector run only: a ticket from another run
// (or another collector) gives a full handshake, which goes through.
TEST_F(ResumptionTest, TicketsOfAnotherCollectorRunGiveAFullHandshake) {
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(certDir.path(), "node1", "node1", {"node1"});
    SSL_CTX* ctx = clientContext(node1, TLS1_3_VERSION);
    SSL_SESSION* session = nullptr;
    {
        tlstest::CollectorProcess first(certs.localhostCert, certs.localhostKey, storage(), dir / "first.log", {},
                                        {certs.ca, {}});
        Connection full = uploadWith(ctx, first.port(), nullptr, "node1/2024/daemon.log.20240301.qlf.gz", "data");
        EXPECT_EQ(full.reply, "4");
        session = full.next;
    }
    tlstest::CollectorProcess second(certs.localhostCert, certs.localhostKey, storage(), dir / "second.log", {},
                                     {certs.ca, {}});
    Connection again = uploadWith(ctx, second.port(), session, "node1/2024/daemon.log.20240302.qlf.gz", "data");
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(again.reply, "4");
    SSL_SESSION_free(again.next);
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
}

// What the daemon's sender printed on standard error for one upload.
std::string sendAsTheDaemon(int port, const std::string& log, const std::string& shortName) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sendNamedQLFLogFile("localhost", std::to_string(port), log,
                        uploadNameFor(getQuarlaneMachineID(), getCurrentQuarlaneLogFileDateString(), shortName), 0);
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
}

// The daemon's own sender against the collector: the second upload resumes
// the first's session; a certificate file replaced with another machine's
// is presented in a full handshake (and refused), and the machine's session
// is not resumed once its certificate is revoked.
TEST_F(ResumptionTest, TheDaemonResumesItsSessionWhileTheCertificateHolds) {
    const std::string machine = getQuarlaneMachineID();
    const std::string& d = certDir.path();
    tlstest::ClientCertificate own = tlstest::makeClientCertificate(d, "own", machine, {machine});
    tlstest::ClientCertificate other = tlstest::makeClientCertificate(d, "other", "not-" + machine, {"not-" + machine});
    const std::string crl = dir / "machines.crl";
    testutil::writeFile(crl, readFile(tlstest::makeRevocationList(d, "none")));
    const std::string ownRevoked = tlstest::makeRevocationList(d, "own-revoked", {own.cert});
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--client-crl", crl}, {certs.ca, {}});
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    const std::string machineDir = dir / "machine";
    fs::create_directories(machineDir);
    chmod(machineDir.c_str(), 0755);
    auto install = [&](const tlstest::ClientCertificate& identity) {
        for (const auto& [from, to, mode] : {std::tuple{identity.cert, "quarl-client-cert.pem", 0644},
                                             std::tuple{identity.key, "quarl-client-key.pem", 0600}}) {
            fs::copy_file(from, machineDir + "/" + to, fs::copy_options::overwrite_existing);
            chmod((machineDir + "/" + to).c_str(), static_cast<mode_t>(mode));
        }
    };
    const std::string shortName = "daemon.log.20240301.qlf";
    const std::string log = machineDir + "/" + shortName;
    testutil::writeFile(log, "{\"day\": 1}\n");
    tlstest::ScopedCwd cwd(machineDir);
    const std::string wireName = machine + "/" + getCurrentQuarlaneLogFileDateString().substr(0, 4) + "/" +
                                 shortName + ".gz";
    struct Step {
        const char* name;
        const tlstest::ClientCertificate* identity;  // installed before the upload
        std::string crl;                              // the list file's new bytes; empty: unchanged
        bool resumed;
        std::string logged;
    };
    const std::vector<Step> steps = {
        {"the first upload", &own, "", false, " stored " + wireName},
        {"the next resumes it", &own, "", true, " stored " + wireName},
        {"another machine's certificate", &other, "", false,
         " refused " + wireName + ": the client certificate is for \"not-" + machine + "\", not " + machine + "\n"},
        {"the own certificate again resumes", &own, "", true, " stored " + wireName},
        {"revoked", &own, readFile(ownRevoked), false,
         " refused: the client certificate of \"" + machine + "\" (serial "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        install(*step.identity);
        if (!step.crl.empty()) {
            testutil::writeFile(crl + ".new", step.crl);
            ASSERT_EQ(rename((crl + ".new").c_str(), crl.c_str()), 0);
        }
        size_t from = collector.log().size();
        std::string err = sendAsTheDaemon(collector.port(), log, shortName);
        EXPECT_EQ(err.find("(session resumed)\n") != std::string::npos, step.resumed) << err;
        EXPECT_NE(err.find("Connected with TLS_"), std::string::npos) << err;
        EXPECT_TRUE(collector.waitForLog(step.logged, from)) << collector.log();
    }
}

}  // namespace
