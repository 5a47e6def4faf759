// The daemon on a crowded machine: thousands of processes, a thousand network
// interfaces, hundreds of disks. The passes must stay correct (every process
// counted, every interface and device in the record, the file one JSON
// document); what they cost is the benchmark's business, so the tests only
// record their times as test properties.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "daemons/DiskDaemon.h"
#include "daemons/ioconf.h"
#include "daemons/pass.h"
#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "logger/logger.h"
#include "qlf_documents.h"
#include "testutil.h"

using nlohmann::json;
using testutil::makeInstallRoot;
using testutil::readFile;
using testutil::runProcess;
using testutil::measurements;
using testutil::onlyLogFile;
using testutil::TempDir;

namespace {

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Sleeping processes, children of one leader in a process group of its own.
// The leader, a fork of this test program, starts them with clone(CLONE_VM):
// a fork of a program of this size for each would take most of a minute.
// Each is a process of its own, with its own /proc/<pid>/stat, that sleeps
// until it is killed. When this object goes (or the test program dies and the
// pipe closes) the leader kills and reaps every one of them and ends.
class SleepingProcesses {
public:
    explicit SleepingProcesses(int count) {
        int ready[2], stop[2];
        if (pipe(ready) != 0) return;
        if (pipe(stop) != 0) return;
        leader_ = fork();
        if (leader_ == 0) {
            setpgid(0, 0);
            close(ready[0]);
            close(stop[1]);
            constexpr size_t STACK = 16384;
            char* stacks = static_cast<char*>(malloc(STACK * static_cast<size_t>(count)));
            std::vector<pid_t> children;
            for (int i = 1; i < count && stacks; ++i) {
                pid_t child = clone(sleepForever, stacks + STACK * static_cast<size_t>(i), CLONE_VM | SIGCHLD,
                                    nullptr);
                if (child < 0) break;
                children.push_back(child);
            }
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) byte = 0;
            while (read(stop[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (pid_t child : children) kill(child, SIGKILL);
            for (pid_t child : children) waitpid(child, nullptr, 0);
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        if (leader_ > 0) {
            char byte = 0;
            started_ = read(ready[0], &byte, 1) == 1;
        }
        close(ready[0]);
    }
    ~SleepingProcesses() {
        if (stop_ >= 0) close(stop_);
        if (leader_ > 0) waitpid(leader_, nullptr, 0);
    }
    SleepingProcesses(const SleepingProcesses&) = delete;
    SleepingProcesses& operator=(const SleepingProcesses&) = delete;
    bool started() const { return started_; }

private:
    // Runs on a small stack of its own in the leader's memory: nothing but
    // the pause system call.
    __attribute__((no_sanitize("address", "undefined"))) static int sleepForever(void*) {
        for (;;) syscall(SYS_pause);
        return 0;
    }

    pid_t leader_ = -1;
    int stop_ = -1;
    bool started_ = false;
};

// A network namespace of the test's own, deleted at the end of scope.
class NetworkNamespace {
public:
    NetworkNamespace() {
        std::mt19937 random(std::random_device{}());
        name_ = "quarld-load-" + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
        auto result = runProcess({"/usr/bin/ip", "netns", "add", name_});
        created_ = result.exitStatus == 0;
        why_ = result.err;
    }
    ~NetworkNamespace() {
        if (created_) runProcess({"/usr/bin/ip", "netns", "delete", name_});
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    bool created() const { return created_; }
    const std::string& name() const { return name_; }
    const std::string& why() const { return why_; }

private:
    std::string name_;
    bool created_ = false;
    std::string why_;
};

}  // namespace

TEST(LoadTest, FiveThousandMoreProcessesAreAllCountedForPageFaults) {
    TempDir root;
    std::string binary = makeInstallRoot(root);
    auto start = std::chrono::steady_clock::now();
    SleepingProcesses crowd(5000);
    ASSERT_TRUE(crowd.started());
    testing::Test::RecordProperty("start_5000_ms", std::to_string(millisecondsSince(start)));

    start = std::chrono::steady_clock::now();
    auto run = runProcess({binary, "-v", "-i", "2", "-pc", "1", "-pr", "1", "-pd", "0", "-pn", "0"});
    testing::Test::RecordProperty("two_passes_ms", std::to_string(millisecondsSince(start)));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // "%d page faults in %d processes", once at start-up and once per memory pass.
    size_t lines = 0;
    for (size_t at = run.out.find(" page faults in "); at != std::string::npos;
         at = run.out.find(" page faults in ", at + 1)) {
        ++lines;
        EXPECT_GE(std::stoi(run.out.substr(at + 16)), 5000) << run.out.substr(at, 40);
    }
    EXPECT_EQ(lines, 3u);
    auto records = measurements(json::parse(readFile(onlyLogFile(root))));
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record["r"][0].size(), 7u);
}

TEST(LoadTest, AThousandNetworkInterfacesAreAllInTheHeaderAndTheRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace with dummy interfaces needs root";
    if (!testutil::fileExists("/usr/bin/ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
    NetworkNamespace ns;
    if (!ns.created()) GTEST_SKIP() << "no network namespace: " << ns.why();
    TempDir root;
    std::string binary = makeInstallRoot(root);
    // A thousand dummy interfaces d0 ... d999; a kernel without the dummy
    // driver gets five hundred veth pairs d0/e0 ... d499/e499 instead.
    std::vector<std::string> made;
    auto makeLinks = [&](bool dummy) {
        std::string batch;
        made.clear();
        for (int i = 0; i < (dummy ? 1000 : 500); ++i) {
            std::string n = std::to_string(i);
            batch += dummy ? "link add d" + n + " type dummy\n" : "link add d" + n + " type veth peer name e" + n + "\n";
            made.push_back("d" + n);
            if (!dummy) made.push_back("e" + n);
        }
        testutil::writeFile(root / "links", batch);
        return runProcess({"/usr/bin/ip", "-n", ns.name(), "-batch", root / "links"});
    };
    auto links = makeLinks(true);
    if (links.exitStatus != 0 && links.err.find("Unknown device type") != std::string::npos) links = makeLinks(false);
    if (links.exitStatus != 0) GTEST_SKIP() << "no dummy or veth interfaces: " << links.err;

    auto start = std::chrono::steady_clock::now();
    auto run = runProcess({"/usr/bin/ip", "netns", "exec", ns.name(), binary, "-i", "1", "-pc", "0", "-pr", "0",
                           "-pd", "0", "-pn", "1"});
    testing::Test::RecordProperty("one_network_pass_ms", std::to_string(millisecondsSince(start)));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    json document = json::parse(readFile(onlyLogFile(root)));
    const json& names = document["log"][0]["header"][0]["networkinterfaces"];
    ASSERT_EQ(names.size(), 1001u);  // lo and the thousand made
    auto records = measurements(document);
    ASSERT_EQ(records.size(), 1u);
    const json& counters = records[0]["n"][0];
    EXPECT_EQ(counters.size(), 2 * 1001u);
    for (const auto& name : names) {
        SCOPED_TRACE(name.get<std::string>());
        EXPECT_TRUE(counters.contains(name.get<std::string>() + "_rx"));
        EXPECT_TRUE(counters.contains(name.get<std::string>() + "_tx"));
    }
    for (const std::string& name : made)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST(LoadTest, FiveHundredDisksAreAllInTheRecord) {
    constexpr int DEVICES = 500;
    TempDir dir;
    std::filesystem::create_directories(dir / "proc");
    // Counter k of device i: (i + 1) * (k + 1) times the reading's number.
    auto diskstats = [&](long long reading) {
        std::string text;
        for (int i = 0; i < DEVICES; ++i) {
            std::string name = "vd" + std::to_string(i);
            std::filesystem::create_directories(dir / ("sys/block/" + name));
            text += "  252 " + std::to_string(i * 16) + " " + name;
            for (long long k = 0; k < 11; ++k) text += " " + std::to_string((i + 1) * (k + 1) * reading);
            text += " 0 0 0 0\n";
        }
        testutil::writeFile(dir / "proc/diskstats", text);
    };
    resetDiskDaemonForTests();
    verboseOutput = false;
    const KernelRoots roots = {dir / "proc", dir / "sys", dir / "no-ioconf", dir / "no-local-ioconf"};

    diskstats(1);
    io_sys_init(roots);
    std::string* firstNames = nullptr;
    int firstCount = 0;
    long long* first = getDataBusMeasurement(&firstNames, &firstCount, false);
    diskstats(3);
    auto start = std::chrono::steady_clock::now();
    std::string* names = nullptr;
    int count = 0;
    long long* second = getDataBusMeasurement(&names, &count, false);
    testing::Test::RecordProperty("one_disk_reading_ms", std::to_string(millisecondsSince(start)));
    ASSERT_EQ(firstCount, DEVICES);
    ASSERT_EQ(count, DEVICES);

    std::vector<long long> differences(11 * static_cast<size_t>(count));
    diffDataBusByName(first, firstNames, firstCount, second, names, count, differences.data());
    QLF_Measurement measurement = createMeasurement(1709625660, nullptr, 0, nullptr, differences.data(), count,
                                                    names, nullptr, 0, nullptr);
    std::string text;
    appendMeasurementText(text, measurement);
    json record = json::parse(text, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << text.substr(0, 200);
    const json& disks = record["m"][0]["d"][0];
    EXPECT_EQ(disks.size(), 11u * DEVICES);
    // Read sectors are the third diskstats counter (k = 2), written sectors the seventh (k = 6).
    for (int i = 0; i < DEVICES; ++i) {
        std::string name = "vd" + std::to_string(i);
        SCOPED_TRACE(name);
        EXPECT_EQ(names[i], name);
        EXPECT_EQ(disks[name + "_rds"].get<long long>(), (i + 1) * 3 * 2);
        EXPECT_EQ(disks[name + "_wrs"].get<long long>(), (i + 1) * 7 * 2);
        EXPECT_EQ(disks[name + "_rqt"].get<long long>(), (i + 1) * 11 * 2);
    }
    delete[] first;
    delete[] firstNames;
    delete[] second;
    delete[] names;
    resetDiskDaemonForTests();
}
