/*
 * Turns the rows of one shard of the machines into JSON text and back. Writing builds one
 * machine's object at a time and appends it. Reading pulls bytes through StateSource, whose
 * iterators feed the JSON parser; the parser's events go to StateEvents, which builds one element
 * of the machines array and hands it to the lambda in readShardState, where it is checked field by
 * field and becomes a row. A refusal on the way stops the parse, and the caller's rows are set
 * only after the last check. The keys written and the keys read have to be changed together.
 */
#include "report/shardstate.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "layout/storedmarker.h"
#include "report/findingjson.h"
#include "report/treenames.h"

namespace {

using json = nlohmann::json;

// A name the storage tree could hold as a machine's directory.
bool plainMachineName(const std::string& name) {
    // Makes the name a single path component: no slash, no NUL, and no leading dot, which rules
    // out "." and ".." as well.
    return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A parsed -1 is a signed number and 1.0 a floating one, so both fail. The bound of 2^40 lets
// callers read a count as long long without overflow.
bool isCount(const json& v) { return v.is_number_unsigned() && v.get<unsigned long long>() <= (1ULL << 40); }
bool isFigure(const json& v) { return v.is_number() && v.get<double>() >= -1 && v.get<double>() < 1e300; }

// An entity tag as stores make them (or none).
bool plainTag(const std::string& tag) {
    if (tag.size() > 128) return false;
    for (unsigned char c : tag)
        if (!isalnum(c) && c != '-') return false;
    return true;
}

// DATE/YEAR/FILE of a marker of MACHINE, as the state keeps it.
bool followedMarkerName(const std::string& machine, const std::string& name) {
    size_t slash = name.find('/');
    if (slash == std::string::npos) return false;
    std::string date;
    UploadName copy;
    // The stored key has the machine between the date and the rest, so "D/Y/F" of machine m is
    // checked as the prefix followed by "D/m/Y/F"; the key's own parser then decides.
    return parseStoredMarkerKey(STORED_MARKER_PREFIX + name.substr(0, slash) + "/" + machine + name.substr(slash),
                                &date, &copy, nullptr) &&
           copy.machine == machine;
}

}  // namespace

// FNV-1a over the name's bytes, wrapping at 64 bits, so a name gives the same shard wherever it is
// computed. Changing the hash moves machines, and readShardState then refuses states already
// written with "belongs to another shard". COUNT has to be positive.
int shardOf(const std::string& machine, int count) {
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : machine) hash = (hash ^ c) * 1099511628211ULL;
    return static_cast<int>(hash % static_cast<unsigned long long>(count));
}

namespace {

// JSON that reads back as it was, with no markup where the object is
// served as a page: '<', '>' and '&' as \u escapes.
void appendMarkupFree(std::string& out, const json& value) {
    // These three characters occur in JSON text only inside strings, where an escape reads back as
    // the character. The replace handler puts U+FFFD for bytes that are not UTF-8; by default dump
    // would throw.
    for (char c : value.dump(-1, ' ', false, json::error_handler_t::replace)) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
}

}  // namespace

