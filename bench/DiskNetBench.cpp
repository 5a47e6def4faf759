// Costs of one disk reading and one network reading: on this machine's /proc
// and /sys, and on a generated diskstats of 500 whole devices.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemons/DiskDaemon.h"
#include "daemons/NetworkDaemon.h"
#include "daemons/ioconf.h"

namespace {

void oneDiskReading(benchmark::State& state) {
    std::string* names = nullptr;
    int count = 0;
    long long* values = getDataBusMeasurement(&names, &count, false);
    benchmark::DoNotOptimize(values);
    delete[] names;
    delete[] values;
    state.counters["devices"] = count;
}

void BM_getDataBusMeasurement_real(benchmark::State& state) {
    resetDiskDaemonForTests();
    io_sys_init();
    for (auto _ : state) oneDiskReading(state);
    resetDiskDaemonForTests();
}
BENCHMARK(BM_getDataBusMeasurement_real);

// A tree with proc/diskstats of `devices` whole disks (each followed by one
// partition line) and sys/block/<disk> for each disk.
class GeneratedTree {
public:
    explicit GeneratedTree(int devices) {
        char pattern[] = "/tmp/quarld-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/proc");
        std::ofstream diskstats(root_ + "/proc/diskstats");
        for (int i = 0; i < devices; ++i) {
            std::string name = "vd" + std::to_string(i);
            std::filesystem::create_directories(root_ + "/sys/block/" + name);
            unsigned major = 240 + static_cast<unsigned>(i / 64), minor = static_cast<unsigned>(i % 64) * 4;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%4u %7u %s 25668 7937 996042 4996 2189 5100 361752 1320 0 3288 6986 3768 136 101032 "
                          "620 203 48\n",
                          major, minor, name.c_str());
            diskstats << line;
            std::snprintf(line, sizeof line, "%4u %7u %sp1 1200 30 9600 100 20 5 160 9 0 80 109 0 0 0 0 0 0\n",
                          major, minor + 1, name.c_str());
            diskstats << line;
        }
    }
    ~GeneratedTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Without a naming file every look-up tries both paths again (two failed
// opens per whole device); with one the look-up is a table access.
void BM_getDataBusMeasurement_500(benchmark::State& state) {
    GeneratedTree tree(500);
    resetDiskDaemonForTests();
    KernelRoots roots = {tree.root() + "/proc", tree.root() + "/sys", tree.root() + "/none",
                         tree.root() + "/none-local"};
    if (state.range(0)) {
        std::ofstream(tree.root() + "/sysstat.ioconf") << "8:sd:*:0:a:16:*:16:scsi\n";
        roots.ioconf = tree.root() + "/sysstat.ioconf";
        roots.localIoconf = tree.root() + "/none";
    }
    io_sys_init(roots);
    for (auto _ : state) oneDiskReading(state);
    resetDiskDaemonForTests();
}
BENCHMARK(BM_getDataBusMeasurement_500)->ArgName("namingfile")->Arg(0)->Arg(1);

void BM_getNetworkInfo_real(benchmark::State& state) {
    for (auto _ : state) {
        NetworkInterfaceInformation info = getNetworkInfo();
        benchmark::DoNotOptimize(info.txBytes[0]);
        state.counters["interfaces"] = info.interfaceCount;
    }
}
BENCHMARK(BM_getNetworkInfo_real);

}  // namespace
