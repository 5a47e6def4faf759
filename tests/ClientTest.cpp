#include "daemons/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "daemons/shipping.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

struct Output {
    std::string out;
    std::string err;
};

// Poorly compressible text of about the given size, so the gzip copy spans
// many 1024-byte chunks.
std::string logText(size_t size) {
    std::string text;
    unsigned state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += "{\"measurement\": " + std::to_string(state) + ", \"t\": " + std::to_string(state >> 7) + "}\n";
    }
    return text;
}

// Bytes that gzip cannot shrink, so that their copy is as large as they are.
std::string incompressibleBytes(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }

    std::string storage() const { return dir / "storage"; }

    // Calls the sender as the shipping thread does (no wait), under the
    // upload name of today's file of this machine, capturing what it prints.
    Output send(const std::string& host, const std::string& port, const std::string& path,
                const std::string& shortName) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sendNamedQLFLogFile(host, port, path,
                            uploadNameFor(getQuarlaneMachineID(), getCurrentQuarlaneLogFileDateString(), shortName), 0,
                            timeoutSeconds);
        fflush(stdout);
        fflush(stderr);
        return Output{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    }
    Output send(const std::string& host, int port, const std::string& path, const std::string& shortName) {
        return send(host, std::to_string(port), path, shortName);
    }

    static std::string year() { return getCurrentQuarlaneLogFileDateString().substr(0, 4); }
    static std::string wireName(const std::string& shortName) {
        return getQuarlaneMachineID() + "/" + year() + "/" + shortName + ".gz";
    }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
    int timeoutSeconds = SENDER_TIMEOUT_SECONDS;  // the sender's bound of each wait
};

// The text with the numbers that vary from run to run replaced by N: the
// line number of an error line ("client.cpp:N") and the thread id
// ("Thread N is DEAD").
std::string normalised(std::string text) {
    for (const std::string marker : {"client.cpp:", "Thread "}) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            size_t digits = at + marker.size();
            size_t end = digits;
            while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end > digits) text.replace(digits, end - digits, "N");
        }
    }
    return text;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A directory or file that only its owner may write, as the trust files and
// their directory must be, whatever the umask of the test run.
void writableByOwnerOnly(const std::string& path, mode_t mode = 0755) { chmod(path.c_str(), mode); }

// A socket bound to a free loopback port without listening: connections to
// the port are refused for as long as it is open, and no other test takes it.
int refusingPort(int* port) {
    int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return bound;
}

void expectThreadEnded(const std::string& err) {
    EXPECT_TRUE(endsWith(normalised(err), "\nThread N is DEAD\n")) << err;
}

// The year of the upload name is the year of sending: the file of 31 December
// sent in a later year is filed under the later one.
TEST_F(ClientTest, StoresTheCompressedCopyUnderMachineYearAndShortName) {
    const std::string shortName = "daemon.log.20231231.qlf";
    const std::string log = dir / shortName;
    const std::string text = logText(60000);
    writeFile(log, text);
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);

    Output output = send("localhost", collector.port(), log, shortName);

    std::string gz = readFile(log + ".gz");
    EXPECT_EQ(tlstest::gunzip(gz), text);
    EXPECT_EQ(readFile(log), text);
    ASSERT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{wireName(shortName)});
    EXPECT_EQ(readFile(storage() + "/" + wireName(shortName)), gz);

    std::string n = std::to_string(gz.size());
    EXPECT_NE(output.err.find("Client sends: " + n + " bytes; Server reports receiving: " + n + " bytes\n"),
              std::string::npos)
        << output.err;
    EXPECT_EQ(output.err.rfind("Connected with TLS_", 0), 0u) << output.err;
    EXPECT_NE(output.err.find(" encryption\n"), std::string::npos) << output.err;
    expectThreadEnded(output.err);
    EXPECT_EQ(output.err.find("ERROR"), std::string::npos) << output.err;
    EXPECT_EQ(output.out, "Server certificates:\nSubject: /CN=localhost\nIssuer: /CN=Quarl Test CA\n");
    EXPECT_NE(collector.log().find("stored " + wireName(shortName) + " (" + n + " bytes)"), std::string::npos)
        << collector.log();
}

