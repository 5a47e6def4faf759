#include "html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

ChartView chartView(const DayReport& day) {
    long long first = day.records ? day.firstTimestamp : day.axis.begin;
    long long last = day.records ? day.lastTimestamp : day.axis.end;
    if (!day.starts.empty()) first = std::min(first, day.starts.front().timestamp);
    return chartView(day.axis, first, last);
}

// The points of a reduced series in time order: each bucket gives its
// smallest and largest value where they happened. The line is broken where
// the daemon started again, since nothing was measured in between.
ChartSeries chartSeries(const Series& series, const std::vector<QLFStart>& starts, bool emphasized = false) {
    ChartSeries out;
    out.name = series.name;
    out.emphasized = emphasized;
    std::vector<ChartPoint> piece;
    size_t nextStart = 0;
    auto push = [&](long long time, double value) {
        while (nextStart < starts.size() && starts[nextStart].timestamp <= time) {
            if (!piece.empty() && starts[nextStart].timestamp > piece.back().time) {
                out.pieces.push_back(std::move(piece));
                piece.clear();
            }
            ++nextStart;
        }
        piece.push_back({time, value});
    };
    for (const Bucket& b : series.buckets) {
        if (!b.used) continue;
        if (b.minTime == b.maxTime) {
            push(b.minTime, b.min);
        } else if (b.minTime < b.maxTime) {
            push(b.minTime, b.min);
            push(b.maxTime, b.max);
        } else {
            push(b.maxTime, b.max);
            push(b.minTime, b.min);
        }
    }
    if (!piece.empty()) out.pieces.push_back(std::move(piece));
    return out;
}

std::vector<ChartSeries> chartSeriesList(const std::vector<Series>& list, const std::vector<QLFStart>& starts) {
    std::vector<ChartSeries> out;
    for (const Series& s : list) out.push_back(chartSeries(s, starts));
    return out;
}

// One line per start, from that start to the next (or the day's end).
std::vector<ChartThreshold> thresholdLines(const DayReport& day, const std::string& label,
                                           const std::function<double(size_t)>& valueOfStart) {
    std::vector<ChartThreshold> lines;
    for (size_t i = 0; i < day.starts.size(); ++i) {
        long long from = day.starts[i].timestamp;
        long long to = i + 1 < day.starts.size() ? day.starts[i + 1].timestamp : chartView(day).end;
        double value = valueOfStart(i);
        lines.push_back({label + " threshold " + shortNumber(value), value, from, to});
    }
    return lines;
}

std::vector<ChartMarker> markers(const DayReport& day, const std::vector<std::string>& resourceTypes) {
    static const std::vector<std::string> KNOWN = {
        "CPU User %",      "CPU System %",      "RAM Page Rate",    "RAM Swap Total",   "RAM Swap Used",
        "DataBus Ios Pgr", "DataBus Tot Ticks", "Network Rx Bytes", "Network Tx Bytes", "Disk Alert"};
    std::vector<ChartMarker> out;
    for (const Notification& n : day.notifications) {
        bool known = std::find(KNOWN.begin(), KNOWN.end(), n.resourceType) != KNOWN.end();
        bool here = std::find(resourceTypes.begin(), resourceTypes.end(), n.resourceType) != resourceTypes.end();
        // A kind of notification no chart is about is shown on every chart.
        if (here || !known) out.push_back({n.timestamp, n.resourceType + ": " + n.message});
    }
    return out;
}

Chart baseChart(const DayReport& day, const std::string& title, const std::string& unit) {
    Chart chart;
    chart.title = title;
    chart.unit = unit;
    chart.axis = chartView(day);
    for (const QLFStart& s : day.starts) chart.starts.push_back(s.timestamp);
    return chart;
}

