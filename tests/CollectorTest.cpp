#include <gtest/gtest.h>

#include <filesystem>

#include "collector.h"
#include "framing.h"
#include "testutil.h"
#include "uploadname.h"
#include "tls_test_support.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;

TEST(UploadNameTest, AcceptsOnlyMachineYearFileGz) {
    struct Accepted {
        std::string name;
        UploadName parts;
    };
    const std::vector<Accepted> accepted = {
        {"node1/2024/daemon.log.20240305.qlf.gz", {"node1", "2024", "daemon.log.20240305.qlf.gz"}},
        {"rack-7.example_com/1999/x.gz", {"rack-7.example_com", "1999", "x.gz"}},
        {std::string(250, 'm') + "/0000/" + std::string(252, 'f') + ".gz",
         {std::string(250, 'm'), "0000", std::string(252, 'f') + ".gz"}},
    };
    for (const Accepted& row : accepted) {
        SCOPED_TRACE(row.name);
        UploadName parts;
        std::string reason;
        EXPECT_TRUE(checkUploadName(row.name, &parts, &reason)) << reason;
        EXPECT_EQ(parts.machine, row.parts.machine);
        EXPECT_EQ(parts.year, row.parts.year);
        EXPECT_EQ(parts.file, row.parts.file);
    }

    struct Refused {
        const char* why;
        std::string name;
        std::string reason;
    };
    const std::vector<Refused> refused = {
        {"empty", "", "empty name"},
        {"absolute", "/etc/2024/x.gz", "absolute path"},
        {"absolute root", "/", "absolute path"},
        {"parent as machine", "../2024/x.gz", "component \"..\""},
        {"parent as year", "node1/../x.gz", "component \"..\""},
        {"parent as file", "node1/2024/..", "component \"..\""},
        {"climbing out deeper", "node1/2024/../../../etc/x.gz", "7 components instead of MACHINE/YEAR/FILE"},
        {"current directory", "./2024/x.gz", "component \".\""},
        {"hidden file", "node1/2024/.x.gz", "component beginning with \".\""},
        {"only the suffix", "node1/2024/.gz", "component beginning with \".\""},
        {"hidden machine", ".node1/2024/x.gz", "component beginning with \".\""},
        {"empty machine", "/2024/x.gz", "absolute path"},
        {"empty year", "node1//x.gz", "empty component"},
        {"empty file", "node1/2024/", "empty component"},
        {"trailing slash", "node1/2024/x.gz/", "4 components instead of MACHINE/YEAR/FILE"},
        {"two components", "node1/x.gz", "2 components instead of MACHINE/YEAR/FILE"},
        {"one component", "x.gz", "1 components instead of MACHINE/YEAR/FILE"},
        {"four components", "node1/2024/sub/x.gz", "4 components instead of MACHINE/YEAR/FILE"},
        {"space", "node 1/2024/x.gz", "character 0x20 outside [A-Za-z0-9._-]"},
        {"newline", "node1/2024/x.gz\n", "character 0x0a outside [A-Za-z0-9._-]"},
        {"NUL inside", std::string("node1/2024/x\0.gz", 16), "character 0x00 outside [A-Za-z0-9._-]"},
        {"backslash", "node1\\2024\\x.gz", "character 0x5c outside [A-Za-z0-9._-]"},
        {"percent encoding", "%2e%2e/2024/x.gz", "character 0x25 outside [A-Za-z0-9._-]"},
        {"non-ASCII", "n\xc3\xb6" "de/2024/x.gz", "character 0xc3 outside [A-Za-z0-9._-]"},
        {"year of two digits", "node1/24/x.gz", "YEAR is not four digits"},
        {"year of five digits", "node1/20245/x.gz", "YEAR is not four digits"},
        {"year with a letter", "node1/20a4/x.gz", "YEAR is not four digits"},
        {"not gzip", "node1/2024/daemon.log.20240305.qlf", "FILE does not end in \".gz\""},
        {"suffix without dot", "node1/2024/gz", "FILE does not end in \".gz\""},
        {"component too long", std::string(256, 'm') + "/2024/x.gz", "component longer than 255 bytes"},
        {"name too long", std::string(255, 'm') + "/2024/" + std::string(254, 'f') + ".gz",
         "name longer than 512 bytes"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.why);
        UploadName parts{"untouched", "", ""};
        std::string reason;
        EXPECT_FALSE(checkUploadName(row.name, &parts, &reason));
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(parts.machine, "untouched");
    }
}