// With client authentication on, the collector stores what quarld sends with
// the machine's own certificate from its working directory, and refuses (no
// reply, nothing stored) what it sends with another machine's.
TEST_F(ClientTest, TheCollectorTakesUploadsOnlyUnderTheMachinesOwnCertificate) {
    const std::string shortName = "daemon.log.20231231.qlf";
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log", {},
                                        {certs.ca, {}});
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    struct Row {
        const char* name;
        std::string certifiedMachine;
        bool stored;
    };
    const std::vector<Row> rows = {
        {"another machine's certificate", "not-" + getQuarlaneMachineID(), false},
        {"the machine's own certificate", getQuarlaneMachineID(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string machineDir = dir / ("as-" + row.certifiedMachine);
        fs::create_directories(machineDir);
        writableByOwnerOnly(machineDir);
        tlstest::ClientCertificate identity =
            tlstest::makeClientCertificate(certDir.path(), row.certifiedMachine, row.certifiedMachine,
                                           {row.certifiedMachine});
        fs::copy_file(identity.cert, machineDir + "/quarl-client-cert.pem");
        fs::copy_file(identity.key, machineDir + "/quarl-client-key.pem");
        chmod((machineDir + "/quarl-client-cert.pem").c_str(), 0644);
        chmod((machineDir + "/quarl-client-key.pem").c_str(), 0600);
        const std::string log = machineDir + "/" + shortName;
        writeFile(log, logText(20000));
        size_t logged = collector.log().size();

        Output output;
        {
            tlstest::ScopedCwd cwd(machineDir);
            output = send("localhost", collector.port(), log, shortName);
        }

        std::string n = std::to_string(readFile(log + ".gz").size());
        std::string reply = row.stored ? n : "";
        bool waitedForTheReply =
            output.err.find("Client sends: " + n + " bytes; Server reports receiving: " + reply + " bytes\n") !=
            std::string::npos;
        // The collector closes the connection as soon as it refused the
        // name: the client has either written everything and waits for a
        // reply that does not come, or is still writing, and that write fails.
        bool cutOffWhileWriting =
            output.err.find("There was an error in writing a packet of " + wireName(shortName)) != std::string::npos;
        EXPECT_TRUE(waitedForTheReply || (!row.stored && cutOffWhileWriting)) << output.err;
        std::string expectedLine = row.stored ? "stored " + wireName(shortName) + " (" + n + " bytes)\n"
                                              : "refused " + wireName(shortName) + ": the client certificate is for \"" +
                                                    row.certifiedMachine + "\", not " + getQuarlaneMachineID() + "\n";
        EXPECT_TRUE(collector.waitForLog(expectedLine, logged)) << collector.log();
        EXPECT_EQ(tlstest::filesBelow(storage()).size(), row.stored ? 1u : 0u);
    }
}

// Name, data and terminator each travel in records of their own, the data in
// 1024-byte pieces; a server that then stays silent ends the upload after the
// timeout with an empty reply.
TEST_F(ClientTest, WireProtocolAndSilentReply) {
    const std::string shortName = "rack7.20240305.qlf";
    const std::string log = dir / shortName;
    writeFile(log, logText(20000));
    tlstest::SilentTlsServer server(certs.localhostCert, certs.localhostKey);
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    timeoutSeconds = 1;

    Output output = send("localhost", server.port(), log, shortName);

    ASSERT_TRUE(server.sawTerminator()) << output.err;
    std::vector<std::string> records = server.records();
    std::string gz = readFile(log + ".gz");
    ASSERT_GE(gz.size(), 3000u);
    size_t chunks = (gz.size() + 1023) / 1024;
    ASSERT_EQ(records.size(), chunks + 2);
    EXPECT_EQ(records.front(), wireName(shortName));
    std::string data;
    for (size_t i = 1; i <= chunks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].size(), i < chunks ? 1024u : gz.size() - (chunks - 1) * 1024);
        data += records[i];
    }
    EXPECT_EQ(data, gz);
    EXPECT_EQ(records.back(), "QUARLTERMINATOR");

    EXPECT_NE(output.err.find("Timed out waiting for the reply of localhost after 1 s\n"), std::string::npos)
        << output.err;
    EXPECT_NE(output.err.find("Client sends: " + std::to_string(gz.size()) +
                              " bytes; Server reports receiving:  bytes\n"),
              std::string::npos)
        << output.err;
    expectThreadEnded(output.err);
}

