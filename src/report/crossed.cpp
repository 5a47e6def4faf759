/*
 * Renders the block of a day's findings as HTML and gathers the charts those findings point at.
 * The findings arrive already computed; their wording comes from the finding helpers, and this
 * code adds the markup and the escaping. Both functions only read their arguments and keep no
 * state.
 */
#include "report/crossed.h"

#include "report/svg.h"
#include "report/timetext.h"

namespace {

// Wraps the text as it stands, because one cell holds a link; callers escape plain text first.
std::string cell(const std::string& html) { return "<td>" + html + "</td>"; }

// The first line of a notification's message: the rest is in the table below.
std::string firstLine(const std::string& message) { return message.substr(0, message.find('\n')); }

}  // namespace

// Several findings on one chart give a single entry, since the result is a set.
std::set<std::string> crossedCharts(const DayFindings& found) {
    std::set<std::string> out;
    for (const Finding& f : found.findings) out.insert(f.chart);
    return out;
}

std::string whatCrossedHtml(const DayReport& day, const DayFindings& found, const std::string& anchors) {
    std::string out = "<div class=\"crossed\"><h3>What crossed</h3>";
    if (found.findings.empty()) {
        out += "<p class=\"crossed-none\">Nothing stayed at or above its threshold for " +
               std::to_string(THRESHOLD_WINDOW_READINGS) + " readings, nor above a fixed limit.</p>";
    } else {
        out += "<div class=\"scroll\"><table class=\"crossed\"><tr><th>what</th><th>where</th><th>when</th>"
               "<th>peak</th><th>peak at</th><th>crossed</th><th>chart</th></tr>";
        // The link joins the day's prefix to the finding's chart: with "d0-" and a chart "x" it is
        // "#d0-x", which must equal the id the page gives that chart.
        for (const Finding& f : found.findings) {
            std::string what = escapeXml(findingLabel(f));
            if (!f.who.empty()) what += " \u2014 " + escapeXml(f.who);
            out += "<tr class=\"finding level-" + std::to_string(f.level) + (f.limit ? " limit" : " threshold") +
                   "\">" + cell(what) + cell(escapeXml(findingWhereText(f))) +
                   cell(escapeXml(findingStretchText(f, day.partialCopy))) + cell(escapeXml(findingPeakText(f))) +
                   cell(clockTime(f.peakTime)) + cell(escapeXml(findingBoundText(f))) + cell("<a href=\"#" +
                   escapeXml(anchors + f.chart) + "\">chart</a>") + "</tr>";
        }
        out += "</table></div>";
    }
    // An empty list is left out without a word, whether or not a log was read.
    if (day.errorLogRead && !day.notifications.empty()) {
        out += "<ul class=\"crossed-notifications\">";
        for (const Notification& n : day.notifications)
            out += "<li>" + clockTime(n.timestamp) + " " + escapeXml(n.resourceType) + ": " +
                   escapeXml(firstLine(n.message)) + "</li>";
        out += "</ul>";
    }
    return out + "</div>\n";
}
