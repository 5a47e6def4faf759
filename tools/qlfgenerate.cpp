// qlf-generate: writes a day's file of made-up but plausible measurements in
// the daemon's own record texts, for tests and benchmarks.
//
//   qlf-generate [--cpus N] [--disks N] [--interfaces N] [--period S]
//                [--records N] [--date YYYYMMDD] [--machine NAME] [--starts N]
//                [--cpu-threshold PCT] [--unclosed] [--gzip] OUT
//
// The defaults make a whole day at 1-second periods with 16 CPUs, 4 disks and
// 4 interfaces. CPU 0 holds a one-second peak of 100 % user at 12:00:00 (when
// the day reaches it), so that a reduced chart can be checked for it.
// With --cpu-threshold the thresholds record holds PCT for CPU user and only
// the passes whose mean CPU user is at or above it are written, as quarld
// leaves out passes below every threshold (the other quantities are taken
// to be below theirs): a day with long stretches without records.
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "layout/qlfvocabulary.h"
#include "layout/wholenumber.h"
#include "logger/qlftext.h"

namespace {

struct GeneratorOptions {
    int cpus = 16;
    int disks = 4;
    int interfaces = 4;
    int period = 1;
    long long records = -1;  // -1: a whole day at the period
    long long date = 20240305;
    std::string machine = "node1";
    int starts = 1;
    double cpuThreshold = -1;  // < 0: every pass is written
    bool unclosed = false;
    bool gzip = false;
    std::string output;
};

const char* const USAGE =
    "Usage: qlf-generate [--cpus N] [--disks N] [--interfaces N] [--period S] [--records N]\n"
    "                    [--date YYYYMMDD] [--machine NAME] [--starts N] [--cpu-threshold PCT]\n"
    "                    [--unclosed] [--gzip] OUT\n";

bool parseNumber(const std::string& text, long long min, long long* out) {
    return parseWholeNumber(text, min, std::numeric_limits<long long>::max(), out);
}

bool parseGeneratorOptions(int argc, char** argv, GeneratorOptions* options) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--unclosed") {
            options->unclosed = true;
            continue;
        }
        if (option == "--gzip") {
            options->gzip = true;
            continue;
        }
        if (option.rfind("--", 0) != 0) {
            if (!options->output.empty()) return false;
            options->output = option;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        long long number = 0;
        if (option == "--machine") {
            options->machine = value;
            continue;
        }
        if (!parseNumber(value, 0, &number)) return false;
        if (option == "--cpus") options->cpus = static_cast<int>(number);
        else if (option == "--disks") options->disks = static_cast<int>(number);
        else if (option == "--interfaces") options->interfaces = static_cast<int>(number);
        else if (option == "--period" && number > 0) options->period = static_cast<int>(number);
        else if (option == "--records") options->records = number;
        else if (option == "--date") options->date = number;
        else if (option == "--starts" && number > 0) options->starts = static_cast<int>(number);
        else if (option == "--cpu-threshold") options->cpuThreshold = static_cast<double>(number);
        else return false;
    }
    return !options->output.empty();
}

// Local midnight at the start of a YYYYMMDD date.
time_t localMidnight(long long date) {
    tm day{};
    day.tm_year = static_cast<int>(date / 10000) - 1900;
    day.tm_mon = static_cast<int>(date / 100 % 100) - 1;
    day.tm_mday = static_cast<int>(date % 100);
    day.tm_isdst = -1;
    return mktime(&day);
}

// Plain or gzip output, written in large pieces.
class Output {
public:
    Output(const std::string& path, bool gzip) {
        if (gzip) gz_ = gzopen(path.c_str(), "wb6");
        else plain_ = fopen(path.c_str(), "wb");
    }
    ~Output() { close(); }
    bool ok() const { return gz_ != nullptr || plain_ != nullptr; }
    void write(const std::string& text) {
        if (gz_) gzwrite(gz_, text.data(), static_cast<unsigned>(text.size()));
        else if (plain_) fwrite(text.data(), 1, text.size(), plain_);
    }
    bool close() {
        bool good = true;
        if (gz_) good = gzclose(gz_) == Z_OK;
        if (plain_) good = fclose(plain_) == 0;
        gz_ = nullptr;
        plain_ = nullptr;
        return good;
    }

private:
    gzFile gz_ = nullptr;
    FILE* plain_ = nullptr;
};

