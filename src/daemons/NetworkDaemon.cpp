#include "daemons/NetworkDaemon.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utilities/errorline.h"

// Every report of this collector names the listing function, also when the
// counters are read by the helper below.
#define NETWORK_ERROR_LINE(message) printErrorLine(__FILE__, __LINE__, "getNetworkInterfaceInformation", (message))

static InterfaceListFunction listInterfaces = getifaddrs;
static InterfaceListReleaseFunction releaseInterfaces = freeifaddrs;

void setInterfaceListFunctionsForTests(InterfaceListFunction list, InterfaceListReleaseFunction release) {
    if (list && release) {
        listInterfaces = list;
        releaseInterfaces = release;
    } else {
        listInterfaces = getifaddrs;
        releaseInterfaces = freeifaddrs;
    }
}

CounterParseResult parseCounterText(const char* text, long long* value) {
    *value = 0;
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(text, &end, 10);
    if (end == text) return COUNTER_INVALID_ARGUMENT;
    if (errno == ERANGE) return COUNTER_OUT_OF_RANGE;
    if (errno != 0) return COUNTER_OTHER_FAILURE;
    *value = number;
    return COUNTER_OK;
}

void addLinkLevelInterfaces(const struct ifaddrs* list, NetworkInterfaceInformation* info, int* interfaceIndexes) {
    int capacity = info->maxInterfaces < NetworkInterfaceInformation::MAX_INTERFACES
                       ? info->maxInterfaces
                       : NetworkInterfaceInformation::MAX_INTERFACES;
    // Only the link-level entry of an interface counts, so an interface with
    // several IP addresses is listed once.
    for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        // The libvirt bridge and its "virbr0-nic" companion are left out.
        if (std::strncmp(entry->ifa_name, "virbr0", 6) == 0) continue;
        if (info->interfaceCount >= capacity) continue;
        int index = info->interfaceCount++;
        info->interfaceName[index] = entry->ifa_name;
        info->txBytes[index] = 0;
        info->rxBytes[index] = 0;
        // A link-level entry's address is the interface's sockaddr_ll.
        if (interfaceIndexes)
            interfaceIndexes[index] = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr)->sll_ifindex;
    }
}

// The first line of an open statistics file (at most 127 characters), read
// from its start, without its newline. A text without a newline is kept
// whole. False when the read fails (the text is then empty).
static bool readStatisticText(int fd, char (&text)[128]) {
    ssize_t got;
    do {
        got = pread(fd, text, sizeof text - 1, 0);
    } while (got < 0 && errno == EINTR);
    size_t length = got > 0 ? static_cast<size_t>(got) : 0;
    text[length] = '\0';
    if (char* newline = static_cast<char*>(std::memchr(text, '\n', length))) *newline = '\0';
    return got >= 0;
}

// Counter files kept open from one reading to the next. Opening a sysfs
// attribute costs several times more than reading it (the path walk through
// the interface's link into /sys/devices, the kernel's per-open state), and a
// reading would open two per interface; a kept file read again from its start
// gives the kernel's current count, as a fresh open would.
// A kept file belongs to one interface: name and interface index of the
// listing must both match, so a renamed interface, or a new one under an old
// name, is opened afresh. When an interface goes away the kernel fails reads
// of its files; a failed read closes the kept file and the path is opened
// again, which then fails with the usual message. Files of interfaces that a
// reading no longer lists are closed at its end. At most KEPT_INTERFACES
// interfaces are kept (two descriptors each), so a machine with very many
// interfaces cannot run the daemon out of descriptors; the others are opened
// and closed at every reading.
namespace {
constexpr int KEPT_INTERFACES = 64;

struct KeptCounterFiles {
    char name[IF_NAMESIZE];
    int interfaceIndex = 0;  // 0: the entry is free
    int txFd = -1;
    int rxFd = -1;
    bool listed = false;  // listed in the current reading
};
}  // namespace

static KeptCounterFiles keptFiles[KEPT_INTERFACES];
static std::string keptFilesRoot;  // the sysRoot they were opened under

static void closeKept(KeptCounterFiles* kept) {
    if (kept->txFd >= 0) close(kept->txFd);
    if (kept->rxFd >= 0) close(kept->rxFd);
    *kept = KeptCounterFiles{};
}

void closeKeptCounterFiles() {
    for (KeptCounterFiles& kept : keptFiles)
        if (kept.interfaceIndex != 0) closeKept(&kept);
}

int keptCounterFileInterfaces() {
    int count = 0;
    for (const KeptCounterFiles& kept : keptFiles) count += kept.txFd >= 0 || kept.rxFd >= 0;
    return count;
}

// The kept entry of an interface, a free one taken for it, or null (no index
// to tell it apart by, a name too long for the kernel, no entry free).
static KeptCounterFiles* keptFilesOf(const std::string& name, int interfaceIndex) {
    if (interfaceIndex <= 0 || name.size() >= IF_NAMESIZE) return nullptr;
    KeptCounterFiles* unused = nullptr;
    for (KeptCounterFiles& kept : keptFiles) {
        if (kept.interfaceIndex == interfaceIndex && name == kept.name) return &kept;
        if (kept.interfaceIndex == 0 && !unused) unused = &kept;
    }
    if (!unused) return nullptr;
    std::memcpy(unused->name, name.c_str(), name.size() + 1);
    unused->interfaceIndex = interfaceIndex;
    return unused;
}

