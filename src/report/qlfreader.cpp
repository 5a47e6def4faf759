#include "report/qlfreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "files/boundedread.h"
#include "layout/qlfvocabulary.h"
#include "logger/qlfcontinuation.h"
#include "logger/qlftext.h"

// The most of a file's start looked at for the gzip header of a partial copy.
static constexpr size_t PARTIAL_HEADER_BYTES = 4096;

namespace {

using json = nlohmann::json;

// Records are single lines of some kilobytes; the last bytes read are held
// back unhandled so that the continuation plan can cut a torn end off them.
constexpr size_t HELD_TAIL = 1 << 20;
constexpr size_t READ_CHUNK = 1 << 20;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The beginnings of the lines of a day's file, less their indentation.
const std::string LOG_OPEN = qlfRecordOpening(QLF_LOG_RECORD) + "[";
const std::string VALUES_OPEN = qlfRecordOpening(QLF_VALUES_RECORD) + "[";
const std::string MEASUREMENT_OPENING = qlfRecordOpening(QLF_MEASUREMENT_RECORD);
const std::string HEADER_OPENING = qlfRecordOpening(QLF_HEADER_RECORD);
const std::string THRESHOLDS_OPENING = qlfRecordOpening(QLF_THRESHOLDS_RECORD);

double numberOr(const json& value, double fallback) {
    return value.is_number() ? value.get<double>() : fallback;
}

// Whole numbers of a record (times, dates) are taken within +-2^40, some
// 35,000 years around 1970: differences of them then cannot overflow, and a
// number beyond cannot be a time quarld wrote.
constexpr double INTEGER_BOUND = 1099511627776.0;

long long boundedInteger(double number) {
    if (std::isnan(number)) return 0;
    return static_cast<long long>(std::clamp(number, -INTEGER_BOUND, INTEGER_BOUND));
}

// A member of a record of the wrong type reads as missing, never as a throw.
long long integerMember(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? boundedInteger(it->get<double>()) : 0;
}

// The object of a record line {"KEY":[{...}]}; null when the line is not such a record.
json recordObject(std::string_view line, const char* key) {
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains(key) || !record[key].is_array() || record[key].empty() ||
        !record[key][0].is_object())
        return nullptr;
    return record[key][0];
}

bool parseHeader(std::string_view line, QLFHeaderFacts* facts) {
    const json h = recordObject(line, QLF_HEADER_RECORD);
    if (h.is_null()) return false;
    facts->date = integerMember(h, QLF_HEADER_DATE);
    facts->machine = h.contains(QLF_HEADER_ID) && h[QLF_HEADER_ID].is_string()
                         ? h[QLF_HEADER_ID].get<std::string>()
                         : "";
    facts->totalCPU = h.contains(QLF_HEADER_TOTAL_CPU) ? numberOr(h[QLF_HEADER_TOTAL_CPU], 0) : 0;
    facts->totalRAM = integerMember(h, QLF_HEADER_TOTAL_RAM);
    facts->disks.clear();
    facts->interfaces.clear();
    for (const char* list : {QLF_HEADER_DISKS, QLF_HEADER_INTERFACES}) {
        if (!h.contains(list) || !h[list].is_array()) continue;
        auto& names = list == QLF_HEADER_DISKS ? facts->disks : facts->interfaces;
        for (const json& name : h[list]) {
            if (!name.is_string()) continue;
            if (names.size() >= QLF_MAX_NAMES) return false;
            names.push_back(name.get<std::string>());
        }
    }
    return true;
}