// The server is accepted only with a chain to a trusted authority and a
// certificate for the host named by -sh; otherwise nothing is sent.
TEST_F(ClientTest, VerifiesTheServer) {
    enum Trust { SSL_CERT_FILE_ENV, WORKING_DIRECTORY_FILE, NONE };
    struct Row {
        const char* name;
        std::string cert, key;
        const char* host;
        Trust trust;
        const char* failure;  // nullptr: the upload is stored
    };
    const std::vector<Row> rows = {
        {"host name, CA from SSL_CERT_FILE", certs.localhostCert, certs.localhostKey, "localhost", SSL_CERT_FILE_ENV,
         nullptr},
        {"IP literal, CA file in the working directory", certs.localhostCert, certs.localhostKey, "127.0.0.1",
         WORKING_DIRECTORY_FILE, nullptr},
        {"certificate for another host name", certs.otherCert, certs.otherKey, "localhost", SSL_CERT_FILE_ENV,
         "hostname mismatch"},
        {"IP literal not in the certificate", certs.otherCert, certs.otherKey, "127.0.0.1", WORKING_DIRECTORY_FILE,
         "IP address mismatch"},
        {"expired certificate", certs.expiredCert, certs.expiredKey, "localhost", SSL_CERT_FILE_ENV,
         "certificate has expired"},
        {"self-signed certificate", certs.selfSignedCert, certs.selfSignedKey, "localhost", SSL_CERT_FILE_ENV,
         "self-signed certificate"},
        {"authority not trusted", certs.localhostCert, certs.localhostKey, "localhost", NONE,
         "unable to get local issuer certificate"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string caseDir = dir / ("case" + std::to_string(++index));
        std::string store = caseDir + "/storage";
        fs::create_directories(store);
        std::string shortName = "daemon.log.20240305.qlf";
        std::string log = caseDir + "/" + shortName;
        writeFile(log, logText(3000));
        tlstest::CollectorProcess collector(row.cert, row.key, store, caseDir + "/collector.log");

        tlstest::ScopedEnv certFile("SSL_CERT_FILE", certs.ca, row.trust != SSL_CERT_FILE_ENV);
        writableByOwnerOnly(caseDir);
        if (row.trust == WORKING_DIRECTORY_FILE) {
            fs::copy_file(certs.ca, caseDir + "/quarl-collector-ca.pem");
            writableByOwnerOnly(caseDir + "/quarl-collector-ca.pem", 0644);
        }
        tlstest::ScopedCwd cwd(caseDir);
        Output output = send(row.host, collector.port(), log, shortName);

        if (!row.failure) {
            EXPECT_EQ(tlstest::filesBelow(store), std::vector<std::string>{wireName(shortName)}) << output.err;
            EXPECT_EQ(output.err.find("ERROR"), std::string::npos) << output.err;
            continue;
        }
        EXPECT_NE(output.err.find("Server certificate not accepted: " + std::string(row.failure) + "\n"),
                  std::string::npos)
            << output.err;
        EXPECT_TRUE(endsWith(normalised(output.err),
                             "\nERROR: client.cpp:N file_sender_thread - SSL CONNECT Failed\nThread N is DEAD\n"))
            << output.err;
        EXPECT_EQ(output.err.find("Client sends"), std::string::npos) << output.err;
        EXPECT_EQ(output.out, "");
        EXPECT_TRUE(collector.waitForLog("handshake failed")) << collector.log();
        EXPECT_TRUE(tlstest::filesBelow(store).empty());
        EXPECT_TRUE(fileExists(log + ".gz"));
    }
}

TEST_F(ClientTest, ConnectionRefusedGivesUpThisUpload) {
    int port = 0;
    int bound = refusingPort(&port);
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");

    Output output = send("localhost", port, log, "daemon.log.20240305.qlf");

    EXPECT_EQ(normalised(output.err), "localhost: Connection refused\nThread N is DEAD\n");
    EXPECT_EQ(readFile(log), "text\n");
    EXPECT_EQ(tlstest::gunzip(readFile(log + ".gz")), "text\n");
    close(bound);
}

// A listener that takes the connection and never says a word would hold the
// scheduler forever without the timeout of the handshake.
TEST_F(ClientTest, SilentServerTimesOutInTheHandshake) {
    int port = 0;
    int listener = tlstest::listenLoopback(4, &port);
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");
    timeoutSeconds = 1;

    Output output = send("localhost", port, log, "daemon.log.20240305.qlf");

    EXPECT_TRUE(endsWith(normalised(output.err),
                         "ERROR: client.cpp:N file_sender_thread - Timed out in the TLS handshake with localhost after 1 s\n"
                         "ERROR: client.cpp:N file_sender_thread - SSL CONNECT Failed\nThread N is DEAD\n"))
        << output.err;
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
    close(listener);
}

// A listener whose queue is full drops new connection requests, so the
// connect itself would wait for the kernel's retries.
TEST_F(ClientTest, UnansweredConnectTimesOut) {
    int port = 0;
    int listener = tlstest::listenLoopback(0, &port);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");
    timeoutSeconds = 1;

    Output output = send("127.0.0.1", port, log, "daemon.log.20240305.qlf");

    EXPECT_EQ(normalised(output.err), "ERROR: client.cpp:N OpenConnection - Timed out connecting to 127.0.0.1 port " +
                                          std::to_string(port) + " after 1 s\nThread N is DEAD\n");
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST_F(ClientTest, ReplacesAnExistingCompressedCopyAndSendsEmptyLogs) {
    struct Row {
        const char* name;
        std::string text;
        bool oldCopy;
    };
    const std::vector<Row> rows = {
        {"existing copy replaced", logText(5000), true},
        {"empty log", "", false},
    };
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    int day = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string shortName = "daemon.log.202403" + std::to_string(++day) + ".qlf";
        std::string log = dir / shortName;
        writeFile(log, row.text);
        if (row.oldCopy) writeFile(log + ".gz", "an old copy that is no gzip file at all, and longer " + logText(9000));

        Output output = send("localhost", collector.port(), log, shortName);

        std::string gz = readFile(log + ".gz");
        EXPECT_EQ(tlstest::gunzip(gz), row.text);
        EXPECT_EQ(readFile(storage() + "/" + wireName(shortName)), gz);
        std::string n = std::to_string(gz.size());
        EXPECT_NE(output.err.find("Client sends: " + n + " bytes; Server reports receiving: " + n + " bytes\n"),
                  std::string::npos)
            << output.err;
    }
}

// Without a complete compressed copy nothing is sent: a truncated gzip file
// would be stored as if it were the whole log.
TEST_F(ClientTest, CompressionFailuresSendNothing) {
    struct Row {
        const char* name;
        std::function<void(const std::string& log)> prepare;
        std::string expected;  // the whole standard error, normalised; LOG stands for the log's path
        bool copyLeft;         // whether LOG.gz exists afterwards
    };
    const std::vector<Row> rows = {
        {"log missing", [](const std::string&) {},
         "ERROR: client.cpp:N file_sender_thread - fopen: LOG: No such file or directory\n", false},
        {"copy cannot be created",
         [](const std::string& log) {
             writeFile(log, "text\n");
             fs::create_directory(log + ".gz");
         },
         "ERROR: client.cpp:N file_sender_thread - Couldn't put the compressed copy in place: LOG.gz: Is a "
         "directory\n",
         true},
        {"log is a symbolic link",
         [](const std::string& log) {
             writeFile(log + ".elsewhere", logText(3000));
             fs::create_symlink(log + ".elsewhere", log);
         },
         "ERROR: client.cpp:N file_sender_thread - fopen: LOG: is a symbolic link\n", false},
        {"log is a FIFO", [](const std::string& log) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); },
         "ERROR: client.cpp:N file_sender_thread - fopen: LOG: is not a regular file\n", false},
    };
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string shortName = "daemon.log.2024030" + std::to_string(++index) + ".qlf";
        std::string log = dir / shortName;
        row.prepare(log);

        Output output = send("localhost", collector.port(), log, shortName);

        std::string expected = row.expected;
        expected.replace(expected.find("LOG"), 3, log);
        EXPECT_EQ(normalised(output.err), expected);
        EXPECT_EQ(fs::exists(fs::symlink_status(log + ".gz")), row.copyLeft);
        // No temporary copy is left behind.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    // No connection was made.
    EXPECT_EQ(collector.log(), "Listening on 127.0.0.1:" + std::to_string(collector.port()) + "\n");
}

