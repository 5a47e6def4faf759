// The S3 client against a real store (the test suite's Ceph gateway on
// loopback): what it stores is what it was given, listings are whole, and
// the store's refusals come back as errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "objectstore/s3.h"
#include "s3_test_support.h"
#include "objectstore/sigv4.h"
#include "testutil.h"

namespace {

// The same seed gives the same bytes on every run, since the standard fixes mt19937's output, so a
// failure can be repeated. Each char keeps the low 8 bits of one draw, so the data is binary, zero
// bytes included, and not just text.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A temporary file holding BYTES, open for reading.
class TemporaryFile {
public:
    // mkstemp writes the chosen name over the X's, which is why path is a writable array and not a
    // pointer to a literal. Unlinking at once leaves the descriptor as the file's only handle, so
    // nothing stays in /tmp even if a test aborts. After the write the offset stands at the end of
    // the data: a reader must seek or read at explicit offsets.
    explicit TemporaryFile(const std::string& bytes) {
        char path[] = "/tmp/quarld-s3-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~TemporaryFile() { close(fd_); }
    // The descriptor stays owned by this object and is valid only while it lives, so the object
    // must outlast any putFile that reads from it.
    int fd() const { return fd_; }

private:
    int fd_;
};

// A loopback port that was free a moment ago: bound, then closed again.
int closedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port. getsockname then reads
    // the pick back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(S3ClientTest, StoredObjectsComeBackByteForByteAndAreReplacedByName) {
    REQUIRE_S3_TEST_STORE(store);
    S3Client client(freshTestBucket(store), store.credentials);
    struct Case {
        const char* key;
        std::string bytes;
        bool fromFile;
        // Read only for rows with fromFile set: it picks between passing putFile the real SHA-256
        // and passing it an empty string. The rows run from 3 MiB down to an empty object, and the
        // last key holds a space, +, =, & and ~, which must survive URL encoding and request
        // signing alike.
        bool hashGiven;
    } cases[] = {
        {"node1/2026/node1.20261217.qlf.gz", randomBytes(3 << 20, 1), true, true},
        {"node1/2026/node1.20261218.qlf.gz", randomBytes(100000, 2), true, false},
        {"node2/2026/empty.qlf.gz", "", true, true},
        {"index.html", "<html></html>\n", false, false},
        {"odd name/2026/a+b=c&d~e.qlf.gz", "x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        S3Outcome put;
        if (c.fromFile) {
            TemporaryFile file(c.bytes);
            put = client.putFile(c.key, file.fd(), static_cast<long long>(c.bytes.size()),
                                 c.hashGiven ? sha256Hex(c.bytes) : "");
        } else {
            put = client.putBytes(c.key, c.bytes, "text/html");
        }
        ASSERT_TRUE(put.ok) << put.error;
        std::string back;
        S3Outcome got = client.get(c.key, &back);
        ASSERT_TRUE(got.ok) << got.error;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of up to 3
        // MiB of binary data.
        EXPECT_TRUE(back == c.bytes) << back.size() << " bytes back of " << c.bytes.size();
    }
    std::string replacement = "the second upload of that day";
    // The first key held 3 MiB and now gets 29 bytes, so anything left of the old object would
    // show in the comparison below.
    ASSERT_TRUE(client.putBytes(cases[0].key, replacement, "").ok);
    std::string back;
    ASSERT_TRUE(client.get(cases[0].key, &back).ok);
    EXPECT_EQ(back, replacement);
}

// Requests one after the other go out on one kept connection; requests from
// several threads at once on a pool shared by two clients open no more
// connections than there were requests at once, and a pool keeps no more
// idle than its bound once they are over.
TEST(S3ClientTest, RequestsReuseTheirConnectionsWithinTheirPoolsBound) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    const std::string bytes = randomBytes(20000, 5);
    // Each round makes a put, a get and a head, so 20 rounds make 60 requests and the listing
    // after them the 61st. The objects stay in the bucket for the threads further down to read.
    for (int i = 0; i < 20; ++i) {
        const std::string key = "node1/2026/day" + std::to_string(i) + ".qlf.gz";
        TemporaryFile file(bytes);
        ASSERT_TRUE(client.putFile(key, file.fd(), static_cast<long long>(bytes.size()), sha256Hex(bytes)).ok);
        std::string back;
        ASSERT_TRUE(client.get(key, &back).ok);
        EXPECT_TRUE(back == bytes);
        ASSERT_TRUE(client.head(key).ok);
    }
    std::vector<S3Object> listed;
    ASSERT_TRUE(client.list("node1/", &listed).ok);
    EXPECT_EQ(listed.size(), 20u);
    EXPECT_EQ(client.connections().connectionsOpened(), 1);  // 61 requests
    EXPECT_EQ(client.connections().idle(), 1u);