bool parseThresholds(std::string_view line, QLFStart* start) {
    const json t = recordObject(line, QLF_THRESHOLDS_RECORD);
    if (t.is_null()) return false;
    auto field = [&t](const char* key) { return t.contains(key) ? numberOr(t[key], NaN) : NaN; };
    start->timestamp = integerMember(t, QLF_THRESHOLDS_TIME);
    start->cpuUser = field(QLF_THRESHOLD_CPU_USER);
    start->cpuSystem = field(QLF_THRESHOLD_CPU_SYSTEM);
    start->ramPageRate = field(QLF_THRESHOLD_RAM_PAGE_RATE);
    start->ramSwapTotal = field(QLF_THRESHOLD_RAM_SWAP_TOTAL);
    start->ramSwapUsed = field(QLF_THRESHOLD_RAM_SWAP_USED);
    start->dataBusIosPgr = field(QLF_THRESHOLD_DISK_IOS_IN_PROGRESS);
    start->dataBusTotTicks = field(QLF_THRESHOLD_DISK_TOTAL_TICKS);
    start->networkRx = field(QLF_THRESHOLD_NETWORK_RX);
    start->networkTx = field(QLF_THRESHOLD_NETWORK_TX);
    return true;
}

// Fills a measurement from the events of a streaming parse, keeping each
// value's text as written. Nesting: 1 the record object, 2 the "m" array,
// 3 the measurement object, 4 a section's array, 5 the section's object.
class MeasurementParser : public nlohmann::json_sax<json> {
public:
    explicit MeasurementParser(QLFMeasurement* out) : m_(out) {}

    bool null() override { return value(std::string(), NaN); }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v), static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v), static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t& text) override { return value(text, v); }
    bool string(string_t& text) override {
        if (depth_ != 5 || section_ != Section::PROCESS || m_->processes.empty()) return true;
        QLFProcess& p = m_->processes.back();
        if (key_ == QLF_PROCESS_COMMAND) p.command = text.substr(0, QLF_MAX_PROCESS_COMMAND);
        if (key_ == QLF_PROCESS_UNIT) p.unit = text.substr(0, QLF_MAX_UNIT_NAME);
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 5 && section_ == Section::NETWORK) m_->hasNetwork = true;
        if (depth_ == 5 && section_ == Section::PROCESS) {
            if (m_->processes.size() >= static_cast<size_t>(QLF_MAX_RECORD_PROCESSES))
                return tooMany("processes", QLF_MAX_RECORD_PROCESSES);
            m_->processes.emplace_back();
        }
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 4 && section_ == Section::PROCESS) m_->hasProcesses = true;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            sawM_ = k == QLF_MEASUREMENT_RECORD;
            return sawM_;
        }
        if (depth_ == 3) section_ = sectionOf(k);
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool sawMeasurement() const { return sawM_; }

