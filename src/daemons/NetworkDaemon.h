#pragma once

#include <string>

#include "daemons/kernelroots.h"

struct ifaddrs;

class NetworkInterfaceInformation {
public:
    static constexpr int MAX_INTERFACES = 1024;

    int maxInterfaces = MAX_INTERFACES;
    int interfaceCount = 0;
    std::string interfaceName[MAX_INTERFACES];
    long long txBytes[MAX_INTERFACES] = {};
    long long rxBytes[MAX_INTERFACES] = {};
};

// Lists the interfaces (getifaddrs) and reads their byte counters from
// roots.sys + "/class/net/<name>/statistics/{tx,rx}_bytes". Never fails: an
// empty listing gives interfaceCount 0 and an unreadable counter is 0; every
// problem is one error line on standard error.
NetworkInterfaceInformation getNetworkInterfaceInformation(const KernelRoots& roots = realKernelRoots());
NetworkInterfaceInformation getNetworkInfo();
// The same reading into an existing value, which the measurement pass keeps
// from pass to pass instead of making (and copying) a new one each time.
// Only interfaceCount and the entries below it are set; a name is assigned
// into the string already there, which never allocates for an interface
// name (at most 15 characters).
void getNetworkInterfaceInformation(NetworkInterfaceInformation* info, const KernelRoots& roots = realKernelRoots());
void getNetworkInfo(NetworkInterfaceInformation* reading);

// Stores, in list order, the name of every link-level (AF_PACKET) entry of an
// interface address list whose name does not begin with "virbr0", while fewer
// than info->maxInterfaces are stored; both counters of each stored entry are 0.
// With interfaceIndexes, the kernel's index of each stored interface is put
// at the same position (0 when the entry does not give one).
void addLinkLevelInterfaces(const struct ifaddrs* list, NetworkInterfaceInformation* info,
                            int* interfaceIndexes = nullptr);
// Reads the transmit and receive counters of the stored interfaces 0 to
// interfaceCount - 1 under roots.sys, reporting problems as
// getNetworkInterfaceInformation does. The counter files of an interface with
// an index are kept open for the next reading under the same sys root (see
// NetworkDaemon.cpp).
void readInterfaceCounters(NetworkInterfaceInformation* info, const int* interfaceIndexes,
                           const KernelRoots& roots);
// Closes every counter file kept open from earlier readings.
void closeKeptCounterFiles();
// Number of interfaces with a counter file kept open.
int keptCounterFileInterfaces();

enum CounterParseResult {
    COUNTER_OK,
    COUNTER_INVALID_ARGUMENT,  // no number at the start of the text
    COUNTER_OUT_OF_RANGE,      // the number does not fit a signed 64-bit integer
    COUNTER_OTHER_FAILURE,
};
// Parses a counter text like strtoll in base 10 (leading blanks, optional
// sign, digits up to the first other character). *value is 0 on failure.
CounterParseResult parseCounterText(const char* text, long long* value);

// For tests only:
// Replaces getifaddrs and freeifaddrs; null for either restores both.
using InterfaceListFunction = int (*)(struct ifaddrs**);
using InterfaceListReleaseFunction = void (*)(struct ifaddrs*);
void setInterfaceListFunctionsForTests(InterfaceListFunction list, InterfaceListReleaseFunction release);
