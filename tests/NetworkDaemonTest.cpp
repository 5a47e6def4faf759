/*
 * Checks how network interfaces are listed and how their transmit and receive byte counts are
 * read. The fixture's tests put a hand-built ifaddrs list in place of getifaddrs and point the
 * reader at a directory tree of counter files, so the machine's own interfaces do not matter to
 * them. The fake listing functions have no context argument, so the list they return travels
 * through the global currentList, set before a test runs and cleared after it. Counter files kept
 * open between readings outlive a single call, which is why teardown closes them. The two tests at
 * the end read the real machine and need a loopback interface.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemons/NetworkDaemon.h"
#include "testutil.h"

namespace {

using testutil::withoutLineNumbers;

// An interface address list as getifaddrs builds it: one node per address,
// the link-level (AF_PACKET) node among them.
class FakeInterfaceList {
public:
    // family 0: a node without an address. A link-level node carries the
    // interface index in its sockaddr_ll, as the kernel's do.
    void add(const std::string& name, int family, int interfaceIndex = 0) {
        names_.push_back(name);
        addresses_.emplace_back();
        addresses_.back().ss_family = static_cast<sa_family_t>(family);
        // Written whatever the family is: sockaddr_storage has room for a sockaddr_ll, and the
        // default index 0 leaves the zeroed bytes as they were.
        reinterpret_cast<sockaddr_ll*>(&addresses_.back())->sll_ifindex = interfaceIndex;
        // Value-initialised, so ifa_next is null and the newest node ends the list until another
        // is added.
        nodes_.emplace_back();
        ifaddrs& node = nodes_.back();
        node.ifa_name = names_.back().data();
        node.ifa_addr = family ? reinterpret_cast<sockaddr*>(&addresses_.back()) : nullptr;
        // size() - 2 is the node before the new one: with two nodes, node 0 gets its link here. A
        // first node has none before it to link from.
        if (nodes_.size() > 1) nodes_[nodes_.size() - 2].ifa_next = &node;
    }
    // Null for an empty list, the way a successful listing without any entry looks to the caller.
    ifaddrs* head() { return nodes_.empty() ? nullptr : &nodes_.front(); }

private:
    // Deques, because nodes point at names, addresses and one another. push_back on a deque leaves
    // references to earlier elements valid, while a growing vector would move them and leave the
    // list dangling.
    std::deque<std::string> names_;
    std::deque<sockaddr_storage> addresses_;
    std::deque<ifaddrs> nodes_;
};

// Not owned. Must point at a living list whenever fakeList can be called, since that dereferences
// it without a check.
FakeInterfaceList* currentList = nullptr;

int fakeList(ifaddrs** out) {
    *out = currentList->head();
    return 0;
}
// Sets errno as a failing getifaddrs does; the expected message "Cannot allocate memory" is the
// text for ENOMEM.
int failingList(ifaddrs**) {
    errno = ENOMEM;
    return -1;
}
// Does nothing, since the nodes belong to a FakeInterfaceList; handing them to freeifaddrs would
// free memory that getifaddrs did not allocate.
void fakeRelease(ifaddrs*) {}

// The full log line expected on stderr. N stands where the line number was, so captured output has
// to go through withoutLineNumbers before it is compared.
std::string errorLine(const std::string& message) {
    return "ERROR: NetworkDaemon.cpp:N getNetworkInterfaceInformation - " + message + "\n";
}

class NetworkDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        currentList = &list_;
        setInterfaceListFunctionsForTests(fakeList, fakeRelease);
    }
    void TearDown() override {
        // The fakes are taken out before currentList becomes null, so fakeList is not left
        // installed with nothing to return.
        setInterfaceListFunctionsForTests(nullptr, nullptr);
        currentList = nullptr;
        // Kept files would otherwise carry over into the next test and spoil its count from
        // keptCounterFileInterfaces.
        closeKeptCounterFiles();
    }
    // Copies just the first interfaceCount names; slots after them hold no listed interface.
    std::vector<std::string> names(const NetworkInterfaceInformation& info) {
        return std::vector<std::string>(info.interfaceName, info.interfaceName + info.interfaceCount);
    }

    FakeInterfaceList list_;
};

// Leading blanks and a sign are accepted and text after the digits is ignored, so "  42 trailing"
// gives 42. Unlike strtoll, which clamps, an out-of-range text gives 0 along with its result code.
TEST(NetworkDaemonTestCounterText, ParsesLikeStrtoll) {
    struct Row {
        const char* text;
        CounterParseResult result;
        long long value;
    };
    // 9223372036854775807 is the largest long long and still parses; one more is out of range. An
    // empty text and a lone "-" have no digits and count as invalid, not as zero.
    const std::vector<Row> rows = {
        {"1234567890", COUNTER_OK, 1234567890},
        {"0", COUNTER_OK, 0},
        {"  42 trailing", COUNTER_OK, 42},
        {"+7", COUNTER_OK, 7},
        {"-5", COUNTER_OK, -5},
        {"9223372036854775807", COUNTER_OK, 9223372036854775807LL},
        {"9223372036854775808", COUNTER_OUT_OF_RANGE, 0},
        {"99999999999999999999", COUNTER_OUT_OF_RANGE, 0},
        {"-99999999999999999999", COUNTER_OUT_OF_RANGE, 0},
        {"", COUNTER_INVALID_ARGUMENT, 0},
        {"not-a-number", COUNTER_INVALID_ARGUMENT, 0},
        {"-", COUNTER_INVALID_ARGUMENT, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Starts at 99 so that the rows expecting 0 pass only if the parser writes the value on
        // failure too.
        long long value = 99;
        EXPECT_EQ(parseCounterText(row.text, &value), row.result);
        EXPECT_EQ(value, row.value);
    }
}

TEST_F(NetworkDaemonTest, OnlyLinkLevelEntriesCountAndVirbr0IsLeftOut) {
    list_.add("lo", AF_PACKET);
    list_.add("lo", AF_INET);
    list_.add("eth0", AF_PACKET);
    list_.add("eth0", AF_INET);
    list_.add("eth0", AF_INET6);
    list_.add("virbr0", AF_PACKET);
    // Left out like virbr0 itself, while virbr1 and the shorter virbr stay: what is left out is a
    // name that begins with virbr0.
    list_.add("virbr0-nic", AF_PACKET);
    list_.add("virbr1", AF_PACKET);
    // Its ifa_addr is null, so the family must not be read before the pointer is checked.
    list_.add("tun0", 0);
    list_.add("virbr", AF_PACKET);
    NetworkInterfaceInformation info;
    addLinkLevelInterfaces(list_.head(), &info);
    EXPECT_EQ(names(info), (std::vector<std::string>{"lo", "eth0", "virbr1", "virbr"}));
}

TEST_F(NetworkDaemonTest, AtMost1024InterfacesInListOrder) {
    // Six more than fit: veth0 to veth1023 are taken and veth1024 to veth1029 are dropped, without
    // writing past the arrays.
    for (int i = 0; i < 1030; ++i) list_.add("veth" + std::to_string(i), AF_PACKET);
    auto info = std::make_unique<NetworkInterfaceInformation>();
    addLinkLevelInterfaces(list_.head(), info.get());
    ASSERT_EQ(info->interfaceCount, 1024);
    EXPECT_EQ(info->interfaceName[0], "veth0");
    EXPECT_EQ(info->interfaceName[1023], "veth1023");
}

// tests/fixtures/sys/class/net: eth0 ordinary counters, eth1 a transmit count
// above the 64-bit range, eth2 a text that is no number, bond0 a file without
// its newline; wlan0 has no statistics directory.
TEST_F(NetworkDaemonTest, CountersFromTheStatisticsFiles) {
    for (const char* name : {"eth0", "eth1", "eth2", "bond0", "wlan0", "virbr0"}) list_.add(name, AF_PACKET);
    testing::internal::CaptureStderr();
    auto info = std::make_unique<NetworkInterfaceInformation>(
        getNetworkInterfaceInformation({.sys = testutil::fixturePath("sys")}));
    std::string err = withoutLineNumbers(testing::internal::GetCapturedStderr());

    ASSERT_EQ(names(*info), (std::vector<std::string>{"eth0", "eth1", "eth2", "bond0", "wlan0"}));
    // Both arrays run parallel to interfaceName, so position 1 is eth1 in each of them.
    const std::vector<long long> tx(info->txBytes, info->txBytes + 5);
    const std::vector<long long> rx(info->rxBytes, info->rxBytes + 5);
    // A count that cannot be read becomes 0 without harming its neighbour: eth1 has transmit 0 but
    // still receive 5.
    EXPECT_EQ(tx, (std::vector<long long>{1234567890, 0, 0, 777, 0}));
    EXPECT_EQ(rx, (std::vector<long long>{9876543210LL, 5, 0, 888, 0}));
    // The whole output is compared, so eth2's receive count of 0, which has no message, was read
    // as a number. wlan0 gives four lines: one for each file that cannot be opened, then one for
    // each count that has no text to parse.
    EXPECT_EQ(err, errorLine("out_of_range: Couldn't get txBytes for interface: eth1") +
                       errorLine("invalid_argument: Couldn't get txBytes for interface: eth2") +
                       errorLine("Error getting network information for interface: wlan0") +
                       errorLine("Error getting network information for interface: wlan0") +
                       errorLine("invalid_argument: Couldn't get txBytes for interface: wlan0") +
                       errorLine("invalid_argument: Couldn't get rxBytes for interface: wlan0"));
}

// Finding nothing and failing to list are told apart by the message alone; both give a count of 0.
TEST_F(NetworkDaemonTest, NothingListed) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, int>> entries;
        bool listFails;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"empty list", {}, false, "No Network Interfaces found!"},
        {"only IP addresses and virbr0", {{"eth0", AF_INET}, {"virbr0", AF_PACKET}}, false,
         "No Network Interfaces found!"},
        {"listing fails", {}, true, "getifaddrs: Cannot allocate memory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeInterfaceList list;
        for (const auto& [name, family] : row.entries) list.add(name, family);
        // Replaces the fixture's list for this row. The local list dies at the end of the pass, so
        // the pointer is set anew in the next one and cleared by teardown.
        currentList = &list;
        setInterfaceListFunctionsForTests(row.listFails ? failingList : fakeList, fakeRelease);
        testing::internal::CaptureStderr();
        auto info = std::make_unique<NetworkInterfaceInformation>(
            getNetworkInterfaceInformation({.sys = testutil::fixturePath("sys")}));
        EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStderr()), errorLine(row.message));
        EXPECT_EQ(info->interfaceCount, 0);
        // The capacity is filled in even when the listing failed.
        EXPECT_EQ(info->maxInterfaces, 1024);
    }
}

// Counter files under a root of our own: statistics/{tx,rx}_bytes per name.
class CounterFiles {
public:
    void write(const std::string& name, long long tx, long long rx) {
        std::string directory = root_ / ("class/net/" + name + "/statistics");
        std::filesystem::create_directories(directory);
        testutil::writeFile(directory + "/tx_bytes", std::to_string(tx) + "\n");
        testutil::writeFile(directory + "/rx_bytes", std::to_string(rx) + "\n");
    }
    void remove(const std::string& name) { std::filesystem::remove_all(root_ / ("class/net/" + name)); }
    std::string root() const { return root_.path(); }

private:
    testutil::TempDir root_;
};

using Counters = std::vector<std::pair<long long, long long>>;

// Pairs are (transmit, receive), in list order.
Counters countersOf(const NetworkInterfaceInformation& info) {
    Counters counters;
    for (int i = 0; i < info.interfaceCount; ++i) counters.emplace_back(info.txBytes[i], info.rxBytes[i]);
    return counters;
}

// The counter files stay open from one reading to the next; every reading
// still gives the files' current counts, and an interface that is no longer
// listed, renamed or listed under another index is not read through a file of
// its old self.
TEST_F(NetworkDaemonTest, KeptCounterFilesGiveCurrentCounts) {
    CounterFiles files;
    files.write("eth0", 100, 200);
    files.write("eth1", 300, 400);
    // The indexes are nonzero on purpose: an entry with index 0 would have no files kept, and the
    // test would check nothing.
    list_.add("eth0", AF_PACKET, 2);
    list_.add("eth1", AF_PACKET, 3);
    auto info = std::make_unique<NetworkInterfaceInformation>();
    testing::internal::CaptureStderr();
    // The same object is filled again by later readings, so a reading has to replace the earlier
    // entries and not append to them.
    getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
    EXPECT_EQ(countersOf(*info), (Counters{{100, 200}, {300, 400}}));
    // Counts interfaces, not descriptors: each has a transmit and a receive file.
    EXPECT_EQ(keptCounterFileInterfaces(), 2);

    files.write("eth0", 150, 250);  // rewritten in place, as the kernel's counts change
    getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
    EXPECT_EQ(countersOf(*info), (Counters{{150, 250}, {300, 400}}));

    // eth1 goes, and another interface comes under its name and another index.
    files.remove("eth1");
    // New files under the old path. A descriptor still open on the removed ones would go on giving
    // 300 and 400, as unlinking a file does not end it for those who hold it open.
    files.write("eth1", 7, 8);
    FakeInterfaceList next;
    next.add("eth0", AF_PACKET, 2);
    // Same name, but index 9 in place of 3: the name alone does not prove that a kept file still
    // belongs to the interface.
    next.add("eth1", AF_PACKET, 9);
    currentList = &next;
    getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
    EXPECT_EQ(countersOf(*info), (Counters{{150, 250}, {7, 8}}));
    EXPECT_EQ(keptCounterFileInterfaces(), 2) << "the old eth1's files are closed";

    // Only eth0 listed: the files of eth1 are closed; a missing directory is
    // reported as before.
    FakeInterfaceList last;
    last.add("eth0", AF_PACKET, 2);
    last.add("wlan0", AF_PACKET, 4);
    currentList = &last;
    getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
    EXPECT_EQ(countersOf(*info), (Counters{{150, 250}, {0, 0}}));
    // wlan0 has an index but no files to open, so it takes no place among the kept ones.
    EXPECT_EQ(keptCounterFileInterfaces(), 1);
    // The capture has run since the first reading, so this also shows that the earlier readings
    // logged nothing.
    EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStderr()),
              errorLine("Error getting network information for interface: wlan0") +
                  errorLine("Error getting network information for interface: wlan0") +
                  errorLine("invalid_argument: Couldn't get txBytes for interface: wlan0") +
                  errorLine("invalid_argument: Couldn't get rxBytes for interface: wlan0"));

    // Another root: nothing of the old one is read.
    CounterFiles other;
    other.write("eth0", 1, 2);
    // eth0 is back under the name and index of the kept one, so the root is the sole difference
    // that can stop its old files from being used. eth1 has no files under this root; its errors
    // are captured and dropped.
    currentList = &list_;
    testing::internal::CaptureStderr();
    getNetworkInterfaceInformation(info.get(), {.sys = other.root()});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(info->txBytes[0], 1);
    EXPECT_EQ(info->rxBytes[0], 2);
}

// Beyond the kept ones, interfaces are opened and read at every reading.
TEST_F(NetworkDaemonTest, ManyInterfacesAreAllReadWithABoundedNumberKept) {
    CounterFiles files;
    Counters expected;
    for (int i = 0; i < 100; ++i) {
        std::string name = "veth" + std::to_string(i);
        // Different numbers for each interface and direction, so a file read for the wrong one
        // shows in the comparison.
        files.write(name, i, 1000 + i);
        list_.add(name, AF_PACKET, 10 + i);
        expected.emplace_back(i, 1000 + i);
    }
    auto info = std::make_unique<NetworkInterfaceInformation>();
    // The second reading mixes kept files, read again, with files that are opened anew.
    for (int reading = 0; reading < 2; ++reading) {
        getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
        EXPECT_EQ(countersOf(*info), expected) << "reading " << reading;
    }
    // 64 of the 100 are kept; the other 36 were still read correctly in both passes.
    EXPECT_EQ(keptCounterFileInterfaces(), 64);
}

// Entries without an interface index (none of the fakes above) are read
// through files opened and closed at each reading.
TEST_F(NetworkDaemonTest, InterfacesWithoutAnIndexKeepNoFiles) {
    CounterFiles files;
    files.write("eth0", 5, 6);
    list_.add("eth0", AF_PACKET);
    auto info = std::make_unique<NetworkInterfaceInformation>();
    getNetworkInterfaceInformation(info.get(), {.sys = files.root()});
    EXPECT_EQ(countersOf(*info), (Counters{{5, 6}}));
    EXPECT_EQ(keptCounterFileInterfaces(), 0);
}

// Loopback usually has several entries in the address list, one for each address, yet must come
// out once.
TEST(NetworkDaemonTestRealMachine, LoopbackIsListedOnceWithItsCounters) {
    testing::internal::CaptureStderr();
    auto info = std::make_unique<NetworkInterfaceInformation>(getNetworkInfo());
    std::string err = testing::internal::GetCapturedStderr();
    int loopback = 0;
    for (int i = 0; i < info->interfaceCount; ++i) {
        if (info->interfaceName[i] != "lo") continue;
        ++loopback;
        EXPECT_GE(info->txBytes[i], 0);
        EXPECT_GE(info->rxBytes[i], 0);
    }
    EXPECT_EQ(loopback, 1);
    // Errors about other interfaces of the machine are tolerated. The newline in the search text
    // keeps longer names that begin with lo from matching.
    EXPECT_EQ(err.find("interface: lo\n"), std::string::npos) << err;
}

// A kept file read again from its start gives the kernel's current count:
// loopback traffic between two readings shows in the second.
TEST(NetworkDaemonTestRealMachine, KeptLoopbackFilesShowNewTraffic) {
    auto loopbackTx = [](const NetworkInterfaceInformation& info) {
        for (int i = 0; i < info.interfaceCount; ++i)
            if (info.interfaceName[i] == "lo") return info.txBytes[i];
        // Marks a missing loopback, which the check on the first reading catches. LL is needed
        // because both returns must have the same type for the lambda's return type to be deduced.
        return -1LL;
    };
    auto info = std::make_unique<NetworkInterfaceInformation>();
    getNetworkInfo(info.get());
    long long before = loopbackTx(*info);
    ASSERT_GE(before, 0);
    ASSERT_GE(keptCounterFileInterfaces(), 1);

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard; nobody needs to listen
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten datagrams of 1000 bytes make 10000 bytes of payload. Headers come on top, so the later
    // check for at least 10000 more is a lower bound.
    char payload[1000] = {};
    for (int i = 0; i < 10; ++i)
        sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(sender);

    getNetworkInfo(info.get());
    EXPECT_GE(loopbackTx(*info), before + 10000);

    // The notification command must not inherit them.
    int keptSeen = 0;
    // Entries are symbolic links named by descriptor number that point to the open file, so kept
    // counter files are recognised by /statistics/ in the target.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // An entry whose link cannot be read is passed over, so the count below makes sure that
        // the check was not skipped altogether.
        if (error || target.find("/statistics/") == std::string::npos) continue;
        ++keptSeen;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    // At least the transmit and receive files of loopback.
    EXPECT_GE(keptSeen, 2);
    // A plain TEST has no fixture teardown, so it closes the files itself.
    closeKeptCounterFiles();
}

}  // namespace