private:
    bool value(std::string text, double number) {
        if (depth_ == 3) {
            if (key_ == QLF_MEASUREMENT_TIME) m_->timestamp = boundedInteger(number);
            if (key_ == QLF_PROCESS_WINDOW) m_->processWindowSeconds = boundedInteger(number);
        }
        if (depth_ != 5) return true;
        if (section_ == Section::PROCESS) return processValue(number);
        QLFValue v{std::move(text), number};
        if (section_ == Section::CPU) return cpuValue(std::move(v));
        if (section_ == Section::MEMORY) return memoryValue(std::move(v));
        if (section_ == Section::DISK) return diskValue(std::move(v));
        if (section_ == Section::NETWORK) return interfaceValue(std::move(v));
        return true;
    }
    bool processValue(double number) {
        if (m_->processes.empty()) return true;
        QLFProcess& p = m_->processes.back();
        long long value = boundedInteger(number);
        if (key_ == QLF_PROCESS_PID) p.pid = value;
        else if (key_ == QLF_PROCESS_START) p.start = value;
        else if (key_ == QLF_PROCESS_CPU_MS) p.cpuMilliseconds = value;
        else if (key_ == QLF_PROCESS_MAJOR_FAULTS) p.majorFaults = value;
        else if (key_ == QLF_PROCESS_DISK_BYTES) p.ioBytes = value;
        else if (key_ == QLF_PROCESS_RSS_KB) p.rssKilobytes = value;
        return true;
    }
    // "u3" and "s3": user and system percent of CPU 3.
    bool cpuValue(QLFValue v) {
        if (key_.size() < 2 || (key_[0] != QLF_CPU_USER_KEY && key_[0] != QLF_CPU_SYSTEM_KEY)) return true;
        size_t cpu = 0;
        for (size_t i = 1; i < key_.size(); ++i) {
            if (key_[i] < '0' || key_[i] > '9') return true;
            cpu = cpu * 10 + static_cast<size_t>(key_[i] - '0');
            if (cpu >= QLF_MAX_CPUS) return tooMany("CPUs", QLF_MAX_CPUS);
        }
        if (m_->cpus.size() <= cpu) m_->cpus.resize(cpu + 1);
        QLFCpu& c = m_->cpus[cpu];
        c.present = true;
        (key_[0] == QLF_CPU_USER_KEY ? c.user : c.system) = std::move(v);
        return true;
    }
    bool memoryValue(QLFValue v) {
        for (size_t i = 0; i < QLF_MEMORY_KEY_COUNT; ++i)
            if (key_ == QLF_MEMORY_KEYS[i]) {
                m_->hasMemory = true;
                m_->memory[i] = std::move(v);
            }
        return true;
    }
    // "sda_tot": the name is everything before the last underscore, which
    // a device name may itself hold.
    bool diskValue(QLFValue v) {
        size_t cut = key_.rfind('_');
        if (cut == std::string::npos) return true;
        std::string_view suffix(key_.data() + cut, key_.size() - cut);  // with its '_'
        for (size_t j = 0; j < QLF_DISK_KEY_SUFFIX_COUNT; ++j)
            if (suffix == QLF_DISK_KEY_SUFFIXES[j]) {
                QLFDisk* disk = named(m_->disks, diskIndex_, std::string_view(key_.data(), cut));
                if (disk == nullptr) return tooMany("disks");
                disk->counters[j] = std::move(v);
                break;
            }
        return true;
    }
    bool interfaceValue(QLFValue v) {
        size_t cut = key_.rfind('_');
        if (cut == std::string::npos) return true;
        std::string_view suffix(key_.data() + cut, key_.size() - cut);  // with its '_'
        bool rx = suffix == QLF_NETWORK_KEY_SUFFIXES[NET_RX_BYTES];
        if (!rx && suffix != QLF_NETWORK_KEY_SUFFIXES[NET_TX_BYTES]) return true;
        QLFInterface* i = named(m_->interfaces, interfaceIndex_, std::string_view(key_.data(), cut));
        if (i == nullptr) return tooMany("interfaces");
        (rx ? i->rx : i->tx) = std::move(v);
        return true;
    }
    // Members of one device come together, so the last entry is the usual
    // match; the others are found through the index, so that a record of
    // thousands of devices in any order costs time in proportion to its
    // length. Null past QLF_MAX_NAMES entries.
    template <typename Entry>
    Entry* named(std::vector<Entry>& entries, std::unordered_map<std::string, size_t>& index, std::string_view name) {
        if (!entries.empty() && entries.back().name == name) return &entries.back();
        std::string key(name);
        auto found = index.find(key);
        if (found != index.end()) return &entries[found->second];
        if (entries.size() >= QLF_MAX_NAMES) return nullptr;
        index.emplace(key, entries.size());
        entries.emplace_back();
        entries.back().name = std::move(key);
        return &entries.back();
    }
    bool tooMany(const char* what, size_t bound = QLF_MAX_NAMES) {
        tooMany_ = "names more than " + std::to_string(bound) + " " + what;
        return false;
    }

public:
    // Why the parse was stopped by a bound; empty when it was not.
    const std::string& boundExceeded() const { return tooMany_; }