    // The bound of 2 is below the 4 threads, so a burst can have more connections to give back
    // than the pool may keep.
    auto pool = std::make_shared<StoreConnections>(2);
    S3Client first(bucket, store.credentials, pool), second(bucket, store.credentials, pool);
    const int threads = 4, each = 15;
    std::vector<std::thread> running;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            // Odd threads use one client and even threads the other, so both clients draw on the
            // pool at the same time.
            const S3Client& mine = t % 2 ? first : second;
            for (int i = 0; i < each; ++i) {
                std::string back;
                // The index wraps over the 20 stored objects: thread 1 starts at day15 and at i =
                // 5 reaches 20 % 20, day0. Threads may read the same object together, which is
                // harmless as none of them writes.
                if (!mine.get("node1/2026/day" + std::to_string((t * each + i) % 20) + ".qlf.gz", &back).ok ||
                    back != bytes)
                    ++failed;
            }
        });
    for (std::thread& thread : running) thread.join();
    EXPECT_EQ(failed, 0);
    // Up to one connection per thread at its busiest, and those a burst
    // past the bound closed made again (how many depends on how the threads
    // meet: some 8 on a quiet machine, 18 seen under load); never one per
    // request (60).
    EXPECT_LE(pool->connectionsOpened(), 30);
    EXPECT_EQ(pool->idle(), 2u);
}

TEST(S3ClientTest, AStreamedHashThatDoesNotMatchTheBytesIsRefusedAndStoresNothing) {
    REQUIRE_S3_TEST_STORE(store);
    S3Client client(freshTestBucket(store), store.credentials);
    std::string bytes = randomBytes(50000, 3);
    TemporaryFile file(bytes);
    S3Outcome put = client.putFile("node1/2026/bad.qlf.gz", file.fd(), static_cast<long long>(bytes.size()),
                                   sha256Hex("other bytes"));
    EXPECT_FALSE(put.ok);
    // A 400 is an HTTP answer, so the mismatch was found by the store and not by the client before
    // sending.
    EXPECT_EQ(put.httpStatus, 400) << put.error;
    std::string back;
    EXPECT_EQ(client.get("node1/2026/bad.qlf.gz", &back).httpStatus, 404);
}

TEST(S3ClientTest, AFileShorterThanItsSizeIsNotSent) {
    REQUIRE_S3_TEST_STORE(store);
    S3Client client(freshTestBucket(store), store.credentials);
    TemporaryFile file("short");
    // The size claims 1000 bytes where the file holds 5. The hash does match those 5, so the short
    // read is what has to fail the put.
    S3Outcome put = client.putFile("node1/2026/short.qlf.gz", file.fd(), 1000, sha256Hex("short"));
    EXPECT_FALSE(put.ok);
    EXPECT_NE(put.error.find("cannot read the data to send"), std::string::npos) << put.error;
    std::string back;
    EXPECT_EQ(client.get("node1/2026/short.qlf.gz", &back).httpStatus, 404);
}