// A link planted at the copy's name is replaced by the copy, never written through.
TEST_F(ClientTest, ALinkAtTheCopysNameIsReplacedNotFollowed) {
    const std::string shortName = "daemon.log.20240305.qlf";
    const std::string log = dir / shortName;
    const std::string text = logText(3000);
    writeFile(log, text);
    writeFile(dir / "victim", "not to be touched\n");
    fs::create_symlink(dir / "victim", log + ".gz");
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);

    Output output = send("localhost", collector.port(), log, shortName);

    EXPECT_EQ(readFile(dir / "victim"), "not to be touched\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log + ".gz")));
    EXPECT_EQ(fs::status(log + ".gz").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(tlstest::gunzip(readFile(log + ".gz")), text);
    EXPECT_EQ(readFile(storage() + "/" + wireName(shortName)), readFile(log + ".gz")) << output.err;
}

// The collector drops the connection as soon as the upload exceeds its limit;
// the next write of the sender hits a closed connection, which must not end
// the process (no SIGPIPE): one error line, and the upload ends there rather
// than one line per remaining chunk. The copy is larger than the socket
// buffers on both ends can hold (4 MiB to send, what the collector's side
// took before it stopped reading), so some write must still be waiting when
// the collector closes, however late it gets to it.
TEST_F(ClientTest, ServerDroppingTheConnectionDoesNotEndTheDaemon) {
    const std::string shortName = "daemon.log.20240305.qlf";
    const std::string log = dir / shortName;
    writeFile(log, incompressibleBytes(12u << 20));
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log",
                                        {"--max-bytes", "2048"});
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);

    Output output = send("localhost", collector.port(), log, shortName);

    const std::string failure = "ERROR: client.cpp:N file_sender_thread - There was an error in writing a packet of " +
                                wireName(shortName) + "\nThread N is DEAD\n";
    EXPECT_TRUE(endsWith(normalised(output.err), failure)) << output.err.substr(0, 2000);
    EXPECT_EQ(output.err.find("There was an error"), output.err.rfind("There was an error")) << output.err.substr(0, 2000);
    EXPECT_EQ(output.err.find("Client sends"), std::string::npos);
    EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    EXPECT_NE(collector.log().find("more than 2048 bytes; nothing stored"), std::string::npos) << collector.log();
}

TEST_F(ClientTest, WithoutHostOrPortNothingHappens) {
    struct Row {
        const char* name;
        const char* host;
        const char* port;
    };
    const std::vector<Row> rows = {
        {"no port", "localhost", ""},
        {"no host", "", "443"},
        {"neither", "", ""},
    };
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // As the roll-over ships the finished day: after a wait of up to an hour.
        startShipping({row.host, row.port, "node1"});
        EXPECT_FALSE(isShippingEnabled());
        shipDayFile(log, 3500);
        finishShipping();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fileExists(log + ".gz"));
    }
}