Chart cpuChart(const DayReport& day, bool user) {
    Chart chart = baseChart(day, user ? "CPU user" : "CPU system", "% of one CPU");
    chart.series = chartSeriesList(user ? day.cpuUser : day.cpuSystem, day.starts);
    chart.series.push_back(chartSeries(user ? day.cpuUserMean : day.cpuSystemMean, day.starts, true));
    chart.thresholds = thresholdLines(day, user ? "CPU user" : "CPU system", [&](size_t i) {
        return user ? day.starts[i].cpuUser : day.starts[i].cpuSystem;
    });
    chart.markers = markers(day, {user ? "CPU User %" : "CPU System %"});
    return chart;
}

Chart memoryChart(const DayReport& day) {
    Chart chart = baseChart(day, "Memory", "kB");
    for (const Series* s : {&day.memoryUsed, &day.memoryBuffers, &day.memoryCached, &day.swapUsed})
        chart.series.push_back(chartSeries(*s, day.starts));
    chart.thresholds = thresholdLines(day, "swap used", [&](size_t i) { return day.starts[i].ramSwapUsed; });
    chart.markers = markers(day, {"RAM Swap Total", "RAM Swap Used"});
    return chart;
}

Chart pageFaultChart(const DayReport& day) {
    Chart chart = baseChart(day, "Major page faults", "per reading");
    chart.series.push_back(chartSeries(day.pageFaults, day.starts));
    chart.thresholds = thresholdLines(day, "page rate", [&](size_t i) { return day.starts[i].ramPageRate; });
    chart.markers = markers(day, {"RAM Page Rate"});
    return chart;
}

Chart diskBusyChart(const DayReport& day) {
    Chart chart = baseChart(day, "Disk busy time", "ms per reading");
    chart.series = chartSeriesList(day.diskBusy, day.starts);
    chart.thresholds = thresholdLines(day, "busy ticks", [&](size_t i) { return day.starts[i].dataBusTotTicks; });
    chart.markers = markers(day, {"DataBus Tot Ticks", "Disk Alert"});
    return chart;
}

Chart diskIOChart(const DayReport& day) {
    Chart chart = baseChart(day, "Disk I/Os (reads + writes)", "per reading");
    chart.series = chartSeriesList(day.diskIOs, day.starts);
    chart.markers = markers(day, {"DataBus Ios Pgr", "Disk Alert"});
    return chart;
}

// The thresholds hold bytes per reading; the chart shows bytes per second.
Chart networkChart(const DayReport& day, bool received) {
    Chart chart = baseChart(day, received ? "Network received" : "Network sent", "bytes per second");
    chart.series = chartSeriesList(received ? day.networkRx : day.networkTx, day.starts);
    chart.thresholds = thresholdLines(day, received ? "rx" : "tx", [&](size_t i) {
        double perReading = received ? day.starts[i].networkRx : day.starts[i].networkTx;
        double seconds = i < day.networkSeconds.size() && day.networkSeconds[i] > 0 ? day.networkSeconds[i] : 1;
        return perReading / seconds;
    });
    chart.markers = markers(day, {received ? "Network Rx Bytes" : "Network Tx Bytes"});
    return chart;
}

std::string numberCell(double value) {
    char text[48];
    if (!std::isfinite(value)) return "<td>none</td>";
    if (std::fabs(value) >= 100 || value == std::floor(value)) snprintf(text, sizeof text, "%.0f", value);
    else snprintf(text, sizeof text, "%.2f", value);
    return std::string("<td>") + text + "</td>";
}

std::string summaryRow(const std::string& quantity, const std::string& unit, const Series& s) {
    if (s.summary.count() == 0) return "";
    return "<tr><th>" + escapeXml(quantity) + "</th><td>" + escapeXml(unit) + "</td>" + numberCell(s.summary.min()) +
           numberCell(s.summary.mean()) + numberCell(s.summary.percentile95()) + numberCell(s.summary.max()) +
           "</tr>";
}

