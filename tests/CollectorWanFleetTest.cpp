// A fleet across a WAN against the collector as it ships: the real
// ROOT/bin/quarl-collector with its default slots and listen backlog, under
// the descriptor limit that its systemd unit sets, takes a few hundred
// uploads held open at once on slow links, stores each byte for byte and
// refuses none, while the bounds per certificate and per address still hold.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "tls_test_support.h"

namespace fs = std::filesystem;

namespace {

// The value of LimitNOFILE= in a unit's text, soft and hard alike (a
// "SOFT:HARD" pair gives the hard one to both, as only that matters for
// what the collector may raise itself to); 0 when the unit sets none or not
// a number.
unsigned long long unitOpenFilesLimit(const std::string& unitText) {
    unsigned long long limit = 0;
    for (const std::string& line : testutil::linesOf(unitText)) {
        const std::string key = "LimitNOFILE=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (size_t colon = value.find(':'); colon != std::string::npos) value = value.substr(colon + 1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 0;
        limit = std::stoull(value);
    }
    return limit;
}

// Whether a child of this process may set its descriptor limit to LIMIT.
bool canSetOpenFilesLimit(unsigned long long limit) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit wanted{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        _exit(setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Descriptors the collector holds now.
size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Bytes of one machine's copy: its own, so that an upload stored under
// another's name or out of order shows.
std::string copyOf(int machine, size_t size) {
    std::mt19937 random(static_cast<unsigned>(machine) * 2654435761u + 1);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// The data in 1 KiB records as quarld writes them, in BURSTS bursts spread
// over HOLD (a slow link delivers a few records at a time), then the end
// marker; the reply.
std::string trickle(tlstest::UploadClient& client, const std::string& data, std::chrono::milliseconds hold,
                    int bursts = 6) {
    const size_t perBurst = (data.size() + static_cast<size_t>(bursts) - 1) / static_cast<size_t>(bursts);
    for (size_t at = 0; at < data.size(); at += perBurst) {
        std::this_thread::sleep_for(hold / bursts);
        const size_t end = std::min(data.size(), at + perBurst);
        for (size_t record = at; record < end; record += 1024)
            if (!client.write(std::string_view(data).substr(record, std::min<size_t>(1024, end - record)))) return "";
    }
    if (!client.write("QUARLTERMINATOR")) return "";
    return client.read();
}

// Whether the collector closed the connection at once.
bool closedByCollector(int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(CollectorWanFleetTest, TheUnitsLimitAndTheDefaultsHoldAFleetOnSlowLinks) {
    const unsigned long long limit = unitOpenFilesLimit(
        testutil::readFile(std::string(QUARLD_SOURCE_DIR) + "/packaging/systemd/quarl-collector.service"));
    ASSERT_GT(limit, 0u) << "quarl-collector.service sets no LimitNOFILE=";
    // A host whose hard limit is below the unit's (a container without
    // CAP_SYS_RESOURCE) gives the collector its own hard limit instead: a
    // lower limit only makes the check stricter.
    unsigned long long applied = limit;
    if (!canSetOpenFilesLimit(limit)) {
        rlimit own{};
        getrlimit(RLIMIT_NOFILE, &own);
        applied = own.rlim_max;
    }
    RecordProperty("LimitNOFILE of the unit", std::to_string(limit));
    RecordProperty("descriptor limit applied", std::to_string(applied));

    testutil::TempDir root, certDir;
    const tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "storage");
    fs::copy_file(QUARL_COLLECTOR_BINARY, root / "bin/quarl-collector");

    // The fleet: machines 8 to a /24 (a network's share of the handshake
    // places is 16), each with its own address and certificate; and the
    // machines that try the bounds per certificate and per address.
    constexpr int MACHINES = 240;
    std::vector<std::string> names;
    for (int m = 0; m < MACHINES; ++m) names.push_back("m-" + std::to_string(m));
    names.push_back("greedy");
    for (int m = 0; m < 4; ++m) names.push_back("shared-" + std::to_string(m));
    const std::vector<tlstest::ClientCertificate> identities = tlstest::makeClientCertificates(certDir.path(), names);
    auto addressOf = [](int m) { return "127.20." + std::to_string(m / 8 + 1) + "." + std::to_string(m % 8 + 1); };
    auto nameOf = [](const std::string& machine, int day) {
        return machine + "/2024/daemon.log.202403" + (day < 10 ? "0" : "") + std::to_string(day) + ".qlf.gz";
    };

    tlstest::CollectorLaunch launch;
    launch.clientCa = certs.ca;
    launch.program = root / "bin/quarl-collector";
    launch.openFilesLimit = applied;
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, root / "storage",
                                        root / "collector.log", {}, launch);

    // Arrivals 2 ms apart, as a busy fleet's; at most 32 handshakes in
    // flight, as many as a fleet 150 ms away has at 222 uploads/s (the
    // places are 64: a slower host must not turn this into a flood of
    // handshakes). Each machine sends its name and waits until the whole
    // fleet is connected, so every upload holds its serving slot at once,
    // then trickles its copy over 0.3 to 0.5 s.
    std::counting_semaphore<32> handshakes(32);
    std::latch connected(MACHINES + 1);
    std::vector<std::string> copies(MACHINES), replies(MACHINES);
    std::vector<std::thread> fleet;
    const auto begun = std::chrono::steady_clock::now();
    for (int m = 0; m < MACHINES; ++m) {
        copies[m] = copyOf(m, 20000 + static_cast<size_t>(m) * 397 % 20000);
        fleet.emplace_back([&, m] {
            std::this_thread::sleep_until(begun + std::chrono::milliseconds(2 * m));
            handshakes.acquire();
            std::unique_ptr<tlstest::UploadClient> client;
            try {
                client = std::make_unique<tlstest::UploadClient>(collector.port(), certs.ca, identities[m],
                                                                 addressOf(m));
            } catch (const std::exception&) {
            }
            handshakes.release();
            bool named = client && client->connected() && client->write(nameOf(names[m], 5));
            connected.count_down();
            if (!named) return;
            connected.wait();
            replies[m] = trickle(*client, copies[m], std::chrono::milliseconds(300 + m * 37 % 200));
        });
    }
    connected.arrive_and_wait();
    const size_t descriptorsAtPeak = openDescriptors(collector.pid());

    // One certificate from three addresses: two slots, the third refused.
    std::vector<std::unique_ptr<tlstest::UploadClient>> greedy;
    for (int c = 0; c < 3; ++c) {
        greedy.push_back(std::make_unique<tlstest::UploadClient>(collector.port(), certs.ca, identities[MACHINES],
                                                                 "127.30." + std::to_string(c + 1) + ".1"));
        greedy.back()->write(nameOf("greedy", 5 + c));
    }
    // Four machines behind one address: the fifth connection is refused.
    std::vector<std::unique_ptr<tlstest::UploadClient>> shared;
    for (int c = 0; c < 4; ++c) {
        shared.push_back(std::make_unique<tlstest::UploadClient>(collector.port(), certs.ca,
                                                                 identities[MACHINES + 1 + c], "127.31.1.1"));
        ASSERT_TRUE(shared.back()->connected());
        ASSERT_TRUE(shared.back()->write(nameOf("shared-" + std::to_string(c), 5)));
    }
    int fifth = tlstest::plainConnection(collector.port(), "127.31.1.1", 30);
    EXPECT_TRUE(closedByCollector(fifth));
    close(fifth);
    EXPECT_TRUE(collector.waitForLog("refused: 4 connections from 127.31.1.1 are being served already\n"))
        << collector.log();
    EXPECT_TRUE(collector.waitForLog("refused: its certificate holds 2 connection slots already\n"))
        << collector.log();
    const std::string small = "a probe's copy";
    int greedyStored = 0;
    for (auto& client : greedy) {
        client->write(small);
        client->write("QUARLTERMINATOR");
        greedyStored += client->read() == std::to_string(small.size()) ? 1 : 0;
    }
    EXPECT_EQ(greedyStored, 2);
    for (auto& client : shared) {
        ASSERT_TRUE(client->write(small));
        ASSERT_TRUE(client->write("QUARLTERMINATOR"));
        EXPECT_EQ(client->read(), std::to_string(small.size()));
    }

    for (std::thread& thread : fleet) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    int acknowledged = 0;
    for (int m = 0; m < MACHINES; ++m) {
        SCOPED_TRACE(names[m]);
        EXPECT_EQ(replies[m], std::to_string(copies[m].size()));
        acknowledged += replies[m] == std::to_string(copies[m].size()) ? 1 : 0;
        const std::string stored = root / ("storage/" + nameOf(names[m], 5));
        EXPECT_TRUE(testutil::fileExists(stored) && testutil::readFile(stored) == copies[m]);
    }
    EXPECT_EQ(tlstest::filesBelow(root / "storage").size(), static_cast<size_t>(MACHINES + 2 + 4));
    const std::string log = collector.log();
    EXPECT_EQ(testutil::countOf(log, " stored "), static_cast<size_t>(MACHINES + 2 + 4)) << log;
    // Nothing refused, dropped or failed but the two probes' excess.
    EXPECT_EQ(testutil::countOf(log, "refused"), 2u) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("not logged one by one"), std::string::npos) << log;
    // What the descriptor plan of the defaults counts (docs/collector.md):
    // 64 + 64 for the handshake places + 5 per serving slot.
    EXPECT_LE(descriptorsAtPeak, static_cast<size_t>(64 + 64 + 5 * 256));
    RecordProperty("uploads held at once", MACHINES);
    RecordProperty("collector descriptors at the peak", static_cast<int>(descriptorsAtPeak));
    RecordProperty("acknowledged", acknowledged);
    RecordProperty("seconds", std::to_string(seconds));
}