// Written a machine at a time, as it is read: the text of a fleet's state
// is some 15 KB a machine (its window of findings and hours), and a tree of
// the whole would hold ten to twenty times that. The bytes are those of the
// whole object dumped at once (its keys in order: machines, markers_from,
// of, shard).
std::string shardStateText(int index, int count, const std::vector<MachineRow>& rows,
                           const MarkerProgress* progress) {
    std::string out = "{\"machines\":[";
    bool first = true;
    for (const MachineRow& r : rows) {
        const DayEntry& d = r.latest;
        // A row with no latest day is written as null, which the reader accepts and leaves the
        // latest day unset.
        json latest = nullptr;
        if (r.latestDate != 0)
            latest = {{"date", d.date},
                      {"year", d.year},
                      {"copy", d.copyName},
                      {"records", d.records},
                      {"cpu_user_mean", d.cpuUserMean},
                      {"cpu_passes", d.cpuPasses},
                      {"cpu_expected", d.cpuExpected},
                      {"cpu_peak", d.peaks.cpuUser},
                      {"memory_peak", d.peaks.memoryUsed},
                      {"disk_peak", d.peaks.diskBusy},
                      {"network_peak", d.peaks.networkBytes},
                      {"incomplete", d.incomplete},
                      {"partial_copy", d.partialCopy}};
        // Explicitly an array, so that a machine without days writes [] and not null, which the
        // reader would refuse.
        json window = json::array();
        for (const DayEntry& w : r.windowDays)
            window.push_back({{"date", w.date},
                              {"partial_copy", w.partialCopy},
                              {"made_at", w.madeAt},
                              {"last", w.lastRecord},
                              {"crossed", findingsJson(w.found)}});
        json machine = {{"machine", r.machine},
                        {"latest", latest},
                        {"window", window},
                        {"newest_finished", r.newestFinished},
                        {"trouble_day", r.troubleDay},
                        {"clock_problem", r.clockProblem},
                        {"silent_since", r.silentSince},
                        {"newest_copy", r.newestCopy},
                        {"recent", r.recentDays},
                        {"damaged", r.damaged},
                        {"incomplete", r.incomplete},
                        {"reason", r.reason}};
        // Only of a machine that notified: a state of a fleet that did not is as it was.
        if (r.notifications.count > 0) {
            const NotificationSummary& n = r.notifications;
            machine["notifications"] = {{"count", n.count},         {"estimated", n.estimated},
                                        {"first", n.first},         {"latest", n.latest},
                                        {"kind", n.latestKind},     {"text", n.latestText},
                                        {"window_end", n.windowEnd}};
        }
        // Without progress neither key is written, and a reader that asks for progress refuses
        // such a machine, since it requires both.
        if (progress) {
            auto followed = progress->followed.find(r.machine);
            machine["markers"] = followed == progress->followed.end() ? json::object() : json(followed->second);
            machine["again"] = progress->again.count(r.machine) > 0;
        }
        if (!first) out += ',';
        first = false;
        appendMarkupFree(out, machine);
    }
    out += ']';
    if (progress) {
        out += ",\"markers_from\":";
        appendMarkupFree(out, json(progress->from));
    }
    // INDEX counts from 0 and the text from 1: index 0 of 4 is written as "of":4,"shard":1.
    out += ",\"of\":" + std::to_string(count) + ",\"shard\":" + std::to_string(index + 1) + "}\n";
    return out;
}

namespace {

// A state is read as a stream of JSON events, one machine's object built
// at a time: what it holds in memory is the rows it describes, whatever
// the text claims. A value (or a run of spaces) longer than MAX_STATE_TOKEN
// ends the reading, as does a machine's object of more values or bytes than
// a machine's row and its markers make.
constexpr size_t MAX_STATE_TOKEN = 1u << 20;
// Counts what is put inside one machine's object, a marker being one value; the limit below counts
// the bytes of its keys and strings.
constexpr size_t MAX_MACHINE_VALUES = 4 * MAX_FOLLOWED_MARKERS_PER_MACHINE + 256;
constexpr size_t MAX_MACHINE_BYTES = 8u << 20;

// The text in pieces, for the parser's events; it reports an end once
// MAX_STATE_TOKEN bytes came with no event.
class StateSource {
public:
    // Keeps a reference to READ, which must outlive the source. With both positions at 0, the
    // first atEnd() fills the buffer.
    explicit StateSource(const ShardStateReader& read) : read_(read), buffer_(64 * 1024, '\0') {}

    // Copies of an iterator share the one source, so moving one moves them all and the text can be
    // passed only once.
    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;
        StateSource* source;
        const char& operator*() const { return source->current(); }
        Iterator& operator++() {
            source->advance();
            return *this;
        }
        // Compares only whether both are at the end, and asking that is also what refills the
        // buffer: a comparison has to come before each dereference.
        bool operator==(const Iterator& other) const { return atEnd() == other.atEnd(); }
        bool operator!=(const Iterator& other) const { return !(*this == other); }
        bool atEnd() const { return source == nullptr || source->atEnd(); }
    };

    Iterator begin() { return Iterator{this}; }
    static Iterator end() { return Iterator{nullptr}; }