TEST(TerminatorScannerTest, SeparatesDataFromTheEndMarker) {
    struct Row {
        std::string name;
        std::vector<std::string> reads;
        std::string data;  // passed on in all
        bool ended;        // after the last read
    };
    std::vector<Row> rows = {
        {"marker together with data", {"abcQUARLTERMINATOR"}, "abc", true},
        {"marker in a read of its own", {"abc", "QUARLTERMINATOR"}, "abc", true},
        {"marker only", {"QUARLTERMINATOR"}, "", true},
        {"marker's beginning inside the data", {"QUARLTERM", "xyz", "QUARLTERMINATOR"}, "QUARLTERMxyz", true},
        {"no marker yet: the last 15 bytes are held", {"abcdefQUARLTERMINATO"}, "abcde", false},
        {"short data without marker", {"abc"}, "", false},
    };
    const std::string marker = "QUARLTERMINATOR";
    for (size_t split = 1; split < marker.size(); ++split)
        rows.push_back({"marker split after " + std::to_string(split) + " bytes",
                        {"data" + marker.substr(0, split), marker.substr(split)}, "data", true});
    Row byteByByte{"one byte per read", {}, "0123456789", true};
    for (char c : std::string("0123456789QUARLTERMINATOR")) byteByByte.reads.push_back(std::string(1, c));
    rows.push_back(byteByByte);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TerminatorScanner scanner;
        std::string data;
        bool ended = false;
        for (size_t i = 0; i < row.reads.size(); ++i) {
            ended = scanner.feed(row.reads[i], &data);
            if (i + 1 < row.reads.size()) {
                EXPECT_FALSE(ended) << i;
            }
        }
        EXPECT_EQ(ended, row.ended);
        EXPECT_EQ(data, row.data);
        EXPECT_EQ(scanner.dataBytes(), static_cast<long long>(row.data.size()));
    }
}

TEST(CollectorOptionsTest, ParsesAndRefuses) {
    const std::vector<std::string> required = {"quarl-collector", "--cert", "c.pem", "--key",   "k.pem",
                                               "--port",          "8443",   "--storage", "/srv/quarl"};
    CollectorOptions options;
    std::string error;
    ASSERT_TRUE(parseCollectorOptions(required, &options, &error)) << error;
    EXPECT_EQ(options.certFile, "c.pem");
    EXPECT_EQ(options.keyFile, "k.pem");
    EXPECT_EQ(options.port, 8443);
    EXPECT_EQ(options.storageDir, "/srv/quarl");
    EXPECT_EQ(options.listenAddress, "0.0.0.0");
    EXPECT_EQ(options.timeoutSeconds, 120);
    EXPECT_EQ(options.maxBytes, 1LL << 30);
    EXPECT_EQ(options.maxClients, 16);

    std::vector<std::string> all = required;
    all.insert(all.end(), {"--listen", "::1", "--timeout", "5", "--max-bytes", "1000", "--max-clients", "2"});
    options = {};
    ASSERT_TRUE(parseCollectorOptions(all, &options, &error)) << error;
    EXPECT_EQ(options.listenAddress, "::1");
    EXPECT_EQ(options.timeoutSeconds, 5);
    EXPECT_EQ(options.maxBytes, 1000);
    EXPECT_EQ(options.maxClients, 2);

    struct Row {
        const char* name;
        std::vector<std::string> extra;  // after the required ones
        bool dropCert;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"no certificate", {}, true, "--cert, --key, --port and --storage are required"},
        {"port not a number", {"--port", "x"}, false, "invalid value for --port: x"},
        {"port too large", {"--port", "65536"}, false, "invalid value for --port: 65536"},
        {"negative timeout", {"--timeout", "-1"}, false, "invalid value for --timeout: -1"},
        {"zero timeout", {"--timeout", "0"}, false, "invalid value for --timeout: 0"},
        {"zero size limit", {"--max-bytes", "0"}, false, "invalid value for --max-bytes: 0"},
        {"no clients", {"--max-clients", "0"}, false, "invalid value for --max-clients: 0"},
        {"value missing", {"--timeout"}, false, "--timeout needs a value"},
        {"unknown option", {"--verbose", "1"}, false, "unknown option --verbose"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = required;
        if (row.dropCert) args.erase(args.begin() + 1, args.begin() + 3);
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        options = {};
        EXPECT_FALSE(parseCollectorOptions(args, &options, &error));
        EXPECT_EQ(error, row.error);
    }
}

