/*
 * Tests the upload collector from its parts up to whole running processes. The first tests call
 * the name check, the terminator scanner and the option parser directly, then run the binary with
 * settings it has to refuse. The CollectorTest fixture launches a collector on a storage directory
 * of its own, and its tests upload over TLS from chosen loopback addresses. They then compare
 * three things: the reply (the byte count, or nothing when refused), the files on disk and the
 * log. Replies and log lines arrive independently of each other, so tests wait for a log line
 * instead of reading the log once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "collector/collector.h"
#include "collector/framing.h"
#include "daemons/client.h"
#include "metrics_test_support.h"
#include "s3_test_support.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "layout/uploadname.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;

// An accepted name is returned split at its slashes, with no part altered. The year needs only
// four digits, so "0000" passes, and the file needs only the ".gz" ending, so "x.gz" passes. Dates
// inside the file name are a matter for the running collector, not for this check.
TEST(CollectorTestUploadName, AcceptsOnlyMachineYearFileGz) {
    struct Accepted {
        std::string name;
        UploadName parts;
    };
    // The last row lies at the length limits. Its file component has 252 + 3 = 255 bytes, the most
    // a component may have, and the whole name has 250 + 6 + 255 = 511 bytes, still within the 512
    // allowed.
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
        // The reason is streamed into the failure message, so a name refused by mistake shows at
        // once which rule caught it.
        EXPECT_TRUE(checkUploadName(row.name, &parts, &reason)) << reason;
        EXPECT_EQ(parts.machine, row.parts.machine);
        EXPECT_EQ(parts.year, row.parts.year);
        EXPECT_EQ(parts.file, row.parts.file);
    }

    struct Refused {
        const char* why;
        std::string name;
        // Compared in full, so a row also fixes which rule reports first when a name breaks
        // several of them.
        std::string reason;
    };
    // Several rows pin the order of the checks. The backslash name is a single component, yet its
    // character is reported, not the count. The name with three ".." is reported for its 7
    // components, not for "..". The last name has 255 + 6 + 257 = 518 bytes and a file component
    // over 255, yet the whole name's length is reported. The NUL row passes its length of 16, as a
    // plain C string would end at the NUL. The non-ASCII literal is split because "de" would
    // otherwise continue the hex escape.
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
        // The machine starts with a marker value, so a check that fills in parts before it has
        // finished refusing is caught below.
        UploadName parts{"untouched", "", ""};
        std::string reason;
        EXPECT_FALSE(checkUploadName(row.name, &parts, &reason));
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(parts.machine, "untouched");
    }
}

// A report walks a tree whose keys are not all uploads: only the depth and
// the hidden components are checked.
TEST(CollectorTestUploadName, SplitTakesAnyThreeComponentsThatAreNotHidden) {
    struct Row {
        std::string name;
        // Whether the split succeeds. The expected parts matter only where this is true, so the
        // other rows leave them empty.
        bool split;
        UploadName parts;
    };
    // The second row would fail the upload check three times over, with a space, a two-digit year
    // and no ".gz", and still splits. What remains forbidden is a count other than three, an empty
    // component and one that begins with a dot, whichever of the three places it is in.
    const std::vector<Row> rows = {
        {"node1/2024/daemon.log.20240305.qlf.html", true, {"node1", "2024", "daemon.log.20240305.qlf.html"}},
        {"node 1/24/a\\b", true, {"node 1", "24", "a\\b"}},
        {"index.html", false, {}},
        {"node1/index.html", false, {}},
        {"a/b/c/d.qlf.gz", false, {}},
        {".quarl/2024/x.gz", false, {}},
        {"node1/.2024/x.gz", false, {}},
        {"node1/2024/.incoming-x", false, {}},
        {"node1//x.gz", false, {}},
        {"/2024/x.gz", false, {}},
        {"node1/2024/", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UploadName parts;
        // ASSERT, because the parts compared below mean nothing when the split itself went wrong.
        ASSERT_EQ(splitUploadName(row.name, &parts), row.split);
        if (!row.split) continue;
        EXPECT_EQ(parts.machine, row.parts.machine);
        EXPECT_EQ(parts.year, row.parts.year);
        EXPECT_EQ(parts.file, row.parts.file);
        // Joining the parts must give back the very key that was split, so nothing is normalised
        // on the way.
        EXPECT_EQ(uploadNameOf(parts), row.name);
    }
}

// The scanner gets the stream in arbitrary pieces and appends to the output what is certain to be
// data. As the 15-byte marker may be cut anywhere, the newest 15 bytes have to stay inside the
// scanner until more input shows whether they belong to the marker.
TEST(CollectorTestTerminatorScanner, SeparatesDataFromTheEndMarker) {
    struct Row {
        std::string name;
        std::vector<std::string> reads;
        // The sum over all reads, since the scanner appends to the same string at each call. Bytes
        // it still holds back are not part of it.
        std::string data;  // passed on in all
        bool ended;        // after the last read
    };
    // In the row without a full marker, 6 + 14 = 20 bytes come in and 15 are held, so 5 go out:
    // "abcde". In the row with a false beginning, "QUARLTERM" and "xyz" make 12 held bytes, which
    // turn out to be data only when the true marker follows them.
    std::vector<Row> rows = {
        {"marker together with data", {"abcQUARLTERMINATOR"}, "abc", true},
        {"marker in a read of its own", {"abc", "QUARLTERMINATOR"}, "abc", true},
        {"marker only", {"QUARLTERMINATOR"}, "", true},
        {"marker's beginning inside the data", {"QUARLTERM", "xyz", "QUARLTERMINATOR"}, "QUARLTERMxyz", true},
        {"no marker yet: the last 15 bytes are held", {"abcdefQUARLTERMINATO"}, "abcde", false},
        {"short data without marker", {"abc"}, "", false},
    };
    const std::string marker = "QUARLTERMINATOR";
    // Cuts the marker at each of its 14 inner positions. With split 5, for example, the reads are
    // "dataQUARL" and "TERMINATOR", and the data passed on must be "data" each time.
    for (size_t split = 1; split < marker.size(); ++split)
        rows.push_back({"marker split after " + std::to_string(split) + " bytes",
                        {"data" + marker.substr(0, split), marker.substr(split)}, "data", true});
    // The extreme case: 25 reads of one byte. The first 24 must report no end, and the 25th
    // completes the marker.
    Row byteByByte{"one byte per read", {}, "0123456789", true};
    for (char c : std::string("0123456789QUARLTERMINATOR")) byteByByte.reads.push_back(std::string(1, c));
    rows.push_back(byteByByte);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A scanner keeps its held bytes from one call to the next, so each row needs a new one.
        TerminatorScanner scanner;
        std::string data;
        bool ended = false;
        for (size_t i = 0; i < row.reads.size(); ++i) {
            ended = scanner.feed(row.reads[i], &data);
            // The end may be reported at the last read and no earlier. An early report would cut
            // off data that merely resembles the marker.
            if (i + 1 < row.reads.size()) {
                EXPECT_FALSE(ended) << i;
            }
        }
        EXPECT_EQ(ended, row.ended);
        EXPECT_EQ(data, row.data);
        // The count covers the bytes passed on, without the marker and without bytes still held.
        // In the row that is fed just "abc" it is therefore 0.
        EXPECT_EQ(scanner.dataBytes(), static_cast<long long>(row.data.size()));
    }
}

// Goes through the defaults, then every optional setting with a value differing from its default,
// then the refusals with their exact messages.
TEST(CollectorTestOptions, ParsesAndRefuses) {
    // The first element stands for the program name. The client CA pair is last on purpose: code
    // below removes it by cutting two elements off the end, so new required options belong before
    // it.
    const std::vector<std::string> required = {"quarl-collector", "--cert",    "c.pem",      "--key",
                                               "k.pem",           "--port",    "8443",       "--storage",
                                               "/srv/quarl",      "--client-ca", "machines.pem"};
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
    EXPECT_EQ(options.maxClients, 256);
    EXPECT_EQ(options.clientCaFile, "machines.pem");
    EXPECT_TRUE(options.clientAuth);
    EXPECT_EQ(options.handshakeTimeoutSeconds, 10);
    EXPECT_EQ(options.maxPerPeer, 4);
    EXPECT_EQ(options.maxHandshakes, 64);
    EXPECT_EQ(options.clientCrlFile, "");
    EXPECT_EQ(options.maxDayAge, 400);
    EXPECT_EQ(options.maxNamesPerDay, 500);

    std::vector<std::string> all = required;
    all.insert(all.end(), {"--listen", "::1", "--timeout", "5", "--max-bytes", "1000", "--max-clients", "2",
                           "--handshake-timeout", "3", "--max-per-peer", "1", "--max-handshakes", "7",
                           "--client-crl", "machines.crl", "--max-day-age", "0", "--max-names-per-day", "3"});
    // The same object is parsed into several times. Resetting it first keeps a value of the
    // previous parse from passing for one the parser has just set.
    options = {};
    ASSERT_TRUE(parseCollectorOptions(all, &options, &error)) << error;
    EXPECT_EQ(options.listenAddress, "::1");
    EXPECT_EQ(options.timeoutSeconds, 5);
    EXPECT_EQ(options.maxBytes, 1000);
    EXPECT_EQ(options.maxClients, 2);
    EXPECT_EQ(options.handshakeTimeoutSeconds, 3);
    EXPECT_EQ(options.maxPerPeer, 1);
    EXPECT_EQ(options.maxHandshakes, 7);
    EXPECT_EQ(options.clientCrlFile, "machines.crl");
    EXPECT_EQ(options.maxDayAge, 0);  // today's and tomorrow's copies only
    EXPECT_EQ(options.maxNamesPerDay, 3);

    // Leaves out the last two elements, the client CA option and its file, because that option and
    // --no-client-auth exclude each other.
    std::vector<std::string> withoutAuthentication(required.begin(), required.end() - 2);
    withoutAuthentication.push_back("--no-client-auth");
    options = {};
    ASSERT_TRUE(parseCollectorOptions(withoutAuthentication, &options, &error)) << error;
    EXPECT_FALSE(options.clientAuth);

    struct Row {
        const char* name;
        std::vector<std::string> extra;  // after the required ones
        // Takes out the certificate option with its value, to show that a missing required option
        // is reported.
        bool dropCert;
        std::string error;
        // Has a default so that the many rows that keep the client CA need not mention it.
        bool dropClientCa = false;
    };
    // The extra arguments follow the required ones, so "--port x" comes after a valid port and
    // must still be refused. 65536 is one more than the highest TCP port. Zero is refused for the
    // counts, times and sizes tried here, whereas --max-day-age accepts 0 above and has an upper
    // bound instead.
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
        {"no handshake time", {"--handshake-timeout", "0"}, false, "invalid value for --handshake-timeout: 0"},
        {"no connection per peer", {"--max-per-peer", "0"}, false, "invalid value for --max-per-peer: 0"},
        {"no client CA", {}, false, "--client-ca is required (or --no-client-auth to take uploads from anyone)", true},
        {"client CA and no authentication", {"--no-client-auth"}, false,
         "--client-ca and --no-client-auth exclude each other"},
        {"no handshake places", {"--max-handshakes", "0"}, false, "invalid value for --max-handshakes: 0"},
        {"no names a day", {"--max-names-per-day", "0"}, false, "invalid value for --max-names-per-day: 0"},
        {"a day's age past the bound", {"--max-day-age", "10001"}, false, "invalid value for --max-day-age: 10001"},
        {"revocation without authentication", {"--no-client-auth", "--client-crl", "m.crl"}, false,
         "--client-crl goes only with --client-ca", true},
        {"unknown group", {"--tls-groups", "X25519:P-999"}, false,
         "invalid value for --tls-groups: names a group this OpenSSL does not know (known are e.g. X25519, X448, "
         "P-256, P-384, P-521)"},
        {"no group", {"--tls-groups", ""}, false, "invalid value for --tls-groups: no group named"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = required;
        // Elements 1 and 2 are the certificate option and its file; element 0, the program name,
        // stays.
        if (row.dropCert) args.erase(args.begin() + 1, args.begin() + 3);
        // Has to come before the extra arguments are appended, since it cuts the client CA pair
        // off the end of the list.
        if (row.dropClientCa) args.resize(args.size() - 2);
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        options = {};
        EXPECT_FALSE(parseCollectorOptions(args, &options, &error));
        EXPECT_EQ(error, row.error);
    }
}

TEST(CollectorTestOptions, ABucketInsteadOfAStorageDirectory) {
    const std::vector<std::string> common = {"quarl-collector", "--cert", "c.pem", "--key", "k.pem",
                                             "--port", "8443", "--no-client-auth"};
    std::vector<std::string> bucket = common;
    bucket.insert(bucket.end(), {"--storage", "s3://quarl-days", "--s3-endpoint", "https://s3.example.com:8443",
                                 "--spool", "/var/spool/quarl"});
    CollectorOptions options;
    std::string error;
    ASSERT_TRUE(parseCollectorOptions(bucket, &options, &error)) << error;
    EXPECT_EQ(options.bucket, "quarl-days");
    // Code that uses the options can tell the two kinds of storage apart by which of the two
    // strings is empty.
    EXPECT_EQ(options.storageDir, "");
    EXPECT_EQ(options.s3.endpoint, "https://s3.example.com:8443");
    EXPECT_EQ(options.spoolDir, "/var/spool/quarl");
    EXPECT_EQ(options.s3.region, "us-east-1");
    EXPECT_EQ(options.s3.credentialsFile, "");
    EXPECT_EQ(options.s3.caFile, "");

    std::vector<std::string> all = bucket;
    all.insert(all.end(), {"--s3-region", "eu-central-1", "--s3-credentials", "/etc/quarl-collector/s3",
                           "--s3-ca", "/etc/quarl-collector/store-ca.pem"});
    options = {};
    ASSERT_TRUE(parseCollectorOptions(all, &options, &error)) << error;
    EXPECT_EQ(options.s3.region, "eu-central-1");
    EXPECT_EQ(options.s3.credentialsFile, "/etc/quarl-collector/s3");
    EXPECT_EQ(options.s3.caFile, "/etc/quarl-collector/store-ca.pem");

    // The service's unit names the state directory; its options may name a bucket after it.
    std::vector<std::string> replaced = common;
    replaced.insert(replaced.end(), {"--storage", "/var/lib/quarl-collector"});
    // Appends just the bucket's own arguments by skipping the common ones at the front of the
    // list. The command line then holds --storage twice, first with the directory and then with
    // the bucket. The later one wins and leaves no trace of the directory.
    replaced.insert(replaced.end(), bucket.begin() + static_cast<long>(common.size()), bucket.end());
    options = {};
    ASSERT_TRUE(parseCollectorOptions(replaced, &options, &error)) << error;
    EXPECT_EQ(options.bucket, "quarl-days");
    EXPECT_EQ(options.storageDir, "");

    std::vector<std::string> directory = common;
    directory.insert(directory.end(), {"--storage", "/srv/quarl"});
    options = {};
    ASSERT_TRUE(parseCollectorOptions(directory, &options, &error)) << error;
    EXPECT_EQ(options.storageDir, "/srv/quarl");
    EXPECT_EQ(options.bucket, "");

    // The five options share one message, so it names them all instead of the one that was given.
    const std::string onlyWithBucket =
        "--s3-endpoint, --s3-region, --s3-credentials, --s3-ca and --spool go only with --storage s3://BUCKET";
    struct Row {
        const char* name;
        std::vector<std::string> args;  // after the common ones
        std::string error;
    };
    const std::vector<Row> rows = {
        {"no endpoint", {"--storage", "s3://quarl-days", "--spool", "/s"},
         "--s3-endpoint and --spool are required with --storage s3://BUCKET"},
        {"no spool", {"--storage", "s3://quarl-days", "--s3-endpoint", "https://s3.example.com"},
         "--s3-endpoint and --spool are required with --storage s3://BUCKET"},
        {"bucket name with capitals", {"--storage", "s3://Quarl", "--s3-endpoint", "https://h", "--spool", "/s"},
         "invalid bucket in --storage s3://Quarl (3 to 63 of a-z, 0-9, '.' and '-')"},
        {"no bucket name", {"--storage", "s3://", "--s3-endpoint", "https://h", "--spool", "/s"},
         "invalid bucket in --storage s3:// (3 to 63 of a-z, 0-9, '.' and '-')"},
        {"a key prefix after the bucket",
         {"--storage", "s3://quarl-days/fleet", "--s3-endpoint", "https://h", "--spool", "/s"},
         "invalid bucket in --storage s3://quarl-days/fleet (3 to 63 of a-z, 0-9, '.' and '-')"},
        {"endpoint with a path",
         {"--storage", "s3://quarl-days", "--s3-endpoint", "https://h/quarl-days", "--spool", "/s"},
         "invalid value for --s3-endpoint: the S3 endpoint must be a scheme and a host[:port], without a path: "
         "https://h/quarl-days"},
        {"endpoint without a scheme", {"--storage", "s3://quarl-days", "--s3-endpoint", "h:9000", "--spool", "/s"},
         "invalid value for --s3-endpoint: the S3 endpoint must begin with http:// or https://: h:9000"},
        {"spool with a directory", {"--storage", "/srv/quarl", "--spool", "/s"}, onlyWithBucket},
        {"endpoint with a directory", {"--storage", "/srv/quarl", "--s3-endpoint", "https://h"}, onlyWithBucket},
        {"region with a directory", {"--storage", "/srv/quarl", "--s3-region", "eu-west-1"}, onlyWithBucket},
        {"credentials with a directory", {"--storage", "/srv/quarl", "--s3-credentials", "/c"}, onlyWithBucket},
        {"store CA with a directory", {"--storage", "/srv/quarl", "--s3-ca", "/ca.pem"}, onlyWithBucket},
        {"value missing", {"--storage", "s3://quarl-days", "--spool"}, "--spool needs a value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = common;
        args.insert(args.end(), row.args.begin(), row.args.end());
        options = {};
        EXPECT_FALSE(parseCollectorOptions(args, &options, &error));
        EXPECT_EQ(error, row.error);
    }
}

// Runs the real binary to fix its exit statuses: 2 with the usage text on standard error for a
// wrong command line, 1 with a message alone when the arguments parse but the start fails, and 0
// with the usage on standard output for --help.
TEST(CollectorTestProgram, UsageAndStartFailures) {
    testutil::TempDir dir;
    testutil::ProcessResult noArguments = testutil::runProcess({QUARL_COLLECTOR_BINARY});
    EXPECT_EQ(noArguments.exitStatus, 2);
    EXPECT_EQ(noArguments.out, "");
    EXPECT_EQ(noArguments.err, "quarl-collector: --cert, --key, --port and --storage are required\n" + collectorUsage());

    testutil::ProcessResult help = testutil::runProcess({QUARL_COLLECTOR_BINARY, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out, collectorUsage());

    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    // Port 0 lets the kernel choose a free port, so these runs cannot fail because some other
    // process has the port. The storage directory is the one thing wrong here, and the collector
    // must not create it.
    testutil::ProcessResult noStorage =
        testutil::runProcess({QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.localhostKey,
                              "--port", "0", "--listen", "127.0.0.1", "--storage", dir / "missing", "--no-client-auth"});
    EXPECT_EQ(noStorage.exitStatus, 1);
    EXPECT_EQ(noStorage.err, "quarl-collector: storage directory " + (dir / "missing") +
                                 ": No such file or directory\n");

    // The key is that of another certificate. Each file is valid alone, so the mismatch shows only
    // when the two are used together.
    testutil::ProcessResult wrongKey =
        testutil::runProcess({QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.otherKey,
                              "--port", "0", "--listen", "127.0.0.1", "--storage", dir.path(), "--no-client-auth"});
    EXPECT_EQ(wrongKey.exitStatus, 1);
    // Searching backwards from position 0 finds the text only at the very beginning, which makes
    // this a test for a prefix. What follows the two file names is left open.
    EXPECT_EQ(wrongKey.err.rfind("quarl-collector: cannot use " + certs.localhostCert + " and " + certs.otherKey, 0),
              0u)
        << wrongKey.err;

    testutil::ProcessResult noClientCa =
        testutil::runProcess({QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.localhostKey,
                              "--port", "0", "--listen", "127.0.0.1", "--storage", dir.path()});
    EXPECT_EQ(noClientCa.exitStatus, 2);
    EXPECT_EQ(noClientCa.err, "quarl-collector: --client-ca is required (or --no-client-auth to take uploads from "
                              "anyone)\n" + collectorUsage());

    // A private key file is given where certificates are expected. The file exists and can be
    // read, so the failure must come from finding no usable authority in it.
    testutil::ProcessResult badClientCa = testutil::runProcess(
        {QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.localhostKey, "--port", "0", "--listen",
         "127.0.0.1", "--storage", dir.path(), "--client-ca", certs.localhostKey});
    EXPECT_EQ(badClientCa.exitStatus, 1);
    EXPECT_EQ(badClientCa.err.rfind("quarl-collector: cannot use the client CA " + certs.localhostKey + ": ", 0), 0u)
        << badClientCa.err;
}

// A revocation list that cannot be used ends the start: a collector that
// would take revoked machines is worse than one that does not run.
TEST(CollectorTestProgram, RevocationListStartFailures) {
    // The second directory receives a certificate authority of its own. A list made there is well
    // formed but signed by a key that the collector's client CA file does not contain.
    testutil::TempDir dir, otherCa;
    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    tlstest::makeCertificates(otherCa.path());
    const std::string foreign = tlstest::makeRevocationList(otherCa.path(), "foreign");
    const std::string good = tlstest::makeRevocationList(dir.path(), "good");
    // The PEM frame is right and the body is not, so merely finding the header line is not enough
    // to accept the file.
    testutil::writeFile(dir / "garbage.crl", "-----BEGIN X509 CRL-----\nnot base64 at all\n-----END X509 CRL-----\n");
    testutil::writeFile(dir / "truncated.crl", readFile(good).substr(0, 100));
    // Opening a FIFO for reading normally blocks until a writer comes. No process here ever writes
    // to it, so a start that simply opened the file would hang and the test with it.
    ASSERT_EQ(mkfifo((dir / "lists.fifo").c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string crl;
        // Rows that end in ": " leave the rest of the line open; the others give it with its line
        // end.
        std::string err;  // the beginning of standard error
    };
    const std::string prefix = "quarl-collector: cannot use the client CRL ";
    const std::vector<Row> rows = {
        {"missing", dir / "missing.crl", prefix + (dir / "missing.crl") + ": No such file or directory\n"},
        {"a certificate, not a list", certs.ca, prefix + certs.ca + ": no revocation list (X509 CRL) in it\n"},
        {"not PEM", dir / "garbage.crl", prefix + (dir / "garbage.crl") + ": "},
        {"cut off", dir / "truncated.crl", prefix + (dir / "truncated.crl") + ": "},
        {"signed by another authority", foreign,
         prefix + foreign + ": list 1 is not signed by an authority of the client CA file\n"},
        {"a directory", dir.path(), prefix + dir.path() + ": not a regular file\n"},
        // Refused, not waited on for ever by the start.
        {"a FIFO", dir / "lists.fifo", prefix + (dir / "lists.fifo") + ": not a regular file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::ProcessResult result = testutil::runProcess(
            {QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key", certs.localhostKey, "--port", "0",
             "--listen", "127.0.0.1", "--storage", dir.path(), "--client-ca", certs.ca, "--client-crl", row.crl});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
        // The first line end must also be the last character, so the failure is reported in
        // exactly one line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// Start-up of a collector on a bucket: what it needs locally is checked, the
// store itself is not reached (S3CollectorTest starts one with the store away).
TEST(CollectorTestProgram, BucketStorageStartFailures) {
    testutil::TempDir dir;
    tlstest::Certificates certs = tlstest::makeCertificates(dir.path());
    fs::create_directories(dir / "spool");
    testutil::writeFile(dir / "a-file", "x");
    fs::create_directories(dir / "open-spool");
    // Writable by all, with the sticky bit, as shared temporary directories are. The sticky bit
    // does not make the directory acceptable as a spool.
    chmod((dir / "open-spool").c_str(), 01777);
    fs::create_directories(dir / "group-spool");
    chmod((dir / "group-spool").c_str(), 0770);
    // Another user's spool, when the test can make one.
    fs::create_directories(dir / "foreign-spool");
    // Changing the owner needs root. When it fails, the flag stays false and the loop leaves that
    // row out, as the directory would then belong to the test's own user and be accepted.
    bool foreign = geteuid() == 0 && chown((dir / "foreign-spool").c_str(), 12345, 12345) == 0;
    const std::string secret = "the-secret-0123456789abcdefghijklmnopq";
    // Readable by group and others, which has to be refused even though the contents are in order.
    chmod(writeCredentialsFile(dir / "open-credentials", "AKID", secret).c_str(), 0644);
    // 65537 bytes, one more than the bound. The mode is set to 0600 next, because otherwise the
    // complaint about permissions could hide the one about size.
    testutil::writeFile(dir / "huge-credentials", std::string(64 * 1024 + 1, '#'));
    chmod((dir / "huge-credentials").c_str(), 0600);
    struct Row {
        const char* name;
        std::vector<std::string> args;  // after the common ones
        std::string err;
    };
    // Each row has one thing wrong and the rest in order, so its message can be compared in full.
    // The paths are part of the messages, which tells an operator which file or directory to
    // repair.
    const std::vector<Row> rows = {
        {"no credentials anywhere",
         {"--spool", dir / "spool"},
         "quarl-collector: no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set, and no "
         "credentials file was given\n"},
        {"credentials file others may read",
         {"--spool", dir / "spool", "--s3-credentials", dir / "open-credentials"},
         "quarl-collector: credentials file " + (dir / "open-credentials") +
             " is open to group or others (mode 0644); make it 0600\n"},
        {"credentials file over its bound",
         {"--spool", dir / "spool", "--s3-credentials", dir / "huge-credentials"},
         "quarl-collector: credentials file " + (dir / "huge-credentials") + " is larger than 65536 bytes\n"},
        {"spool missing",
         {"--spool", dir / "missing"},
         "quarl-collector: spool directory " + (dir / "missing") + ": No such file or directory\n"},
        {"spool a file",
         {"--spool", dir / "a-file"},
         "quarl-collector: spool directory " + (dir / "a-file") + ": not a directory\n"},
        {"spool writable by others",
         {"--spool", dir / "open-spool"},
         "quarl-collector: spool directory " + (dir / "open-spool") +
             " is writable by group or others (mode 1777); make it 0700\n"},
        {"spool writable by the group",
         {"--spool", dir / "group-spool"},
         "quarl-collector: spool directory " + (dir / "group-spool") +
             " is writable by group or others (mode 0770); make it 0700\n"},
        {"store CA missing",
         {"--spool", dir / "spool", "--s3-ca", dir / "missing.pem"},
         "quarl-collector: --s3-ca " + (dir / "missing.pem") + ": No such file or directory\n"},
        {"spool of another user",
         {"--spool", dir / "foreign-spool"},
         "quarl-collector: spool directory " + (dir / "foreign-spool") + " is owned by user 12345, not by this "
             "collector's (" + std::to_string(geteuid()) + ")\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The name is turned into a std::string so that the text is compared; two char pointers
        // would compare by address.
        if (row.name == std::string("spool of another user") && !foreign) continue;
        std::vector<std::string> args = {QUARL_COLLECTOR_BINARY, "--cert", certs.localhostCert, "--key",
                                         certs.localhostKey, "--port", "0", "--listen", "127.0.0.1",
                                         "--storage", "s3://quarl-days", "--s3-endpoint", "http://127.0.0.1:9",
                                         "--no-client-auth"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Empty counts as not set; a credentials file goes before the environment.
        bool none = row.name == std::string("no credentials anywhere");
        testutil::RunOptions run;
        // The environment offers credentials in every row but one. The rows about a credentials
        // file therefore also show that a bad file ends the start and that the collector does not
        // fall back to the environment.
        run.env = {{"AWS_ACCESS_KEY_ID", none ? "" : "AKID"}, {"AWS_SECRET_ACCESS_KEY", none ? "" : "SECRET"}};
        testutil::ProcessResult result = testutil::runProcess(args, run);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, "");
    }
    // A start that fails must leave no files in the spool, neither in the one that is in order nor
    // in the one it refuses.
    EXPECT_TRUE(tlstest::filesBelow(dir / "spool").empty());
    EXPECT_TRUE(tlstest::filesBelow(dir / "open-spool").empty());
}

// Gives a test its certificates, an empty storage directory and a way to launch the collector on
// it. Launching is left to the test, which may first fill the storage with links or leftovers, and
// which chooses the options.
class CollectorTest : public ::testing::Test {
protected:
    // Leaves the collector pointer empty, so a test must call start() before it uses the pointer.
    void SetUp() override {
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
    }
    std::string storage() const { return dir / "storage"; }
    // Launches the collector on the storage directory, its log going beside that directory and not
    // into it, so listings of the storage show uploads alone. The launch argument carries the
    // client CA and a command to run the collector through; tests that leave it out run without
    // client authentication.
    void start(const std::vector<std::string>& extraArgs = {}, const tlstest::CollectorLaunch& launch = {}) {
        collector = std::make_unique<tlstest::CollectorProcess>(certs.localhostCert, certs.localhostKey, storage(),
                                                                dir / "collector.log", extraArgs, launch);
    }

    testutil::TempDir dir;
    // Kept apart from the other directory so that a test can list everything below that one and
    // expect nothing but the log and the storage.
    testutil::TempDir certDir;
    tlstest::Certificates certs;
    // Declared last and so destroyed first: members go in reverse order, which means the process
    // object is gone before the directories it works in are removed.
    std::unique_ptr<tlstest::CollectorProcess> collector;
};

// Each row uploads under the same name through a new connection, so every row after the first also
// replaces an existing file.
TEST_F(CollectorTest, StoresUploadsAndRepliesWithTheByteCount) {
    struct Row {
        const char* name;
        // Each element is written separately, so the rows decide how data and terminator are
        // divided. The name goes before them in a write of its own.
        std::vector<std::string> writes;  // after the name
        std::string stored;
    };
    const std::string block(3000, 'z');
    // Several of the collector's write chunks (64 KiB) in 1 KiB records,
    // and a record of odd length across a chunk's end; bytes that differ,
    // so that a piece stored twice or out of order shows.
    std::string large;
    // 204877 bytes in a pattern that repeats every 251 bytes. 251 divides neither 1024 nor 65536,
    // so a block that is repeated, dropped or moved changes the contents as well as the length.
    for (int i = 0; i < 200 * 1024 + 77; ++i) large += static_cast<char>(i * 7 % 251);
    std::vector<std::string> largeWrites;
    for (size_t at = 0; at < large.size(); at += 1024) largeWrites.push_back(large.substr(at, 1024));
    // Write 63 would end exactly at 64 x 1024 = 65536, the end of a chunk. With 500 bytes more it
    // covers bytes 64512 to 66035 and crosses that end. The bytes must be copied before the next
    // line removes them from write 64, which shrinks to 524.
    largeWrites[63] += largeWrites[64].substr(0, 500);
    largeWrites[64].erase(0, 500);
    // The last piece holds the remaining 77 bytes. Half of the marker is attached to it and the
    // rest follows alone, so the marker is split at the end of a large upload as well.
    largeWrites.back() += "QUARL";
    largeWrites.push_back("TERMINATOR");
    const std::vector<Row> rows = {
        {"terminator in a write of its own", {"abc", "def", "QUARLTERMINATOR"}, "abcdef"},
        {"terminator split over two writes", {block, "QUARL", "TERMINATOR"}, block},
        {"terminator written with the data", {"abcQUARLTERMINATOR"}, "abc"},
        {"over several write chunks", largeWrites, large},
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
        // The list must match exactly, so a temporary file left beside the upload would fail the
        // row too.
        EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/daemon.log.20240305.qlf.gz"});
        EXPECT_EQ(readFile(storage() + "/node1/2024/daemon.log.20240305.qlf.gz"), row.stored);
    }
    // The longest file name taken still leaves room for the temporary file.
    const std::string longest = "node1/2024/" + std::string(239, 'f') + ".20240305.qlf.gz";
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, longest, "data"), "4");
    EXPECT_EQ(readFile(storage() + "/" + longest), "data");
    EXPECT_NE(collector->log().find(" 127.0.0.1:"), std::string::npos);
    EXPECT_NE(collector->log().find(" stored node1/2024/daemon.log.20240305.qlf.gz (6 bytes)\n"), std::string::npos)
        << collector->log();
    // This warning is looked for in the log file itself. It belongs to a start without a client
    // CA; the certificate test below expects no warning at all.
    EXPECT_NE(readFile(dir / "collector.log")
                  .find("quarl-collector: warning: client authentication is off (--no-client-auth): any TLS client "
                        "may store files for any machine\n"),
              std::string::npos);
}

TEST_F(CollectorTest, NamesLeavingTheStorageDirectoryAreRefused) {
    struct Row {
        std::string name;
        std::string logged;
    };
    // The last name is an absolute path into the test's own directory, where the collector is able
    // to write. If such a name were ever followed, a file would really appear there and the
    // listing at the end would show it.
    const std::vector<Row> rows = {
        {"../../escaped/x.gz", "refused \"../../escaped/x.gz\": 4 components instead of MACHINE/YEAR/FILE"},
        {"../2024/daemon.log.20240310.qlf.gz", "refused \"../2024/daemon.log.20240310.qlf.gz\": component \"..\""},
        {dir / "2024/x.gz", "refused \"" + (dir / "2024/x.gz") + "\": absolute path"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, row.name, "gzip bytes"), "");
        EXPECT_TRUE(collector->waitForLog(row.logged + "\n")) << collector->log();
    }
    EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    // Looks at the whole test directory and not just the storage, since a name that climbs out
    // would put its file next to the storage directory.
    EXPECT_EQ(tlstest::filesBelow(dir.path()), std::vector<std::string>{"collector.log"});
}

TEST_F(CollectorTest, BrokenUploadsLeaveNoFile) {
    // The short timeout keeps the uploads that stall from holding up the test, and the limit of
    // 100 bytes makes one that is too large cheap to send.
    start({"--timeout", "1", "--max-bytes", "100"});
    // The list of broken uploads comes from the shared test support. After each of them the
    // storage must be empty, which covers a temporary file as well as a partial one under its
    // final name.
    for (const tlstest::BrokenUpload& upload : tlstest::brokenUploads()) {
        SCOPED_TRACE(upload.name);
        tlstest::sendBrokenUpload(*collector, certs.ca, upload);
        EXPECT_TRUE(tlstest::filesBelow(storage()).empty());
    }
    // The limit itself is allowed.
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node1/2024/daemon.log.20240304.qlf.gz", std::string(100, 'y')), "100");
    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/daemon.log.20240304.qlf.gz"});
}

TEST_F(CollectorTest, ServesTwoClientsAtOnce) {
    // A collector serving one connection after the other would leave the
    // second handshake waiting, and the first upload would time out.
    start({"--timeout", "20"});
    tlstest::UploadClient first(collector->port(), certs.ca);
    // Both clients finish their handshakes before either sends a name, which is possible only if
    // the two connections are served side by side.
    tlstest::UploadClient second(collector->port(), certs.ca);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(first.write("node1/2024/daemon.log.20240305.qlf.gz"));
    ASSERT_TRUE(second.write("node2/2024/daemon.log.20240305.qlf.gz"));
    // The writes alternate, so data kept in a place shared by both connections would get mixed.
    // The totals differ on purpose: 5 x 1024 = 5120 and 5 x 1000 = 5000.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(first.write(std::string(1024, static_cast<char>('a' + i))));
        ASSERT_TRUE(second.write(std::string(1000, static_cast<char>('A' + i))));
    }
    // The client that connected second finishes first, so its reply must not wait for the upload
    // that is still open.
    ASSERT_TRUE(second.write("QUARLTERMINATOR"));
    EXPECT_EQ(second.read(), "5000");
    ASSERT_TRUE(first.write("QUARLTERMINATOR"));
    EXPECT_EQ(first.read(), "5120");
    EXPECT_EQ(tlstest::filesBelow(storage()), (std::vector<std::string>{"node1/2024/daemon.log.20240305.qlf.gz",
                                                                        "node2/2024/daemon.log.20240305.qlf.gz"}));
    // Bytes 995 to 999 end the first write and 1000 to 1004 begin the second, so this piece shows
    // that they were joined in order with nothing between them.
    EXPECT_EQ(readFile(storage() + "/node2/2024/daemon.log.20240305.qlf.gz").substr(995, 10), "AAAAABBBBB");
}


// The machine part of the name has to match the client certificate. DNS names decide when the
// certificate has any, and the common name counts only when it has none.
TEST_F(CollectorTest, OnlyTheMachinesOwnCertificateMayUpload) {
    using tlstest::ClientCertificate;
    const std::string& d = certDir.path();
    struct Row {
        const char* name;
        ClientCertificate identity;
        std::string upload;  // the name uploaded
        bool stored;
        std::string logged;
    };
    // Each row uploads a name of its own, so a stored file or a log line can come from that row
    // alone. Rows without an acceptable certificate end in the handshake, before any name is
    // looked at. The others get through it and are refused by comparing names, which is why their
    // line can quote both sides.
    const std::vector<Row> rows = {
        {"no certificate", {}, "node1/2024/daemon.log.20240301.qlf.gz", false, "handshake failed: "},
        {"a certificate the client CA did not sign",
         tlstest::makeClientCertificate(d, "stranger", "node1", {}, true), "node1/2024/daemon.log.20240302.qlf.gz", false,
         "handshake failed: "},
        {"another machine's certificate", tlstest::makeClientCertificate(d, "node2", "node2", {"node2"}),
         "node1/2024/daemon.log.20240303.qlf.gz", false, "refused node1/2024/daemon.log.20240303.qlf.gz: the client certificate is for \"node2\", not node1\n"},
        {"the machine's own certificate", tlstest::makeClientCertificate(d, "node1", "node1", {"node1"}),
         "node1/2024/daemon.log.20240304.qlf.gz", true, "stored node1/2024/daemon.log.20240304.qlf.gz (4 bytes)\n"},
        {"any DNS name of the certificate", tlstest::makeClientCertificate(d, "multi", "x", {"node3", "node4"}),
         "node4/2024/daemon.log.20240306.qlf.gz", true, "stored node4/2024/daemon.log.20240306.qlf.gz (4 bytes)\n"},
        {"the common name when there is no DNS name", tlstest::makeClientCertificate(d, "cn", "node5", {}),
         "node5/2024/daemon.log.20240307.qlf.gz", true, "stored node5/2024/daemon.log.20240307.qlf.gz (4 bytes)\n"},
        {"the common name does not count beside DNS names",
         tlstest::makeClientCertificate(d, "cnsan", "node6", {"node7"}), "node6/2024/daemon.log.20240308.qlf.gz", false,
         "refused node6/2024/daemon.log.20240308.qlf.gz: the client certificate is for \"node7\", not node6\n"},
        {"names are compared with their case", tlstest::makeClientCertificate(d, "upper", "NODE8", {"NODE8"}),
         "node8/2024/daemon.log.20240309.qlf.gz", false, "refused node8/2024/daemon.log.20240309.qlf.gz: the client certificate is for \"NODE8\", not node8\n"},
    };
    start({}, {certs.ca, {}});
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Remembers where the log ends now. The wait below looks only past this point, so an
        // earlier row's "handshake failed" cannot satisfy this one.
        size_t logged = collector->log().size();
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, row.upload, "data", row.identity),
                  row.stored ? "4" : "");
        ASSERT_TRUE(collector->waitForLog(row.logged, logged)) << collector->log();
        // The expected list grows with the rows. It is sorted for the comparison with the
        // directory listing, and so also shows that a refusal leaves earlier files alone.
        if (row.stored) expected.push_back(row.upload);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tlstest::filesBelow(storage()), expected);
    }
    EXPECT_EQ(collector->log().find("warning"), std::string::npos) << collector->log();
}

// An upload must not pass through a symbolic link at any level of its path, neither as the
// machine, nor as the year, nor as the file itself.
TEST_F(CollectorTest, LinksInsideTheStorageAreNotFollowed) {
    testutil::TempDir outside;
    fs::create_directories(outside / "2024");
    testutil::writeFile(outside / "target", "precious");
    // The target has a "2024" directory of its own. A collector that followed this link would find
    // the year in place and could store the file outside without creating anything.
    fs::create_directory_symlink(outside.path(), storage() + "/node1");
    fs::create_directories(storage() + "/node2");
    fs::create_directory_symlink(outside / "2024", storage() + "/node2/2024");
    testutil::writeFile(storage() + "/node3", "a file where a directory belongs");
    fs::create_directories(storage() + "/node4/2024");
    // Writing through this link would overwrite the target's contents. Putting the finished file
    // in place of the link leaves the target as it was.
    fs::create_symlink(outside / "target", storage() + "/node4/2024/daemon.log.20240310.qlf.gz");
    const std::string& s = storage();
    struct Row {
        std::string upload;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"node1/2024/daemon.log.20240310.qlf.gz", "refused node1/2024/daemon.log.20240310.qlf.gz: node1 is a symbolic link in " + s + "\n"},
        {"node2/2024/daemon.log.20240310.qlf.gz", "refused node2/2024/daemon.log.20240310.qlf.gz: node2/2024 is a symbolic link in " + s + "\n"},
        {"node3/2024/daemon.log.20240310.qlf.gz", "refused node3/2024/daemon.log.20240310.qlf.gz: node3 is not a directory in " + s + "\n"},
        // A link at the final name is replaced by the upload, not written through.
        {"node4/2024/daemon.log.20240310.qlf.gz", "stored node4/2024/daemon.log.20240310.qlf.gz (6 bytes)\n"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.upload);
        // The reply is not looked at, because the rows end differently; the log line tells which
        // of them were stored.
        tlstest::upload(collector->port(), certs.ca, row.upload, "upload");
        EXPECT_TRUE(collector->waitForLog(row.logged)) << collector->log();
    }
    // The listing names files only, so the empty year directory is not in it. An upload that got
    // through one of the links would be.
    EXPECT_EQ(tlstest::filesBelow(outside.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(readFile(outside / "target"), "precious");
    EXPECT_FALSE(fs::is_symlink(s + "/node4/2024/daemon.log.20240310.qlf.gz"));
    EXPECT_EQ(readFile(s + "/node4/2024/daemon.log.20240310.qlf.gz"), "upload");
}

// A start removes regular files whose names begin with ".incoming-" from the year directories,
// provided they belong to the collector's own user. The setup puts near misses around them that
// have to survive.
TEST_F(CollectorTest, LeftoverTemporaryFilesAreRemovedAtStart) {
    testutil::TempDir outside;
    const std::string& s = storage();
    // A directory with such a name is not a leftover upload and must stay.
    fs::create_directories(s + "/node1/2024/.incoming-directory");
    // The first two are to go, the second showing that nothing need follow the prefix. The other
    // hidden file and the stored copy stay because of their names, and the last one because it
    // lies beside the year directories and not in one.
    for (const char* file : {"node1/2024/.incoming-abc123", "node1/2024/.incoming-", "node1/2024/.other",
                             "node1/2024/daemon.log.20240310.qlf.gz", "node1/.incoming-beside-years"})
        testutil::writeFile(s + "/" + file, "x");
    fs::create_directories(outside / "2024");
    testutil::writeFile(outside / "2024/.incoming-outside", "x");
    // A whole machine directory that is a link: the clean-up must not go through it and remove a
    // file elsewhere.
    fs::create_directory_symlink(outside.path(), s + "/node2");
    bool asRoot = geteuid() == 0;  // another user's file of such a name is kept
    if (asRoot) {
        testutil::writeFile(s + "/node1/2024/.incoming-foreign", "x");
        ASSERT_EQ(chown((s + "/node1/2024/.incoming-foreign").c_str(), 12345, 12345), 0);
    }
    start();
    // The log is read once after this line has appeared, so the checks below rely on the removals
    // being logged before the collector starts to listen.
    EXPECT_TRUE(collector->waitForLog("Listening on "));
    std::string log = collector->log();
    EXPECT_NE(log.find(" - removed the leftover temporary file " + s + "/node1/2024/.incoming-abc123\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" - removed the leftover temporary file " + s + "/node1/2024/.incoming-\n"), std::string::npos)
        << log;
    std::vector<std::string> kept = {"node1/.incoming-beside-years", "node1/2024/.other", "node1/2024/daemon.log.20240310.qlf.gz"};
    // Index 1 keeps the list in order: ".incoming-beside-years" sorts before "2024", and within
    // "2024" the foreign file sorts before ".other".
    if (asRoot) kept.insert(kept.begin() + 1, "node1/2024/.incoming-foreign");
    EXPECT_EQ(tlstest::filesBelow(s), kept);
    // Directories are missing from the file listing, so the directory with the temporary name and
    // the link are checked one by one.
    EXPECT_TRUE(fs::is_directory(s + "/node1/2024/.incoming-directory"));
    EXPECT_TRUE(fs::is_symlink(s + "/node2"));
    EXPECT_TRUE(testutil::fileExists(outside / "2024/.incoming-outside"));
}

namespace {

// A TCP connection to the collector from SOURCE that never starts TLS.
int idleConnection(int port, const char* source) { return tlstest::plainConnection(port, source, 30); }

// True when the collector closed the connection (rather than keeping it open
// for 30 s without a word).
bool closedByCollector(int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    // An orderly close gives 0 bytes. A close with unread input can arrive as a reset, which
    // counts as closed too. A receive that times out fails with another error and gives false.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The reply to one upload once the collector has let go of the connections
// a test closed: their threads may still be ending, and until then their
// slots are taken.
std::string uploadOnceSlotsAreFree(int port, const std::string& ca, const std::string& name) {
    // Tries up to 50 times with 100 ms between tries, so it allows about 5 s for slots to come
    // free. An empty reply means a refusal and is tried again; if each try is refused, the empty
    // string goes back to the caller and fails its comparison.
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
        if (attempt > 0) usleep(100 * 1000);
        reply = tlstest::upload(port, ca, name, "data");
    }
    return reply;
}

}  // namespace

// A disk that fills during an upload: the write that fails refuses it,
// nothing is stored and its temporary file goes, so the next upload that
// fits is stored whole. The storage is a small tmpfs in a mount namespace
// of the collector's own, looked at through /proc/PID/root.
TEST_F(CollectorTest, AnUploadTheDiskCannotHoldStoresNothingAndLeavesItsSpace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs of the collector's own";
    tlstest::CollectorLaunch launch;
    // unshare starts the shell in a mount namespace of its own, and private propagation keeps the
    // tmpfs from showing up outside. The shell then replaces itself with the command it was given,
    // the program as $0 and its arguments as $@. Because of the exec, the process id stays that of
    // the collector, which the path through /proc needs.
    launch.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=192k quarl-full " + storage() + " && exec \"$0\" \"$@\""};
    try {
        start({}, launch);
    } catch (const std::exception& e) {
        // Only a failure that mentions the mount skips the test, as some systems do not allow one.
        // Any other failure to start is thrown on, so that a broken collector does not look like a
        // skipped test.
        if (std::string(e.what()).find("mount") != std::string::npos) GTEST_SKIP() << "no tmpfs here: " << e.what();
        throw;
    }
    // From the test's own namespace the storage path shows the directory underneath the tmpfs.
    // Going through the process's root shows what the collector sees.
    const std::string seen = "/proc/" + std::to_string(collector->pid()) + "/root" + storage();
    // Paths made relative without resolving the link into the other namespace.
    auto filesSeen = [&seen] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(seen))
            if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(seen).string());
        return files;
    };
    std::string tooLarge, fits;
    // 300 KiB cannot fit into the 192 KiB tmpfs, while the other upload of 102405 bytes fits only
    // if the space of the failed one was given back. The two use different patterns, so remains of
    // the first would show in the second.
    for (int i = 0; i < 300 * 1024; ++i) tooLarge += static_cast<char>(i * 13 % 251);
    for (int i = 0; i < 100 * 1024 + 5; ++i) fits += static_cast<char>(i * 11 % 241);
    const std::string name = "node1/2024/daemon.log.20240305.qlf.gz";
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, name, tooLarge), "");
    EXPECT_TRUE(collector->waitForLog(": No space left on device; nothing stored\n")) << collector->log();
    // The message names the temporary file, which lies in the same directory as the final name.
    EXPECT_NE(collector->log().find("refused " + name + ": cannot write " + storage() + "/node1/2024/.incoming-"),
              std::string::npos)
        << collector->log();
    EXPECT_TRUE(filesSeen().empty());
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, name, fits), std::to_string(fits.size()))
        << collector->log();
    EXPECT_EQ(filesSeen(), std::vector<std::string>{name});
    // Compared as a truth value, so a mismatch does not print 100 KiB of binary data.
    EXPECT_TRUE(readFile(seen + "/" + name) == fits);
}

TEST_F(CollectorTest, IdleConnectionsDoNotLockOutRealClients) {
    start();  // the default slots: 256 in all, 4 per address
    std::vector<int> idle;
    // The first 4 connections take all the places of this address and the other 12 are refused, so
    // the last one must find itself closed.
    for (int i = 0; i < 16; ++i) idle.push_back(idleConnection(collector->port(), "127.0.0.1"));
    EXPECT_TRUE(closedByCollector(idle.back()));
    EXPECT_TRUE(collector->waitForLog("refused: 4 connections from 127.0.0.1 are being served already\n"))
        << collector->log();
    tlstest::UploadClient client(collector->port(), certs.ca, {}, "127.0.0.2");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write("node1/2024/daemon.log.20240310.qlf.gz"));
    ASSERT_TRUE(client.write("dataQUARLTERMINATOR"));
    EXPECT_EQ(client.read(), "4");
    for (int fd : idle) close(fd);
}

TEST_F(CollectorTest, FullSlotsCloseAtOnceAndTheHandshakeHasItsOwnDeadline) {
    // Two stages are limited separately: unfinished handshakes, and finished connections being
    // served. With 2 places for each and 1 per address, a few connections are enough to fill
    // either. The long --timeout makes sure that whatever ends quickly here was ended by some
    // other rule.
    start({"--max-clients", "2", "--max-handshakes", "2", "--max-per-peer", "1", "--handshake-timeout", "2",
           "--timeout", "600", "--metrics-listen", "127.0.0.1:0"});
    int first = idleConnection(collector->port(), "127.0.0.1");
    int again = idleConnection(collector->port(), "127.0.0.1");
    EXPECT_TRUE(closedByCollector(again));
    EXPECT_TRUE(collector->waitForLog("refused: 1 connections from 127.0.0.1 are being served already\n"))
        << collector->log();
    // A network holds a quarter of the places (here one): a neighbour of the
    // first is refused rather than let push it out.
    int neighbour = idleConnection(collector->port(), "127.0.0.3");
    EXPECT_TRUE(closedByCollector(neighbour));
    EXPECT_TRUE(collector->waitForLog("refused: 1 unfinished handshakes from 127.0.0.0/24 already, each of another "
                                      "address\n"))
        << collector->log();
    // Both places held by addresses with one each: a third address is
    // refused, and neither of them loses its place.
    int second = idleConnection(collector->port(), "127.0.3.1");
    int third = idleConnection(collector->port(), "127.0.4.1");
    EXPECT_TRUE(closedByCollector(third));
    EXPECT_TRUE(collector->waitForLog("127.0.4.1:")) << collector->log();
    EXPECT_TRUE(collector->waitForLog("refused: all 2 handshake places are taken, each by an address with no other\n"))
        << collector->log();
    // None of the newcomers so far may have displaced a connection that was there before them.
    EXPECT_EQ(collector->log().find("dropped"), std::string::npos) << collector->log();
    close(first);
    close(second);
    std::string metrics;
    // The collector notices the two closed connections only after a while. If the next clients
    // came while the old ones still counted, they could be refused for lack of handshake places.
    EXPECT_TRUE(testutil::waitFor(
        [&] {
            metrics = metricstest::scrape(*collector);
            return metricstest::sampleValue(metrics, "quarl_collector_connections_in_handshake") == "0";
        },
        10))
        << metrics;

    // Finished handshakes take the serving slots (the names sent, they hold
    // them until --timeout); with both taken, one more finished handshake is
    // closed at once.
    tlstest::UploadClient holderA(collector->port(), certs.ca, {}, "127.0.5.1");
    tlstest::UploadClient holderB(collector->port(), certs.ca, {}, "127.0.6.1");
    ASSERT_TRUE(holderA.connected());
    ASSERT_TRUE(holderB.connected());
    // Once the name has arrived, a connection is bound by --timeout, here 600 s, and no longer by
    // the 2 s for the handshake. Without the names the slots could come free before the third
    // client arrives.
    ASSERT_TRUE(holderA.write("node1/2024/daemon.log.20240301.qlf.gz"));
    ASSERT_TRUE(holderB.write("node1/2024/daemon.log.20240302.qlf.gz"));
    // A client's handshake is done before the collector's side of it: the
    // next client must come only once both holders are being served.
    EXPECT_TRUE(testutil::waitFor(
        [&] {
            metrics = metricstest::scrape(*collector);
            return metricstest::sampleValue(metrics, "quarl_collector_connections_being_served") == "2";
        },
        10))
        << metrics;
    tlstest::UploadClient refused(collector->port(), certs.ca, {}, "127.0.7.1");
    // The result is ignored on purpose: the collector may have closed the connection already, and
    // then this write may or may not fail. The empty reply and the log line are what count.
    refused.write("node1/2024/daemon.log.20240310.qlf.gz");
    EXPECT_EQ(refused.read(), "");
    EXPECT_TRUE(collector->waitForLog("127.0.7.1:")) << collector->log();
    EXPECT_TRUE(collector->waitForLog("refused: all 2 connection slots are taken\n")) << collector->log();

    // The handshake has a deadline of its own, far below --timeout.
    holderB.close();
    // Says nothing after connecting, so its 2 s for the handshake run out. Had --timeout applied,
    // it would have stayed open for 600 s and the 30 s wait would have failed.
    int silent = idleConnection(collector->port(), "127.0.8.1");
    EXPECT_TRUE(closedByCollector(silent));
    EXPECT_TRUE(collector->waitForLog("handshake failed: timed out\n")) << collector->log();
    for (int fd : {again, neighbour, third, silent}) close(fd);
    holderA.close();
    EXPECT_EQ(uploadOnceSlotsAreFree(collector->port(), certs.ca, "node1/2024/daemon.log.20240310.qlf.gz"), "4") << collector->log();
}

TEST_F(CollectorTest, AThreadThatCannotBeStartedRefusesOnlyThatConnection) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the collector as an unprivileged user";
    if (!testutil::fileExists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // A user of its own, so that no other process counts against its limit.
    const std::string user = std::to_string(61000 + getpid() % 4000);
    uid_t uid = static_cast<uid_t>(std::stoul(user));
    // The collector gives up root before it opens its files. The directories must let that user
    // through, the key must be readable, and the storage must belong to it so that uploads can be
    // written.
    for (const std::string& path : {certDir.path(), dir.path()}) chmod(path.c_str(), 0755);
    chmod(certs.localhostKey.c_str(), 0644);
    // The process limit counts threads as well as processes, over all those of one user. It does
    // not hold back root, which is why the collector has to run as somebody else here.
    ASSERT_EQ(chown(storage().c_str(), uid, uid), 0);
    // Two tasks for that user: the collector's main thread and one
    // connection's thread.
    start({}, {"", {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                    "/usr/bin/prlimit", "--nproc=2:2", "--"}});
    // This connection stays open without sending a name and so occupies the one thread that the
    // limit leaves besides the main thread.
    tlstest::UploadClient holder(collector->port(), certs.ca);
    ASSERT_TRUE(holder.connected());
    // Refused twice in a row, to show that the collector goes on accepting after it could not
    // start a thread.
    for (const char* upload : {"node1/2024/daemon.log.20240301.qlf.gz", "node1/2024/daemon.log.20240302.qlf.gz"}) {
        SCOPED_TRACE(upload);
        size_t logged = collector->log().size();
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, upload, "data"), "");
        ASSERT_TRUE(collector->waitForLog("refused: cannot start a thread: ", logged)) << collector->log();
    }
    holder.close();
    // This line shows that the collector has noticed the closed holder. Its thread may still take
    // a moment to end, which the repeated tries below allow for.
    ASSERT_TRUE(collector->waitForLog("refused: no upload name")) << collector->log();
    EXPECT_EQ(uploadOnceSlotsAreFree(collector->port(), certs.ca, "node1/2024/daemon.log.20240303.qlf.gz"), "4") << collector->log();
    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/daemon.log.20240303.qlf.gz"});
}

namespace {

// A relay on 127.0.0.1 to the collector that holds every chunk DELAY in each
// direction, as a sender across a WAN sees it; the collector sees its
// connections come from SOURCE. One connection at a time.
class DelayingRelay {
public:
    // The thread starts last, when the listening socket and its port exist, since it uses both at
    // once.
    DelayingRelay(int collectorPort, const char* source, std::chrono::milliseconds delay)
        : collectorPort_(collectorPort), source_(source), delay_(delay) {
        listener_ = tlstest::listenLoopback(4, &port_);
        thread_ = std::thread([this] { relay(); });
    }
    // Shutting the listening socket down wakes the thread out of accept(); closing comes after the
    // join, so the descriptor stays valid while the thread may use it. A connection still being
    // relayed is finished first, so the join can take as long as that lasts.
    ~DelayingRelay() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    // Copies one direction until the sender ends or an error occurs, and holds each piece of up to
    // 16 KiB back for the delay. MSG_NOSIGNAL turns a write to a closed peer into an error instead
    // of a signal that would end the test program.
    void pump(int from, int to) {
        char buffer[16384];
        for (;;) {
            ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::this_thread::sleep_for(delay_);
            if (send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        // Closes only the sending half, so the end of the input is passed on while the other
        // direction can still deliver its reply.
        shutdown(to, SHUT_WR);
    }
    void relay() {
        while (!stop_) {
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            int server = tlstest::plainConnection(collectorPort_, source_, 60);
            // The opposite direction needs a thread of its own because both can be waiting at
            // once. It is joined before either socket is closed, so neither descriptor number can
            // be given to a new socket while it is still in use.
            std::thread back([&] { pump(server, client); });
            pump(client, server);
            back.join();
            close(server);
            close(client);
        }
    }

    int collectorPort_;
    // The text is not copied, so it has to outlive the relay; a string literal does.
    const char* source_;
    std::chrono::milliseconds delay_;
    int listener_ = -1, port_ = 0;
    // Atomic because the destructor sets it while the relay's thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Idle TCP connections that never start TLS, PER_ADDRESS from each address
// of ADDRESSES, each connected again as soon as the collector drops or
// refuses it; besides, one of them (in turn) is closed and connected again
// every PACE, so that new connections keep coming however fast the
// collector drops them.
class IdleFlood {
public:
    IdleFlood(int port, std::vector<std::string> addresses, int perAddress, std::chrono::microseconds pace)
        : port_(port), addresses_(std::move(addresses)) {
        // All connections are opened before the thread exists. From then on the list belongs to
        // the thread alone, until the destructor has joined it.
        for (const std::string& address : addresses_)
            for (int i = 0; i < perAddress; ++i) held_.push_back({connectFrom(address), address});
        thread_ = std::thread([this, pace] {
            std::vector<pollfd> waiting;
            size_t turn = 0;
            while (!stop_) {
                waiting.clear();
                // Rebuilt in each round because descriptors change. Entry i of the poll list
                // always belongs to connection i, which the loop below relies on.
                for (const Held& held : held_) waiting.push_back({held.fd, POLLIN, 0});
                // A timeout of 0 only asks for the present state; the pause between rounds comes
                // from the sleep below.
                poll(waiting.data(), waiting.size(), 0);
                // An idle connection has nothing to read, so an event on it means that the
                // collector ended it. The connection whose turn it is gets replaced in any case,
                // so each round makes at least one new connection. With 64 connections and a pace
                // of 1 ms, each is renewed about every 64 rounds.
                for (size_t i = 0; i < held_.size(); ++i)
                    if (waiting[i].revents != 0 || i == turn) reconnect(held_[i]);
                turn = (turn + 1) % held_.size();
                std::this_thread::sleep_for(pace);
            }
        });
    }
    // The thread replaces descriptors in the list, so they may be closed only after it has been
    // joined.
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
        for (const Held& held : held_) close(held.fd);
    }
    // May be called while the flood runs. The test takes the difference of two calls to learn how
    // many connections fell into a period.
    long long reconnects() const { return reconnects_; }

private:
    struct Held {
        // Replaced at each reconnection, while the address beside it stays, so the number of
        // connections per address does not change.
        int fd;
        std::string address;
    };
    void reconnect(Held& held) {
        close(held.fd);
        held.fd = connectFrom(held.address);
        ++reconnects_;
    }
    int connectFrom(const std::string& address) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &from.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }

    int port_;
    std::vector<std::string> addresses_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> reconnects_{0};
    std::thread thread_;
};

}  // namespace

// A real sender 50 ms away (a relay that delays every chunk 50 ms each way)
// stores its day while idle connections flood every handshake place and
// connect again as soon as they are dropped: its one handshake is never the
// one dropped, however many newer connections come during its round trips.
// Flooded from 16 addresses of networks of their own (4 connections each:
// they push each other out), and from 64 addresses of one network (which
// holds a quarter of the places at most).
TEST_F(CollectorTest, ADistantSenderIsServedWhileIdleConnectionsFlood) {
    struct Row {
        const char* name;
        std::vector<std::string> addresses;
        int perAddress;
        // Also the value that the gauge has to reach before the sender starts.
        int handshakes;  // the places the flood holds (dropped ones may linger a moment beyond)
    };
    std::vector<std::string> ownNetworks, oneNetwork;
    for (int i = 1; i <= 16; ++i) ownNetworks.push_back("127.0." + std::to_string(100 + i) + ".1");
    for (int i = 1; i <= 64; ++i) oneNetwork.push_back("127.0.99." + std::to_string(i));
    // In the first row 16 x 4 = 64 connections fill every place. In the second, 64 x 2 = 128
    // connections compete for the 64 / 4 = 16 places that one network may hold.
    const std::vector<Row> rows = {
        {"16 addresses, 4 connections each", ownNetworks, 4, 64},
        {"64 addresses of one network, 2 connections each", oneNetwork, 2, 16},
    };
    // The sender is the real client code and gets the test's authority through this variable, so
    // the setting has to last until the last upload is done.
    tlstest::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
    // The defaults: 64 handshake places, 16 per network, 4 per address.
    start({"--metrics-listen", "127.0.0.1:0"});
    int day = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t from = collector->log().size();
        // Lives for one row: the destructor ends the flood before the next row starts another.
        IdleFlood flood(collector->port(), row.addresses, row.perAddress, std::chrono::microseconds(1000));
        std::string metrics;
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                metrics = metricstest::scrape(*collector);
                std::string held = metricstest::sampleValue(metrics, "quarl_collector_connections_in_handshake");
                // The sample is missing until a scrape has worked, and converting an empty text to
                // a number would throw; an empty value therefore counts as not yet.
                return !held.empty() && std::stoi(held) >= row.handshakes;
            },
            10))
            << metrics;
        // The relay's source lies outside the networks of both floods, so the sender competes as
        // an address and network with a single connection.
        DelayingRelay relay(collector->port(), "127.0.9.1", std::chrono::milliseconds(50));
        // Gives 20240301 for the first row and 20240302 for the second, so each row looks for a
        // stored file of its own.
        const std::string date = "202403" + std::string(day < 10 ? "0" : "") + std::to_string(day);
        ++day;
        const std::string path = dir / ("daemon.log." + date + ".qlf");
        testutil::writeFile(path, "{\"log\":[]}\n");
        long long before = flood.reconnects();
        // Keeps what the sender prints out of the test's output; the captured text is fetched
        // afterwards only to end the capture.
        testing::internal::CaptureStdout();
        UploadOutcome outcome = sendNamedQLFLogFile("localhost", std::to_string(relay.port()), path,
                                                    "node1/2024/daemon.log." + date + ".qlf", 0, 10);
        testing::internal::GetCapturedStdout();
        long long during = flood.reconnects() - before;
        EXPECT_TRUE(outcome.acknowledged) << collector->log().substr(from);
        // Unloaded, hundreds of new connections come during the upload, more
        // than there are places: dropping the oldest handshake for each (as
        // this collector once did) drops the sender's and fails this test.
        // On a loaded host the flood may be slower; it is recorded, not
        // asserted.
        RecordProperty(std::string("connections during the upload, ") + row.name, std::to_string(during));
        std::string log = collector->log().substr(from);
        EXPECT_NE(log.find(" 127.0.9.1:"), std::string::npos) << log;
        EXPECT_NE(log.find(" stored node1/2024/daemon.log." + date + ".qlf.gz ("), std::string::npos) << log;
        // Looks at single lines, as "dropped" is bound to occur in lines about the flood. It must
        // not stand in a line that carries the sender's address.
        for (const std::string& line : testutil::linesOf(log))
            EXPECT_FALSE(line.find(" 127.0.9.1:") != std::string::npos && line.find("dropped") != std::string::npos)
                << line;
    }
}

// A certified machine gone bad: from 4 addresses it holds connections idle
// after its handshake, and sends refused names as fast as it can. It holds
// 2 serving slots at most, each only for the handshake's bound without a
// name; another machine is served meanwhile; its refusals cost a few lines.
TEST_F(CollectorTest, AMachineGoneBadHoldsFewSlotsBrieflyAndFewLines) {
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(certDir.path(), "node1", "node1", {"node1"});
    tlstest::ClientCertificate node2 = tlstest::makeClientCertificate(certDir.path(), "node2", "node2", {"node2"});
    start({"--max-clients", "4", "--handshake-timeout", "2", "--timeout", "600"}, {certs.ca, {}});
    std::vector<std::unique_ptr<tlstest::UploadClient>> idle;
    for (int i = 1; i <= 4; ++i) {
        idle.push_back(std::make_unique<tlstest::UploadClient>(collector->port(), certs.ca, node1,
                                                               "127.0." + std::to_string(20 + i) + ".1"));
        // Holds for all four, including the two refused ones: a client sees its handshake finished
        // before the collector has decided about the slot.
        ASSERT_TRUE(idle.back()->connected());
    }
    EXPECT_TRUE(collector->waitForLog("refused: its certificate holds 2 connection slots already\n"))
        << collector->log();
    // Two of the 4 slots are held by the other certificate at this point, so there is still room
    // for this machine.
    EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node2/2024/daemon.log.20240305.qlf.gz", "data", node2),
              "4")
        << collector->log();
    // Without a name, the slots go after the handshake's bound, not --timeout.
    auto begun = std::chrono::steady_clock::now();
    for (auto& client : idle) {
        // Waits longer than the collector's bound of 2 s, so that the empty read comes from the
        // collector closing the connection and not from the client giving up.
        client->setReadWait(30);
        EXPECT_EQ(client->read(), "");
    }
    // Well above the 2 s bound, to allow for a slow host, and far below the 600 s of --timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    EXPECT_TRUE(collector->waitForLog("refused: no upload name (timed out)\n")) << collector->log();
    // Four connections came and 2 were kept, which leaves exactly 2 refusals.
    EXPECT_EQ(testutil::countOf(collector->log(), "refused: its certificate holds 2 connection slots already\n"), 2u)
        << collector->log();

    // Refused names, one connection after another: 10 lines in full, then
    // the rest counted in one line.
    size_t from = collector->log().size();
    // The certificate is valid but for another machine, so each attempt costs the collector a
    // complete handshake before the name is refused.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, "node2/2024/daemon.log.20240306.qlf.gz", "x", node1), "");
    EXPECT_TRUE(collector->waitForLog(" - not logged one by one in the last 10 s: ", from)) << collector->log();
    std::string log = collector->log().substr(from);
    // At most 10 lines in full and one that counts the rest, whereas logging each refusal would
    // give at least 30.
    EXPECT_LE(testutil::countOf(log, "\n"), 11u) << log;
    EXPECT_NE(log.find(" refused\n"), std::string::npos) << log;
    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node2/2024/daemon.log.20240305.qlf.gz"});
}

namespace {

// The UTC date DAYS from now as YYYYMMDD.
std::string utcDateText(int days) {
    // Counts in UTC, as the collector does, so the time zone of the host running the test does not
    // matter. Days of 86400 s are exact here, since UTC has no daylight saving and Unix time
    // leaves leap seconds out.
    time_t when = time(nullptr) + days * 86400L;
    tm parts;
    gmtime_r(&when, &parts);
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", &parts);
    return text;
}

}  // namespace

// Only day's copies of plausible dates, and a few distinct names per machine
// and day: a clock years ahead, a name of no day, an old day and the names
// beyond the bound are refused with their reasons, the same name again is
// taken (a partial copy replaced by the next).
TEST_F(CollectorTest, OnlyDayCopiesOfPlausibleDatesAndFewNamesPerMachineAndDay) {
    start({"--max-day-age", "30", "--max-names-per-day", "2"});
    // With an age limit of 30 days, 31 days back is the first day that is too old.
    const std::string today = utcDateText(0), yesterday = utcDateText(-1), old = utcDateText(-31);
    // Takes the year directory from the date itself, so the names remain consistent when the test
    // runs around the turn of a year.
    auto nameOf = [](const std::string& machine, const std::string& date) {
        return machine + "/" + date.substr(0, 4) + "/daemon.log." + date + ".qlf.gz";
    };
    struct Row {
        const char* name;
        std::string upload;
        std::string logged;  // after the peer
    };
    // The order matters, because the collector counts names as the rows go by. Today's copy is
    // node1's first name, and sending it again adds none. The three refusals that follow use up
    // nothing, so yesterday's copy is still accepted as the second name. Only then is a third one
    // too many. The last row shows that node2 is counted separately.
    const std::vector<Row> rows = {
        {"today's copy", nameOf("node1", today), "stored " + nameOf("node1", today) + " (4 bytes)\n"},
        {"the next copy of today", nameOf("node1", today), "stored " + nameOf("node1", today) + " (4 bytes)\n"},
        {"a clock years ahead", "node1/9999/daemon.log.99991231.qlf.gz",
         "refused node1/9999/daemon.log.99991231.qlf.gz: the day 9999-12-31 is not from "},
        {"no day's copy", "node1/2024/x.gz", "refused node1/2024/x.gz: FILE is not a day's copy NAME.YYYYMMDD.qlf.gz, nor its notification copy NAME.YYYYMMDD.notifications.gz, of a date\n"},
        {"older than --max-day-age", nameOf("node1", old), "refused " + nameOf("node1", old) + ": the day "},
        {"yesterday's", nameOf("node1", yesterday), "stored " + nameOf("node1", yesterday) + " (4 bytes)\n"},
        {"a third name today", "node1/" + today.substr(0, 4) + "/other." + today + ".qlf.gz",
         "refused node1/" + today.substr(0, 4) + "/other." + today + ".qlf.gz: machine node1 stored 2 other names "
         "today (UTC) already\n"},
        {"another machine", nameOf("node2", today), "stored " + nameOf("node2", today) + " (4 bytes)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t from = collector->log().size();
        // Taken from the expected log text, so a row cannot ask for a reply that contradicts its
        // log line.
        bool stored = row.logged.rfind("stored", 0) == 0;
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, row.upload, "data"), stored ? "4" : "");
        EXPECT_TRUE(collector->waitForLog(" " + row.logged, from)) << collector->log();
    }
    // Sorted to match the directory listing, as the copy of yesterday comes before that of today
    // there.
    std::vector<std::string> stored = {nameOf("node1", today), nameOf("node1", yesterday), nameOf("node2", today)};
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(tlstest::filesBelow(storage()), stored);
}

// Idle TCP connections from many addresses, some of them connecting again
// and again, while a machine with its certificate uploads: they push only
// each other out of the handshake places, the machine's upload is stored,
// and what they cause in the log stays a few lines.
TEST_F(CollectorTest, UnfinishedHandshakesFromManyAddressesDoNotKeepAMachineOut) {
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(certDir.path(), "node1", "node1", {"node1"});
    start({}, {certs.ca, {}});  // the defaults: 256 serving slots, 64 handshake places, 4 per address
    // 20 addresses with 4 connections each make 80, more than the 64 places. All of them lie in
    // one /24, which may hold only a quarter of the places, 16.
    std::vector<int> idle;
    for (int address = 1; address <= 20; ++address)
        for (int i = 0; i < 4; ++i)
            idle.push_back(idleConnection(collector->port(), ("127.0.1." + std::to_string(address)).c_str()));
    // Its address has 4 unfinished handshakes already, so this connection is refused by the limit
    // per address and does not push out another.
    int fifth = idleConnection(collector->port(), "127.0.1.20");  // of the newest, none dropped yet
    EXPECT_TRUE(closedByCollector(fifth));
    close(fifth);

    std::atomic<bool> stop{false};
    std::atomic<int> reconnects{0};
    // Keeps up a stream of new connections from four more addresses of the same network. It holds
    // 8 at a time, closing the oldest for each further one, and pauses 20 ms between them. The
    // list of descriptors is the thread's own; the flag and the counter are atomic because the
    // test uses them too.
    std::thread reconnecting([&] {
        std::vector<int> held;
        while (!stop) {
            for (int address = 21; address <= 24 && !stop; ++address) {
                held.push_back(idleConnection(collector->port(), ("127.0.1." + std::to_string(address)).c_str()));
                if (held.size() > 8) {
                    close(held.front());
                    held.erase(held.begin());
                }
                ++reconnects;
                usleep(20 * 1000);
            }
        }
        for (int fd : held) close(fd);
    });
    while (reconnects < 20) usleep(10 * 1000);

    // Comes from a network without any idle connections, so it is not the one to be displaced when
    // room is made.
    tlstest::UploadClient client(collector->port(), certs.ca, node1, "127.0.0.1");
    // EXPECT and not ASSERT, here and below while the thread runs: returning early would destroy a
    // std::thread that has not been joined, which ends the whole test program.
    EXPECT_TRUE(client.connected()) << collector->log();
    client.setReadWait(5);  // stored within a few seconds, not after some handshake deadline
    EXPECT_TRUE(client.write("node1/2024/daemon.log.20240305.qlf.gz"));
    EXPECT_TRUE(client.write("dataQUARLTERMINATOR"));
    EXPECT_EQ(client.read(), "4") << collector->log();
    while (reconnects < 60) usleep(10 * 1000);
    stop = true;
    // The stream runs on until at least 60 connections were made, so there is enough for the log
    // to shorten. Files and log are checked after the thread has ended.
    reconnecting.join();
    EXPECT_EQ(tlstest::filesBelow(storage()), std::vector<std::string>{"node1/2024/daemon.log.20240305.qlf.gz"});

    // More than 60 connections were dropped or refused; the first few are
    // logged, the rest counted in one line once the interval is over.
    EXPECT_TRUE(collector->waitForLog(" - not logged one by one in the last 10 s: ")) << collector->log();
    std::string log = collector->log();
    EXPECT_NE(log.find(" handshake dropped: unfinished, for a newer connection (its address and network held the "
                       "most)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" stored node1/2024/daemon.log.20240305.qlf.gz (4 bytes)\n"), std::string::npos) << log;
    // A fixed bound, although far more than 16 connections were dropped or refused: the size of
    // the log must not grow with their number.
    EXPECT_LE(testutil::countOf(log, "\n"), 16u) << log;
    for (int fd : idle) close(fd);
}

// Connections that end before their handshake: the first 10 lines of an
// interval in full, the rest counted in one line once the interval is over,
// even when nothing else happens after them.
TEST_F(CollectorTest, ALaterLineCountsWhatWasNotLoggedOneByOne) {
    start();
    for (int i = 1; i <= 15; ++i) {
        int fd = idleConnection(collector->port(), ("127.0.2." + std::to_string(i)).c_str());
        // Plain HTTP where a TLS handshake is expected, so each attempt fails at once and no
        // deadline has to pass. The length sent leaves out the string's final NUL.
        const char notTls[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(send(fd, notTls, sizeof notTls - 1, 0), static_cast<ssize_t>(sizeof notTls - 1));
        // Waiting for the close handles the connections one after another, and each has an address
        // of its own, so all 15 fail in the handshake and none is refused for its address.
        EXPECT_TRUE(closedByCollector(fd));
        close(fd);
    }
    EXPECT_TRUE(collector->waitForLog(" - not logged one by one in the last 10 s: 5 handshake failed\n"))
        << collector->log();
    std::string log = collector->log();
    // 15 failures give 10 full lines and a count of 5. With the line about listening this makes 1
    // + 10 + 1 = 12 lines in all.
    EXPECT_EQ(testutil::countOf(log, " handshake failed: "), 10u) << log;
    EXPECT_EQ(testutil::countOf(log, "\n"), 12u) << log;  // with "Listening on" and the count
}

// A machine whose certificate is revoked is refused with a line that names
// it; the list is read again when its file changes, and a changed file that
// cannot be used leaves the lists before in force.
TEST_F(CollectorTest, RevokedMachinesAreRefusedAndTheListIsReadAgainWhenItChanges) {
    const std::string& d = certDir.path();
    tlstest::ClientCertificate node1 = tlstest::makeClientCertificate(d, "node1", "node1", {"node1"});
    tlstest::ClientCertificate node2 = tlstest::makeClientCertificate(d, "node2", "node2", {"node2"});
    const std::string none = tlstest::makeRevocationList(d, "none");
    // Made after the empty list, whose file is a separate one, so the rows can switch between a
    // state with node1 revoked and one without.
    const std::string node1Revoked = tlstest::makeRevocationList(d, "node1-revoked", {node1.cert});
    const std::string crl = dir / "machines.crl";
    // The collector watches a copy in another directory, which the rows replace; the lists made
    // above stay unchanged as sources.
    testutil::writeFile(crl, readFile(none));
    start({"--client-crl", crl}, {certs.ca, {}});
    EXPECT_TRUE(collector->waitForLog(" - client CRL " + crl + ": 1 list, 0 revoked certificates\n"))
        << collector->log();

    // Made after node1's revocation: it lists node1 too.
    const std::string expired = tlstest::makeRevocationList(d, "expired", {}, true);
    const std::string notYetValid = tlstest::makeRevocationList(d, "not-yet-valid", {}, false, true);
    // A marker that no row uses as file contents; the loop creates a FIFO when it meets it.
    const std::string fifo = "(a FIFO)";
    struct Row {
        const char* name;
        std::string replacement;  // the list file's new bytes; empty: unchanged
        bool node1Stored;
        std::string logged;  // after the replacement
        bool node2Stored = true;
        std::string failed = "";  // the handshake's refusal when node2 is refused
    };
    const std::string kept = "; the lists read before stay in force\n";
    // The rows build on one another, since the collector keeps running and a list stays in force
    // until a usable one replaces it. That is why node1 remains refused after the broken file: the
    // list that revokes it still counts. In the last row node1 remains accepted for the same
    // reason.
    const std::vector<Row> rows = {
        {"nothing revoked", "", true, ""},
        {"node1 revoked", readFile(node1Revoked), false,
         " - read the client CRL " + crl + " again: 1 list, 1 revoked certificates\n"},
        {"a broken file keeps the lists before", "-----BEGIN X509 CRL-----\n", false,
         " - cannot use the changed client CRL " + crl + ": "},
        // Standard checking: a list past its next update refuses everyone,
        // and the line that reports its reading says so.
        {"a list past its next update", readFile(expired), false,
         " - read the client CRL " + crl + " again: 1 list, 1 revoked certificates; a list is past its next "
         "update: every certificate of its authority is refused until a newer one is in place\n",
         false, "CRL has expired"},
        // The same for a list whose validity begins after this host's clock
        // (one host's clock or the other's is off): said in its line.
        {"a list not yet valid", readFile(notYetValid), false,
         " - read the client CRL " + crl + " again: 1 list, 1 revoked certificates; a list is not yet valid (from "
         "2099-01-01T00:00:00Z by this host's clock): every certificate of its authority is refused until then; "
         "check the clocks of this host and of the one that made it\n",
         false, "CRL is not yet valid"},
        {"the list without node1 again", readFile(none), true,
         " - read the client CRL " + crl + " again: 1 list, 0 revoked certificates\n"},
        // Opened without waiting for a writer, refused, and no handshake
        // waits for it.
        {"a FIFO put in its place", fifo, true,
         " - cannot use the changed client CRL " + crl + ": not a regular file; the lists read before stay in "
         "force\n"},
    };
    // Starts at 10, so the seven rows get the dates 20240310 to 20240316 without needing a leading
    // zero.
    int day = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t from = collector->log().size();
        if (!row.replacement.empty()) {
            // A new file renamed over the old one, as an operator installs it.
            if (row.replacement == fifo) ASSERT_EQ(mkfifo((crl + ".new").c_str(), 0600), 0);
            else testutil::writeFile(crl + ".new", row.replacement);
            // A rename replaces the name in one step, so the collector finds either the old file
            // or the complete new one, never half of it.
            ASSERT_EQ(rename((crl + ".new").c_str(), crl.c_str()), 0);
        }
        const std::string name1 = "node1/2024/daemon.log.202403" + std::to_string(day) + ".qlf.gz";
        // The counter goes up here and not in the line before, so both machines' names in a row
        // carry the same date.
        const std::string name2 = "node2/2024/daemon.log.202403" + std::to_string(day++) + ".qlf.gz";
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, name1, "data", node1), row.node1Stored ? "4" : "");
        EXPECT_EQ(tlstest::upload(collector->port(), certs.ca, name2, "data", node2), row.node2Stored ? "4" : "");
        const std::string refused = " refused: the client certificate of \"node1\" (serial ";
        // The refusal's line may follow the client's end of the connection.
        if (!row.logged.empty()) {
            EXPECT_TRUE(collector->waitForLog(row.logged, from)) << collector->log();
        }
        // When node2 is refused as well, the whole list is unusable for checking and the handshake
        // fails with the reason from the certificate check. The line that names node1 as revoked
        // is expected only where the list itself is in order.
        if (!row.node2Stored) {
            EXPECT_TRUE(collector->waitForLog(
                " handshake failed: the client certificate is not accepted: " + row.failed + "\n", from))
                << collector->log();
        } else if (!row.node1Stored) {
            EXPECT_TRUE(collector->waitForLog(refused, from)) << collector->log();
        }
        std::string log = collector->log().substr(from);
        // One of these rows leaves the reason open in its expected text, so the end of that line,
        // which says that the old lists stay, is checked here.
        if (row.logged.find("cannot use") != std::string::npos) {
            EXPECT_NE(log.find(kept), std::string::npos) << log;
        }
        if (row.node1Stored) {
            EXPECT_EQ(log.find(refused), std::string::npos) << log;
            EXPECT_NE(log.find(" stored " + name1 + " (4 bytes)\n"), std::string::npos) << log;
        } else if (row.node2Stored) {
            size_t at = log.find(refused);
            // The text ") is revoked" has 12 characters. Finding it 12 places before the line end
            // proves that it closes the same line that names node1, whatever the serial number
            // between them is.
            EXPECT_EQ(log.find(") is revoked\n", at), log.find('\n', at) - 12) << log;
            // A revoked machine is turned away before its upload name is taken, so that name must
            // not turn up in the log at all.
            EXPECT_EQ(log.find(name1), std::string::npos) << log;
        }
        // Checks both directions at once: node2's line must be there when it is accepted and must
        // be missing when it is not.
        EXPECT_EQ(log.find(" stored " + name2 + " (4 bytes)\n") != std::string::npos, row.node2Stored) << log;
    }
}

}  // namespace