TEST(ClientTestUnit, RandomWaitIsOneTo3500Seconds) {
    struct Row {
        int value;
        int expected;
    };
    const std::vector<Row> rows = {{0, 1}, {1, 2}, {3498, 3499}, {3499, 3500}, {3500, 1}, {6999, 3500}, {7000, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(randomSleepIntervalFrom(row.value), row.expected);
    }
    for (int value : {RAND_MAX, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(value);
        int wait = randomSleepIntervalFrom(value);
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 3500);
    }
}

// The wait is drawn from the process's own random source: processes started
// in the same second (hosts whose clocks agree) draw different waits.
TEST(ClientTestUnit, ProcessesStartedInTheSameSecondDrawDifferentWaits) {
    auto drawInChild = [](int* readEnd) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int waits[4];
            for (int& wait : waits) wait = drawRandomSleepInterval();
            _exit(write(fds[1], waits, sizeof waits) == static_cast<ssize_t>(sizeof waits) ? 0 : 1);
        }
        close(fds[1]);
        *readEnd = fds[0];
        return pid;
    };
    std::vector<std::vector<int>> draws;
    time_t started = time(nullptr);
    for (int child = 0; child < 2; ++child) {
        int readEnd = -1;
        pid_t pid = drawInChild(&readEnd);
        std::vector<int> waits(4);
        EXPECT_EQ(read(readEnd, waits.data(), 4 * sizeof(int)), static_cast<ssize_t>(4 * sizeof(int)));
        close(readEnd);
        waitpid(pid, nullptr, 0);
        for (int wait : waits) {
            EXPECT_GE(wait, 1);
            EXPECT_LE(wait, 3500);
        }
        draws.push_back(waits);
    }
    if (time(nullptr) != started) GTEST_SKIP() << "the two processes did not start in the same second";
    EXPECT_NE(draws[0], draws[1]);
}

TEST(ClientTestUnit, UploadNameAndPortText) {
    EXPECT_EQ(uploadNameFor("node1", "20240305", "daemon.log.20240305.qlf"), "node1/2024/daemon.log.20240305.qlf");
    EXPECT_EQ(uploadNameFor("node1", "20250101", "daemon.log.20241231.qlf"), "node1/2025/daemon.log.20241231.qlf");
    EXPECT_EQ(uploadNameFor("node1", "20240305", "sub/rack7.20240305.qlf"), "node1/2024/rack7.20240305.qlf");
    struct Row {
        const char* text;
        int port;
    };
    const std::vector<Row> rows = {{"8443", 8443}, {"8443x", 8443}, {"", 0},          {"x1", 0},
                                   {"65535", 65535}, {"65536", 65536}, {"99999999999", 65536}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(portFromText(row.text), row.port);
    }
}

// A port the text cannot name is refused rather than cut to 16 bits, which
// would connect to some other port.
TEST_F(ClientTest, PortOutOfRangeIsRefused) {
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");
    for (const char* port : {"0", "70000", "x"}) {
        SCOPED_TRACE(port);
        Output output = send("localhost", port, log, "daemon.log.20240305.qlf");
        EXPECT_EQ(normalised(output.err), "ERROR: client.cpp:N OpenConnection - Server port " +
                                              std::to_string(portFromText(port)) +
                                              " is out of range (1 to 65535)\nThread N is DEAD\n");
    }
}

}  // namespace

namespace {

// The one file of the given extension in ROOT/logs.
std::string onlyFileIn(const std::string& dir, const std::string& extension) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension) found.push_back(entry.path().filename().string());
    EXPECT_EQ(found.size(), 1u) << dir;
    return found.empty() ? "" : found.front();
}

class ClientTestEndToEnd : public ClientTest {
protected:
    testutil::ProcessResult runDaemon(const std::vector<std::string>& serverArgs) {
        binary = testutil::makeInstallRoot(root);
        std::vector<std::string> args = {binary, "-i", "1", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        testutil::RunOptions options;
        options.env = {{"SSL_CERT_FILE", certs.ca}};
        options.workingDirectory = root.path();
        return testutil::runProcess(args, options);
    }
    testutil::TempDir root;
    std::string binary;
};

TEST_F(ClientTestEndToEnd, DaemonUploadsItsLogAtShutDown) {
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");

    testutil::ProcessResult run = runDaemon({"-sh", "localhost", "-sp", std::to_string(collector.port())});

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::string shortName = onlyFileIn(root / "logs", ".qlf");
    std::string gz = readFile(root / "logs" + "/" + shortName + ".gz");
    EXPECT_EQ(tlstest::gunzip(gz), readFile(root / "logs" + "/" + shortName));
    ASSERT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{wireName(shortName)});
    EXPECT_EQ(readFile(storage() + "/" + wireName(shortName)), gz);
    std::string n = std::to_string(gz.size());
    EXPECT_NE(run.err.find("Client sends: " + n + " bytes; Server reports receiving: " + n + " bytes\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Server certificates:\nSubject: /CN=localhost\nIssuer: /CN=Quarl Test CA\n"),
              std::string::npos)
        << run.out;
    std::string day = root / "logs" + "/" + shortName;
    EXPECT_EQ(readFile(day + ".ack"), "acknowledged-bytes " + n + "\nday-file-bytes " +
                                          std::to_string(readFile(day).size()) + "\nupload-name " +
                                          wireName(shortName) + "\n");
}

// A day's file in a directory below logs/ (-f sub/rack7) is sent under its own
// name, which the collection server takes as MACHINE/YEAR/FILE.
TEST_F(ClientTestEndToEnd, APrefixWithADirectoryIsUploadedUnderTheFilesOwnName) {
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage(), dir / "collector.log");
    fs::create_directories(root / "logs/sub");

    testutil::ProcessResult run =
        runDaemon({"-f", "sub/rack7", "-sh", "localhost", "-sp", std::to_string(collector.port())});

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::string shortName = onlyFileIn(root / "logs/sub", ".qlf");
    EXPECT_TRUE(shortName.starts_with("rack7.")) << shortName;
    ASSERT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{wireName(shortName)});
    EXPECT_EQ(readFile(storage() + "/" + wireName(shortName)), readFile(root / "logs/sub/" + shortName + ".gz"));
}

