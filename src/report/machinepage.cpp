/*
 * Builds HTML as one growing string, with no file written here. machinePage takes rows and days
 * already worked out, puts the head, flags, sparklines and day table one after another, and calls
 * notificationsHtml for the middle section when it is given notifications. Text from outside, such
 * as machine names, messages and reasons, goes through escapeXml on its way in, while flagsHtml
 * and renderSparklineSVG results are added as the markup they are. Both functions walk their lists
 * from the back, so the input has to be oldest first for the newest to come out on top.
 */
#include "report/machinepage.h"

#include <algorithm>
#include <cstdio>

#include "report/figuretext.h"
#include "report/pagestyle.h"
#include "report/svg.h"
#include "report/timetext.h"
#include "report/treenames.h"

std::string notificationsHtml(const WindowNotifications& notifications) {
    // Unreadable copies alone still make a section: with none counted and two copies unread it
    // says "0 in the last 24 hours (2 notification copies could not be read)", so a failed read
    // does not look like a quiet day.
    if (notifications.total == 0 && notifications.records.empty() && notifications.unreadable == 0) return "";
    std::string out = "<h2>Notifications</h2>\n<p>" + std::string(notifications.estimated ? "at most " : "") +
                      std::to_string(notifications.total) + " in the last 24 hours";
    std::string byKind;
    // counts runs parallel to NOTIFICATION_KINDS: the same index names the kind and holds its
    // count, so the two must keep one order.
    for (size_t i = 0; i < NOTIFICATION_KINDS.size(); ++i) {
        if (notifications.counts[i] == 0) continue;
        byKind += (byKind.empty() ? "" : ", ") + escapeXml(std::string(NOTIFICATION_KINDS[i])) + " " +
                  std::to_string(notifications.counts[i]);
    }
    if (!byKind.empty()) out += ": " + byKind;
    if (notifications.unreadable > 0)
        out += " (" + std::to_string(notifications.unreadable) + " notification copies could not be read)";
    out += "</p>\n";
    // Counts can be there without records; the section then ends here, without an empty table.
    if (notifications.records.empty()) return out;
    out += "<div class=\"wrap\"><table><tr><th>time</th><th>kind</th><th>message</th></tr>\n";
    // The test lowers k before the body uses it, so the unsigned index runs from size - 1 to 0 and
    // stops without wrapping.
    for (size_t k = notifications.records.size(); k-- > 0;) {
        const ErrorLogRecord& record = notifications.records[k];
        out += "<tr class=\"notification\"><td>" + escapeXml(localISOTime(record.timestamp)) + "</td><td>" +
               escapeXml(record.resourceType) + "</td><td><pre>" + escapeXml(record.message) + "</pre></td></tr>\n";
    }
    return out + "</table></div>\n";
}

std::string machinePage(const MachineRow& row, const std::vector<DayEntry>& days, const std::string& overviewHref,
                        long long now, const WindowNotifications* notifications) {
    std::vector<double> peaks, means;
    // An unreadable day adds no point, so the sparklines close up over it while the table below
    // still has its row. A negative peak is drawn as 0.
    for (const DayEntry& d : days) {
        if (!d.readable) continue;
        peaks.push_back(std::max(0.0, d.peaks.cpuUser));
        means.push_back(d.cpuUserMean);
    }
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>" + escapeXml(row.machine) +
        " - quarld reports</title><style>" + pageStyleSheet() +
        "</style></head><body><p><a href=\"" + escapeXml(overviewHref) + "\">all machines</a></p><h1>" +
        escapeXml(row.machine) + "</h1>\n<p class=\"made\">" + escapeXml(madeAtText(now)) + "</p>\n";
    // A worst trouble marked as delivery gets no line here, even when it has text.
    if (!row.worstTrouble.text.empty() && !row.worstTrouble.delivery)
        out += "<p class=\"worst level-" + std::to_string(row.worstTrouble.level) + "\">Worst in the 24 hours: " +
               escapeXml(row.worstTrouble.text) + "</p>\n";
    std::string flags = flagsHtml(row);
    if (!flags.empty()) out += "<p>" + flags + "</p>\n";
    if (notifications) out += notificationsHtml(*notifications);
    out += "<p>peak CPU user % per day " + renderSparklineSVG(peaks) + "</p>\n<p>mean CPU user % per day " +
           renderSparklineSVG(means) + "</p>\n";
    out += "<div class=\"scroll\"><table class=\"days\"><tr><th>day</th><th>records</th><th>mean CPU user % (over the logged passes "
           "of those expected)</th><th>peak CPU user %</th><th>peak memory used %</th><th>peak disk busy %</th>"
           "<th>peak network</th></tr>\n";
    // Row k takes its id from day k - 1. With days A, B, C the row of C answers to the anchor made
    // from B, and A, the oldest, has none.
    for (size_t k = days.size(); k-- > 0;) {
        const DayEntry& d = days[k];
        std::string label = d.date ? std::to_string(d.date) : d.copyName;
        // The row is the "next day" of the day before it in the list.
        const std::string rowOpen = k == 0 ? "<tr class=\"day\"><td>"
                                           : "<tr class=\"day\"><td id=\"" +
                                                 escapeXml(dayAfterAnchor(days[k - 1].year, days[k - 1].copyName)) +
                                                 "\">";
        // The spans keep the row as wide as the header: 1 + 2 + 4 = 7 columns.
        if (!d.readable) {
            out += rowOpen + escapeXml(label) + "</td><td colspan=\"2\">could not be read</td>"
                   "<td colspan=\"4\">" + escapeXml(d.incomplete) + "</td></tr>\n";
            continue;
        }
        // The fixed words and two 20-character counts take 59 characters, which leaves 36 for the
        // mean; snprintf would cut a longer text, not overrun.
        char mean[96];
        snprintf(mean, sizeof mean, "%.1f (over %lld of %lld passes)", d.cpuUserMean, d.cpuPasses, d.cpuExpected);
        std::string records = std::to_string(d.records);
        if (!d.incomplete.empty()) records += " (incomplete: " + escapeXml(d.incomplete) + ")";
        // The label is escaped as a whole where the link is written, so the partial copy's text is
        // added raw; records goes in as it is, so its reason was escaped above.
        if (!d.partialCopy.empty()) label += " (" + d.partialCopy + ")";
        out += rowOpen + "<a href=\"../" + escapeXml(d.pageHref) + "\">" + escapeXml(label) +
               "</a></td><td>" + records + "</td><td>" + mean + "</td><td>" + figureText(d.peaks.cpuUser) +
               "</td><td>" + figureText(d.peaks.memoryUsed) + "</td><td>" + figureText(d.peaks.diskBusy) +
               "</td><td>" + (d.peaks.networkBytes < 0 ? std::string("-") : figureWithUnit(d.peaks.networkBytes, "B/s")) +
               "</td></tr>\n";
    }
    return out + "</table></div></body></html>\n";
}
