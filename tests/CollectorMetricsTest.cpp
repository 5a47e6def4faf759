// The collector's metrics: the text a scraper reads, the HTTP listener that
// serves it and its bounds against hostile scrapers, the counts a running
// collector keeps of each outcome, and a real Prometheus reading them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "collector/metrics.h"
#include "metrics_test_support.h"
#include "collector/metricsserver.h"
#include "testutil.h"
#include "tls_test_support.h"

namespace {

namespace fs = std::filesystem;
using metricstest::sampleValue;

// Fills one CollectorMetrics with values that differ from each other where they could be mixed up,
// then compares the whole rendered text with a fixture. A change of any count here needs the
// fixture changed with it.
TEST(CollectorMetricsTest, RendersThePrometheusTextFormat) {
    CollectorMetrics metrics;
    for (int i = 0; i < 3; ++i) metrics.stored();
    // The order sets the counts: the reason at index i is refused i + 1 times, so two swapped
    // labels would show in the text. Together that makes 36 refusals.
    const Refusal reasons[] = {Refusal::Slots, Refusal::Handshake,  Refusal::Name,    Refusal::Identity,
                               Refusal::Size,  Refusal::Incomplete, Refusal::Timeout, Refusal::Store};
    for (int i = 0; i < 8; ++i)
        for (int n = 0; n <= i; ++n) metrics.refuse(reasons[i]);  // 1 for slots ... 8 for store
    // With the 7 bytes of the next line the total is 1234567890130, far more than 32 bits hold.
    metrics.received(1234567890123);
    metrics.received(7);
    metrics.handshaken(false);
    for (int i = 0; i < 4; ++i) metrics.handshaken(true);
    using std::chrono::microseconds;
    // The five durations add up to 200302001 microseconds, or 200.302001 s. Zero and a value past
    // the largest bound test both ends of the buckets.
    metrics.storeRequest(microseconds(0), true);
    metrics.storeRequest(microseconds(1000), true);   // on a bound: in its bucket
    metrics.storeRequest(microseconds(1001), false);  // just past it: in the next
    metrics.storeRequest(microseconds(300000), true);
    metrics.storeRequest(std::chrono::seconds(200), false);  // past the largest bound
    // Still held when the snapshot is taken, so one connection is in its handshake then.
    GaugeHold handshaking(metrics.inHandshake);
    {
        // These holds end with the block, before the snapshot: one that stayed in the handshake
        // gauge and two that moved to the other. A gauge that was not counted down again, or the
        // wrong one of the two, would change the rendered text.
        GaugeHold first(metrics.inHandshake), second(metrics.inHandshake);
        second.moveTo(metrics.beingServed);
        GaugeHold third(metrics.inHandshake);
        third.moveTo(metrics.beingServed);
    }
    GaugeHold served(metrics.inHandshake);
    // Moved before the snapshot, so this connection counts as being served and no longer as in its
    // handshake.
    served.moveTo(metrics.beingServed);
    MetricsSnapshot snapshot = snapshotOf(metrics);
    // The real start time can only be compared with the clock, within 5 s, and this has to happen
    // before the next line replaces it.
    EXPECT_LE(std::abs(snapshot.startTimeSeconds - static_cast<int64_t>(time(nullptr))), 5);
    // The fixture is a fixed text, so the one value that differs from run to run is set to a
    // constant.
    snapshot.startTimeSeconds = 1709596800;  // 2024-03-05 00:00:00 UTC
    EXPECT_EQ(renderMetrics(snapshot), testutil::readFixture("collector/metrics.txt"));
}

// Four bytes long; the HEAD row below cuts exactly these 4 from the end of the full answer.
const std::string METRICS_BODY = "m 1\n";

// The exact bytes expected of the server. Content-Length is computed from BODY, and EXTRAHEADER
// has to bring its own line end, as it is inserted as it stands.
std::string answer(const char* status, const std::string& body, const std::string& extraHeader = "",
                   const char* type = "text/plain; charset=utf-8") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeader + "Connection: close\r\n\r\n" +
           body;
}