TEST(CollectorProgramTest, UsageAndStartFailures) {
    testutil::TempDir dir;
    testutil::ProcessResult noArguments = testutil::runProcess({QUARL_COLLECTOR_BINARY});
    EXPECT_EQ(noArguments.exitStatus, 2);
    EXPECT_EQ(noArguments.out, "");
    EXPECT_EQ(noArguments.err, "quarl-collector: --cert, --key, --port and --storage are required\n" + collectorUsage());

    testutil::ProcessResult help = testutil::runProcess({QUARL_COLLECTOR_BINARY, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out, collectorUsage());

    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    testutil::ProcessResult noStorage =
        testutil::runProcess({QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.localhostKey,
                              "--port", "0", "--listen", "127.0.0.1", "--storage", dir / "missing"});
    EXPECT_EQ(noStorage.exitStatus, 1);
    EXPECT_EQ(noStorage.err, "quarl-collector: storage directory " + (dir / "missing") +
                                 ": No such file or directory\n");

    testutil::ProcessResult wrongKey =
        testutil::runProcess({QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.otherKey,
                              "--port", "0", "--listen", "127.0.0.1", "--storage", dir.path()});
    EXPECT_EQ(wrongKey.exitStatus, 1);
    EXPECT_EQ(wrongKey.err.rfind("quarl-collector: cannot use " + certs.localhostCert + " and " + certs.otherKey, 0),
              0u)
        << wrongKey.err;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }
    std::string storage() const { return dir / "storage"; }
    void start(const std::vector<std::string>& extraArgs = {}) {
        collector = std::make_unique<tlstest::CollectorProcess>(certs.localhostCert, certs.localhostKey, storage(),
                                                                dir / "collector.log", extraArgs);
    }

    testutil::TempDir dir;
    testutil::TempDir certDir;
    tlstest::Certificates certs;
    std::unique_ptr<tlstest::CollectorProcess> collector;
};

TEST_F(CollectorTest, StoresUploadsAndRepliesWithTheByteCount) {
    struct Row {
        const char* name;
        std::vector<std::string> writes;  // after the name
        std::string stored;
    };
    const std::string block(3000, 'z');
    const std::vector<Row> rows = {
        {"terminator in a write of its own", {"abc", "def", "QUARLTERMINATOR"}, "abcdef"},
        {"terminator split over two writes", {block, "QUARL", "TERMINATOR"}, block},
        {"terminator written with the data", {"abcQUARLTERMINATOR"}, "abc"},
        {"the same name again replaces the file", {"second", "QUARLTERMINATOR"}, "second"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tlstest::UploadClient client(collector->port(), certs.ca);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write("node1/2024/daemon.log.20240305.qlf.gz"));
        for (const std::string& piece : row.writes) ASSERT_TRUE(client.write(piece));
        EXPECT_EQ(client.read(), std::to_string(row.stored.size()));
        EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/daemon.log.20240305.qlf.gz"});
        EXPECT_EQ(readFile(storage() + "/node1/2024/daemon.log.20240305.qlf.gz"), row.stored);
    }
    // The longest file name taken still leaves room for the temporary file.
    const std::string longest = "node1/2024/" + std::string(252, 'f') + ".gz";
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, longest, "data"), "4");
    EXPECT_EQ(readFile(storage() + "/" + longest), "data");
    EXPECT_NE(collector->log().find(" 127.0.0.1:"), std::string::npos);
    EXPECT_NE(collector->log().find(" stored node1/2024/daemon.log.20240305.qlf.gz (6 bytes)\n"), std::string::npos)
        << collector->log();
}