// A failed upload is reported and the run still ends well; the files stay.
TEST_F(ClientTestEndToEnd, FailedUploadStillEndsWithStatusZero) {
    int port = 0;
    int bound = refusingPort(&port);

    testutil::ProcessResult run = runDaemon({"-sh", "localhost", "-sp", std::to_string(port)});
    close(bound);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::string shortName = onlyFileIn(root / "logs", ".qlf");
    EXPECT_TRUE(endsWith(testutil::withoutLineNumbers(normalised(run.err)),
                         "localhost: Connection refused\nThread N is DEAD\nERROR: shipping.cpp:N shipDayFile - " +
                             shortName + " was not acknowledged by the collector; it is sent at the next start\n"))
        << run.err;
    EXPECT_FALSE(fileExists(root / "logs" + "/" + shortName + ".ack"));
    EXPECT_TRUE(fileExists(root / "logs" + "/" + shortName + ".gz"));
}

TEST_F(ClientTestEndToEnd, HostWithoutPortSendsNothing) {
    testutil::ProcessResult run = runDaemon({"-sh", "localhost"});

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    onlyFileIn(root / "logs", ".qlf");
    for (const auto& entry : fs::directory_iterator(root / "logs"))
        EXPECT_NE(entry.path().extension(), ".gz") << entry.path();
    EXPECT_EQ(run.err.find("Thread "), std::string::npos) << run.err;
}

}  // namespace

namespace {

// A peer on 127.0.0.1 for one connection, whose part of the exchange is a
// function of the accepted socket, run on a thread of its own.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd, const std::atomic<bool>& stop)> part)
        : listener_(tlstest::listenLoopback(4, &port_)) {
        thread_ = std::thread([this, part] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            part(fd, stop_);
            close(fd);
        });
    }
    ~ScriptedPeer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int port_ = 0;  // before listener_, whose initialisation sets it
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

SSL_CTX* serverContext(const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    return ctx;
}

// Reads an upload record by record up to the terminator; the data's byte count.
long long readUpload(SSL* ssl) {
    std::string received;
    char buffer[4096];
    size_t nameLength = 0;
    while (!received.ends_with("QUARLTERMINATOR")) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return -1;
        if (received.empty()) nameLength = static_cast<size_t>(n);
        received.append(buffer, static_cast<size_t>(n));
    }
    return static_cast<long long>(received.size() - nameLength - 15);
}

// Completes the handshake, reads the upload and answers with the reply made
// of the byte count; the client's certificate, if any, is kept in *presented.
void serveUpload(int fd, SSL_CTX* ctx, const std::function<std::string(long long)>& reply,
                 X509** presented = nullptr) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (presented) *presented = SSL_get1_peer_certificate(ssl);
        long long count = readUpload(ssl);
        std::string text = reply(count);
        if (count >= 0) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    }
    SSL_free(ssl);
}

// Certificates for IPv6 loopback and for a test name, signed by themselves
// and trusted as their own authority.
std::string selfSignedFor(const std::string& dir, const std::string& base, const std::string& altNames) {
    testutil::RunOptions options;
    options.workingDirectory = dir;
    auto made = testutil::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                                      base + ".pem", "-days", "2", "-subj", "/CN=" + base, "-addext",
                                      "subjectAltName=" + altNames},
                                     options);
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    return dir + "/" + base;
}