TEST(S3ClientTest, ListingsAreWholeAcrossPagesAndInKeyOrder) {
    REQUIRE_S3_TEST_STORE(store);
    S3Client client(freshTestBucket(store), store.credentials);
    // More than one page of the store's 1,000 keys.
    std::vector<std::string> keys;
    for (int machine = 0; machine < 3; ++machine)
        for (int day = 0; day < 350; ++day) {
            char key[64];
            // The day is padded to four digits so that the order of creation is also byte order:
            // 0009 sorts before 0010, while a bare 10 would sort before 9. The comparison by index
            // below depends on this.
            snprintf(key, sizeof key, "node%d/2026/node%d.2026%04d.qlf.gz", machine, machine, day);
            keys.push_back(key);
        }
    std::vector<std::thread> writers;
    for (size_t part = 0; part < 8; ++part)
        writers.emplace_back([&, part] {
            // Each thread takes every eighth key, part 3 writing 3, 11, 19 and so on, so no key is
            // written twice and the keys arrive out of order. Each object's content is its own
            // key, which gives the size check below its expected value.
            for (size_t i = part; i < keys.size(); i += 8) EXPECT_TRUE(client.putBytes(keys[i], keys[i], "").ok);
        });
    for (auto& writer : writers) writer.join();
    std::vector<S3Object> listed;
    S3Outcome outcome = client.list("", &listed);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    // Must stop the test on a mismatch, because the loop indexes listed by the positions of keys.
    ASSERT_EQ(listed.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(listed[i].key, keys[i]);
        EXPECT_EQ(listed[i].size, static_cast<long long>(keys[i].size()));
        EXPECT_FALSE(listed[i].etag.empty());
    }
    // The vector still holds the 1,050 entries of the full listing, so a count of 350 also shows
    // that list replaces its contents and does not append.
    ASSERT_TRUE(client.list("node1/", &listed).ok);
    EXPECT_EQ(listed.size(), 350u);
    ASSERT_TRUE(client.remove(keys[0]).ok);
    ASSERT_TRUE(client.list("node0/", &listed).ok);
    EXPECT_EQ(listed.size(), 349u);
}

TEST(S3ClientTest, RefusalsAndAnUnreachableStoreAreErrorsWithoutTheSecret) {
    REQUIRE_S3_TEST_STORE(store);
    S3Settings bucket = freshTestBucket(store);
    S3Credentials wrong = store.credentials;
    wrong.secretAccessKey = "not-the-secret-0123456789";
    S3Outcome refused = S3Client(bucket, wrong).putBytes("node1/2026/x.qlf.gz", "x", "");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.httpStatus, 403);
    EXPECT_NE(refused.error.find("HTTP 403 SignatureDoesNotMatch"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find(wrong.secretAccessKey), std::string::npos);

    S3Credentials unknown = {"NOSUCHKEY0000000000", "whatever", ""};
    S3Outcome unknownKey = S3Client(bucket, unknown).putBytes("node1/2026/x.qlf.gz", "x", "");
    EXPECT_EQ(unknownKey.httpStatus, 403) << unknownKey.error;

    S3Settings missing = bucket;
    missing.bucket = "quarld-no-such-bucket";
    std::string back;
    // The credentials are good here, so the 404 comes from the bucket name alone.
    EXPECT_EQ(S3Client(missing, store.credentials).get("a", &back).httpStatus, 404);

    S3Settings nowhere = bucket;
    nowhere.endpoint = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    nowhere.connectTimeoutSeconds = 2;
    S3Outcome down = S3Client(nowhere, store.credentials).putBytes("a", "x", "");
    EXPECT_FALSE(down.ok);
    // Status 0 stands for no HTTP answer at all, which tells an unreachable store from one that
    // refused.
    EXPECT_EQ(down.httpStatus, 0);
    EXPECT_FALSE(down.error.empty());
}

TEST(S3ClientTest, CredentialsComeFromTheEnvironmentOrAPrivateFile) {
    REQUIRE_S3_TEST_STORE(store);
    testutil::TempDir directory;
    const std::string file = writeCredentialsFile(directory / "credentials", store.credentials.accessKeyId,
                                                  store.credentials.secretAccessKey);
    S3Credentials loaded;
    std::string error;
    // Set explicitly, so the check does not depend on the mode the helper gave the file. Group and
    // others can read it now, and loading must fail with the mode named in the message.
    chmod(file.c_str(), 0644);
    EXPECT_FALSE(loadS3Credentials(file, &loaded, &error));
    EXPECT_NE(error.find("mode 0644"), std::string::npos) << error;
    chmod(file.c_str(), 0600);
    ASSERT_TRUE(loadS3Credentials(file, &loaded, &error)) << error;
    // A signed request that the store accepts shows that both halves of the credentials were
    // loaded intact.
    EXPECT_TRUE(S3Client(freshTestBucket(store), loaded).putBytes("a", "x", "").ok);

    setenv("AWS_ACCESS_KEY_ID", store.credentials.accessKeyId.c_str(), 1);
    // Removed explicitly, since a value inherited from the caller's environment would hide the
    // case of a missing secret.
    unsetenv("AWS_SECRET_ACCESS_KEY");
    EXPECT_FALSE(loadS3Credentials("", &loaded, &error));
    EXPECT_NE(error.find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
    setenv("AWS_SECRET_ACCESS_KEY", store.credentials.secretAccessKey.c_str(), 1);
    ASSERT_TRUE(loadS3Credentials("", &loaded, &error)) << error;
    EXPECT_EQ(loaded.secretAccessKey, store.credentials.secretAccessKey);
}

}  // namespace