    void event() { lastEvent_ = offset_; }
    bool tokenTooLong() const { return tokenTooLong_; }
    bool readFailed() const { return failed_; }

private:
    const char& current() { return buffer_[at_]; }
    void advance() {
        ++at_;
        ++offset_;
    }
    bool atEnd() {
        // The end is final, so a reader that has answered 0 or less is not called again.
        if (ended_) return true;
        // Counted from the last event and across refills, so one huge string stops growing in the
        // parser at about 1 MiB. The parser sees an early end of the text, and the flag tells this
        // from a text cut short.
        if (offset_ - lastEvent_ > MAX_STATE_TOKEN) {
            tokenTooLong_ = ended_ = true;
            return true;
        }
        if (at_ < size_) return false;
        // READ gives the number of bytes it put in the buffer, 0 at the end and a negative number
        // on failure.
        long long n = read_(buffer_.data(), buffer_.size());
        if (n <= 0) {
            failed_ = n < 0;
            ended_ = true;
            return true;
        }
        size_ = static_cast<size_t>(n);
        at_ = 0;
        return false;
    }

    const ShardStateReader& read_;
    std::string buffer_;
    size_t at_ = 0, size_ = 0;
    size_t offset_ = 0, lastEvent_ = 0;
    bool ended_ = false, tokenTooLong_ = false, failed_ = false;
};

// The events of a state: the top's scalars kept, each element of
// "machines" built as a JSON value and handed to TAKE, everything else
// passed over without being kept.
class StateEvents {
public:
    using Take = std::function<bool(const json& machine)>;
    StateEvents(StateSource& source, Take take) : source_(source), take_(std::move(take)) {}

    json top = json::object();
    std::string fault;  // why the events were refused, if they were
    size_t machinesSeen = 0;
    bool sawMachines = false;

    bool null() { return value(json()); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) {
        bytes_ += v.size();
        return value(std::move(v));
    }
    bool binary(json::binary_t&) { return refuse("not JSON text"); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        source_.event();
        bytes_ += k.size();
        if (depth_ == 1) topKey_ = k;
        else if (!stack_.empty()) key_ = k;
        return bounded();
    }
    // The parser's own message is dropped here; unless a more precise cause is known,
    // readShardState reports the text as not the state it wanted.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Depth 1: the top object; 2: the machines' array (when under that key);
    // 3 and below: inside one machine's object, built on STACK_.
    bool inMachines() const { return machinesDepth_ && depth_ >= 2; }

    bool value(json v) {
        source_.event();
        if (depth_ == 1) {
            // Only scalars arrive here: a container under one of these keys is passed over by
            // open(), and the key stays absent.
            if (topKey_ == "shard" || topKey_ == "of" || topKey_ == "markers_from") top[topKey_] = std::move(v);
            return true;
        }
        if (!inMachines()) return true;
        // An element of the array that is no object or array, such as a bare number, has no
        // container to go into.
        if (stack_.empty()) return refuse("machine " + std::to_string(machinesSeen + 1) + ": no name");
        put(std::move(v));
        return bounded();
    }
    bool open(json container) {
        source_.event();
        ++depth_;
        // An object or a scalar under "machines" does not count, so sawMachines stays false and
        // the text is refused at the end.
        if (depth_ == 2 && topKey_ == "machines" && container.is_array()) {
            machinesDepth_ = true;
            sawMachines = true;
            return true;
        }
        if (!inMachines() || depth_ < 3) return true;
        // The first container of an element becomes the root and the counts begin anew, so the
        // limits hold for each machine and not for the shard.
        if (stack_.empty()) {
            element_ = std::move(container);
            stack_.push_back(&element_);
            values_ = bytes_ = 0;
            return true;
        }
        // The stack's pointers lead into their parents' storage. They stay valid because a parent
        // gets no new member while its child is open; by then the child's pointer has been popped.
        stack_.push_back(put(std::move(container)));
        return bounded();
    }
    bool close() {
        source_.event();
        --depth_;
        if (machinesDepth_ && depth_ == 1) {
            machinesDepth_ = false;
            return true;
        }
        if (!inMachines() || stack_.empty()) return true;
        stack_.pop_back();
        if (!stack_.empty()) return true;
        ++machinesSeen;
        // TAKE checks the finished object, and false ends the parse. The element is dropped before
        // the next one begins, so one machine's tree is held at a time.
        bool ok = take_(element_);
        element_ = json();
        return ok;
    }
    // Into the container being built; the place of a container put.
    json* put(json v) {
        json& into = *stack_.back();
        ++values_;
        if (into.is_array()) {
            into.push_back(std::move(v));
            return &into.back();
        }
        // KEY_ is the last key heard, which is this value's own even after a nested object used
        // others. A repeated key replaces its earlier value but is still counted.
        json& at = into[key_];
        at = std::move(v);
        return &at;
    }
    bool bounded() {
        if (values_ <= MAX_MACHINE_VALUES && bytes_ <= MAX_MACHINE_BYTES) return true;
        return refuse("machine " + std::to_string(machinesSeen + 1) + ": more values than a machine's row holds");
    }
    bool refuse(const std::string& why) {
        fault = why;
        return false;
    }

