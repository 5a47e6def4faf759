#include "report/overview.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "layout/qlfvocabulary.h"
#include "layout/wholenumber.h"
#include "report/svg.h"
#include "report/treenames.h"

namespace {

// A short kind of trouble and its text; more kinds go here as they come.
struct Flag {
    const char* kind;
    std::string text;
};

std::vector<Flag> rowFlags(const MachineRow& row) {
    std::vector<Flag> flags;
    if (row.latestDate == 0) flags.push_back({"damaged", "no readable day"});
    if (row.silentSince) flags.push_back({"silent", "silent since " + isoDate(row.silentSince)});
    if (row.damaged) flags.push_back({"damaged", std::to_string(row.damaged) + " damaged"});
    if (row.incomplete) flags.push_back({"incomplete", std::to_string(row.incomplete) + " incomplete"});
    if (!row.reason.empty() && !flags.empty()) flags.back().text += ": " + row.reason;
    // Not a trouble: the latest day is today's, sent while it was written.
    if (row.latestDate != 0 && !row.latest.partialCopy.empty()) flags.push_back({"today", row.latest.partialCopy});
    return flags;
}

int troubleKinds(const MachineRow& row) {
    return (row.latestDate == 0) + (row.silentSince != 0) + (row.damaged > 0) + (row.incomplete > 0);
}

std::string cell(const std::string& html) { return "<td>" + html + "</td>"; }

std::string pageList(size_t pages, size_t current) {
    if (pages < 2) return "";
    std::string out = "<nav class=\"pages\">pages:";
    for (size_t p = 0; p < pages; ++p) {
        std::string label = std::to_string(p + 1);
        out += p == current ? " <b>" + label + "</b>"
                            : " <a href=\"" + overviewPageName(p) + "\">" + label + "</a>";
    }
    return out + "</nav>\n";
}

std::string rowHtml(const MachineRow& row) {
    const DayPeaks& peaks = row.latest.peaks;
    bool day = row.latestDate != 0;
    std::string flags = flagsHtml(row);
    std::string out = "<tr class=\"machine\">";
    out += cell("<a href=\"" + escapeXml(row.href) + "\">" + escapeXml(row.machine) + "</a>");
    out += cell(flags);
    out += cell(day ? isoDate(row.latestDate) : "-");
    out += cell(std::to_string(row.arrived) + " of " + std::to_string(ARRIVAL_WINDOW_DAYS));
    out += cell(day ? figureText(peaks.cpuUser) : "-");
    out += cell(day ? figureText(row.latest.cpuUserMean) : "-");
    out += cell(day ? figureText(peaks.memoryUsed) : "-");
    out += cell(day ? figureText(peaks.diskBusy) : "-");
    out += cell(day ? figureText(peaks.networkBytes, 0) : "-");
    out += cell(day ? std::to_string(row.latest.records) : "-");
    return out + "</tr>\n";
}

}  // namespace

std::string isoDate(long long date) {
    char text[32];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", date / 10000 % 10000, date / 100 % 100, date % 100);
    return text;
}

std::string flagsHtml(const MachineRow& row) {
    std::string flags;
    for (const Flag& f : rowFlags(row))
        flags += "<span class=\"flag " + std::string(f.kind) + "\">" + escapeXml(f.text) + "</span> ";
    return flags;
}

long long dateInCopyName(const std::string& name) {
    long long date = 0;
    if (!name.ends_with(QLF_COPY_EXTENSION) || !parseWholeNumber(dayFileDate(name), 0, 99999999, &date)) return 0;
    return dayNumber(date) != 0 ? date : 0;
}

