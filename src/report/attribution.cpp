/*
 * Keeps the process entries of a day's records and answers which processes or units did the most
 * of a quantity in a stretch of time. Records go in through DayProcesses::add, which stores each
 * command and unit pair once and lets the entries refer to it by index. The rankings scan those
 * entries, total the figures by process or unit, sort them and cut the list. For a finding, the
 * chart decides the quantity, the ranking runs over the finding's own stretch, and the labels are
 * cleaned and cut before they are joined. The day must be filled before any of this, as the
 * rankings see only what is already stored.
 */
#include "report/attribution.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace {

// May be negative: ioBytes is -1 where it was not recorded, so callers drop figures of zero or
// less before using them.
long long figureOf(const DayProcesses::Entry& e, ProcessQuantity q) {
    switch (q) {
        case ProcessQuantity::CpuTime: return e.cpuMilliseconds;
        case ProcessQuantity::MajorFaults: return e.majorFaults;
        case ProcessQuantity::DiskBytes: return e.ioBytes;
        case ProcessQuantity::ResidentMemory: return e.rssKilobytes;
    }
    return 0;
}

// The figures of a stretch are summed, but for memory, a level: its largest.
void gather(long long& total, long long figure, ProcessQuantity q) {
    // A -1 for "not recorded" would otherwise lower a sum.
    if (figure <= 0) return;
    total = q == ProcessQuantity::ResidentMemory ? std::max(total, figure) : total + figure;
}

std::string bytesText(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stopping at unit 4 keeps the index within units; larger values stay in TiB, however many
    // digits that takes.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[48];
    // One decimal below 100 of a unit, none for plain bytes: 1536 gives "1.5 KiB", 104857600 gives
    // "100 MiB".
    std::snprintf(text, sizeof text, unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// TEXT as valid UTF-8 of at most MAX bytes (MAX > 3): a byte that starts
// no well-formed character, or a control character, becomes "?"; a text
// too long is cut before a character and ends in an ellipsis.
std::string cleanCut(const std::string& text, size_t max) {
    static const std::string ELLIPSIS = "\u2026";
    std::string out;
    size_t fits = 0;  // of out, what ends before the ellipsis would pass MAX
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // 0 marks a byte that can't start a character: a continuation byte, 0xC0 or 0xC1 (overlong
        // forms only), or anything above 0xF4.
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        bool good = length > 0 && at + length <= text.size();
        unsigned long code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t i = 1; good && i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            good = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        if (good && length == 3) good = code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
        if (good && length == 4) good = code >= 0x10000 && code <= 0x10FFFF;
        if (good && length == 1) good = lead >= 0x20 && lead != 0x7F;
        // Only the faulty byte is used up, so a valid character right after it is still
        // recognised.
        if (!good) length = 1;
        // With MAX 32 and 40 ASCII letters, the 33rd doesn't fit: the result is the first 29
        // letters and the 3-byte ellipsis, 32 bytes. A text of exactly 32 comes back whole.
        if (out.size() + length > max) return out.substr(0, fits) + ELLIPSIS;
        if (good)
            out.append(text, at, length);
        else
            out += '?';
        at += length;
        if (out.size() + ELLIPSIS.size() <= max) fits = out.size();
    }
    return out;
}

// What a finding's chart says crossed, as a process's figure; false for
// the network (no process figure).
bool quantityOfChart(const std::string& chart, ProcessQuantity* q) {
    // Searching backwards from position 0 can match only at the start of the chart's name.
    auto starts = [&](const char* prefix) { return chart.rfind(prefix, 0) == 0; };
    if (starts("chart-cpu-")) *q = ProcessQuantity::CpuTime;
    else if (chart == "chart-faults") *q = ProcessQuantity::MajorFaults;
    else if (chart == "chart-memory") *q = ProcessQuantity::ResidentMemory;
    else if (starts("chart-disk-")) *q = ProcessQuantity::DiskBytes;
    else return false;
    return true;
}

}  // namespace

void DayProcesses::add(const QLFMeasurement& m) {
    if (!m.hasProcesses) return;
    for (const QLFProcess& p : m.processes) {
        // Tested before the name is stored, so a refused process leaves no unused name behind, and
        // names_ can't outgrow the entries, which keeps its indexes well within uint32_t.
        if (entries_.size() >= MAX_DAY_PROCESS_ENTRIES) {
            truncated_ = true;
            return;
        }
        std::string key = p.command;
        // The separator keeps "ab" with "c" apart from "a" with "bc".
        key += '\0';
        key += p.unit;
        auto found = nameIndex_.find(key);
        uint32_t name;
        if (found != nameIndex_.end()) {
            name = found->second;
        } else {
            // The index is taken before the push, so it is the position the new name gets.
            name = static_cast<uint32_t>(names_.size());
            names_.push_back({p.command, p.unit});
            nameIndex_.emplace(std::move(key), name);
        }
        entries_.push_back(
            {m.timestamp, name, p.pid, p.start, p.cpuMilliseconds, p.majorFaults, p.ioBytes, p.rssKilobytes});
    }
}