std::string summaryTable(const DayReport& day) {
    std::string rows;
    rows += summaryRow("CPU user, mean of CPUs", "%", day.cpuUserMean);
    rows += summaryRow("CPU system, mean of CPUs", "%", day.cpuSystemMean);
    for (const Series& s : day.cpuUser) rows += summaryRow(s.name + " user", "%", s);
    for (const Series& s : day.cpuSystem) rows += summaryRow(s.name + " system", "%", s);
    rows += summaryRow("memory used", "kB", day.memoryUsed);
    rows += summaryRow("buffers", "kB", day.memoryBuffers);
    rows += summaryRow("cached", "kB", day.memoryCached);
    rows += summaryRow("swap used", "kB", day.swapUsed);
    rows += summaryRow("major page faults", "per reading", day.pageFaults);
    for (const Series& s : day.diskBusy) rows += summaryRow(s.name + " busy", "ms per reading", s);
    for (const Series& s : day.diskIOs) rows += summaryRow(s.name + " I/Os", "per reading", s);
    for (const Series& s : day.networkRx) rows += summaryRow(s.name + " received", "B/s", s);
    for (const Series& s : day.networkTx) rows += summaryRow(s.name + " sent", "B/s", s);
    return "<table class=\"summary\"><tr><th>quantity</th><th>unit</th><th>min</th><th>mean</th><th>95th "
           "percentile</th><th>max</th></tr>" +
           rows + "</table>";
}

// The moment in local time, as strftime writes it with FORMAT.
std::string localTimeText(long long timestamp, const char* format) {
    time_t t = static_cast<time_t>(timestamp);
    tm local{};
    localtime_r(&t, &local);
    char text[40];
    strftime(text, sizeof text, format, &local);
    return text;
}

std::string clockTime(long long timestamp) { return localTimeText(timestamp, "%H:%M:%S"); }

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + escapeXml(n);
    return out.empty() ? "none" : out;
}

std::string headerFacts(const DayReport& day) {
    const QLFHeaderFacts& h = day.header;
    char memory[64];
    snprintf(memory, sizeof memory, "%.1f GiB (%lld kB)", static_cast<double>(h.totalRAM) / 1048576.0, h.totalRAM);
    char date[64];
    snprintf(date, sizeof date, "%04lld-%02lld-%02lld", h.date / 10000, h.date / 100 % 100, h.date % 100);
    std::string out = "<table class=\"facts\">";
    out += "<tr><th>machine</th><td>" + escapeXml(h.machine) + "</td></tr>";
    out += "<tr><th>date</th><td>" + std::string(date) + "</td></tr>";
    out += "<tr><th>CPUs</th><td>" + shortNumber(h.totalCPU / 100) + "</td></tr>";
    out += "<tr><th>memory</th><td>" + std::string(memory) + "</td></tr>";
    out += "<tr><th>disks</th><td>" + joinedNames(h.disks) + "</td></tr>";
    out += "<tr><th>interfaces</th><td>" + joinedNames(h.interfaces) + "</td></tr>";
    out += "<tr><th>records</th><td>" + std::to_string(day.records) +
           (day.records ? " (" + clockTime(day.firstTimestamp) + " to " + clockTime(day.lastTimestamp) + ")" : "") +
           "</td></tr>";
    out += "<tr><th>file</th><td>" + escapeXml(day.path) + "</td></tr></table>";
    return out;
}

std::string startsTable(const DayReport& day) {
    std::string out = "<table class=\"starts\"><tr><th>start</th><th>CPU user %</th><th>CPU system %</th>"
                      "<th>page rate</th><th>swap total</th><th>swap used</th><th>I/Os in progress</th>"
                      "<th>busy ticks</th><th>rx bytes</th><th>tx bytes</th></tr>";
    for (const QLFStart& s : day.starts)
        out += "<tr><td>" + clockTime(s.timestamp) + "</td>" + numberCell(s.cpuUser) + numberCell(s.cpuSystem) +
               numberCell(s.ramPageRate) + numberCell(s.ramSwapTotal) + numberCell(s.ramSwapUsed) +
               numberCell(s.dataBusIosPgr) + numberCell(s.dataBusTotTicks) + numberCell(s.networkRx) +
               numberCell(s.networkTx) + "</tr>";
    return out + "</table>";
}