private:
    QLFMeasurement* m_;
    int depth_ = 0;
    bool sawM_ = false;
    // The record's section, named once at its key rather than compared as
    // text at every value.
    enum class Section { OTHER, CPU, MEMORY, DISK, NETWORK, PROCESS };
    static Section sectionOf(const std::string& k) {
        if (k == QLF_CPU_SECTION) return Section::CPU;
        if (k == QLF_MEMORY_SECTION) return Section::MEMORY;
        if (k == QLF_DISK_SECTION) return Section::DISK;
        if (k == QLF_NETWORK_SECTION) return Section::NETWORK;
        if (k == QLF_PROCESS_SECTION) return Section::PROCESS;
        return Section::OTHER;
    }
    Section section_ = Section::OTHER;
    std::string key_;
    std::unordered_map<std::string, size_t> diskIndex_, interfaceIndex_;
    std::string tooMany_;
};

void clearMeasurement(QLFMeasurement& m) {
    m.timestamp = 0;
    m.cpus.clear();
    m.hasMemory = false;
    m.disks.clear();
    m.interfaces.clear();
    m.hasNetwork = false;
    m.hasProcesses = false;
    m.processWindowSeconds = 0;
    m.processes.clear();
}

// Hands on the records of a stream of bytes, line by line.
class RecordStream {
public:
    explicit RecordStream(const QLFRecordHandlers& handlers) : handlers_(handlers) {}