// A peer that trickles one byte every 200 ms into a handshake record that
// never completes kept every read within its timeout, and the sender in the
// handshake for ever; the handshake as a whole has a deadline now.
TEST_F(ClientTest, ATricklingPeerCannotHoldTheHandshakePastItsDeadline) {
    ScriptedPeer peer([](int fd, const std::atomic<bool>& stop) {
        const char recordHeader[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // a handshake record of 16 KiB
        ::send(fd, recordHeader, sizeof recordHeader, MSG_NOSIGNAL);
        for (int i = 0; i < 100 && !stop; ++i) {
            if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const std::string log = dir / "daemon.log.20240305.qlf";
    writeFile(log, "text\n");
    timeoutSeconds = 1;

    Output output = send("localhost", peer.port(), log, "daemon.log.20240305.qlf");

    EXPECT_TRUE(endsWith(normalised(output.err),
                         "ERROR: client.cpp:N file_sender_thread - Timed out in the TLS handshake with localhost "
                         "after 1 s\nERROR: client.cpp:N file_sender_thread - SSL CONNECT Failed\nThread N is DEAD\n"))
        << output.err;
}

// The reply is shown only as the byte count it should be: anything else the
// peer sends could carry control sequences or forged lines.
TEST_F(ClientTest, TheReplyIsPrintedOnlyAsAByteCount) {
    struct Row {
        const char* name;
        std::function<std::string(long long count)> reply;
        std::string shown;  // after "Client sends: N bytes; "; COUNT stands for the count, LENGTH for the reply's
    };
    const std::vector<Row> rows = {
        {"the count", [](long long count) { return std::to_string(count); },
         "Server reports receiving: COUNT bytes\n"},
        {"control sequences", [](long long count) { return std::to_string(count) + "\x1b[2J\nERROR: forged"; },
         "Server sent a reply that is not a byte count (LENGTH bytes)\n"},
        {"a wrong count", [](long long count) { return std::to_string(count + 1); },
         "Server reports receiving: COUNT1 bytes\n"},
    };
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    SSL_CTX* ctx = serverContext(certs.localhostCert, certs.localhostKey);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = dir / "daemon.log.20240305.qlf";
        writeFile(log, logText(3000));
        ScriptedPeer peer([&](int fd, const std::atomic<bool>&) { serveUpload(fd, ctx, row.reply); });
        std::string h = "localhost", p = std::to_string(peer.port()), f = log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        UploadOutcome outcome = sendNamedQLFLogFile(h, p, f, "node1/2024/daemon.log.20240305.qlf", 0);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        long long count = static_cast<long long>(readFile(log + ".gz").size());
        std::string shown = row.shown;
        if (size_t at = shown.find("COUNT1"); at != std::string::npos) shown.replace(at, 6, std::to_string(count + 1));
        if (size_t at = shown.find("COUNT"); at != std::string::npos) shown.replace(at, 5, std::to_string(count));
        if (size_t at = shown.find("LENGTH"); at != std::string::npos)
            shown.replace(at, 6, std::to_string(row.reply(count).size()));
        EXPECT_NE(err.find("Client sends: " + std::to_string(count) + " bytes; " + shown), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos);
        EXPECT_EQ(err.find("forged"), std::string::npos);
        EXPECT_EQ(outcome.acknowledged, std::string(row.name) == "the count");
    }
    SSL_CTX_free(ctx);
}

// The machine's certificate and key in the working directory are presented
// when both are there and no one else could have put or read them there.
TEST_F(ClientTest, PresentsTheClientCertificateOnlyWhenBothFilesAreThereAndSafe) {
    struct Row {
        const char* name;
        bool cert, key;
        mode_t certMode, keyMode;
        bool presented;
        const char* error;  // the end of the error line, or nullptr
    };
    const std::vector<Row> rows = {
        {"both, private key", true, true, 0644, 0600, true, nullptr},
        {"neither", false, false, 0, 0, false, nullptr},
        {"certificate only", true, false, 0644, 0, false,
         "quarl-client-cert.pem is there without quarl-client-key.pem; connecting without a client certificate"},
        {"key readable by the group", true, true, 0644, 0640, false,
         "quarl-client-key.pem is readable by group or others; connecting without a client certificate"},
        {"certificate writable by others", true, true, 0666, 0600, false,
         "quarl-client-cert.pem is writable by group or others; connecting without a client certificate"},
    };
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    SSL_CTX* ctx = serverContext(certs.localhostCert, certs.localhostKey);
    // Asks for a certificate and takes any: the test looks at what came.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string caseDir = dir / ("case" + std::to_string(++index));
        fs::create_directories(caseDir);
        writableByOwnerOnly(caseDir);
        if (row.cert) {
            fs::copy_file(certs.otherCert, caseDir + "/quarl-client-cert.pem");
            chmod((caseDir + "/quarl-client-cert.pem").c_str(), row.certMode);
        }
        if (row.key) {
            fs::copy_file(certs.otherKey, caseDir + "/quarl-client-key.pem");
            chmod((caseDir + "/quarl-client-key.pem").c_str(), row.keyMode);
        }
        std::string log = caseDir + "/daemon.log.20240305.qlf";
        writeFile(log, "text\n");
        X509* presented = nullptr;
        Output output;
        {
            ScriptedPeer peer([&](int fd, const std::atomic<bool>&) {
                serveUpload(fd, ctx, [](long long count) { return std::to_string(count); }, &presented);
            });
            tlstest::ScopedCwd cwd(caseDir);
            output = send("localhost", peer.port(), log, "daemon.log.20240305.qlf");
        }
        EXPECT_EQ(presented != nullptr, row.presented) << output.err;
        if (presented) {
            std::string pem = readFile(certs.otherCert);
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            X509* expected = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            EXPECT_EQ(X509_cmp(presented, expected), 0);
            X509_free(expected);
            BIO_free(bio);
            X509_free(presented);
        }
        if (row.error)
            EXPECT_NE(normalised(output.err).find("ERROR: client.cpp:N InitCTX - " + std::string(row.error) + "\n"),
                      std::string::npos)
                << output.err;
        else
            EXPECT_EQ(output.err.find("ERROR"), std::string::npos) << output.err;
        EXPECT_NE(output.err.find("Server reports receiving: "), std::string::npos) << output.err;
    }
    SSL_CTX_free(ctx);
}

// The collector's authority from the working directory is trusted only when
// no one else could have put it there; the system's store still applies.
TEST_F(ClientTest, TrustsTheCaFileOnlyWhenNoOneElseCouldHavePutItThere) {
    struct Row {
        const char* name;
        mode_t mode;
        bool link;
        const char* error;  // nullptr: trusted, the upload is stored
    };
    const std::vector<Row> rows = {
        {"owner-writable only", 0644, false, nullptr},
        {"writable by the group", 0664, false, "quarl-collector-ca.pem is writable by group or others"},
        {"a symbolic link", 0644, true, "quarl-collector-ca.pem is a symbolic link"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string caseDir = dir / ("ca" + std::to_string(++index));
        std::string store = caseDir + "/storage";
        fs::create_directories(store);
        writableByOwnerOnly(caseDir);
        std::string ca = caseDir + "/quarl-collector-ca.pem";
        if (row.link) {
            fs::copy_file(certs.ca, caseDir + "/ca-elsewhere.pem");
            fs::create_symlink(caseDir + "/ca-elsewhere.pem", ca);
        } else {
            fs::copy_file(certs.ca, ca);
            chmod(ca.c_str(), row.mode);
        }
        std::string log = caseDir + "/daemon.log.20240305.qlf";
        writeFile(log, "text\n");
        tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, store, caseDir + "/collector.log");
        tlstest::ScopedEnv noSystemTrust("SSL_CERT_FILE", "", true);
        tlstest::ScopedCwd cwd(caseDir);
        Output output = send("localhost", collector.port(), log, "daemon.log.20240305.qlf");
        if (!row.error) {
            EXPECT_EQ(tlstest::filesBelow(store).size(), 1u) << output.err;
            EXPECT_EQ(output.err.find("ERROR"), std::string::npos) << output.err;
            continue;
        }
        EXPECT_EQ(normalised(output.err).rfind("ERROR: client.cpp:N InitCTX - " + std::string(row.error) +
                                                   "; it is not trusted\n",
                                               0),
                  0u)
            << output.err;
        EXPECT_NE(output.err.find("Server certificate not accepted: unable to get local issuer certificate"),
                  std::string::npos)
            << output.err;
        EXPECT_TRUE(tlstest::filesBelow(store).empty());
    }
}

// Uploads over IPv6: to an IPv6 literal with a certificate for it, and to a
// collector listening on "::", which takes IPv4 clients too.
TEST_F(ClientTest, UploadsOverIpv6) {
    if (socket(AF_INET6, SOCK_STREAM, 0) < 0) GTEST_SKIP() << "no IPv6 here";
    std::string cert = selfSignedFor(certDir.path(), "loopback6", "IP:::1,IP:127.0.0.1");
    tlstest::ScopedEnv trust("SSL_CERT_FILE", cert + ".pem");
    struct Row {
        const char* listen;
        const char* host;
    };
    const std::vector<Row> rows = {{"::1", "::1"}, {"::", "::1"}, {"::", "127.0.0.1"}};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.listen) + " from " + row.host);
        std::string caseDir = dir / ("v6case" + std::to_string(++index));
        std::string store = caseDir + "/storage";
        fs::create_directories(store);
        std::string shortName = "daemon.log.20240305.qlf";
        std::string log = caseDir + "/" + shortName;
        writeFile(log, logText(3000));
        tlstest::CollectorProcess collector(cert + ".pem", cert + ".key", store, caseDir + "/collector.log",
                                            {"--listen", row.listen});
        EXPECT_EQ(collector.log().rfind(std::string("Listening on [") + row.listen + "]:", 0), 0u) << collector.log();
        Output output = send(row.host, collector.port(), log, shortName);
        EXPECT_EQ(tlstest::filesBelow(store), std::vector<std::string>{wireName(shortName)}) << output.err;
        EXPECT_EQ(output.err.find("ERROR"), std::string::npos) << output.err;
    }
}

