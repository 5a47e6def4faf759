#include "report/shardstate.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "layout/storedmarker.h"
#include "report/findingjson.h"
#include "report/treenames.h"

namespace {

using json = nlohmann::json;

// A name the storage tree could hold as a machine's directory.
bool plainMachineName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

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
    return parseStoredMarkerKey(STORED_MARKER_PREFIX + name.substr(0, slash) + "/" + machine + name.substr(slash),
                                &date, &copy, nullptr) &&
           copy.machine == machine;
}

}  // namespace

int shardOf(const std::string& machine, int count) {
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : machine) hash = (hash ^ c) * 1099511628211ULL;
    return static_cast<int>(hash % static_cast<unsigned long long>(count));
}

std::string shardStateText(int index, int count, const std::vector<MachineRow>& rows,
                           const MarkerProgress* progress) {
    json machines = json::array();
    for (const MachineRow& r : rows) {
        const DayEntry& d = r.latest;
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
        json window = json::array();
        for (const DayEntry& w : r.windowDays)
            window.push_back({{"date", w.date},
                              {"partial_copy", w.partialCopy},
                              {"made_at", w.madeAt},
                              {"last", w.lastRecord},
                              {"crossed", findingsJson(w.found)}});
        machines.push_back({{"machine", r.machine},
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
                            {"reason", r.reason}});
        if (!progress) continue;
        auto followed = progress->followed.find(r.machine);
        machines.back()["markers"] = followed == progress->followed.end() ? json::object() : json(followed->second);
        machines.back()["again"] = progress->again.count(r.machine) > 0;
    }
    json state = {{"shard", index + 1}, {"of", count}, {"machines", machines}};
    if (progress) state["markers_from"] = progress->from;
    // Read back as it was, and no markup where the object is served as a page.
    std::string text = state.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out + "\n";
}

bool parseShardState(const std::string& text, int index, int count, std::vector<MachineRow>* rows,
                     std::string* error, MarkerProgress* progress) {
    if (text.size() > MAX_SHARD_STATE_BYTES) {
        *error = "larger than " + std::to_string(MAX_SHARD_STATE_BYTES) + " bytes";
        return false;
    }
    json state = json::parse(text, nullptr, false);
    if (!state.is_object() || state.value("shard", json()) != index + 1 || state.value("of", json()) != count ||
        !state.contains("machines") || !state["machines"].is_array()) {
        *error = "not the state of shard " + std::to_string(index + 1) + " of " + std::to_string(count);
        return false;
    }
    MarkerProgress followed;
    if (progress) {
        // Absent in a state of a directory, or of a version before markers.
        const json from = state.value("markers_from", json(""));
        if (!from.is_string() ||
            (!from.get<std::string>().empty() && storedMarkerDateAdd(from.get<std::string>(), 0).empty())) {
            *error = "no valid markers_from";
            return false;
        }
        followed.from = from.get<std::string>();
    }
    std::vector<MachineRow> out;
    for (const json& m : state["machines"]) {
        auto bad = [&](const std::string& why) {
            *error = "machine " + std::to_string(out.size() + 1) + ": " + why;
            return false;
        };
        if (!m.is_object() || !m.contains("machine") || !m["machine"].is_string()) return bad("no name");
        MachineRow row;
        row.machine = m["machine"].get<std::string>();
        if (!plainMachineName(row.machine)) return bad("not a name of a storage tree");
        if (shardOf(row.machine, count) != index) return bad("belongs to another shard");
        row.href = machinePageHref(row.machine);
        for (const char* key : {"newest_copy", "damaged", "incomplete"})
            if (!m.contains(key) || !isCount(m[key])) return bad(std::string("no valid ") + key);
        row.newestCopy = m["newest_copy"].get<long long>();
        row.damaged = static_cast<int>(std::min<unsigned long long>(m["damaged"].get<unsigned long long>(), 1 << 30));
        row.incomplete =
            static_cast<int>(std::min<unsigned long long>(m["incomplete"].get<unsigned long long>(), 1 << 30));
        if (!m.contains("reason") || !m["reason"].is_string()) return bad("no reason");
        // Absent in a state written before the window was kept: its machines
        // then show no trouble until they are read again.
        for (const char* key : {"newest_finished", "trouble_day"})
            if (m.contains(key) && !isCount(m[key])) return bad(std::string("no valid ") + key);
        row.newestFinished = m.value("newest_finished", json(row.newestCopy)).get<long long>();
        row.troubleDay = m.value("trouble_day", json(0)).get<long long>();
        if (m.contains("silent_since")) {
            if (!isCount(m["silent_since"])) return bad("no valid silent_since");
            row.shownSilentSince = m["silent_since"].get<long long>();
        }
        const json clock = m.value("clock_problem", json(""));
        if (!clock.is_string()) return bad("no valid clock_problem");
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
            if (dayNumber(d.date) == 0) return bad("no valid window");
            d.lastRecord = w["last"].get<long long>();
            d.partialCopy = w["partial_copy"].get<std::string>().substr(0, 64);
            // Absent in a state written before copies said when they were made.
            const json madeAt = w.value("made_at", json(0));
            if (!madeAt.is_number_integer()) return bad("no valid window");
            d.madeAt = std::max(0LL, madeAt.get<long long>());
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
            if (!plainMachineName(d.year) || !plainMachineName(d.copyName)) return bad("no valid copy");
            d.records = latest["records"].get<long long>();
            d.cpuUserMean = latest["cpu_user_mean"].get<double>();
            d.cpuPasses = latest["cpu_passes"].get<long long>();
            d.cpuExpected = latest["cpu_expected"].get<long long>();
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
        if (progress) {
            const json markers = m.value("markers", json());
            const json again = m.value("again", json());
            if (!markers.is_object() || markers.size() > MAX_FOLLOWED_MARKERS_PER_MACHINE || !again.is_boolean())
                return bad("no valid markers");
            for (const auto& [name, tag] : markers.items())
                if (!followedMarkerName(row.machine, name) || !tag.is_string() || !plainTag(tag.get<std::string>()))
                    return bad("no valid markers");
            if (!markers.empty()) followed.followed[row.machine] = markers.get<std::map<std::string, std::string>>();
            if (again.get<bool>()) followed.again.insert(row.machine);
        }
        out.push_back(std::move(row));
    }
    *rows = std::move(out);
    if (progress) *progress = std::move(followed);
    return true;
}