    StateSource& source_;
    Take take_;
    int depth_ = 0;
    bool machinesDepth_ = false;
    std::string topKey_, key_;
    json element_;
    std::vector<json*> stack_;
    size_t values_ = 0, bytes_ = 0;
};

}  // namespace

bool parseShardState(const std::string& text, int index, int count, std::vector<MachineRow>* rows,
                     std::string* error, MarkerProgress* progress) {
    if (text.size() > MAX_SHARD_STATE_BYTES) {
        *error = "larger than " + std::to_string(MAX_SHARD_STATE_BYTES) + " bytes";
        return false;
    }
    size_t offset = 0;
    return readShardState(
        [&](char* buffer, size_t size) -> long long {
            // Once the text is used up this copies 0 bytes, and the 0 returned is what ends the
            // source.
            size_t n = std::min(size, text.size() - offset);
            memcpy(buffer, text.data() + offset, n);
            offset += n;
            return static_cast<long long>(n);
        },
        index, count, rows, error, progress);
}

bool readShardState(const ShardStateReader& read, int index, int count, std::vector<MachineRow>* rows,
                    std::string* error, MarkerProgress* progress) {
    const std::string other = "not the state of shard " + std::to_string(index + 1) + " of " + std::to_string(count);
    // Results gather in locals and reach the caller at the very end, so a refused state leaves
    // ROWS and PROGRESS as they were.
    MarkerProgress followed;
    std::vector<MachineRow> out;
    std::string machineFault;
    auto take = [&](const json& m) {
        auto bad = [&](const std::string& why) {
            machineFault = "machine " + std::to_string(out.size() + 1) + ": " + why;
            return false;
        };
        if (!m.is_object() || !m.contains("machine") || !m["machine"].is_string()) return bad("no name");
        MachineRow row;
        row.machine = m["machine"].get<std::string>();
        if (!plainMachineName(row.machine)) return bad("not a name of a storage tree");
        // A name hashes to just one shard for a given count, so a row that strayed in from another
        // shard's state is caught here.
        if (shardOf(row.machine, count) != index) return bad("belongs to another shard");
        row.href = machinePageHref(row.machine);
        for (const char* key : {"newest_copy", "damaged", "incomplete"})
            if (!m.contains(key) || !isCount(m[key])) return bad(std::string("no valid ") + key);
        row.newestCopy = m["newest_copy"].get<long long>();
        // Counts may reach 2^40, beyond an int, so they are cut to 2^30 before the cast.
        row.damaged = static_cast<int>(std::min<unsigned long long>(m["damaged"].get<unsigned long long>(), 1 << 30));
        row.incomplete =
            static_cast<int>(std::min<unsigned long long>(m["incomplete"].get<unsigned long long>(), 1 << 30));
        if (!m.contains("reason") || !m["reason"].is_string()) return bad("no reason");
        // Absent in a state written before the window was kept: its machines
        // then show no trouble until they are read again.
        for (const char* key : {"newest_finished", "trouble_day"})
            if (m.contains(key) && !isCount(m[key])) return bad(std::string("no valid ") + key);
        // Without the key the newest copy stands in, and below troubleDay becomes 0.
        row.newestFinished = m.value("newest_finished", json(row.newestCopy)).get<long long>();
        row.troubleDay = m.value("trouble_day", json(0)).get<long long>();
        // Goes to shownSilentSince, while the writer takes this key from silentSince; the row read
        // keeps silentSince at its default.
        if (m.contains("silent_since")) {
            if (!isCount(m["silent_since"])) return bad("no valid silent_since");
            row.shownSilentSince = m["silent_since"].get<long long>();
        }
        const json clock = m.value("clock_problem", json(""));
        if (!clock.is_string()) return bad("no valid clock_problem");
        // A longer text is cut rather than refused, as with the reason and the kinds below.
        row.clockProblem = clock.get<std::string>().substr(0, 256);
        const json window = m.value("window", json::array());
        if (!window.is_array() || window.size() > 2) return bad("no valid window");
        for (const json& w : window) {
            DayEntry d;
            d.machine = row.machine;
            if (!w.is_object() || !w.contains("date") || !isCount(w["date"]) || !w.contains("last") ||
                !w["last"].is_number_integer() || !w.contains("partial_copy") || !w["partial_copy"].is_string() ||
                !w.contains("crossed") || !findingsFromJson(w["crossed"], &d.found))
                return bad("no valid window");
            d.date = w["date"].get<long long>();
            // isCount alone lets through numbers that are no calendar date; a dayNumber of 0
            // refuses those.
            if (dayNumber(d.date) == 0) return bad("no valid window");
            d.lastRecord = w["last"].get<long long>();
            d.partialCopy = w["partial_copy"].get<std::string>().substr(0, 64);
            // Absent in a state written before copies said when they were made.
            const json madeAt = w.value("made_at", json(0));
            if (!madeAt.is_number_integer()) return bad("no valid window");
            // A negative time becomes 0, the value for a copy whose time is not said.
            d.madeAt = std::max(0LL, madeAt.get<long long>());
            // No flag for this is stored: a day in the state counts as readable.
            d.readable = true;
            row.windowDays.push_back(std::move(d));
        }
        row.reason = m["reason"].get<std::string>().substr(0, 4096);
        if (!m.contains("recent") || !m["recent"].is_array() || m["recent"].size() > ARRIVAL_WINDOW_DAYS)
            return bad("no valid recent days");
        for (const json& n : m["recent"]) {
            if (!isCount(n)) return bad("no valid recent days");
            row.recentDays.push_back(n.get<long long>());
        }
        // Absent and null mean the same: the machine has no latest day, and latestDate keeps its
        // default.
        const json latest = m.value("latest", json());
        if (!latest.is_null()) {
            if (!latest.is_object()) return bad("no valid latest day");
            for (const char* key : {"date", "records", "cpu_passes", "cpu_expected"})
                if (!latest.contains(key) || !isCount(latest[key])) return bad(std::string("no valid ") + key);
            for (const char* key : {"cpu_user_mean", "cpu_peak", "memory_peak", "disk_peak", "network_peak"})
                if (!latest.contains(key) || !isFigure(latest[key])) return bad(std::string("no valid ") + key);
            for (const char* key : {"year", "copy", "incomplete"})
                if (!latest.contains(key) || !latest[key].is_string()) return bad(std::string("no valid ") + key);
            DayEntry& d = row.latest;
            d.machine = row.machine;
            d.date = latest["date"].get<long long>();
            if (dayNumber(d.date) == 0) return bad("no valid date");
            d.year = latest["year"].get<std::string>();
            d.copyName = latest["copy"].get<std::string>();
            // Year and copy name are held to the rule for a single path component, with no slash
            // and no leading dot.
            if (!plainMachineName(d.year) || !plainMachineName(d.copyName)) return bad("no valid copy");
            d.records = latest["records"].get<long long>();
            d.cpuUserMean = latest["cpu_user_mean"].get<double>();
            d.cpuPasses = latest["cpu_passes"].get<long long>();
            d.cpuExpected = latest["cpu_expected"].get<long long>();
            // Filled by position: CPU, memory, disk and network, the order of the peaks' members.
            d.peaks = {latest["cpu_peak"].get<double>(), latest["memory_peak"].get<double>(),
                       latest["disk_peak"].get<double>(), latest["network_peak"].get<double>()};
            d.incomplete = latest["incomplete"].get<std::string>().substr(0, 4096);
            // Absent in a state written before partial copies were told apart.
            const json partial = latest.value("partial_copy", json(""));
            if (!partial.is_string()) return bad("no valid partial_copy");
            d.partialCopy = partial.get<std::string>().substr(0, 64);
            d.readable = true;
            row.latestDate = d.date;
        }
        // Absent in a state of a machine that did not notify, or of a version
        // before notifications were read.
        if (m.contains("notifications")) {
            const json& n = m["notifications"];
            // When the object is there it must be whole; a missing member refuses the state
            // instead of taking a default.
            if (!n.is_object()) return bad("no valid notifications");
            for (const char* key : {"count", "first", "latest", "window_end"})
                if (!n.contains(key) || !isCount(n[key])) return bad("no valid notifications");
            if (!n.contains("estimated") || !n["estimated"].is_boolean() || !n.contains("kind") ||
                !n["kind"].is_string() || !n.contains("text") || !n["text"].is_string())
                return bad("no valid notifications");
            NotificationSummary& s = row.notifications;
            s.count = n["count"].get<long long>();
            s.estimated = n["estimated"].get<bool>();
            s.first = n["first"].get<long long>();
            s.latest = n["latest"].get<long long>();
            s.windowEnd = n["window_end"].get<long long>();
            s.latestKind = n["kind"].get<std::string>().substr(0, 64);
            s.latestText = n["text"].get<std::string>().substr(0, 4 * NOTIFICATION_TROUBLE_TEXT_MAX);
        }
        if (progress) {
            // Null stands for a missing key and is neither an object nor a boolean, so a caller
            // that asks for progress gets no state lacking either.
            const json markers = m.value("markers", json());
            const json again = m.value("again", json());
            if (!markers.is_object() || markers.size() > MAX_FOLLOWED_MARKERS_PER_MACHINE || !again.is_boolean())
                return bad("no valid markers");
            for (const auto& [name, tag] : markers.items())
                if (!followedMarkerName(row.machine, name) || !tag.is_string() || !plainTag(tag.get<std::string>()))
                    return bad("no valid markers");
            // A machine without markers gets no entry, and the writer turns that back into an
            // empty object.
            if (!markers.empty()) followed.followed[row.machine] = markers.get<std::map<std::string, std::string>>();
            if (again.get<bool>()) followed.again.insert(row.machine);
        }
        out.push_back(std::move(row));
        return true;
    };
    StateSource source(read);
    StateEvents events(source, take);
    // The parser also refuses text after the end of the top object. A false from TAKE or from an
    // event ends it as well, so the causes are told apart below, from the most precise to the
    // general.
    bool parsed = json::sax_parse(source.begin(), StateSource::end(), &events);
    if (!machineFault.empty()) {
        *error = machineFault;
        return false;
    }
    if (!events.fault.empty()) {
        *error = events.fault;
        return false;
    }
    if (source.readFailed()) {
        *error = "cannot be read to its end";
        return false;
    }
    // The source ended early, which can also make PARSED false, so this has to come before the
    // check below.
    if (source.tokenTooLong()) {
        *error = "holds a value longer than " + std::to_string(MAX_STATE_TOKEN >> 20) + " MiB, which no state does";
        return false;
    }
    const json& state = events.top;
    // A missing shard or count is null, which equals no number, so it is refused too. An INDEX of
    // 0 is compared with a stored 1.
    if (!parsed || state.value("shard", json()) != index + 1 || state.value("of", json()) != count ||
        !events.sawMachines) {
        *error = other;
        return false;
    }
    if (progress) {
        // Absent in a state of a directory, or of a version before markers.
        const json from = state.value("markers_from", json(""));
        // Adding 0 days serves to check the date: an empty answer means that it is none. The empty
        // text itself is allowed.
        if (!from.is_string() ||
            (!from.get<std::string>().empty() && storedMarkerDateAdd(from.get<std::string>(), 0).empty())) {
            *error = "no valid markers_from";
            return false;
        }
        followed.from = from.get<std::string>();
    }
    *rows = std::move(out);
    if (progress) *progress = std::move(followed);
    return true;
}