// A name whose first address is IPv6 (a private /etc/hosts in a mount
// namespace of its own): the addresses are tried in order, each family.
TEST_F(ClientTestEndToEnd, ANameIsTriedAtEachOfItsAddressesInOrder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with its own /etc/hosts";
    if (socket(AF_INET6, SOCK_STREAM, 0) < 0) GTEST_SKIP() << "no IPv6 here";
    std::string cert = selfSignedFor(certDir.path(), "quarl-v6.test", "DNS:quarl-v6.test");
    writeFile(dir / "hosts", "::1 quarl-v6.test\n127.0.0.1 quarl-v6.test\n");
    binary = testutil::makeInstallRoot(root);
    struct Row {
        const char* listen;  // the collector takes only this family
    };
    int index = 0;
    for (const Row& row : std::vector<Row>{{"::1"}, {"127.0.0.1"}}) {
        SCOPED_TRACE(row.listen);
        std::string store = dir / ("names" + std::to_string(++index));
        fs::create_directories(store);
        tlstest::CollectorProcess collector(cert + ".pem", cert + ".key", store, store + ".log",
                                            {"--listen", row.listen});
        std::string command = "mount --bind " + (dir / "hosts") + " /etc/hosts && exec " + binary +
                              " -i 1 -pc 1 -pr 0 -pd 0 -pn 0 -sh quarl-v6.test -sp " +
                              std::to_string(collector.port());
        testutil::RunOptions options;
        options.env = {{"SSL_CERT_FILE", cert + ".pem"}};
        options.workingDirectory = root.path();
        auto run = testutil::runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                         command},
                                        options);
        if (run.exitStatus != 0 && run.err.find("mount") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << run.err;
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(tlstest::filesBelow(store).size(), 1u) << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    }
}

}  // namespace
