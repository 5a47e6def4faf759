/*
 * Turns arbitrary bytes into input for the daemon's parsers, its disk registry, its log repair and
 * its upload name check, then tests rules that must hold whatever the bytes are. A harness returns
 * 0, or -1 through fail() after printing what went wrong, and a fuzzer entry point can abort on
 * that. Where a parser has no result worth checking, the call alone is the test. Parser tables and
 * registries that outlive a call are reset or freed inside the harness, so that one input does not
 * colour the next. The QLF harness goes furthest: it plays whole daemon runs, kills and restarts,
 * and keeps its own list of the records that must survive.
 */
#include "harnesses.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/CpuDaemon.h"
#include "daemons/DiskDaemon.h"
#include "daemons/NetworkDaemon.h"
#include "daemons/RamDaemon.h"
#include "daemons/commandline.h"
#include "daemons/ioconf.h"
#include "daemons/pgflt.h"
#include "daemons/settings.h"
#include "layout/uploadname.h"
#include "logger/logger.h"
#include "logger/qlfcontinuation.h"

namespace {

// The result is always -1, so int harnesses return it directly and bool helpers write fail(...) ==
// 0, which is false.
int fail(const char* harness, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", harness, what.c_str());
    return -1;
}

// The input as a terminated string, as the readers hand their buffers on.
std::string terminated(const uint8_t* data, size_t size) {
    // Built from pointer and length, so zero bytes inside the input are kept; a parser given
    // c_str() stops at the first of them.
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The options of the command line and whether each takes a value; anything
// else in an option's place ends the process (usage), as -V, -u and -h do.
struct KnownOption {
    const char* shortForm;
    const char* longForm;
    bool takesValue;
};
// Has to agree with the real parser. With a wrong takesValue the parser and this harness would
// disagree on which piece is a value, and free text could reach an option's place and end the
// process.
const KnownOption KNOWN_OPTIONS[] = {
    {"-v", "--verbose", false},
    {"-n", "--enablenotifications", false},
    {"-rr", "--enablerocketraidmonitoring", false},
    {"-pc", "--cpuperiod", true},
    {"-pr", "--ramperiod", true},
    {"-pd", "--databusperiod", true},
    {"-pn", "--networkperiod", true},
    {"-tcu", "--cpuuserthreshold", true},
    {"-tcs", "--cpusystemthreshold", true},
    {"-tcw", "--cputhresholdwindow", true},
    {"-dnc", "--cpunotificationdelay", true},
    {"-trp", "--rampageratethreshold", true},
    {"-trst", "--ramswaptotalthreshold", true},
    {"-trsu", "--ramswapusedthreshold", true},
    {"-trw", "--ramthresholdwindow", true},
    {"-dnr", "--ramnotificationdelay", true},
    {"-tdip", "--databustospgrthreshold", true},
    {"-tdtt", "--databustotticksthreshold", true},
    {"-tdw", "--databusthresholdwindow", true},
    {"-dnd", "--databusnotificationdelay", true},
    {"-tnr", "--networkrxthreshold", true},
    {"-tnt", "--networktxthreshold", true},
    {"-tnw", "--networkthresholdwindow", true},
    {"-dnn", "--networknotificationdelay", true},
    {"-f", "--filename", true},
    {"-i", "--iterations", true},
    {"-sh", "--serverhostname", true},
    {"-sp", "--serverportnum", true},
};

const KnownOption* findOption(const std::string& argument) {
    for (const KnownOption& option : KNOWN_OPTIONS)
        if (argument == option.shortForm || argument == option.longForm) return &option;
    return nullptr;
}

}  // namespace

// Zero bytes split the input into arguments. The pieces "-pc", "5", "junk", "-v" become quarld -pc
// 5 -v: "5" is kept as the value of -pc, while "junk" stands in an option's place and is dropped.
int fuzzOptionParser(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces;
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    // The last piece has no zero byte behind it. An input that ends in one therefore yields an
    // empty last piece, and an empty input yields none.
    if (size > 0) pieces.push_back(piece);
    // Keep what the parser can take without ending the process: known options,
    // and after a value option the next piece whatever it is.
    std::vector<std::string> arguments = {"quarld"};
    for (size_t i = 0; i < pieces.size(); ++i) {
        const KnownOption* option = findOption(pieces[i]);
        if (!option) continue;
        arguments.push_back(pieces[i]);
        // The value is skipped by ++i, so it is not looked up as an option even if it looks like
        // one. A value option at the very end goes in without its value, which the parser must
        // cope with.
        if (option->takesValue && i + 1 < pieces.size()) arguments.push_back(pieces[++i]);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of arguments, so that vector must not grow or change
    // from here until the parser returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    bool verbose = false, notifications = false, raid = false;
    int cpuPeriod = 60, ramPeriod = 60, dataBusPeriod = 60, networkPeriod = 60;
    float cpuUser = 0, cpuSystem = 0;
    int cpuWindow = 10, cpuDelay = 3600, ramPageRate = 0, ramSwapTotal = 0, ramSwapUsed = 0, ramWindow = 10,
        ramDelay = 3600, ioPgr = 0, totTicks = 0, dataBusWindow = 10, dataBusDelay = 3600, rx = 0, tx = 0,
        networkWindow = 10, networkDelay = 3600, iterations = 0;
    std::string fileName, host, port;
    RC result = getCommandLineOptions(static_cast<int>(arguments.size()), argv.data(), &verbose, &cpuPeriod,
                                      &ramPeriod, &dataBusPeriod, &networkPeriod, &cpuUser, &cpuSystem, &cpuWindow,
                                      &cpuDelay, &ramPageRate, &ramSwapTotal, &ramSwapUsed, &ramWindow, &ramDelay,
                                      &ioPgr, &totTicks, &dataBusWindow, &dataBusDelay, &rx, &tx, &networkWindow,
                                      &networkDelay, &notifications, &raid, &fileName, &iterations, &host, &port);
    if (result != RC_OK && result != RC_ERROR) return fail("option parser", "result neither RC_OK nor RC_ERROR");
    return 0;
}

int fuzzIoconf(const uint8_t* data, size_t size) {
    // No naming file of the machine is ever read: only the tables of the input.
    KernelRoots roots;
    roots.ioconf = roots.localIoconf = "/nonexistent/sysstat.ioconf";
    int baseRecords = ioc_parse(reinterpret_cast<const char*>(data), size, "fuzz.ioconf");
    int problems = 0;
    if (baseRecords > 0) {
        // A sample of minors, with neighbours on both sides of 16, 64 and 256, keeps the sweep
        // over all majors up to MAX_BLKDEV short.
        static const unsigned int minors[] = {0, 1, 15, 16, 17, 63, 64, 255, 256, 1023, 2046, 2047};
        for (unsigned int major = 0; major <= MAX_BLKDEV && problems == 0; ++major) {
            for (unsigned int minor : minors) {
                const char* name = ioc_name(major, minor, roots);
                if (!name) continue;
                if (std::strlen(name) >= static_cast<size_t>(IOC_DEVLEN))
                    problems = fail("ioconf", "name longer than IOC_DEVLEN - 1");
            }
        }
    }
    // Reached after a failure too, because the loops stop on problems instead of returning;
    // otherwise the tables of this input would stay for the next one.
    ioc_free();
    return problems;
}

// The first byte sets the shape of the machine and the rest is the text. Byte 13 gives 1 + 13 % 8
// = 6 CPUs and 13 / 8 % 3 = 1 node, hence a table of 6 + 1 + 1 = 8 entries.
int fuzzCpuStat(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    long long cpuCount = 1 + data[0] % 8;
    int nodeCount = (data[0] / 8) % 3;
    std::string text = terminated(data + 1, size - 1);
    // Exactly one entry more than the CPUs and nodes together; spare room would hide a write past
    // the end of the table.
    std::vector<CPU_t> table(static_cast<size_t>(cpuCount) + 1 + static_cast<size_t>(nodeCount));
    // CPU 5 belongs to no node the table has room for.
    int (*nodeOf)(int) = [](int cpu) { return cpu == 5 ? 7 : cpu % 2; };
    // Two readings, as every pass after the first has a previous one.
    parseCpuStatText(text.c_str(), table.data(), cpuCount, nodeCount, nodeOf);
    int numbers = parseCpuStatText(text.c_str(), table.data(), cpuCount, nodeCount, nodeOf);
    if (numbers < 0 || numbers > 8) return fail("cpu stat", "summary number count outside 0..8");
    return 0;
}

int fuzzMeminfo(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Versions with and without MemAvailable, and an unknown one.
    static const int versions[] = {(5 << 16) + (10 << 8), (3 << 16) + (2 << 8), (2 << 16) + (6 << 8) + 18, -1};
    // The numbers follow the kernel's KERNEL_VERSION form, major << 16 plus minor << 8 plus patch,
    // so the first one means 5.10.0. The byte that chooses is not part of the text.
    int version = versions[data[0] % 4];
    std::string text = terminated(data + 1, size - 1);
    // Starts each input from the same state, so that a failure can be repeated from its input
    // alone. The fixed number handed to the parser below serves the same end.
    resetMeminfoForTests();
    parseMeminfoText(text.c_str(), version, [] { return 67584ULL; });
    return 0;
}

int fuzzPidStat(const uint8_t* data, size_t size) {
    // Exactly the input's bytes: nothing to read past them.
    std::vector<char> text(data, data + size);
    unsigned long long majorFaults = 12345;
    bool counted = majorFaultsFromStatText(text.data(), text.size(), &majorFaults);
    // Only a text of at least 80 bytes with a ')' in it is required to count; a shorter one may go
    // either way. The size test comes first, so memchr is not called on an empty vector.
    if (!counted && size >= 80 && std::memchr(text.data(), ')', size))
        return fail("pid stat", "a long text with ')' was not counted");
    return 0;
}

// Runs the same bytes through the line counter, the line parser and the sysfs parser. The lines
// are split here independently, so the counter can be checked against them.
int fuzzDiskStats(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<char> exact(text, text + size);
    int lines = countDiskstatsLines(exact.data(), exact.size());
    if (lines < 0 || static_cast<size_t>(lines) > size) return fail("diskstats", "line count outside 0..size");
    // Each line as the reader hands it on: at most DISKSTATS_LINE_LEN
    // characters with the newline, terminated.
    size_t start = 0;
    int seen = 0;
    while (start < size) {
        size_t length = 0;
        // The newline is taken into the line before the loop ends, and a line longer than
        // DISKSTATS_LINE_LEN is handed on in pieces, each counted. "a\nb" gives two lines, the
        // last without a newline, and countDiskstatsLines has to agree.
        while (start + length < size && length < static_cast<size_t>(DISKSTATS_LINE_LEN)) {
            if (text[start + length++] == '\n') break;
        }
        std::string line(text + start, length);
        start += length;
        ++seen;
        unsigned int major = 0, minor = 0;
        char name[MAX_NAME_LEN];
        io_stats st{};
        int items = parseDiskstatsLine(line.c_str(), &major, &minor, name, sizeof name, &st);
        if (items < 0 || items > 14) return fail("diskstats", "item count outside 0..14");
        // The name is the third item, so with fewer than three the buffer may be unset and must
        // not be read.
        if (items >= 3 && std::strlen(name) >= sizeof name) return fail("diskstats", "name not cut");
    }
    if (seen != lines) return fail("diskstats", "countDiskstatsLines differs from the lines read");
    io_stats st{};
    std::string whole = terminated(data, size);
    // The sysfs file has no major, minor and name in front, which leaves 11 of the 14 items of a
    // diskstats line.
    int values = parseSysfsStat(whole.c_str(), &st);
    if (values < 0 || values > 11) return fail("sysfs stat", "value count outside 0..11");
    return 0;
}

namespace {

// A proc and sys tree of the harness's own, removed when the program ends.
class DiskTree {
public:
    // mkdtemp writes the final name into the array, so the pattern cannot be a string constant. If
    // it fails, root_ stays empty, ready() says so and the destructor removes nothing.
    DiskTree() {
        char pattern[] = "/tmp/quarld-fuzz-disk-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/proc");
        // sysfs writes the slash of a device name as '!', since a directory name cannot hold one:
        // cciss!c0d0 here is cciss/c0d0 in the diskstats text. Partitions such as sda1 get no
        // directory of their own under /sys/block.
        for (const char* name : {"sda", "sdb", "sdc", "hda", "loop0", "loop1", "md0", "dm-0", "cciss!c0d0"})
            std::filesystem::create_directories(root_ + "/sys/block/" + name);
    }
    // The overload with an error code does not throw for file system errors, which in a destructor
    // would end the program.
    ~DiskTree() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    bool ready() const { return !root_.empty(); }
    const std::string& root() const { return root_; }
    bool writeDiskstats(const char* text, size_t length) const {
        std::string path = root_ + "/proc/diskstats";
        FILE* file = std::fopen(path.c_str(), "w");
        if (!file) return false;
        bool written = std::fwrite(text, 1, length, file) == length;
        // fclose stands first so that the file is closed even after a short write, and its result
        // counts because buffered bytes may fail only then.
        return std::fclose(file) == 0 && written;
    }

private:
    std::string root_;
};

// The table the registry starts from, with lines of 17, 11 and 4 numbers after the name and one
// device without any I/O. The 4294967290 of sdb is five below the largest 32-bit number, so a
// small value in the next reading looks like a counter that wrapped.
const char START_UP_DISKSTATS[] =
    "   8       0 sda 5000 100 240000 3000 2000 50 80000 1500 0 4000 4500 0 0 0 0 30 10\n"
    "   8       1 sda1 4000 90 200000 2500 1900 40 70000 1400 0 3500 3900 0 0 0 0 0 0\n"
    "   8      16 sdb 10 0 80 4 0 0 0 0 0 4294967290 4\n"
    "   3       1 hda1 100 200 300 400\n"
    "   7       0 loop0 50 0 400 10 0 0 0 0 0 12 10 0 0 0 0 0 0\n"
    "   7       1 loop1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "   9       0 md0 300 0 2400 0 20 0 160 0 0 0 0 0 0 0 0 0 0\n"
    " 253       0 dm-0 400 0 3200 100 30 0 240 20 2 120 120 0 0 0 0 0 0\n"
    " 104       0 cciss/c0d0 60 1 480 20 6 1 48 3 0 21 23\n";

}  // namespace

// Starts the registry from a known table, then offers up to three readings taken from the input,
// separated by zero bytes, so devices can appear, vanish and jump between measurements.
int fuzzDiskRegistry(const uint8_t* data, size_t size) {
    // Static, so the directories are made once per process and not for every input; the diskstats
    // file in them is rewritten each time.
    static DiskTree tree;
    if (!tree.ready()) return fail("disk registry", "no temporary directory");
    const KernelRoots roots = {tree.root() + "/proc", tree.root() + "/sys", "/nonexistent/sysstat.ioconf",
                               "/nonexistent/sysstat.ioconf"};
    // The size minus one leaves out the terminating zero byte.
    if (!tree.writeDiskstats(START_UP_DISKSTATS, sizeof START_UP_DISKSTATS - 1))
        return fail("disk registry", "cannot write diskstats");
    io_sys_init(roots);
    int problems = 0;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    // start may equal size, which gives an empty reading, as for an empty input. With "A", a zero
    // byte and "B" the readings start at 0 and 2; the next start would be 4, past the size of 3,
    // and the loop ends.
    for (int reading = 0; reading < 3 && start <= size && problems == 0; ++reading) {
        const void* nul = std::memchr(text + start, '\0', size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
        if (!tree.writeDiskstats(text + start, end - start)) return fail("disk registry", "cannot write diskstats");
        std::string* names = nullptr;
        // Begins at -1 so that a measurement that leaves the count unset is reported and not taken
        // for zero devices.
        int count = -1;
        long long* values = getDataBusMeasurement(&names, &count, false);
        std::set<std::string> seen;
        if (count < 0 || count > iodev_nr) problems = fail("disk registry", "more devices than slots");
        // Each device has 11 consecutive numbers in values. Those of device 2 begin at 22, and the
        // numbers at 24 and 27 must not both be zero, or an idle device was reported.
        for (int i = 0; i < count && problems == 0; ++i) {
            if (names[i].empty() || names[i].size() >= static_cast<size_t>(MAX_NAME_LEN))
                problems = fail("disk registry", "device name empty or too long");
            else if (!seen.insert(names[i]).second)
                problems = fail("disk registry", "device reported twice: " + names[i]);
            else if (values[11 * i + 2] == 0 && values[11 * i + 5] == 0)
                problems = fail("disk registry", "device without I/O reported: " + names[i]);
        }
        // Both arrays belong to the caller after each measurement; a failed check above sets
        // problems and still gets here.
        delete[] names;
        delete[] values;
        start = end + 1;
    }
    io_sys_free();
    return problems;
}

int fuzzCounterText(const uint8_t* data, size_t size) {
    std::string text = terminated(data, size);
    // Starts at a value other than 0, so a failed parse that leaves the output untouched is caught
    // as well: on failure it has to be set to 0.
    long long value = 77;
    CounterParseResult result = parseCounterText(text.c_str(), &value);
    if (result != COUNTER_OK && value != 0) return fail("counter text", "a failed parse left a value");
    return 0;
}

namespace {

// Bytes of the input one at a time; zeros once it is used up.
class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Running dry is no error: the zeros let an input of any length describe a complete scenario.
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    // A short name of 0 to 4 ASCII bytes, quotes, backslashes, brackets and
    // control characters included (names reach the file escaped).
    std::string name() {
        std::string text;
        // Kept below 0x80 because a lone higher byte would not be valid UTF-8, and the finished
        // file has to parse as JSON.
        for (int length = next() % 5; length > 0; --length) text += static_cast<char>(next() % 0x80);
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Where a complete record ends in the file, and whether it is a measurement.
struct RecordEnd {
    // The size of the file right after the record was added. A cut at this offset or later leaves
    // the record whole.
    size_t end;
    bool measurement;
};

std::string headerFor(const std::string& id) {
    QLF_Header header;
    header.date = 20240305;
    header.id = id;
    header.totalCPU = 200;
    header.totalRAM = 980;
    return headerText(header);
}

std::string thresholdsFor(long long timestamp) {
    QLF_Thresholds thresholds{timestamp, 90, 50, 100, 0, 0, 10, 900, 500, 500};
    return thresholdsText(thresholds);
}

std::string measurementFor(long long timestamp, const std::string& name, bool opensBlock) {
    long long counters[2] = {timestamp % 1000, 7};
    std::string names[1] = {name};
    QLF_Measurement m =
        createMeasurement(timestamp, nullptr, 0, nullptr, nullptr, 0, nullptr, counters, 1, names);
    // The first measurement of a run opens the values block; later ones are array elements and
    // need the comma. The caller must therefore pass true exactly once after each thresholds
    // record that gets measurements.
    std::string text = opensBlock ? QLF_VALUES_BLOCK_OPEN : ",\n";
    appendMeasurementText(text, m);
    return text;
}

// Continues the file as a restart does; false (after a message) when a
// complete record would be lost or the plan is not one a whole file allows.
bool continueFile(std::string& file, std::vector<RecordEnd>& complete, QLFContinuation& state, size_t tailLength) {
    // A file shorter than the opening text is passed whole, as happens after a deep cut.
    std::string head = file.substr(0, std::min(file.size(), std::strlen(QLF_OPENING_TEXT)));
    QLFRepairPlan plan = planQLFContinuation(head, file, file.size());
    if (!plan.isQLF) return fail("qlf continuation", "a file the daemon wrote was not taken for a QLF log") == 0;
    if (plan.keepBytes > file.size()) return fail("qlf continuation", "keeps more than the file holds") == 0;
    for (const RecordEnd& record : complete)
        if (record.end > plan.keepBytes) return fail("qlf continuation", "a complete record was cut off") == 0;
    // The plan over only the file's last bytes leaves the same file, or asks
    // for more of it.
    if (tailLength < file.size()) {
        // The same question with only the end of the file in view. isQLF false means that more of
        // the file is needed and is accepted. Otherwise the resulting files are compared, not the
        // plans: keeping 98 bytes and appending the two that followed equals keeping 100 and
        // appending nothing.
        QLFRepairPlan partial = planQLFContinuation(head, file.substr(file.size() - tailLength), file.size());
        if (partial.isQLF && (partial.keepBytes > file.size() || partial.state != plan.state ||
                              file.substr(0, partial.keepBytes) + partial.append !=
                                  file.substr(0, plan.keepBytes) + plan.append))
            return fail("qlf continuation", "the plan over the file's tail leaves another file") == 0;
    }
    // keepBytes was checked against the size above; a larger one would make resize pad the file
    // with zero bytes. The repair text goes on only after the cut.
    file.resize(plan.keepBytes);
    file += plan.append;
    state = plan.state;
    return true;
}

}  // namespace

// The input is read as a script: one to four runs that write records and are closed or killed,
// then a cut at some offset with zeros behind it, then a last restart. At the end the file must be
// one JSON document with one header and every measurement that was whole before the cut.
int fuzzQlfContinuation(const uint8_t* data, size_t size) {
    ByteSource in(data, size);
    std::string file;
    std::vector<RecordEnd> complete;
    QLFContinuation state = QLF_BEGIN_ANEW;
    // 5 March 2024, 08:00 UTC, the day the header carries. Each record takes the next second, so
    // times only rise across runs.
    long long timestamp = 1709625600;
    for (int run = 0, runs = 1 + in.next() % 4; run < runs; ++run) {
        // Start-up: the opening text and header when the file needs them.
        if (state == QLF_BEGIN_ANEW) file += QLF_OPENING_TEXT;
        // A new file needs opening text and header, a file ready for a record needs neither, and
        // what remains needs the header alone.
        if (state != QLF_READY_FOR_RECORD) {
            file += headerFor(in.name());
            complete.push_back({file.size(), false});
        }
        file += thresholdsFor(++timestamp);
        complete.push_back({file.size(), false});
        int measurements = in.next() % 5;
        for (int m = 0; m < measurements; ++m) {
            file += measurementFor(++timestamp, in.name(), m == 0);
            complete.push_back({file.size(), true});
        }
        uint8_t end = in.next();
        // Byte values divisible by 3 close the file and the others leave it as a killed process
        // would. Used-up input reads as 0 and so closes it.
        if (end % 3 == 0) {
            // A limited run closes the file (an empty values block when none is open).
            if (measurements == 0) file += QLF_VALUES_BLOCK_OPEN;
            file += QLF_CLOSING_TEXT;
        }
        if (run + 1 == runs) break;
        // The next run continues whatever this one left (killed or closed).
        if (!continueFile(file, complete, state, 1 + in.next() * 4)) return -1;
    }
    // The machine goes down: the file is cut anywhere, zeros may follow.
    size_t high = in.next();
    size_t cutBack = (high << 8 | in.next()) % 600;
    // The minimum keeps the unsigned subtraction from wrapping when the file is shorter than the
    // cut.
    size_t cut = file.size() - std::min(file.size(), cutBack);
    file.resize(cut);
    std::vector<RecordEnd> kept;
    size_t keptMeasurements = 0;
    for (const RecordEnd& record : complete) {
        // A record that ended past the cut is rightly lost, so only the others may be demanded of
        // the repair and of the final count.
        if (record.end > cut) continue;
        kept.push_back(record);
        keptMeasurements += record.measurement ? 1 : 0;
    }
    file.append(in.next() % 64, '\0');
    if (!continueFile(file, kept, state, 1 + in.next() * 4)) return -1;

    // The restarted run writes one record and closes the file.
    if (state == QLF_BEGIN_ANEW) file += QLF_OPENING_TEXT;
    if (state != QLF_READY_FOR_RECORD) file += headerFor("node1");
    file += thresholdsFor(timestamp + 1);
    file += measurementFor(timestamp + 2, "lo", true) + QLF_CLOSING_TEXT;
    // The last argument turns exceptions off; a text that does not parse gives a discarded value,
    // tested next.
    nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
    if (document.is_discarded()) return fail("qlf continuation", "the closed file is not one JSON document");
    size_t records = 0, headers = 0;
    for (const auto& entry : document["log"]) {
        headers += entry.contains("header") ? 1 : 0;
        // Each run with a values block adds its own entry, so the sizes are summed; an empty block
        // from a closed run adds 0.
        if (entry.contains("values")) records += entry["values"].size();
    }
    if (headers != 1) return fail("qlf continuation", "not exactly one header");
    // The one extra record is the measurement the restarted run wrote.
    if (records != keptMeasurements + 1) return fail("qlf continuation", "complete measurement records lost");
    return 0;
}

int fuzzUploadName(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    UploadName parts;
    std::string reason;
    bool accepted = checkUploadName(name, &parts, &reason);
    if (!accepted) return reason.empty() ? fail("upload name", "refused without a reason") : 0;
    // Joining the parts must give back every byte of the name, so nothing was dropped or
    // normalised on the way: "rack7/2024/x.qlf" can only be accepted as these three parts.
    if (parts.machine + "/" + parts.year + "/" + parts.file != name)
        return fail("upload name", "parts do not make up the name");
    // Barring a leading dot covers "." and "..". A slash would add a directory level, and a zero
    // byte would end the path early in C calls.
    for (const std::string* part : {&parts.machine, &parts.year, &parts.file}) {
        if (part->empty() || part->front() == '.' || part->find('/') != std::string::npos ||
            part->find('\0') != std::string::npos)
            return fail("upload name", "a part could leave the storage directory: " + *part);
    }
    return 0;
}
