#include "report/machinepage.h"

#include <algorithm>
#include <cstdio>

#include "report/figuretext.h"
#include "report/svg.h"
#include "report/timetext.h"
#include "report/treenames.h"

std::string machinePage(const MachineRow& row, const std::vector<DayEntry>& days, const std::string& overviewHref,
                        long long now) {
    std::vector<double> peaks, means;
    for (const DayEntry& d : days) {
        if (!d.readable) continue;
        peaks.push_back(std::max(0.0, d.peaks.cpuUser));
        means.push_back(d.cpuUserMean);
    }
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>" + escapeXml(row.machine) +
        " - quarld reports</title><style>"
        "body{font-family:sans-serif;margin:16px 24px;color:#222}.wrap{overflow-x:auto}"
        "table{border-collapse:collapse;font-size:13px}th,td{border:1px solid #ddd;padding:2px 8px;text-align:left}"
        ".flag{padding:0 4px;border-radius:3px;color:#fff;font-size:12px}"
        ".silent{background:#b35900}.damaged{background:#b00020}.incomplete{background:#7a5c00}.today{background:#2e6b30}"
        ".made{color:#555;font-size:12px}.worst{font-weight:bold}"
        // A day's "next" link lands on the row of the day after it.
        "td:target{background:#fff0b3;outline:2px solid #b38600}tr.day td{padding:6px 8px}"
        "</style></head><body><p><a href=\"" + escapeXml(overviewHref) + "\">all machines</a></p><h1>" +
        escapeXml(row.machine) + "</h1>\n<p class=\"made\">" + escapeXml(madeAtText(now)) + "</p>\n";
    if (!row.worstTrouble.text.empty() && !row.worstTrouble.delivery)
        out += "<p class=\"worst level-" + std::to_string(row.worstTrouble.level) + "\">Worst in the 24 hours: " +
               escapeXml(row.worstTrouble.text) + "</p>\n";
    std::string flags = flagsHtml(row);
    if (!flags.empty()) out += "<p>" + flags + "</p>\n";
    out += "<p>peak CPU user % per day " + renderSparklineSVG(peaks) + "</p>\n<p>mean CPU user % per day " +
           renderSparklineSVG(means) + "</p>\n";
    out += "<div class=\"wrap\"><table><tr><th>day</th><th>records</th><th>mean CPU user % (over the logged passes "
           "of those expected)</th><th>peak CPU user %</th><th>peak memory used %</th><th>peak disk busy %</th>"
           "<th>peak network</th></tr>\n";
    for (size_t k = days.size(); k-- > 0;) {
        const DayEntry& d = days[k];
        std::string label = d.date ? std::to_string(d.date) : d.copyName;
        // The row is the "next day" of the day before it in the list.
        const std::string rowOpen = k == 0 ? "<tr class=\"day\"><td>"
                                           : "<tr class=\"day\"><td id=\"" +
                                                 escapeXml(dayAfterAnchor(days[k - 1].year, days[k - 1].copyName)) +
                                                 "\">";
        if (!d.readable) {
            out += rowOpen + escapeXml(label) + "</td><td colspan=\"2\">could not be read</td>"
                   "<td colspan=\"4\">" + escapeXml(d.incomplete) + "</td></tr>\n";
            continue;
        }
        char mean[96];
        snprintf(mean, sizeof mean, "%.1f (over %lld of %lld passes)", d.cpuUserMean, d.cpuPasses, d.cpuExpected);
        std::string records = std::to_string(d.records);
        if (!d.incomplete.empty()) records += " (incomplete: " + escapeXml(d.incomplete) + ")";
        if (!d.partialCopy.empty()) label += " (" + d.partialCopy + ")";
        out += rowOpen + "<a href=\"../" + escapeXml(d.pageHref) + "\">" + escapeXml(label) +
               "</a></td><td>" + records + "</td><td>" + mean + "</td><td>" + figureText(d.peaks.cpuUser) +
               "</td><td>" + figureText(d.peaks.memoryUsed) + "</td><td>" + figureText(d.peaks.diskBusy) +
               "</td><td>" + (d.peaks.networkBytes < 0 ? std::string("-") : figureWithUnit(d.peaks.networkBytes, "B/s")) +
               "</td></tr>\n";
    }
    return out + "</table></div></body></html>\n";
}