// Reads one counter text through the kept descriptor *keptFd (-1: none kept
// yet; null: not to be kept), opening path when there is none or it no
// longer reads. False when the file cannot be opened (the text is then empty).
static bool counterText(int* keptFd, const char* path, char (&text)[128]) {
    if (keptFd && *keptFd >= 0) {
        if (readStatisticText(*keptFd, text)) return true;
        close(*keptFd);
        *keptFd = -1;
    }
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool read = readStatisticText(fd, text);
    if (keptFd && read)
        *keptFd = fd;
    else
        close(fd);
    return true;
}

static long long counterValue(const char* text, const char* counter, const std::string& name) {
    long long value = 0;
    switch (parseCounterText(text, &value)) {
        case COUNTER_OK:
            break;
        case COUNTER_INVALID_ARGUMENT:
            NETWORK_ERROR_LINE(
                formatText("invalid_argument: Couldn't get %s for interface: %s", counter, name.c_str()));
            break;
        case COUNTER_OUT_OF_RANGE:
            NETWORK_ERROR_LINE(formatText("out_of_range: Couldn't get %s for interface: %s", counter, name.c_str()));
            break;
        case COUNTER_OTHER_FAILURE:
            NETWORK_ERROR_LINE(formatText("Couldn't get %s for interface: %s", counter, name.c_str()));
            break;
    }
    return value;
}

// "<sysRoot>/class/net/<name>/statistics/" in path, or false when the path
// with either counter's name would not fit. Built by copying, as the
// reading of every interface at every network pass needs it.
static bool statisticsDirectory(char (&path)[PATH_MAX], size_t* length, const std::string& sysRoot,
                                const std::string& name) {
    static constexpr char NET[] = "/class/net/";
    static constexpr char STATISTICS[] = "/statistics/";
    static constexpr size_t COUNTER_NAME = sizeof "tx_bytes";  // with its NUL
    size_t rootLength = std::strlen(sysRoot.c_str());
    size_t nameLength = std::strlen(name.c_str());
    size_t total = rootLength + (sizeof NET - 1) + nameLength + (sizeof STATISTICS - 1);
    if (total + COUNTER_NAME > sizeof path) return false;
    char* p = path;
    std::memcpy(p, sysRoot.c_str(), rootLength);
    p += rootLength;
    std::memcpy(p, NET, sizeof NET - 1);
    p += sizeof NET - 1;
    std::memcpy(p, name.c_str(), nameLength);
    p += nameLength;
    std::memcpy(p, STATISTICS, sizeof STATISTICS - 1);
    *length = total;
    return true;
}

void readInterfaceCounters(NetworkInterfaceInformation* info, const int* interfaceIndexes,
                           const KernelRoots& roots) {
    const std::string& sysRoot = roots.sys;
    if (sysRoot != keptFilesRoot) {
        closeKeptCounterFiles();
        keptFilesRoot = sysRoot;
    }
    for (int i = 0; i < info->interfaceCount; ++i) {
        const std::string& name = info->interfaceName[i];
        KeptCounterFiles* kept = keptFilesOf(name, interfaceIndexes ? interfaceIndexes[i] : 0);
        if (kept) kept->listed = true;
        char path[PATH_MAX];
        char txText[128];
        char rxText[128];
        size_t directoryLength = 0;
        bool fits = statisticsDirectory(path, &directoryLength, sysRoot, name);
        if (fits) std::memcpy(path + directoryLength, "tx_bytes", sizeof "tx_bytes");
        if (!fits || !counterText(kept ? &kept->txFd : nullptr, path, txText)) {
            NETWORK_ERROR_LINE(formatText("Error getting network information for interface: %s", name.c_str()));
            txText[0] = '\0';
        }
        if (fits) std::memcpy(path + directoryLength, "rx_bytes", sizeof "rx_bytes");
        if (!fits || !counterText(kept ? &kept->rxFd : nullptr, path, rxText)) {
            NETWORK_ERROR_LINE(formatText("Error getting network information for interface: %s", name.c_str()));
            rxText[0] = '\0';
        }
        info->txBytes[i] = counterValue(txText, "txBytes", name);
        info->rxBytes[i] = counterValue(rxText, "rxBytes", name);
    }
    for (KeptCounterFiles& kept : keptFiles) {
        if (kept.interfaceIndex != 0 && !kept.listed) closeKept(&kept);
        kept.listed = false;
    }
}

void getNetworkInterfaceInformation(NetworkInterfaceInformation* info, const KernelRoots& roots) {
    info->interfaceCount = 0;
    struct ifaddrs* list = nullptr;
    if (listInterfaces(&list) != 0) {
        NETWORK_ERROR_LINE(formatText("getifaddrs: %s", std::strerror(errno)));
        return;
    }
    static int interfaceIndexes[NetworkInterfaceInformation::MAX_INTERFACES];
    addLinkLevelInterfaces(list, info, interfaceIndexes);
    releaseInterfaces(list);
    if (info->interfaceCount == 0) {
        NETWORK_ERROR_LINE("No Network Interfaces found!");
        closeKeptCounterFiles();
        return;
    }
    readInterfaceCounters(info, interfaceIndexes, roots);
}

NetworkInterfaceInformation getNetworkInterfaceInformation(const KernelRoots& roots) {
    NetworkInterfaceInformation info;
    getNetworkInterfaceInformation(&info, roots);
    return info;
}

NetworkInterfaceInformation getNetworkInfo() { return getNetworkInterfaceInformation(); }

void getNetworkInfo(NetworkInterfaceInformation* reading) { getNetworkInterfaceInformation(reading); }