    // A line without its line feed. False for a line that is no part of a
    // day's file.
    bool line(std::string_view text) {
        ++lineNumber_;
        while (!text.empty() && text.front() == '\t') text.remove_prefix(1);
        while (!text.empty() && (text.back() == ',' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty() || text == "]" || text == "}" || text == LOG_OPEN || text == VALUES_OPEN) return true;
        if (text.starts_with(MEASUREMENT_OPENING)) return measurementLine(text);
        // The other records are short; their whole tree is built to read them.
        if (text.size() > QLF_MAX_OTHER_LINE) {
            error_ = "line " + std::to_string(lineNumber_) + " is longer than " +
                     std::to_string(QLF_MAX_OTHER_LINE >> 20) + " MiB, more than any header or thresholds record";
            return false;
        }
        if (text.starts_with(HEADER_OPENING)) {
            QLFHeaderFacts facts;
            if (!parseHeader(text, &facts)) return bad("header");
            if (handlers_.header) handlers_.header(facts);
            return true;
        }
        if (text.starts_with(THRESHOLDS_OPENING)) {
            QLFStart start;
            if (!parseThresholds(text, &start)) return bad("thresholds");
            if (handlers_.start) handlers_.start(start);
            return true;
        }
        return bad("");
    }
    // The line that begins with the bytes not yet handed on is longer than
    // QLF_MAX_LINE: no line quarld writes is.
    void lineTooLong() {
        error_ = "line " + std::to_string(lineNumber_ + 1) + " is longer than " +
                 std::to_string(QLF_MAX_LINE >> 20) + " MiB, more than any record of quarld";
    }
    const std::string& error() const { return error_; }

private:
    bool measurementLine(std::string_view text) {
        clearMeasurement(measurement_);
        MeasurementParser parser(&measurement_);
        if (!json::sax_parse(text, &parser) || !parser.sawMeasurement()) {
            if (!parser.boundExceeded().empty()) return beyondBound("the record " + parser.boundExceeded());
            return bad("measurement");
        }
        if (!countNames(measurement_.disks, dayDisks_) || !countNames(measurement_.interfaces, dayInterfaces_))
            return beyondBound("the day names more than " + std::to_string(QLF_MAX_NAMES) + " " +
                               (dayDisks_.size() > QLF_MAX_NAMES ? "disks" : "interfaces"));
        if (handlers_.measurement) handlers_.measurement(measurement_);
        return true;
    }
    // The names of a day, across its records, are bounded as a record's are.
    template <typename Entry>
    static bool countNames(const std::vector<Entry>& entries, std::unordered_set<std::string>& seen) {
        for (const Entry& e : entries) {
            if (seen.size() >= QLF_MAX_NAMES && !seen.count(e.name)) {
                seen.insert(e.name);
                return false;
            }
            seen.insert(e.name);
        }
        return true;
    }
    bool bad(const std::string& what) {
        error_ = "line " + std::to_string(lineNumber_) + " is not a" + (what.empty() ? "" : " whole ") + what +
                 (what.empty() ? " QLF record" : " record");
        return false;
    }
    bool beyondBound(const std::string& what) {
        error_ = "line " + std::to_string(lineNumber_) + ": " + what + ", more than a real machine has";
        return false;
    }

    const QLFRecordHandlers& handlers_;
    QLFMeasurement measurement_;
    long long lineNumber_ = 0;
    std::unordered_set<std::string> dayDisks_, dayInterfaces_;
    std::string error_;
};

// The bytes of a file; a gzip copy is inflated on the way.
using ChunkReader = std::function<long long(char* buffer, size_t size, std::string* error)>;

bool readStream(const ChunkReader& read, const QLFRecordHandlers& handlers, std::string* error) {
    const std::string opening = QLF_OPENING_TEXT;
    RecordStream records(handlers);
    std::string held;        // unhandled bytes, beginning at a line start
    size_t heldStart = 0;    // their offset in the file
    size_t noFeedBefore = 0;  // held[0, noFeedBefore) is known to hold no line feed
    std::string head;        // the first bytes, for the check of the opening text
    std::string chunk(READ_CHUNK, '\0');
    std::string readError;

    auto handleLines = [&](size_t upTo, bool lastLineWhole) {
        size_t begin = 0;
        while (begin < upTo) {
            size_t end = held.find('\n', begin);
            if (end == std::string::npos || end >= upTo) {
                if (!lastLineWhole) break;
                end = upTo;
            }
            if (!records.line(std::string_view(held).substr(begin, end - begin))) return false;
            begin = end + 1;
        }
        begin = std::min(begin, held.size());
        held.erase(0, begin);
        heldStart += begin;
        noFeedBefore = 0;
        return true;
    };
    // The last line feed at or before AT, searching only bytes not searched
    // before, so that a long stretch without one is read in linear time.
    auto lastFeedUpTo = [&](size_t at) -> size_t {
        if (at < noFeedBefore) return std::string::npos;
        const void* found = memrchr(held.data() + noFeedBefore, '\n', at + 1 - noFeedBefore);
        if (found == nullptr) {
            noFeedBefore = at + 1;
            return std::string::npos;
        }
        return static_cast<size_t>(static_cast<const char*>(found) - held.data());
    };

    for (;;) {
        long long n = read(chunk.data(), chunk.size(), &readError);
        if (n <= 0) break;
        if (head.size() < opening.size()) {
            head.append(chunk, 0, std::min(static_cast<size_t>(n), opening.size() - head.size()));
            if (opening.compare(0, head.size(), head) != 0) {
                *error = "not a QLF log (it does not begin with {\"log\":[)";
                return false;
            }
        }
        held.append(chunk, 0, static_cast<size_t>(n));
        if (held.size() > 2 * HELD_TAIL) {
            size_t cut = lastFeedUpTo(held.size() - HELD_TAIL);
            if (cut != std::string::npos && !handleLines(cut + 1, false)) {
                *error = records.error();
                return false;
            }
        }
        // held begins at a line start: a line feed must come within the bound.
        if (held.size() > QLF_MAX_LINE + 1 && lastFeedUpTo(QLF_MAX_LINE) == std::string::npos) {
            records.lineTooLong();
            *error = records.error();
            return false;
        }
    }
    const size_t fileSize = heldStart + held.size();
    QLFRepairPlan plan = planQLFContinuation(head, held, fileSize);
    if (!plan.isQLF || plan.keepBytes < heldStart) {
        *error = readError.empty() ? "not a QLF log (its end is no record of one)" : readError;
        return false;
    }
    if (!handleLines(plan.keepBytes - heldStart, true)) {
        *error = records.error();
        return false;
    }
    if (!readError.empty()) {
        *error = readError;
        return false;
    }
    return true;
}

}  // namespace