std::string notificationsTable(const DayReport& day) {
    if (!day.errorLogRead) return "<p>No error log given (--errors).</p>";
    if (day.notifications.empty()) return "<p>No notifications in the error log for this day.</p>";
    std::string out = "<table class=\"notifications\"><tr><th>time</th><th>resource</th><th>message</th></tr>";
    for (const Notification& n : day.notifications)
        out += "<tr><td>" + clockTime(n.timestamp) + "</td><td>" + escapeXml(n.resourceType) + "</td><td><pre>" +
               escapeXml(n.message) + "</pre></td></tr>";
    return out + "</table>";
}

const char* const STYLE =
    "body{font-family:sans-serif;margin:16px 24px;color:#222;background:#fff}"
    "h1{font-size:20px}h2{font-size:17px;border-bottom:1px solid #ccc;padding-bottom:4px;margin-top:28px}"
    "h3{font-size:14px}table{border-collapse:collapse;font-size:12px;margin:6px 0}"
    "th,td{border:1px solid #ddd;padding:2px 8px;text-align:right}th{background:#f4f4f4}"
    "table.facts th,table.facts td{text-align:left}td pre{margin:0;text-align:left;white-space:pre-wrap}"
    ".warning{color:#a00;font-weight:bold}svg.chart{display:block;margin:8px 0}";

}  // namespace

std::string localISOTime(long long timestamp) {
    // +0100 -> +01:00
    std::string out = localTimeText(timestamp, "%Y-%m-%dT%H:%M:%S%z");
    if (out.size() < 5) return out;
    std::string minutes = out.substr(out.size() - 2);
    out.resize(out.size() - 2);
    out += ':';
    out += minutes;
    return out;
}

std::string partialCopyLabel(const DayReport& day) {
    if (!day.partialCopy) return "";
    return "today, as of " + (day.records > 0 ? localTimeText(day.lastTimestamp, "%H:%M") : std::string("its start"));
}

std::vector<Chart> dayCharts(const DayReport& day) {
    return {cpuChart(day, true), cpuChart(day, false), memoryChart(day),          pageFaultChart(day),
            diskBusyChart(day),  diskIOChart(day),     networkChart(day, true), networkChart(day, false)};
}

std::string renderReportPage(const std::vector<DayReport>& days) {
    std::string title = "quarld report";
    if (days.size() == 1) title += ": " + days[0].header.machine + " " + std::to_string(days[0].header.date);
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                      escapeXml(title) + "</title><style>" + STYLE + "</style></head><body><h1>" +
                      escapeXml(title) + "</h1>\n";
    for (const DayReport& day : days) {
        out += "<section class=\"day\"><h2>" + escapeXml(day.header.machine) + ", " +
               std::to_string(day.header.date) + "</h2>\n";
        if (day.partialCopy) out += "<p class=\"partial\">" + escapeXml(partialCopyLabel(day)) + "</p>\n";
        if (!day.incomplete.empty())
            out += "<p class=\"warning\">Incomplete: " + escapeXml(day.incomplete) +
                   ". The records before that point are shown.</p>";
        out += headerFacts(day) + "\n";
        for (const Chart& chart : dayCharts(day)) out += renderChartSVG(chart) + "\n";
        out += "<h3>Starts and their thresholds</h3>" + startsTable(day) + "<h3>Notifications</h3>" +
               notificationsTable(day) + "<h3>Summary</h3>" + summaryTable(day) + "\n";
        out += "</section>\n";
    }
    out += "</body></html>\n";
    return out;
}
