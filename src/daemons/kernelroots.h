#pragma once

#include <string>

// Where the collectors find the kernel's files and the device naming files.
// Every call that opens such a file takes the roots, the machine's own by
// default: the CPU, memory, network and page-fault readings on each call (a
// file kept open from an earlier call is opened again when other roots come),
// the disk collector at io_sys_init, whose registry is sized from them and
// whose readings use them until the next io_sys_init. Only tests hand other
// roots: a tree of fixtures laid out as the kernel's.
struct KernelRoots {
    std::string proc = "/proc";  // meminfo, stat, diskstats, sys/vm, sys/kernel, <pid>/stat
    std::string sys = "/sys";    // block/<device>/stat, class/net/<interface>/statistics
    // The device naming file, tried first at ioconf, then at localIoconf.
    std::string ioconf = "/etc/sysconfig/sysstat.ioconf";
    std::string localIoconf = "./sysstat.ioconf";
};

// The machine's own roots, made once.
inline const KernelRoots& realKernelRoots() {
    static const KernelRoots roots;
    return roots;
}
