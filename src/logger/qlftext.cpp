#include "logger/qlftext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "layout/localdate.h"
#include "layout/qlfvocabulary.h"

const char* const QLF_OPENING_TEXT = "{\"log\":[\n";
const char* const QLF_CLOSING_TEXT = "\n\t]\n\t}\n]\n}\n";
static constexpr char VALUES_BLOCK_OPEN[] = ",\n\t{\"values\":[\n";
const char* const QLF_VALUES_BLOCK_OPEN = VALUES_BLOCK_OPEN;

QLF_Header::QLF_Header() = default;
QLF_Header::~QLF_Header() = default;

namespace {

// Longest texts of one number: a signed 64-bit integer, and a float with one
// decimal (sign, 39 integer digits of FLT_MAX, ".0").
constexpr size_t MAX_INTEGER_TEXT = 20;
constexpr size_t MAX_FLOAT_TEXT = 42;
// A name byte grows to at most six bytes when escaped (\u00XX).
constexpr size_t MAX_ESCAPE_GROWTH = 6;

// What a date or timestamp left 0 in a record is written as.
long long currentTimestamp() { return static_cast<long long>(time(nullptr)); }
long long currentDate() { return localDateNumber(time(nullptr)); }

void appendInteger(std::string& out, long long value) {
    char buffer[24];
    std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

// "KEY": of a record's member, a key of the vocabulary (no escapes needed).
void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// ,"KEY": of a member after the first.
void appendNextKey(std::string& out, std::string_view key) {
    out += ',';
    appendKey(out, key);
}

// Length (2 to 4) of the well-formed UTF-8 sequence that begins at data[0],
// with size bytes left; 0 when none begins there (a stray continuation byte,
// a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
size_t wellFormedUtf8Length(const unsigned char* data, size_t size) {
    unsigned char lead = data[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (size < length || data[1] < low || data[1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (data[k] < 0x80 || data[k] > 0xBF) return 0;
    return length;
}

// The body of a JSON string, without its quotes. Quote and backslash get a
// backslash; line feed, tab, carriage return, backspace and form feed their
// short escapes; every other byte below 0x20 becomes \u00XX. Linux allows any
// byte in interface and host names, and a strict JSON reader takes only
// UTF-8: a byte that is not part of a well-formed UTF-8 sequence becomes
// \u00XX too. All other bytes (DEL and well-formed multi-byte characters
// included) are copied unchanged, so a name without such bytes is written
// exactly as it is.
char* writeEscaped(char* p, const char* data, size_t size) {
    static const char hexDigits[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t runStart = 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
        if (c >= 0x80) {
            size_t length = wellFormedUtf8Length(bytes + i, size - i);
            if (length > 0) {
                i += length - 1;
                continue;
            }
        }
        std::memcpy(p, data + runStart, i - runStart);
        p += i - runStart;
        runStart = i + 1;
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\n': *p++ = 'n'; break;
            case '\t': *p++ = 't'; break;
            case '\r': *p++ = 'r'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hexDigits[c >> 4];
                *p++ = hexDigits[c & 0xF];
        }
    }
    std::memcpy(p, data + runStart, size - runStart);
    return p + (size - runStart);
}

void appendEscaped(std::string& out, const std::string& text) {
    char buffer[256];
    if (text.size() * MAX_ESCAPE_GROWTH <= sizeof buffer) {
        out.append(buffer, static_cast<size_t>(writeEscaped(buffer, text.data(), text.size()) - buffer));
        return;
    }
    std::string escaped(text.size() * MAX_ESCAPE_GROWTH, '\0');
    escaped.resize(static_cast<size_t>(writeEscaped(escaped.data(), text.data(), text.size()) - escaped.data()));
    out += escaped;
}

void appendNameList(std::string& out, const std::string* names, int count) {
    if (names == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        appendJSONString(out, names[i]);
    }
}

size_t escapedBound(const std::string& name) { return name.size() * MAX_ESCAPE_GROWTH; }

// Upper bound of the length of the measurement text, so that its string is
// allocated once.
size_t measurementTextBound(const QLF_Measurement& m) {
    size_t bound = 64 + MAX_INTEGER_TEXT;
    if (m.cpuMeasurement != nullptr && m.numCPUMeasurements > 0)
        bound += static_cast<size_t>(m.numCPUMeasurements) * (2 * (6 + 10 + MAX_FLOAT_TEXT));
    if (m.ramMeasurement != nullptr) bound += 40 + QLF_MEMORY_KEY_COUNT * MAX_INTEGER_TEXT;
    if (m.dataBusMeasurement != nullptr && m.dataBusMeasurementDeviceNames != nullptr)
        for (int k = 0; k < m.numDataBusMeasurements; ++k)
            bound += QLF_DISK_KEY_SUFFIX_COUNT *
                     (escapedBound(m.dataBusMeasurementDeviceNames[k]) + 10 + MAX_INTEGER_TEXT);
    if (m.networkMeasurement != nullptr && m.networkMeasurementInterfaceNames != nullptr)
        for (int i = 0; i < m.numNetworkMeasurements; ++i)
            bound += 2 * (escapedBound(m.networkMeasurementInterfaceNames[i]) + 10 + MAX_INTEGER_TEXT);
    if (m.namesProcesses) {
        bound += 16 + MAX_INTEGER_TEXT;
        for (int i = 0; i < m.numProcesses; ++i)
            bound += 64 + 6 * MAX_INTEGER_TEXT + escapedBound(m.processes[i].command) +
                     escapedBound(m.processes[i].unit);
    }
    return bound;
}

constexpr size_t VALUES_BLOCK_OPEN_LENGTH = sizeof VALUES_BLOCK_OPEN - 1;

void appendMeasurementSeparator(std::string& out, bool opensValuesBlock) {
    if (opensValuesBlock)
        out.append(QLF_VALUES_BLOCK_OPEN, VALUES_BLOCK_OPEN_LENGTH);
    else
        out.append(",\n", 2);
}

}  // namespace

void appendJSONString(std::string& out, const std::string& text) {
    out += '"';
    appendEscaped(out, text);
    out += '"';
}

namespace {

// The text of appendOneDecimal at p (at most MAX_FLOAT_TEXT bytes); returns its end.
char* writeOneDecimal(char* p, float value) {
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    double tenths = std::nearbyint(static_cast<double>(value) * 10.0);
    double magnitude = std::fabs(tenths);
    if (magnitude < 1e18) {
        unsigned long long digits = static_cast<unsigned long long>(magnitude);
        if (std::signbit(value)) *p++ = '-';  // printf writes -0.0 for small negatives too
        p = std::to_chars(p, p + MAX_INTEGER_TEXT, digits / 10).ptr;
        *p++ = '.';
        *p++ = static_cast<char>('0' + digits % 10);
        return p;
    }
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(value));
    if (length <= 0) return p;
    std::memcpy(p, buffer, static_cast<size_t>(length));
    return p + length;
}

}  // namespace

// Same text as printf("%.1f") of the value widened to double, for every finite
// float: the value times ten is exact in a double (24 + 4 bits of mantissa), so
// rounding it to an integer in the current rounding mode (to nearest, ties to
// even) rounds the exact binary value as printf does. Values too large for the
// integer path go through snprintf. Infinities and NaN have no JSON form and
// are written as null.
void appendOneDecimal(std::string& out, float value) {
    char buffer[64];
    out.append(buffer, static_cast<size_t>(writeOneDecimal(buffer, value) - buffer));
}

std::string qlfClosingText(bool valuesBlockOpen) {
    std::string text;
    if (!valuesBlockOpen) text = QLF_VALUES_BLOCK_OPEN;
    return text + QLF_CLOSING_TEXT;
}

std::string headerText(const QLF_Header& header) {
    std::string out;
    out.reserve(160 + escapedBound(header.id));
    out.append("\t{");
    appendKey(out, QLF_HEADER_RECORD);
    out.append("[{");
    appendKey(out, QLF_HEADER_DATE);
    appendInteger(out, header.date == 0 ? currentDate() : header.date);
    appendNextKey(out, QLF_HEADER_ID);
    appendJSONString(out, header.id);
    appendNextKey(out, QLF_HEADER_TOTAL_CPU);
    appendOneDecimal(out, header.totalCPU);
    appendNextKey(out, QLF_HEADER_TOTAL_RAM);
    appendInteger(out, header.totalRAM);
    appendNextKey(out, QLF_HEADER_DISKS);
    out += '[';
    appendNameList(out, header.totalDataBus, header.numTotalDataBus);
    out += ']';
    appendNextKey(out, QLF_HEADER_INTERFACES);
    out += '[';
    appendNameList(out, header.totalNetwork, header.numTotalNetwork);
    out.append("]}]}");
    return out;
}

std::string thresholdsText(const QLF_Thresholds& t) {
    std::string out;
    out.reserve(400);
    out.append(",\n\t{");
    appendKey(out, QLF_THRESHOLDS_RECORD);
    out.append("[{");
    appendKey(out, QLF_THRESHOLDS_TIME);
    appendInteger(out, t.timestamp == 0 ? currentTimestamp() : t.timestamp);
    const std::pair<const char*, float> percents[] = {{QLF_THRESHOLD_CPU_USER, t.cpuUserPercentThreshold},
                                                      {QLF_THRESHOLD_CPU_SYSTEM, t.cpuSystemPercentThreshold}};
    for (const auto& [key, value] : percents) {
        appendNextKey(out, key);
        appendOneDecimal(out, value);
    }
    const std::pair<const char*, int> counts[] = {{QLF_THRESHOLD_RAM_PAGE_RATE, t.ramPageRateThreshold},
                                                  {QLF_THRESHOLD_RAM_SWAP_TOTAL, t.ramSwapTotalThreshold},
                                                  {QLF_THRESHOLD_RAM_SWAP_USED, t.ramSwapUsedThreshold},
                                                  {QLF_THRESHOLD_DISK_IOS_IN_PROGRESS, t.dataBusIosPgrThreshold},
                                                  {QLF_THRESHOLD_DISK_TOTAL_TICKS, t.dataBusTotTicksThreshold},
                                                  {QLF_THRESHOLD_NETWORK_RX, t.networkRxThreshold},
                                                  {QLF_THRESHOLD_NETWORK_TX, t.networkTxThreshold}};
    for (const auto& [key, value] : counts) {
        appendNextKey(out, key);
        appendInteger(out, value);
    }
    out.append("}]}");
    return out;
}

namespace {

// Writes a record into room that measurementTextBound has sized, without the
// checks and growth of a string append per piece.
class RecordWriter {
public:
    explicit RecordWriter(char* start) : p_(start) {}
    char* end() const { return p_; }

    template <size_t N>
    void literal(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    void bytes(const char* text, size_t length) {
        std::memcpy(p_, text, length);
        p_ += length;
    }
    void character(char c) { *p_++ = c; }
    // "KEY": of a key of the vocabulary.
    template <size_t N>
    void key(const char (&name)[N]) {
        character('"');
        literal(name);
        literal("\":");
    }
    void integer(long long value) { p_ = std::to_chars(p_, p_ + MAX_INTEGER_TEXT, value).ptr; }
    void oneDecimal(float value) { p_ = writeOneDecimal(p_, value); }
    // "KEY":"escaped text"
    template <size_t N>
    void textMember(const char (&name)[N], const std::string& text) {
        key(name);
        character('"');
        p_ = writeEscaped(p_, text.data(), text.size());
        character('"');
    }
    template <size_t N>
    void integerMember(const char (&name)[N], long long value) {
        key(name);
        integer(value);
    }
    // "\"" + escaped name + suffix + "\":" + value
    void namedMember(const std::string& name, const char* suffix, size_t suffixLength, long long value) {
        *p_++ = '"';
        p_ = writeEscaped(p_, name.data(), name.size());
        bytes(suffix, suffixLength);
        literal("\":");
        integer(value);
    }

private:
    char* p_;
};

}  // namespace

void appendMeasurementText(std::string& out, const QLF_Measurement& m) {
    size_t start = out.size();
    out.resize(start + measurementTextBound(m));
    RecordWriter w(out.data() + start);
    w.literal("\t\t{");
    w.key(QLF_MEASUREMENT_RECORD);
    w.literal("[{");
    w.key(QLF_MEASUREMENT_TIME);
    w.integer(m.timestamp == 0 ? currentTimestamp() : m.timestamp);

    w.character(',');
    w.key(QLF_CPU_SECTION);
    w.character('[');
    if (m.cpuMeasurement != nullptr && m.numCPUMeasurements > 0) {
        w.character('{');
        for (int i = 0; i < m.numCPUMeasurements; ++i) {
            if (i > 0) w.character(',');
            w.character('"');
            w.character(QLF_CPU_USER_KEY);
            w.integer(i);
            w.literal("\":");
            w.oneDecimal(m.cpuMeasurement[2 * i]);
            w.literal(",\"");
            w.character(QLF_CPU_SYSTEM_KEY);
            w.integer(i);
            w.literal("\":");
            w.oneDecimal(m.cpuMeasurement[2 * i + 1]);
        }
        w.character('}');
    }

    w.literal("],");
    w.key(QLF_MEMORY_SECTION);
    w.character('[');
    if (m.ramMeasurement != nullptr) {
        for (size_t j = 0; j < QLF_MEMORY_KEY_COUNT; ++j) {
            w.character(j == 0 ? '{' : ',');
            w.character('"');
            w.bytes(QLF_MEMORY_KEYS[j].data(), QLF_MEMORY_KEYS[j].size());
            w.literal("\":");
            w.integer(m.ramMeasurement[j]);
        }
        w.character('}');
    }

    w.literal("],");
    w.key(QLF_DISK_SECTION);
    w.character('[');
    if (m.dataBusMeasurement != nullptr && m.numDataBusMeasurements > 0 &&
        m.dataBusMeasurementDeviceNames != nullptr) {
        w.character('{');
        for (int k = 0; k < m.numDataBusMeasurements; ++k) {
            const std::string& name = m.dataBusMeasurementDeviceNames[k];
            const long long* values = m.dataBusMeasurement + QLF_DISK_KEY_SUFFIX_COUNT * static_cast<size_t>(k);
            for (size_t j = 0; j < QLF_DISK_KEY_SUFFIX_COUNT; ++j) {
                if (k > 0 || j > 0) w.character(',');
                w.namedMember(name, QLF_DISK_KEY_SUFFIXES[j], QLF_DISK_KEY_SUFFIX_LENGTH, values[j]);
            }
        }
        w.character('}');
    }

    w.literal("],");
    w.key(QLF_NETWORK_SECTION);
    w.character('[');
    if (m.networkMeasurement != nullptr) {
        w.character('{');
        // Without names there is nothing to label the counters with.
        if (m.networkMeasurementInterfaceNames != nullptr) {
            for (int i = 0; i < m.numNetworkMeasurements; ++i) {
                const std::string& name = m.networkMeasurementInterfaceNames[i];
                if (i > 0) w.character(',');
                const long long* values = m.networkMeasurement + NET_COUNTER_COUNT * static_cast<size_t>(i);
                w.namedMember(name, QLF_NETWORK_KEY_SUFFIXES[NET_RX_BYTES], QLF_NETWORK_KEY_SUFFIX_LENGTH,
                              values[NET_RX_BYTES]);
                w.character(',');
                w.namedMember(name, QLF_NETWORK_KEY_SUFFIXES[NET_TX_BYTES], QLF_NETWORK_KEY_SUFFIX_LENGTH,
                              values[NET_TX_BYTES]);
            }
        }
        w.character('}');
    }
    w.character(']');
    if (m.namesProcesses) {
        w.character(',');
        w.integerMember(QLF_PROCESS_WINDOW, m.processWindowSeconds);
        w.character(',');
        w.key(QLF_PROCESS_SECTION);
        w.character('[');
        for (int i = 0; i < m.numProcesses; ++i) {
            const QLF_Process& process = m.processes[i];
            if (i > 0) w.character(',');
            w.character('{');
            w.integerMember(QLF_PROCESS_PID, process.pid);
            w.character(',');
            w.integerMember(QLF_PROCESS_START, process.start);
            w.character(',');
            w.textMember(QLF_PROCESS_COMMAND, process.command);
            if (!process.unit.empty()) {
                w.character(',');
                w.textMember(QLF_PROCESS_UNIT, process.unit);
            }
            w.character(',');
            w.integerMember(QLF_PROCESS_CPU_MS, process.cpuMilliseconds);
            w.character(',');
            w.integerMember(QLF_PROCESS_MAJOR_FAULTS, process.majorFaults);
            if (process.ioBytes >= 0) {
                w.character(',');
                w.integerMember(QLF_PROCESS_DISK_BYTES, process.ioBytes);
            }
            w.character(',');
            w.integerMember(QLF_PROCESS_RSS_KB, process.rssKilobytes);
            w.character('}');
        }
        w.character(']');
    }
    w.literal("}]}");
    out.resize(static_cast<size_t>(w.end() - out.data()));
}

void buildMeasurementRecord(std::string& out, const QLF_Measurement& measurement, bool opensValuesBlock) {
    out.clear();
    out.reserve(VALUES_BLOCK_OPEN_LENGTH + measurementTextBound(measurement));
    appendMeasurementSeparator(out, opensValuesBlock);
    appendMeasurementText(out, measurement);
}