// Drives scrapeReply() without a socket: each row gives the bytes received so far and whether the
// deadline has passed. An empty reply means that the request is unfinished and the server is to go
// on reading.
TEST(CollectorMetricsTestHttp, AnswersOnlyAWholeBoundedGetOfMetrics) {
    const std::string metrics200 = answer("200 OK", METRICS_BODY, "", "text/plain; version=0.0.4");
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nAccept: text/plain\r\n\r\n";
    struct Row {
        const char* name;
        std::string received;
        bool deadlinePassed;
        std::string reply;
    };
    // A finished request is answered even after the deadline; the deadline matters only to
    // unfinished ones. In the row just within the bound, the request line (23 bytes), "X: " (3)
    // and the closing line ends (4) make 30, so the request is exactly HTTP_REQUEST_MAX bytes.
    // HEAD keeps the Content-Length of the body it leaves out.
    const std::vector<Row> rows = {
        {"a scrape", request, false, metrics200},
        {"a scrape once the deadline passed", request, true, metrics200},
        {"HTTP/1.0 with a query and no headers", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", false, metrics200},
        {"a body after the headers is ignored", request + "body", false, metrics200},
        {"HEAD: the headers alone", "HEAD /metrics HTTP/1.1\r\n\r\n", false,
         answer("200 OK", METRICS_BODY, "", "text/plain; version=0.0.4").substr(0, metrics200.size() - 4)},
        {"the root", "GET / HTTP/1.1\r\n\r\n", false, answer("404 Not Found", "Not Found\n")},
        {"another path", "GET /metrics/x HTTP/1.1\r\n\r\n", false, answer("404 Not Found", "Not Found\n")},
        {"the path's case counts", "GET /Metrics HTTP/1.1\r\n\r\n", false, answer("404 Not Found", "Not Found\n")},
        {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false,
         answer("405 Method Not Allowed", "Method Not Allowed\n", "Allow: GET, HEAD\r\n")},
        {"DELETE of another path", "DELETE /x HTTP/1.1\r\n\r\n", false,
         answer("405 Method Not Allowed", "Method Not Allowed\n", "Allow: GET, HEAD\r\n")},
        {"the request line still coming", "GET /metr", false, ""},
        {"the headers still coming", "GET /metrics HTTP/1.1\r\nHost: x\r\n", false, ""},
        {"slowloris: the headers unfinished at the deadline", "GET /metrics HTTP/1.1\r\nHost: x\r\n", true,
         answer("408 Request Timeout", "Request Timeout\n")},
        {"nothing at all by the deadline", "", true, answer("408 Request Timeout", "Request Timeout\n")},
        {"headers past the bound, unfinished", "GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'a'),
         false, answer("431 Request Header Fields Too Large", "Request Header Fields Too Large\n")},
        {"headers past the bound, finished",
         "GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'a') + "\r\n\r\n", false,
         answer("431 Request Header Fields Too Large", "Request Header Fields Too Large\n")},
        {"headers just within the bound",
         "GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX - 30, 'a') + "\r\n\r\n", false, metrics200},
        {"a target that is not a path", "GET metrics HTTP/1.1\r\n\r\n", false,
         answer("400 Bad Request", "Bad Request\n")},
        {"another protocol", "GET /metrics HTTP/2\r\n\r\n", false, answer("400 Bad Request", "Bad Request\n")},
        {"no version", "GET /metrics\r\n\r\n", false, answer("400 Bad Request", "Bad Request\n")},
        {"a header without a colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", false,
         answer("400 Bad Request", "Bad Request\n")},
        {"a folded header line", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false,
         answer("400 Bad Request", "Bad Request\n")},
        {"a control byte in a header", "GET /metrics HTTP/1.1\r\nA: b\x01\r\n\r\n", false,
         answer("400 Bad Request", "Bad Request\n")},
        {"an empty request", "\r\n\r\n", false, answer("400 Bad Request", "Bad Request\n")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts, for this row alone, how often scrapeReply() asked for the text.
        int rendered = 0;
        std::string reply = scrapeReply(row.received, row.deadlinePassed, [&] {
            ++rendered;
            return METRICS_BODY;
        });
        EXPECT_EQ(reply, row.reply);
        // The text is made only for a scrape it answers.
        EXPECT_EQ(rendered, reply.rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0);
    }
}

TEST(CollectorMetricsTestHttp, ListenAddresses) {
    struct Row {
        std::string text;
        std::string host;  // empty: refused
        int port;
        std::string error;
    };
    // The port follows the last colon, so "::1:9464" splits into "::1" and 9464 and is refused for
    // the missing brackets, not for its port. Brackets are for IPv6 alone, and names such as
    // localhost are not looked up. The port takes 0 to 65535 in plain digits, without a sign.
    const std::vector<Row> rows = {
        {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
        {"0.0.0.0:0", "0.0.0.0", 0, ""},
        {"[::1]:65535", "::1", 65535, ""},
        {"[::]:9464", "::", 9464, ""},
        {"::1:9464", "", 0, "not a numeric IPv4 address or an IPv6 address in brackets: ::1"},
        {"[127.0.0.1]:9464", "", 0, "not a numeric IPv4 address or an IPv6 address in brackets: [127.0.0.1]"},
        {"localhost:9464", "", 0, "not a numeric IPv4 address or an IPv6 address in brackets: localhost"},
        {":9464", "", 0, "not a numeric IPv4 address or an IPv6 address in brackets: "},
        {"127.0.0.1", "", 0, "not ADDRESS:PORT"},
        {"127.0.0.1:", "", 0, "not a port: "},
        {"127.0.0.1:65536", "", 0, "not a port: 65536"},
        {"127.0.0.1:+80", "", 0, "not a port: +80"},
        {"127.0.0.1:123456", "", 0, "not a port: 123456"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string host, error;
        // Starts at a value no row expects, so that a port of 0 has to come from the parser.
        int port = -1;
        EXPECT_EQ(parseListenAddress(row.text, &host, &port, &error), !row.host.empty());
        // Refused rows have an empty host, so this also checks that a refusal leaves the output
        // untouched.
        EXPECT_EQ(host, row.host);
        // The port is not compared for a refused address: nothing is promised about it then.
        if (!row.host.empty()) {
            EXPECT_EQ(port, row.port);
        }
        EXPECT_EQ(error, row.error);
    }
}

// A TCP connection to 127.0.0.1:PORT from SOURCE that has sent TEXT and waits.
int connectAndSend(int port, const std::string& text, const char* source = "127.0.0.1") {
    int fd = tlstest::plainConnection(port, source, 20);
    // Without text, nothing is sent and the connection stays silent. MSG_NOSIGNAL turns a
    // connection the server already closed into a reported failure instead of a SIGPIPE that would
    // end the test program.
    if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "send";
    // Given back even when sending failed; the caller has to close it.
    return fd;
}

// What the server sent before it closed the connection.
std::string readToEnd(int fd) {
    // Reads until recv returns 0 or an error, so a reset connection gives what arrived before it.
    // The descriptor stays open and is the caller's to close.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Runs a real server with two places and a deadline of one second, then goes through its ways of
// ending a connection: answered, pushed out for a newer one, timed out and refused for its size.
TEST(CollectorMetricsTestServer, SlowAndSurplusScrapersAreCutOff) {
    MetricsListenerOptions options;
    options.host = "127.0.0.1";
    options.requestDeadlineMilliseconds = 1000;
    options.maxScrapes = 2;
    std::string error;
    // On failure start() returns nothing and fills the error. The port is read back from the
    // server, as the options do not set one at this point.
    auto server = MetricsServer::start(options, [] { return METRICS_BODY; }, &error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(server->port()));

    // A whole scrape goes first, to show that the server answers before its places are taken.
    EXPECT_EQ(metricstest::httpGet(server->port(), "/metrics"), METRICS_BODY);
    // Two slow scrapers take both places: a third connection takes the
    // place of the oldest one that has not asked, which is closed without an
    // answer; at the deadline the others get 408 and their places are free.
    auto started = std::chrono::steady_clock::now();
    // Each connect returns once the connection is in the listener's queue,
    // which the server takes in order: the slow ones come first.
    int slow[] = {connectAndSend(server->port(), "GET /metrics HTTP/1.1\r\n"), connectAndSend(server->port(), "")};
    // This third connection needs a place when both are taken, so slow[0], the oldest, is closed
    // for it.
    int surplus = connectAndSend(server->port(), "");
    // An end without a single byte tells the connection that was pushed out from those that time
    // out, which get an answer.
    EXPECT_EQ(readToEnd(slow[0]), "");
    for (int fd : {slow[1], surplus}) {
        EXPECT_EQ(readToEnd(fd), answer("408 Request Timeout", "Request Timeout\n"));
        close(fd);
    }
    close(slow[0]);
    // The clock was read before the first connect, so a 408 sent before the deadline would make
    // this span too short.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    // An oversized request is answered at once, without its rest being read.
    int large = connectAndSend(server->port(), "GET /metrics HTTP/1.1\r\nX: " + std::string(8000, 'a'));
    // The 8000 bytes of header do not end, yet the answer is 431 and not the 408 of an unfinished
    // request: the bound on size comes before the deadline.
    EXPECT_EQ(readToEnd(large), answer("431 Request Header Fields Too Large", "Request Header Fields Too Large\n"));
    close(large);
    EXPECT_TRUE(testutil::waitFor([&] { return metricstest::httpGet(server->port(), "/metrics") == METRICS_BODY; }, 10));

    // Another program on the address: the second server cannot start.
    options.port = server->port();
    // The first server still runs and holds the port, so binding fails and the error names
    // address, port and cause.
    EXPECT_FALSE(MetricsServer::start(options, [] { return METRICS_BODY; }, &error));
    EXPECT_EQ(error, "127.0.0.1 port " + std::to_string(server->port()) + ": Address already in use");
}

// Connections that send a request's first bytes and never the rest, from
// ADDRESSES (PER_ADDRESS each), each connected again as soon as the server
// closes it, until the flood ends.
class SlowLoris {
public:
    // The connections are opened here, on the caller's thread, before the background thread
    // starts. The flood is therefore in place when the constructor returns.
    SlowLoris(int port, const std::vector<std::string>& addresses, int perAddress) : port_(port) {
        for (const std::string& address : addresses)
            for (int i = 0; i < perAddress; ++i) held_.push_back({open(address), address});
        // From here until the destructor joins it, this thread alone uses held_, which is why the
        // vector needs no lock.
        thread_ = std::thread([this] {
            std::vector<pollfd> waiting;
            while (!stop_) {
                waiting.clear();
                // Built anew each round, in the order of held_, because reconnecting changes
                // descriptors. The loop below relies on the same index meaning the same connection
                // in both.
                for (const Held& held : held_) waiting.push_back({held.fd, POLLIN, 0});
                // The timeout of 50 ms bounds how long a quiet flood takes to notice stop_.
                if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
                for (size_t i = 0; i < held_.size() && !stop_; ++i) {
                    // Any event will do: an answer, a close or an error all mean that the server
                    // is done with this connection.
                    if (waiting[i].revents == 0) continue;
                    close(held_[i].fd);
                    held_[i].fd = open(held_[i].address);
                    ++reconnects_;
                    // Paces the reconnects, to fewer than about 1000 a second, so that the flood
                    // does not take the whole machine.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    ~SlowLoris() {
        // The order matters: the thread has to be told to stop and then joined before the
        // descriptors are closed, since until then it may still poll or replace them.
        stop_ = true;
        thread_.join();
        for (const Held& held : held_) close(held.fd);
    }
    long long reconnects() const { return reconnects_; }

private:
    struct Held {
        int fd;
        std::string address;
    };
    // Sends a request that breaks off within a header, so the server cannot answer it and has to
    // keep waiting.
    int open(const std::string& address) { return connectAndSend(port_, "GET /metrics HTTP/1.1\r\nHost: a", address.c_str()); }

    int port_;
    std::vector<Held> held_;
    // Atomic, like the counter below, because the test's thread and the background thread both use
    // it.
    std::atomic<bool> stop_{false};
    std::atomic<long long> reconnects_{0};
    std::thread thread_;
};

// With the listener's defaults, every scrape is answered while slow
// connections hold or contend for every place: 8 from the scraper's own
// address, or 64 from 64 addresses (as many as there are places).
TEST(CollectorMetricsTestServer, ScrapesGoThroughASlowLoris) {
    struct Row {
        const char* name;
        std::vector<std::string> addresses;
        int perAddress;
    };
    std::vector<std::string> many;
    for (int i = 1; i <= 64; ++i) many.push_back("127.0.50." + std::to_string(i));
    const std::vector<Row> rows = {
        {"8 connections from the scraper's address", {"127.0.0.1"}, 8},
        {"64 connections from 64 addresses", many, 1},
    };
    // Apart from the host the options keep their defaults, as it is these the test is about.
    MetricsListenerOptions options;
    options.host = "127.0.0.1";
    std::string error;
    auto server = MetricsServer::start(options, [] { return METRICS_BODY; }, &error);
    ASSERT_TRUE(server) << error;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for one row: its destructor ends this flood before the next one begins, while the
        // server runs on through both.
        SlowLoris loris(server->port(), row.addresses, row.perAddress);
        // Twenty scrapes in a row, since a single one might find a free place by luck.
        for (int scrape = 0; scrape < 20; ++scrape) EXPECT_EQ(metricstest::httpGet(server->port(), "/metrics"), METRICS_BODY) << scrape;
        // The places were full: scrapes pushed slow connections out.
        EXPECT_TRUE(testutil::waitFor([&] { return loris.reconnects() > 0; }, 10));
    }
}

// Each test gets a fixture object of its own and so fresh directories, certificates and an empty
// storage directory to start a collector on.
class CollectorMetricsTestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }
    std::string storage() const { return dir / "storage"; }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
};

// Brings about each refusal reason once, and "incomplete" twice, against a running collector, then
// checks the counts in a single scrape. The log line awaited for each upload shows that it failed
// for the intended reason.
TEST_F(CollectorMetricsTestEndToEnd, CountsEachOutcomeByItsReason) {
    using tlstest::ClientCertificate;
    const std::string& d = certDir.path();
    const ClientCertificate node1 = tlstest::makeClientCertificate(d, "node1", "node1", {"node1"});
    fs::create_directories(dir / "elsewhere");
    // Made before the collector starts. Uploads of node1 are well named and carry the right
    // certificate, so they fail at the storage and nowhere earlier.
    fs::create_directory_symlink(dir / "elsewhere", storage() + "/node1");  // the storage refuses node1/...
    // The short timeout lets the silent row end after 2 s, and the limit of 100 bytes keeps the
    // oversized upload small.
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--metrics-listen", "127.0.0.1:0", "--timeout", "2", "--max-bytes", "100"},
                                        {certs.ca, {}});
    ASSERT_NE(metricstest::metricsPort(collector), 0) << collector.log();
    const std::string port = std::to_string(metricstest::metricsPort(collector));
    // The metrics line comes right before the listening line, so metrics are served by the time
    // uploads are taken.
    EXPECT_NE(collector.log().find("Serving metrics on http://127.0.0.1:" + port + "/metrics\nListening on "),
              std::string::npos)
        << collector.log();
    const ClientCertificate node2 = tlstest::makeClientCertificate(d, "node2", "node2", {"node2"});
    struct Row {
        const char* name;
        std::vector<std::string> writes;  // the name first; empty: no certificate
        bool closesEarly;
        std::string logged;
    };
    // The terminator has 15 bytes, so 116 bytes is the least that exceeds the limit of 100 however
    // the upload might end. The silent row leaves its connection open and runs into the timeout,
    // while the row cut off closes it after the same data.
    const std::vector<Row> rows = {
        {"stored", {"node2/2024/daemon.log.20240301.qlf.gz", "abc", "QUARLTERMINATOR"}, false, "stored node2/2024/daemon.log.20240301.qlf.gz (3 bytes)\n"},
        {"stored again", {"node2/2024/daemon.log.20240302.qlf.gz", "defgQUARLTERMINATOR"}, false, "stored node2/2024/daemon.log.20240302.qlf.gz (4 bytes)\n"},
        {"no certificate", {}, false, "handshake failed: "},
        {"a bad name", {"node2/2024/x"}, false, "refused \"node2/2024/x\": FILE does not end in \".gz\"\n"},
        {"another machine's name", {"node3/2024/daemon.log.20240303.qlf.gz"}, false, "the client certificate is for \"node2\", not node3\n"},
        {"over the size limit", {"node2/2024/daemon.log.20240304.qlf.gz", std::string(116, 'x')}, false, "more than 100 bytes"},
        {"cut off", {"node2/2024/daemon.log.20240306.qlf.gz", "gzip"}, true, "connection ended before the terminator"},
        {"silent", {"node2/2024/daemon.log.20240307.qlf.gz", "gzip"}, false, "timed out after 2 s; nothing stored\n"},
        {"closed before the name", {""}, true, "refused: no upload name ("},
    };
    // Scrapers that take every place and never finish their requests hold
    // up no upload.
    std::vector<int> slowScrapers;
    for (int i = 0; i < 5; ++i) slowScrapers.push_back(connectAndSend(metricstest::metricsPort(collector), "GET /"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Marks the end of the log before the upload, so that a similar line of an earlier row
        // cannot satisfy the wait below.
        size_t logged = collector.log().size();
        // The rows without writes connect with no certificate and fail in the handshake; the
        // others present that of node2, also where they name node3.
        tlstest::UploadClient client(collector.port(), certs.ca, row.writes.empty() ? ClientCertificate{} : node2);
        for (const std::string& piece : row.writes)
            if (!piece.empty()) client.write(piece);
        // Ends the sending side's part early; without this the client stays connected until the
        // collector has logged the outcome.
        if (row.closesEarly) client.closeAfterWriting();
        EXPECT_TRUE(collector.waitForLog(row.logged, logged)) << collector.log();
    }
    // The storage refuses a path through a link; the machine's own
    // certificate is needed to get that far.
    size_t logged = collector.log().size();
    // An empty answer means that the upload was not acknowledged.
    EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "node1/2024/daemon.log.20240308.qlf.gz", "data", node1), "");
    EXPECT_TRUE(collector.waitForLog("node1 is a symbolic link in ", logged)) << collector.log();
    for (int fd : slowScrapers) close(fd);

    // One connection past its handshake, waiting for its data; the default
    // 4 per address in the handshake and one more from there refused.
    tlstest::UploadClient waiting(collector.port(), certs.ca, node2, "127.0.0.2");
    ASSERT_TRUE(waiting.write("node2/2024/daemon.log.20240309.qlf.gz"));
    std::vector<int> idle;
    // Plain connections that never begin TLS, so the first four stay in the handshake.
    for (int i = 0; i < 5; ++i) idle.push_back(connectAndSend(collector.port(), "", "127.0.0.3"));
    // The fifth is closed without a byte; it is the one refusal counted under "slots".
    EXPECT_EQ(readToEnd(idle.back()), "");
    std::string text;
    EXPECT_TRUE(testutil::waitFor(
        [&] {
            // Both gauges have to be right in the same scrape, and that text is kept: the counts
            // below are all read from it, not from scrapes of different moments.
            text = metricstest::scrape(collector);
            return sampleValue(text, "quarl_collector_connections_in_handshake") == "4" &&
                   sampleValue(text, "quarl_collector_connections_being_served") == "1";
        },
        10))
        << text;
    // "incomplete" is 2 for the upload cut off and the one closed before its name. 18 + 19 + 116 +
    // 4 + 4 = 161 bytes, to which the upload refused by the storage adds nothing. That refusal
    // counts under "store" but not as a store failure, and no duration is recorded for it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"quarl_collector_uploads_stored_total", "2"},
        {"quarl_collector_uploads_refused_total{reason=\"slots\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"handshake\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"name\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"identity\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"size\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"incomplete\"}", "2"},
        {"quarl_collector_uploads_refused_total{reason=\"timeout\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"store\"}", "1"},
        // 3 + 15, 19, 116, 4 and 4 bytes after the names
        {"quarl_collector_received_bytes_total", "161"},
        {"quarl_collector_store_failures_total", "0"},
        {"quarl_collector_store_duration_seconds_count", "2"},
        {"quarl_collector_store_duration_seconds_bucket{le=\"+Inf\"}", "2"},
    };
    for (const auto& [series, value] : expected) {
        SCOPED_TRACE(series);
        EXPECT_EQ(sampleValue(text, series), value);
    }
    long long started = std::stoll(sampleValue(text, "quarl_collector_start_time_seconds"));
    EXPECT_LE(std::abs(started - static_cast<long long>(time(nullptr))), 60);
    // Nothing names a machine.
    for (const char* machine : {"node1", "node2", "node3", "127.0.0"}) EXPECT_EQ(text.find(machine), std::string::npos);
    for (int fd : idle) close(fd);
}

// Two ways to fail at start, told apart by the exit status: 2 for a value that cannot be parsed, 1
// for an address that is valid but taken.
TEST(CollectorMetricsTestOption, RefusedWhenItCannotBeServed) {
    testutil::TempDir dir;
    const std::string bin = QUARL_COLLECTOR_BINARY;
    // The certificate and key are mere placeholder names. The error is still about the listen
    // address, so that value is checked before these files matter.
    auto run = [&](const std::string& listen) {
        return testutil::runProcess({bin, "--cert", "c", "--key", "k", "--port", "0", "--storage", dir.path(),
                                     "--no-client-auth", "--metrics-listen", listen});
    };
    testutil::ProcessResult result = run("localhost:9464");
    EXPECT_EQ(result.exitStatus, 2);
    // Compares the first line alone, with its line end, and leaves open what follows it on
    // standard error.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
              "quarl-collector: invalid value for --metrics-listen: not a numeric IPv4 address or an IPv6 address in "
              "brackets: localhost\n");
    int port = 0;
    // Holds the port until the collector has exited; closing it any earlier could let the
    // collector bind it.
    int taken = tlstest::listenLoopback(1, &port);
    testutil::TempDir certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    // This run needs a real certificate and key, so that it gets as far as opening the metrics
    // port.
    result = testutil::runProcess({bin, "--cert", certs.localhostCert, "--key", certs.localhostKey, "--listen",
                                   "127.0.0.1", "--port", "0", "--storage", dir.path(), "--no-client-auth",
                                   "--metrics-listen", "127.0.0.1:" + std::to_string(port)});
    close(taken);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("quarl-collector: cannot serve metrics on 127.0.0.1 port " + std::to_string(port) +
                              ": Address already in use\n"),
              std::string::npos)
        << result.err;
}

// The Prometheus server from the system, on a free loopback port, scraping
// one target every second; killed by its pid at the end of the scope.
class PrometheusProcess {
public:
    PrometheusProcess(const std::string& dir, int targetPort) {
        int listener = tlstest::listenLoopback(1, &port_);
        close(listener);  // free again, for Prometheus to take
        // Scraping every second, instead of at a longer interval, keeps the wait for the final
        // counts short.
        testutil::writeFile(dir + "/prometheus.yml",
                            "global:\n"
                            "  scrape_interval: 1s\n"
                            "  scrape_timeout: 1s\n"
                            "  evaluation_interval: 1s\n"
                            "scrape_configs:\n"
                            "  - job_name: collector\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" +
                                std::to_string(targetPort) + "']\n");
        // Configuration, data and log all lie under DIR, so removing that directory leaves nothing
        // of this run behind.
        std::vector<std::string> args = {PROMETHEUS,
                                         "--config.file=" + dir + "/prometheus.yml",
                                         "--storage.tsdb.path=" + dir + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--log.level=warn"};
        // Not left behind by a test program that dies.
        pid_ = testutil::spawnLogged(std::move(args), dir + "/prometheus.log", {.truncate = true, .env = {}, .cwd = {}, .dieWithParent = true});
    }
    ~PrometheusProcess() {
        // The check matters: kill() with a pid of -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Waits for the process to be gone, so that it no longer writes into its directory
            // when that is removed.
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same pid a second time, when it may belong to another
    // process.
    PrometheusProcess(const PrometheusProcess&) = delete;
    PrometheusProcess& operator=(const PrometheusProcess&) = delete;

    int port() const { return port_; }
    // The value of an instant query's single result; "" without exactly one.
    std::string query(const std::string& expression) const {
        // Expressions contain braces, quotes and equals signs, which have to be encoded to pass in
        // a URL.
        std::string body = metricstest::httpGet(port_, "/api/v1/query?query=" + testutil::urlEncoded(expression));
        // Parsing without exceptions gives a discarded value for a body that is not JSON, such as
        // an empty one while the server is still starting. The query then returns "" and the
        // caller can try again.
        nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success") return "";
        const nlohmann::json& result = answer["data"]["result"];
        // A series that does not exist yet gives an empty result, and an expression matching
        // several gives more than one; both end as "".
        if (!result.is_array() || result.size() != 1) return "";
        // A sample is a pair of time and value, and the value is a string in Prometheus's JSON:
        // [1709596800, "3"] gives "3".
        return result[0]["value"][1].get<std::string>();
    }

    static constexpr const char* PROMETHEUS = "/usr/bin/prometheus";

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Checks the same counts through a real scraper, which has to accept the text format and not just
// find lines in it.
TEST_F(CollectorMetricsTestEndToEnd, APrometheusServerScrapesTheCounts) {
    if (!testutil::fileExists(PrometheusProcess::PROMETHEUS))
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    // No authority for client certificates is given, so one client may upload under the names of
    // node1 and node2.
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--metrics-listen", "127.0.0.1:0", "--max-bytes", "100"});
    ASSERT_NE(metricstest::metricsPort(collector), 0) << collector.log();
    // Declared before the process, so it is destroyed after it, once Prometheus has ended.
    testutil::TempDir prometheusDir;
    PrometheusProcess prometheus(prometheusDir.path(), metricstest::metricsPort(collector));

    // The acknowledgement is the number of bytes stored, 4 for "data", without the terminator.
    for (const char* name : {"node1/2024/daemon.log.20240301.qlf.gz", "node2/2024/daemon.log.20240301.qlf.gz", "node1/2024/daemon.log.20240302.qlf.gz"})
        EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, name, "data"), "4");
    // One name lacks the ending and the other tries to climb out of the storage; both count under
    // "name".
    for (const char* name : {"node1/2024/c", "../2024/daemon.log.20240304.qlf.gz"})
        EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, name, "data"), "");
    EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "node1/2024/daemon.log.20240306.qlf.gz", std::string(200, 'x')), "");
    ASSERT_TRUE(collector.waitForLog("more than 100 bytes")) << collector.log();

    // A scrape after the last upload: the stored count is final from then on.
    std::string stored;
    bool scraped = testutil::waitFor(
        [&] {
            stored = prometheus.query("quarl_collector_uploads_stored_total");
            // Sums over all reasons: 2 for names and 1 for size. Waiting for both totals together
            // means that the scrape seen is later than the last upload.
            return stored == "3" && prometheus.query("sum(quarl_collector_uploads_refused_total)") == "3";
        },
        60);
    ASSERT_TRUE(scraped) << "stored: " << stored << "\n" << testutil::readFile(prometheusDir / "prometheus.log");
    // The 200 bytes of the oversized upload count as received in full, so 3 x 19 + 200 = 257. A
    // reason that never occurred is still present with the value 0. The 15 bucket series include
    // the one for +Inf.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"up{job=\"collector\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"name\"}", "2"},
        {"quarl_collector_uploads_refused_total{reason=\"size\"}", "1"},
        {"quarl_collector_uploads_refused_total{reason=\"store\"}", "0"},
        // 3 x (4 + 15), 2 x 0 and 200 bytes after the names
        {"quarl_collector_received_bytes_total", "257"},
        {"quarl_collector_store_failures_total", "0"},
        {"quarl_collector_store_duration_seconds_count", "3"},
        {"count(quarl_collector_store_duration_seconds_bucket)", "15"},
        {"quarl_collector_connections_being_served", "0"},
    };
    for (const auto& [series, value] : expected) {
        SCOPED_TRACE(series);
        // These are separate queries, yet they agree with each other, because no upload happens
        // any more and later scrapes repeat the same counts.
        EXPECT_EQ(prometheus.query(series), value);
    }
    std::string started = prometheus.query("quarl_collector_start_time_seconds");
    // An empty result has to stop the test here, since stoll throws on a text without digits.
    ASSERT_FALSE(started.empty());
    EXPECT_LE(std::abs(std::stoll(started) - static_cast<long long>(time(nullptr))), 600) << started;
}

}  // namespace