namespace {

// True when a connection to the loopback PORT waits in its listener's queue
// or holds bytes not yet read (the rx_queue of /proc/net/tcp and tcp6).
bool somethingWaitsAt(int port) {
    char local[8];
    // The kernel's tables print ports as four uppercase hex digits, so 8080 becomes ":1F90". With
    // the colon in front, a suffix match finds the port whatever the address before it.
    snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A table that does not exist, such as tcp6 on a machine without IPv6, counts as empty.
        for (const std::string& line : testutil::linesOf(testutil::fileExists(table) ? testutil::readFile(table) : "")) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            char address[64], remote[64], queues[32];
            unsigned state;
            // Also skips the heading line, where "st" is no hex number and the scan stops after
            // two fields. The widths leave room for the terminating zero in each buffer.
            if (sscanf(line.c_str(), "%*s %63s %63s %x %31s", address, remote, &state, queues) != 4) continue;
            std::string_view at(address), counts(queues);
            size_t colon = counts.find(':');
            // Only the local column is compared, so the client's end of the same connection, which
            // has the port in its remote column, does not count. The number after the colon is
            // hex: "00000000:0000001A" means 26 waiting.
            if (at.ends_with(local) && colon != std::string_view::npos &&
                std::strtoul(std::string(counts.substr(colon + 1)).c_str(), nullptr, 16) > 0)
                return true;
        }
    }
    return false;
}

TEST(S3ClientTest, AGatewayStoppedDuringAPutStoresNothingAndAnotherGatewayServesTheSameBucket) {
    REQUIRE_S3_TEST_STORE(store);
    S3Settings bucket = freshTestBucket(store);
    // The process id keeps the gateway names of test runs going on at the same time apart.
    S3TestGateway gateway(store, "client" + std::to_string(getpid()));
    ASSERT_TRUE(gateway.running());
    S3Settings throughOwn = bucket;
    throughOwn.endpoint = gateway.endpoint();
    S3Client own(throughOwn, store.credentials), shared(bucket, store.credentials);

    ASSERT_TRUE(shared.putBytes("node1/2026/a.qlf.gz", "one", "").ok);
    std::string back;
    // Reading through one gateway what was stored through the other shows that both serve the same
    // bucket before the failure is staged.
    ASSERT_TRUE(own.get("node1/2026/a.qlf.gz", &back).ok);
    EXPECT_EQ(back, "one");

    std::string bytes = randomBytes(8 << 20, 4);
    TemporaryFile file(bytes);
    // Paused before the sender starts, so the gateway cannot answer the put before it is stopped.
    gateway.pause();
    S3Outcome put;
    std::thread sender([&] { put = own.putFile("node1/2026/b.qlf.gz", file.fd(), 8 << 20, sha256Hex(bytes)); });
    // The request is in the paused gateway's socket queue when it is killed.
    int gatewayPort = std::atoi(gateway.endpoint().substr(gateway.endpoint().rfind(':') + 1).c_str());
    // Stopping the gateway before the request arrived would test only a refused connection. This
    // is an EXPECT on purpose: an ASSERT would return while sender is still joinable, and
    // destroying such a thread ends the whole process.
    EXPECT_TRUE(testutil::waitFor([&] { return somethingWaitsAt(gatewayPort); }, 20));
    gateway.stop();
    // The sender thread writes put, so it may be read only after this join.
    sender.join();
    EXPECT_FALSE(put.ok);
    EXPECT_EQ(put.httpStatus, 0) << put.error;
    EXPECT_EQ(shared.get("node1/2026/b.qlf.gz", &back).httpStatus, 404);

    ASSERT_TRUE(gateway.restart());
    // The same descriptor is sent a second time, so putFile must deliver the file from its start
    // wherever the broken attempt left off. The client is the same one too, so the restarted
    // gateway has to answer at its former endpoint.
    S3Outcome again = own.putFile("node1/2026/b.qlf.gz", file.fd(), 8 << 20, sha256Hex(bytes));
    ASSERT_TRUE(again.ok) << again.error;
    ASSERT_TRUE(shared.get("node1/2026/b.qlf.gz", &back).ok);
    EXPECT_TRUE(back == bytes);
}

}  // namespace