std::string figureText(double value, int decimals) {
    if (value < 0) return "-";
    char text[48];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

MachineRow machineFacts(const DayEntry* begin, const DayEntry* end) {
    MachineRow row;
    row.machine = begin->machine;
    row.href = machinePageHref(row.machine);
    std::vector<long long> readable;
    for (const DayEntry* d = begin; d != end; ++d) {
        long long n = dayNumber(d->date);
        // A copy that came but could not be read still ends a silence.
        row.newestCopy = std::max(row.newestCopy, d->readable ? n : dayNumber(dateInCopyName(d->copyName)));
        if (!d->readable) ++row.damaged;
        else if (!d->incomplete.empty()) ++row.incomplete;
        if (!d->incomplete.empty()) row.reason = d->incomplete;
        if (!d->readable || n == 0) continue;
        readable.push_back(n);
        // Of two copies of one date the later in the listing stands.
        row.latestDate = d->date;
        row.latest = *d;
        row.latest.problems.clear();
    }
    // Only days within 30 of its own newest can be among the fleet's last 30.
    std::sort(readable.begin(), readable.end());
    readable.erase(std::unique(readable.begin(), readable.end()), readable.end());
    for (long long n : readable)
        if (n > dayNumber(row.latestDate) - ARRIVAL_WINDOW_DAYS) row.recentDays.push_back(n);
    return row;
}

void rankRows(std::vector<MachineRow>& rows) {
    long long newest = 0;
    for (const MachineRow& r : rows) newest = std::max(newest, dayNumber(r.latestDate));
    for (MachineRow& r : rows) {
        r.arrived = 0;
        for (long long n : r.recentDays) r.arrived += n > newest - ARRIVAL_WINDOW_DAYS;
        r.silentSince = r.newestCopy != 0 && r.newestCopy < newest ? dateOfDayNumber(r.newestCopy + 1) : 0;
    }
    std::sort(rows.begin(), rows.end(), worseThan);
}

std::vector<MachineRow> machineFactsOfEach(const std::vector<DayEntry>& days) {
    std::vector<MachineRow> rows;
    for (size_t i = 0; i < days.size();) {
        size_t end = i;
        while (end < days.size() && days[end].machine == days[i].machine) ++end;
        rows.push_back(machineFacts(days.data() + i, days.data() + end));
        i = end;
    }
    return rows;
}

std::vector<MachineRow> machineRows(const std::vector<DayEntry>& days) {
    std::vector<MachineRow> rows = machineFactsOfEach(days);
    rankRows(rows);
    return rows;
}

bool worseThan(const MachineRow& a, const MachineRow& b) {
    // Silent since an earlier day is silent longer; not silent comes last.
    auto silentFrom = [](const MachineRow& r) { return r.silentSince ? dayNumber(r.silentSince) : 1LL << 40; };
    return std::make_tuple(-troubleKinds(a), silentFrom(a), -a.latest.peaks.cpuUser, a.machine) <
           std::make_tuple(-troubleKinds(b), silentFrom(b), -b.latest.peaks.cpuUser, b.machine);
}

std::vector<std::pair<std::string, std::string>> overviewPages(const std::vector<MachineRow>& rows,
                                                               size_t rowsPerPage) {
    size_t pages = std::max<size_t>(1, (rows.size() + rowsPerPage - 1) / rowsPerPage);
    int flagged = 0;
    for (const MachineRow& r : rows) flagged += troubleKinds(r) > 0;
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t p = 0; p < pages; ++p) {
        std::string page =
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\"><title>quarld reports</title><style>"
            "body{font-family:sans-serif;margin:16px 24px;color:#222}"
            ".wrap{overflow-x:auto}table{border-collapse:collapse;font-size:13px}"
            "th,td{border:1px solid #ddd;padding:2px 8px;text-align:left;white-space:nowrap}"
            "th{background:#f4f4f4}td:nth-child(n+4){text-align:right}td:nth-child(2){white-space:normal;min-width:14em}"
            ".flag{padding:0 4px;border-radius:3px;color:#fff;font-size:12px}"
            ".silent{background:#b35900}.damaged{background:#b00020}.incomplete{background:#7a5c00}.today{background:#2e6b30}"
            "nav.pages{margin:8px 0}</style></head><body><h1>quarld reports</h1>\n";
        page += "<p>" + std::to_string(rows.size()) + " machines, " + std::to_string(flagged) +
                " flagged; worst first.</p>\n";
        page += pageList(pages, p);
        if (rows.empty()) page += "<p>No day's files in this tree.</p>\n";
        else {
            page += "<div class=\"wrap\"><table><tr>";
            const char* headings[] = {"machine",      "flags",          "latest day",      "days of the last 30",
                                      "peak CPU user %", "mean CPU user %", "peak memory used %", "peak disk busy %",
                                      "peak network B/s", "records"};
            for (size_t c = 0; c < std::size(headings); ++c)
                page += "<th>" + std::string(headings[c]) + "</th>";
            page += "</tr>\n";
            for (size_t r = p * rowsPerPage; r < rows.size() && r < (p + 1) * rowsPerPage; ++r) page += rowHtml(rows[r]);
            page += "</table></div>\n";
        }
        page += pageList(pages, p);
        out.emplace_back(overviewPageName(p), page + "</body></html>\n");
    }
    return out;
}