// A small deterministic generator, so that every run writes the same file.
struct Noise {
    unsigned long long state = 88172645463325252ULL;
    double next() {  // 0 <= value < 1
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

struct Names {
    std::vector<std::string> disks, interfaces;
};

Names makeNames(const GeneratorOptions& options) {
    Names names;
    for (int k = 0; k < options.disks; ++k) names.disks.push_back("sd" + std::string(1, static_cast<char>('a' + k % 26)) + (k >= 26 ? std::to_string(k / 26) : ""));
    names.interfaces.push_back("lo");
    for (int i = 1; i < options.interfaces; ++i) names.interfaces.push_back("eth" + std::to_string(i - 1));
    names.interfaces.resize(static_cast<size_t>(options.interfaces));
    return names;
}

void fillMeasurement(long long index, double dayFraction, Noise& noise, const GeneratorOptions& options,
                     std::vector<float>& cpu, std::vector<long long>& ram, std::vector<long long>& disk,
                     std::vector<long long>& net) {
    const double wave = std::sin(2 * M_PI * (dayFraction - 0.25));  // low at night, high in the afternoon
    for (int i = 0; i < options.cpus; ++i) {
        cpu[2 * i] = static_cast<float>(25 + 15 * wave + 10 * noise.next() + i % 4);
        cpu[2 * i + 1] = static_cast<float>(4 + 3 * noise.next());
    }
    if (options.cpus > 0 && std::fabs(dayFraction - 0.5) < 1e-9) cpu[0] = 100.0f;
    ram[MEM_USED] =
        6000000 + static_cast<long long>(1500000 * (wave + 1)) + static_cast<long long>(20000 * noise.next());
    ram[MEM_SHARED] = 120000;
    ram[MEM_BUFFERS] = 300000 + index % 1000;
    ram[MEM_CACHED] = 2500000 + static_cast<long long>(500000 * dayFraction);
    ram[MEM_SWAP_TOTAL] = 4194300;
    ram[MEM_SWAP_USED] = 1000 + static_cast<long long>(3000 * dayFraction);
    ram[MEM_PAGE_FAULTS] = noise.next() < 0.01 ? static_cast<long long>(200 * noise.next()) : 0;
    for (int k = 0; k < options.disks; ++k) {
        long long reads = static_cast<long long>(40 * noise.next() * (wave + 1.2));
        long long writes = static_cast<long long>(60 * noise.next() * (wave + 1.2));
        long long* d = &disk[DISK_COUNTER_COUNT * k];
        d[DISK_READ_SECTORS] = reads * 8;
        d[DISK_WRITTEN_SECTORS] = writes * 8;
        d[DISK_READ_IOS] = reads;
        d[DISK_READ_MERGES] = reads / 4;
        d[DISK_READ_TICKS] = reads * 2;
        d[DISK_WRITE_IOS] = writes;
        d[DISK_WRITE_MERGES] = writes / 3;
        d[DISK_WRITE_TICKS] = writes * 3;
        d[DISK_IOS_IN_PROGRESS] = writes % 3;
        d[DISK_TOTAL_TICKS] = std::min<long long>(1000LL * options.period, (reads + writes) * 4);
        d[DISK_REQUEST_TICKS] = reads * 2 + writes * 3;
    }
    for (int i = 0; i < options.interfaces; ++i) {
        double scale = i == 0 ? 2000 : 200000.0 * (i + 1);
        net[NET_COUNTER_COUNT * i + NET_RX_BYTES] =
            static_cast<long long>(scale * (wave + 1.1) * noise.next()) * options.period;
        net[NET_COUNTER_COUNT * i + NET_TX_BYTES] =
            static_cast<long long>(scale * 0.6 * (wave + 1.1) * noise.next()) * options.period;
    }
}

int generate(const GeneratorOptions& options) {
    Output out(options.output, options.gzip);
    if (!out.ok()) {
        fprintf(stderr, "qlf-generate: cannot write %s\n", options.output.c_str());
        return 1;
    }
    const time_t midnight = localMidnight(options.date);
    const long long records = options.records >= 0 ? options.records : 86400 / options.period;
    Names names = makeNames(options);
    std::vector<float> cpu(2 * static_cast<size_t>(options.cpus));
    std::vector<long long> ram(MEM_VALUE_COUNT), disk(DISK_COUNTER_COUNT * static_cast<size_t>(options.disks)),
        net(NET_COUNTER_COUNT * static_cast<size_t>(options.interfaces));
    Noise noise;

    QLF_Header header;
    header.date = options.date;
    header.id = options.machine;
    header.totalCPU = static_cast<float>(options.cpus * 100);
    header.totalRAM = 16384000;
    header.totalDataBus = names.disks.data();
    header.numTotalDataBus = options.disks;
    header.totalNetwork = names.interfaces.data();
    header.numTotalNetwork = options.interfaces;
    out.write(QLF_OPENING_TEXT);
    out.write(headerText(header));

    std::string text;
    const long long perStart = (records + options.starts - 1) / options.starts;
    bool blockOpen = false;  // a values block follows the last thresholds record
    for (long long index = 0; index < records; ++index) {
        long long offset = index * options.period;
        bool startsHere = index % perStart == 0;
        if (startsHere) {
            if (blockOpen) text += "\n\t]\n\t}";  // what a continued file holds between runs
            float cpuUser = options.cpuThreshold >= 0 ? static_cast<float>(options.cpuThreshold) : 90.0f;
            QLF_Thresholds thresholds{static_cast<long long>(midnight) + offset, cpuUser, 50.0f, 100, 0, 0, 10, 900,
                                      500000, 500000};
            text += thresholdsText(thresholds);
            blockOpen = false;
        }
        fillMeasurement(index, static_cast<double>(offset) / 86400.0, noise, options, cpu, ram, disk, net);
        if (options.cpuThreshold >= 0) {
            float sum = 0;
            for (int i = 0; i < options.cpus; ++i) sum += cpu[2 * i];
            if (options.cpus == 0 || sum / static_cast<float>(options.cpus) < options.cpuThreshold) continue;
        }
        QLF_Measurement m{static_cast<long long>(midnight) + offset, cpu.data(), options.cpus, ram.data(),
                          disk.data(), options.disks, names.disks.data(), net.data(), options.interfaces,
                          names.interfaces.data()};
        text += blockOpen ? ",\n" : QLF_VALUES_BLOCK_OPEN;
        blockOpen = true;
        appendMeasurementText(text, m);
        if (text.size() > (1 << 20)) {
            out.write(text);
            text.clear();
        }
    }
    // A run without records gets an empty values block, as quarld closes it.
    if (!options.unclosed) text += std::string(blockOpen ? "" : QLF_VALUES_BLOCK_OPEN) + QLF_CLOSING_TEXT;
    out.write(text);
    if (!out.close()) {
        fprintf(stderr, "qlf-generate: cannot write %s\n", options.output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    GeneratorOptions options;
    if (!parseGeneratorOptions(argc, argv, &options)) {
        fputs(USAGE, stderr);
        return 2;
    }
    return generate(options);
}
