/*
 * Turns a day's findings into JSON and reads them back. The writer copies the fields as they are,
 * while the reader passes each value through small typed helpers and gives up at the first that is
 * absent, of the wrong type or out of bounds. The key strings are the contract between the two
 * directions, so a key renamed or added on one side must be changed on the other. A new key the
 * reader insists on would make it refuse JSON written without it, which is why "who" is optional.
 * The caller's DayFindings is replaced only after everything has passed.
 */
#include "report/findingjson.h"

#include <cmath>

namespace {

using json = nlohmann::json;

// In bytes, not characters, and for every string read here except who, which has its own bound.
constexpr size_t MAX_NAME = 255;
// Times within +-2^40 s, as the reader takes them.
constexpr double TIME_BOUND = 1099511627776.0;

// The size is checked through a reference, so an overlong string is refused before it is copied.
// On false, *out keeps its value.
bool text(const json& object, const char* key, std::string* out) {
    auto at = object.find(key);
    if (at == object.end() || !at->is_string() || at->get_ref<const std::string&>().size() > MAX_NAME) return false;
    *out = at->get<std::string>();
    return true;
}

// Integers are taken as well as fractions; booleans and null are not numbers here. The library
// dumps NaN and infinity as null, so such a figure does not survive a round trip through text.
bool figure(const json& object, const char* key, double* out) {
    auto at = object.find(key);
    if (at == object.end() || !at->is_number()) return false;
    *out = at->get<double>();
    return std::isfinite(*out);
}

// The range is tested before the cast because converting a double that long long cannot hold is
// undefined. 2^40 is far below 2^53, so whole seconds are exact: 3600.0 gives 3600, 3600.5 is
// refused.
bool moment(const json& object, const char* key, long long* out) {
    double v = 0;
    if (!figure(object, key, &v) || std::fabs(v) > TIME_BOUND || v != std::floor(v)) return false;
    *out = static_cast<long long>(v);
    return true;
}

}  // namespace

json findingsJson(const DayFindings& found) {
    // Made as arrays from the start: a day with no findings must write [], since a default json
    // value is null and the reader refuses that.
    json findings = json::array(), hours = json::array();
    for (const Finding& f : found.findings)
        findings.push_back({{"quantity", f.quantity}, {"where", f.where},     {"mean_of", f.meanOf},
                            {"mean_of_word", f.meanOfWord}, {"where_value", f.whereValue}, {"limit", f.limit}, {"bound", f.bound},
                            {"level", f.level},       {"start", f.start},     {"end", f.end},
                            {"period", f.period},     {"to_end", f.toEnd},    {"peak", f.peak},
                            {"peak_time", f.peakTime}, {"unit", f.unit},      {"chart", f.chart}});
    // Who caused it only when known: a day whose records name no processes
    // is written as before.
    for (size_t i = 0; i < found.findings.size(); ++i)
        if (!found.findings[i].who.empty()) findings[i]["who"] = found.findings[i].who;
    for (const HourPeaks& h : found.hours)
        hours.push_back({{"from", h.from},         {"cpu_user", h.cpuUser}, {"cpu_system", h.cpuSystem},
                         {"memory", h.memory},     {"swap", h.swap},        {"faults", h.faults},
                         {"disk", h.disk},         {"disk_name", h.disk_name}, {"network", h.network},
                         {"network_name", h.network_name}});
    return {{"findings", findings}, {"hours", hours}};
}

// Sizes are checked before either loop, so the work and memory spent on foreign input stay
// bounded.
bool findingsFromJson(const json& value, DayFindings* found) {
    if (!value.is_object()) return false;
    auto findings = value.find("findings"), hours = value.find("hours");
    if (findings == value.end() || !findings->is_array() || findings->size() > MAX_FINDINGS_PER_DAY ||
        hours == value.end() || !hours->is_array() || hours->size() > MAX_HOURS_PER_DAY)
        return false;
    DayFindings out;
    for (const json& j : *findings) {
        if (!j.is_object()) return false;
        Finding f;
        // These two are read as doubles so that their range can be checked before they are
        // narrowed to int further down.
        double meanOf = 0, level = 0;
        if (!text(j, "quantity", &f.quantity) || !text(j, "where", &f.where) || !figure(j, "mean_of", &meanOf) ||
            !text(j, "mean_of_word", &f.meanOfWord) || !figure(j, "where_value", &f.whereValue) ||
            !figure(j, "bound", &f.bound) || !figure(j, "level", &level) ||
            !moment(j, "start", &f.start) || !moment(j, "end", &f.end) || !moment(j, "period", &f.period) ||
            !figure(j, "peak", &f.peak) || !moment(j, "peak_time", &f.peakTime) || !text(j, "unit", &f.unit) ||
            !text(j, "chart", &f.chart))
            return false;
        // The contains tests must come first: J is const, and operator[] on a const object is
        // undefined for a key it lacks.
        if (!j.contains("limit") || !j["limit"].is_boolean() || !j.contains("to_end") || !j["to_end"].is_boolean())
            return false;
        // A stretch ending before it starts would give a negative duration, which the ranking and
        // the texts do not expect.
        if (meanOf < 0 || meanOf > 1 << 20 || level < 0 || level > 3 || f.end < f.start) return false;
        // Who caused it: written by later runs only, so perhaps not there.
        if (auto who = j.find("who"); who != j.end()) {
            if (!who->is_string() || who->get_ref<const std::string&>().size() > MAX_FINDING_WHO) return false;
            f.who = who->get<std::string>();
        }
        f.meanOf = static_cast<int>(meanOf);
        f.level = static_cast<int>(level);
        f.limit = j["limit"].get<bool>();
        f.toEnd = j["to_end"].get<bool>();
        out.findings.push_back(std::move(f));
    }
    // A figure of -1 passes, as it marks an hour that had no such reading.
    for (const json& j : *hours) {
        if (!j.is_object()) return false;
        HourPeaks h;
        if (!moment(j, "from", &h.from) || !figure(j, "cpu_user", &h.cpuUser) ||
            !figure(j, "cpu_system", &h.cpuSystem) || !figure(j, "memory", &h.memory) || !figure(j, "swap", &h.swap) ||
            !figure(j, "faults", &h.faults) || !figure(j, "disk", &h.disk) || !text(j, "disk_name", &h.disk_name) ||
            !figure(j, "network", &h.network) || !text(j, "network_name", &h.network_name))
            return false;
        out.hours.push_back(std::move(h));
    }
    *found = std::move(out);
    return true;
}