std::vector<ProcessShare> topProcesses(const DayProcesses& day, ProcessQuantity q, long long from, long long to,
                                       size_t n) {
    // By pid, start and name: a pid used again is another process.
    std::map<std::pair<std::pair<long long, long long>, uint32_t>, long long> totals;
    for (const DayProcesses::Entry& e : day.entries()) {
        if (e.time < from || e.time > to) continue;
        long long figure = figureOf(e, q);
        // Must come before totals is touched: the subscript creates an entry, and a process with
        // nothing of the quantity would be listed with 0.
        if (figure <= 0) continue;
        gather(totals[{{e.pid, e.start}, e.name}], figure, q);
    }
    std::vector<ProcessShare> shares;
    for (const auto& [key, total] : totals) {
        const DayProcesses::Name& name = day.names()[key.second];
        shares.push_back({name.command, name.unit, key.first.first, key.first.second, total});
    }
    std::sort(shares.begin(), shares.end(), [](const ProcessShare& a, const ProcessShare& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.command != b.command) return a.command < b.command;
        return a.pid < b.pid;
    });
    if (shares.size() > n) shares.resize(n);
    return shares;
}

// For memory, processes of 30 and 50 at one record and 40 and 20 at the next give the unit 80, not
// 140.
std::vector<UnitShare> topUnits(const DayProcesses& day, ProcessQuantity q, long long from, long long to, size_t n) {
    // Memory of a unit: the largest of its processes' sums at one record.
    std::map<std::pair<long long, std::string>, long long> atRecord;
    std::map<std::string, long long> totals;
    for (const DayProcesses::Entry& e : day.entries()) {
        if (e.time < from || e.time > to) continue;
        const std::string& unit = day.names()[e.name].unit;
        long long figure = figureOf(e, q);
        if (unit.empty() || figure <= 0) continue;
        if (q == ProcessQuantity::ResidentMemory)
            atRecord[{e.time, unit}] += figure;
        else
            totals[unit] += figure;
    }
    // Does nothing for the other quantities, as atRecord is then empty; for memory, gather keeps
    // the largest sum.
    for (const auto& [key, sum] : atRecord) gather(totals[key.second], sum, q);
    std::vector<UnitShare> shares;
    for (const auto& [unit, total] : totals) shares.push_back({unit, total});
    std::sort(shares.begin(), shares.end(), [](const UnitShare& a, const UnitShare& b) {
        return a.total != b.total ? a.total > b.total : a.unit < b.unit;
    });
    if (shares.size() > n) shares.resize(n);
    return shares;
}

std::string processLabel(const std::string& command, const std::string& unit) {
    return unit.empty() ? command : command + " (" + unit + ")";
}

std::string quantityText(ProcessQuantity q, long long value) {
    char text[64];
    switch (q) {
        case ProcessQuantity::CpuTime:
            // 1500 ms reads "1.5 s CPU"; from 10 s on the decimal is dropped.
            std::snprintf(text, sizeof text, value >= 10000 ? "%.0f s CPU" : "%.1f s CPU",
                          static_cast<double>(value) / 1000.0);
            return text;
        case ProcessQuantity::MajorFaults:
            return std::to_string(value) + (value == 1 ? " fault" : " faults");
        case ProcessQuantity::DiskBytes: return bytesText(static_cast<double>(value));
        case ProcessQuantity::ResidentMemory:
            // The figure is in KiB, so it is scaled to bytes first: 20480 gives "20 MiB resident".
            return bytesText(static_cast<double>(value) * 1024.0) + " resident";
    }
    return "";
}

std::string sharesText(const std::vector<ProcessShare>& shares, ProcessQuantity q) {
    std::string text;
    for (const ProcessShare& share : shares) {
        if (!text.empty()) text += ", ";
        text += processLabel(share.command, share.unit) + " " + quantityText(q, share.total);
    }
    return text;
}

std::string findingWho(const Finding& f, const DayProcesses& day) {
    ProcessQuantity q;
    // q is set only when quantityOfChart returns true, so this return has to come before its first
    // use.
    if (day.empty() || !quantityOfChart(f.chart, &q)) return "";
    // More than are named, so that workers of one label count once.
    constexpr size_t LOOKED_AT = 4 * WHO_PER_FINDING;
    std::vector<std::string> labels;
    // Looks at up to 12 shares: with five postgres workers of one unit ahead of pg_dump, the
    // workers take one label and pg_dump is still reached.
    for (const ProcessShare& share : topProcesses(day, q, f.start, f.end, LOOKED_AT)) {
        std::string label =
            processLabel(cleanCut(share.command, WHO_COMMAND_BYTES), cleanCut(share.unit, WHO_UNIT_BYTES));
        // Compared after cleaning and cutting, so names that differ only beyond the cut count as
        // one.
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
        if (labels.size() == WHO_PER_FINDING) break;
    }
    std::string text;
    for (const std::string& label : labels) text += (text.empty() ? "" : ", ") + label;
    return text;
}

// Each finding scans the day's entries anew. With an empty day, who keeps whatever it held.
void nameWhoCaused(DayFindings* found, const DayProcesses& day) {
    if (day.empty()) return;
    for (Finding& f : found->findings) f.who = findingWho(f, day);
}