bool readQLFText(const std::string& text, const QLFRecordHandlers& handlers, std::string* error) {
    size_t offset = 0;
    return readStream(
        [&](char* buffer, size_t size, std::string*) -> long long {
            size_t n = std::min(size, text.size() - offset);
            memcpy(buffer, text.data() + offset, n);
            offset += n;
            return static_cast<long long>(n);
        },
        handlers, error);
}

bool readQLFFile(const std::string& path, const QLFRecordHandlers& handlers, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    return readQLFDescriptor(fd, handlers, error);
}

bool readQLFDescriptor(int fd, const QLFRecordHandlers& handlers, std::string* error, bool* pastTextBound) {
    if (pastTextBound) *pastTextBound = false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "not a regular file";
        return false;
    }
    // zlib reads a file that is not gzip data as it is, so plain files and
    // gzip copies go the same way.
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
        close(fd);
        *error = "cannot read: out of memory";
        return false;
    }
    gzbuffer(gz, 1 << 18);
    const long long compressed = static_cast<long long>(st.st_size);
    const long long textBound =
        std::min(QLF_MAX_TEXT, compressed * QLF_MAX_INFLATE_RATIO + QLF_INFLATE_ALLOWANCE);
    long long text = 0;
    bool past = false;
    bool ok = readStream(
        [&](char* buffer, size_t size, std::string* readError) -> long long {
            if (text >= textBound) {
                past = true;
                *readError = "damaged: its text passes " + std::to_string(textBound >> 20) + " MiB, " +
                             (textBound == QLF_MAX_TEXT
                                  ? std::string("more than any day's file")
                                  : std::to_string(QLF_MAX_INFLATE_RATIO) + " times its " +
                                        std::to_string(compressed) + " bytes, more than a day's file deflates");
                return -1;
            }
            size = static_cast<size_t>(std::min(static_cast<long long>(size), textBound - text));
            int n = gzread(gz, buffer, static_cast<unsigned>(size));
            if (n > 0) {
                text += n;
                return n;
            }
            // At the end, Z_BUF_ERROR tells that the gzip data stopped short.
            int code = Z_OK;
            std::string message = gzerror(gz, &code);
            // zlib puts the name it was given ("<fd:N>") before its message.
            if (message.rfind("<fd:", 0) == 0 && message.find(": ") != std::string::npos)
                message.erase(0, message.find(": ") + 2);
            if (n < 0 || code == Z_BUF_ERROR)
                *readError = code == Z_ERRNO ? std::string("read error: ") + strerror(errno)
                                             : "damaged gzip data: " + message;
            return n;
        },
        handlers, error);
    gzclose(gz);
    if (pastTextBound) *pastTextBound = past;
    return ok;
}

bool isPartialCopyHeader(std::string_view bytes) {
    constexpr unsigned char FEXTRA = 4, FNAME = 8, FCOMMENT = 16;
    bytes = bytes.substr(0, PARTIAL_HEADER_BYTES);
    if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
        static_cast<unsigned char>(bytes[1]) != 0x8b || bytes[2] != 8)
        return false;
    unsigned char flags = static_cast<unsigned char>(bytes[3]);
    size_t at = 10;
    if (flags & FEXTRA) {
        if (bytes.size() < at + 2) return false;
        at += 2 + (static_cast<unsigned char>(bytes[at]) | static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    }
    if (flags & FNAME) {
        size_t end = at < bytes.size() ? bytes.find('\0', at) : std::string_view::npos;
        if (end == std::string_view::npos) return false;
        at = end + 1;
    }
    if (!(flags & FCOMMENT) || at >= bytes.size()) return false;
    size_t end = bytes.find('\0', at);
    return end != std::string_view::npos && bytes.substr(at, end - at) == QLF_PARTIAL_COPY_COMMENT;
}

std::string gzipHeadOfDescriptor(int fd) {
    std::string head(PARTIAL_HEADER_BYTES, '\0');
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    head.resize(got);
    return head;
}

long long gzipHeaderTime(std::string_view bytes) {
    if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
        return 0;
    unsigned long long t = 0;
    for (int i = 7; i >= 4; --i) t = t << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    return static_cast<long long>(t);
}