TEST_F(CollectorTest, NamesLeavingTheStorageDirectoryAreRefused) {
    struct Row {
        std::string name;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"../../escaped/x.gz", "refused \"../../escaped/x.gz\": 4 components instead of MACHINE/YEAR/FILE"},
        {"../2024/x.gz", "refused \"../2024/x.gz\": component \"..\""},
        {dir / "2024/x.gz", "refused \"" + (dir / "2024/x.gz") + "\": absolute path"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, row.name, "gzip bytes"), "");
        EXPECT_TRUE(collector->waitForLog(row.logged + "\n")) << collector->log();
    }
    EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    EXPECT_EQ(tlstest::filesBelow(dir.path()), std::vector<std::string>{"collector.log"});
}

TEST_F(CollectorTest, BrokenUploadsLeaveNoFile) {
    enum Ending { CLOSED, SILENT };
    struct Row {
        const char* name;
        std::string file;
        Ending ending;
        std::string data;
        std::string logged;
    };
    // The last 15 bytes received are held back as a possible terminator, so
    // 116 bytes without one are 101 bytes of data.
    const std::vector<Row> rows = {
        {"cut off before the terminator", "node1/2024/a.gz", CLOSED, "gzip bytes QUARLTERMIN",
         "refused node1/2024/a.gz: connection ended before the terminator"},
        {"silent before the terminator", "node1/2024/b.gz", SILENT, "gzip bytes",
         "refused node1/2024/b.gz: timed out after 1 s; nothing stored\n"},
        {"over the size limit", "node1/2024/c.gz", SILENT, std::string(116, 'x'),
         "refused node1/2024/c.gz: more than 100 bytes; nothing stored\n"},
    };
    start({"--timeout", "1", "--max-bytes", "100"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tlstest::UploadClient client(collector->port(), certs.ca);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write(row.file));
        ASSERT_TRUE(client.write(row.data));
        if (row.ending == CLOSED) client.close();
        EXPECT_TRUE(collector->waitForLog(row.logged)) << collector->log();
        EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    }
    // The limit itself is allowed.
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/d.gz", std::string(100, 'y')), "100");
    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/d.gz"});
}

TEST_F(CollectorTest, ServesTwoClientsAtOnce) {
    // A collector serving one connection after the other would leave the
    // second handshake waiting, and the first upload would time out.
    start({"--timeout", "20"});
    tlstest::UploadClient first(collector->port(), certs.ca);
    tlstest::UploadClient second(collector->port(), certs.ca);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(first.write("node1/2024/daemon.log.20240305.qlf.gz"));
    ASSERT_TRUE(second.write("node2/2024/daemon.log.20240305.qlf.gz"));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(first.write(std::string(1024, static_cast<char>('a' + i))));
        ASSERT_TRUE(second.write(std::string(1000, static_cast<char>('A' + i))));
    }
    ASSERT_TRUE(second.write("QUARLTERMINATOR"));
    EXPECT_EQ(second.read(), "5000");
    ASSERT_TRUE(first.write("QUARLTERMINATOR"));
    EXPECT_EQ(first.read(), "5120");
    EXPECT_EQ(tlstest::filesBelow(storage()), (std::vector<std::string>{"node1/2024/daemon.log.20240305.qlf.gz",
                                                                        "node2/2024/daemon.log.20240305.qlf.gz"}));
    EXPECT_EQ(readFile(storage() + "/node2/2024/daemon.log.20240305.qlf.gz").substr(995, 10), "AAAAABBBBB");
}

}  // namespace
