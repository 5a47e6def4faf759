#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "report/timetext.h"

namespace {

constexpr int LEFT = 64, TOP = 28, BOTTOM = 28;
constexpr int LEGEND_ROWS = 19;

// Sixteen colours told apart at a glance (the means are drawn black).
const char* const PALETTE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#e7ba52",
                               "#637939", "#ad494a", "#7b4173", "#31a354"};
constexpr int PALETTE_SIZE = 16;

std::string fixed1(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string fixed2(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string num(int value) { return std::to_string(value); }

// 1, 2 or 5 times a power of ten, at least value / 4: the step of y ticks.
double niceStep(double range) {
    double raw = range / 4;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

struct Plot {
    int left = LEFT, top = TOP, width = 726, height = 194;
    explicit Plot(const ChartSize& size)
        : width(size.width - LEFT - size.right), height(size.height - TOP - BOTTOM) {}
};

// Values beyond this (or not finite: a sum that overflowed) are not drawn;
// the axis would lose every other value.
constexpr double LARGEST_DRAWN = 1e300;
bool drawable(const TimeBucket& b) {
    return std::fabs(b.min) <= LARGEST_DRAWN && std::fabs(b.max) <= LARGEST_DRAWN &&
           std::fabs(b.mean()) <= LARGEST_DRAWN;
}

struct YScale {
    double low = 0, high = 1, step = 0.25;
    int top = TOP, height = 194;
    double y(double value) const { return top + height - (value - low) / (high - low) * height; }
};

// The axis fits the data (from 0 when nothing is negative); thresholds do
// not stretch it: one above the data is marked on the top edge.
YScale yScale(const Chart& chart, const Plot& plot) {
    double low = 0, high = 0;
    for (const ChartSeries& s : chart.series)
        for (const auto& piece : s.pieces)
            for (const TimeBucket& b : piece)
                if (drawable(b)) low = std::min(low, b.min), high = std::max(high, b.max);
    if (high - low <= 0) high = low + 1;
    YScale scale;
    scale.top = plot.top;
    scale.height = plot.height;
    scale.step = niceStep(high - low);
    scale.low = std::floor(low / scale.step) * scale.step;
    scale.high = std::ceil(high / scale.step) * scale.step;
    if (scale.high <= scale.low) scale.high = scale.low + scale.step;
    return scale;
}

double xOf(const ChartView& axis, const Plot& plot, long long time) {
    double span = static_cast<double>(std::max(1LL, axis.end - axis.begin));
    double offset = std::clamp(static_cast<double>(time - axis.begin), 0.0, span);
    return plot.left + offset / span * plot.width;
}

std::string tickLabel(const ChartView& axis, long long time) {
    if (time == axis.dayEnd) return "24:00";
    return localTimeText(time, "%H:%M");
}

void appendTimeAxis(std::string& out, const ChartView& axis, const Plot& plot) {
    for (long long time : tickTimes(axis)) {
        std::string x = fixed1(xOf(axis, plot, time));
        out += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + num(plot.top) + "\" y2=\"" +
               num(plot.top + plot.height + 4) + "\" stroke=\"#e4e4e4\"/>";
        out += "<text class=\"x-label\" x=\"" + x + "\" y=\"" + num(plot.top + plot.height + 17) +
               "\" text-anchor=\"middle\">" + tickLabel(axis, time) + "</text>";
    }
}

std::string yLabel(const Chart& chart, double v) {
    std::string text = shortNumber(v);
    if (chart.percentOf > 0) {
        char percent[32];
        snprintf(percent, sizeof percent, " (%.0f%%)", v / chart.percentOf * 100);
        text += percent;
    }
    return text;
}

void appendAxes(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale) {
    out += "<g class=\"axes\" font-size=\"12\" fill=\"#333\">";
    for (double v = scale.low; v <= scale.high + scale.step / 2; v += scale.step) {
        std::string y = fixed1(scale.y(v));
        out += "<line x1=\"" + num(plot.left) + "\" x2=\"" + num(plot.left + plot.width) + "\" y1=\"" + y +
               "\" y2=\"" + y + "\" stroke=\"#e4e4e4\"/>";
        out += "<text class=\"y-label\" x=\"" + num(plot.left - 6) + "\" y=\"" + fixed1(scale.y(v) + 4) +
               "\" text-anchor=\"end\"" + (chart.percentOf > 0 ? " font-size=\"10\"" : "") + ">" +
               escapeXml(yLabel(chart, v)) + "</text>";
    }
    appendTimeAxis(out, chart.axis, plot);
    out += "<rect x=\"" + num(plot.left) + "\" y=\"" + num(plot.top) + "\" width=\"" + num(plot.width) +
           "\" height=\"" + num(plot.height) + "\" fill=\"none\" stroke=\"#999\"/>";
    out += "<text x=\"" + num(plot.left) + "\" y=\"16\" font-size=\"14\" font-weight=\"bold\">" +
           escapeXml(chart.title) + "</text>";
    out += "<text x=\"" + num(plot.left + plot.width) + "\" y=\"16\" text-anchor=\"end\">" + escapeXml(chart.unit) +
           "</text></g>";
}

// Buckets that fall into one column of pixels drawn as one: the drawing
// cannot show more, and the page stays small.
std::vector<TimeBucket> columns(const std::vector<TimeBucket>& piece, const ChartView& axis, const Plot& plot) {
    std::vector<TimeBucket> out;
    long long lastColumn = -1;
    for (const TimeBucket& b : piece) {
        if (!b.used || !drawable(b)) continue;
        long long column = static_cast<long long>(xOf(axis, plot, std::min(b.minTime, b.maxTime)));
        if (!out.empty() && column == lastColumn) out.back() = mergedTimeBuckets(out.back(), b);
        else out.push_back(b);
        lastColumn = column;
    }
    return out;
}

std::string point(double x, double y) { return fixed1(x) + " " + fixed1(y); }

// The line through the means and the band from the minima to the maxima.
void seriesPaths(const Chart& chart, const ChartSeries& series, const Plot& plot, const YScale& scale,
                 std::string* line, std::string* band) {
    for (const auto& rawPiece : series.pieces) {
        std::vector<TimeBucket> piece = columns(rawPiece, chart.axis, plot);
        if (piece.empty()) continue;
        char command = 'M';
        for (const TimeBucket& b : piece) {
            *line += command;
            *line += point(xOf(chart.axis, plot, (b.minTime + b.maxTime) / 2), scale.y(b.mean()));
            command = 'L';
        }
        // A piece of one point is drawn as a short stroke, so it shows.
        if (piece.size() == 1) *line += "h1";
        bool flat = true;
        for (const TimeBucket& b : piece) flat = flat && b.min == b.max;
        if (flat) continue;
        command = 'M';
        for (const TimeBucket& b : piece) {
            *band += command;
            *band += point(xOf(chart.axis, plot, b.maxTime), scale.y(b.max));
            command = 'L';
        }
        for (auto b = piece.rbegin(); b != piece.rend(); ++b) {
            *band += 'L';
            *band += point(xOf(chart.axis, plot, b->minTime), scale.y(b->min));
        }
        *band += 'Z';
    }
}

std::vector<std::string> seriesColours(const Chart& chart) {
    std::vector<std::string> colours;
    int next = 0;
    for (const ChartSeries& s : chart.series) colours.push_back(s.emphasized ? "#111" : PALETTE[next++ % PALETTE_SIZE]);
    return colours;
}

void appendSeries(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale,
                  const std::vector<std::string>& colours) {
    // Bands first, so that every line is drawn over every band.
    std::vector<std::string> lines(chart.series.size());
    const std::string bandOpacity = fixed2(std::max(0.03, 0.3 / static_cast<double>(std::max<size_t>(2, chart.series.size()))));
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        std::string band;
        seriesPaths(chart, s, plot, scale, &lines[i], &band);
        // Many bands over each other stay light enough to see the lines through.
        if (!band.empty())
            out += "<path class=\"band\" data-name=\"" + escapeXml(s.name) + "\" d=\"" + band + "\" fill=\"" +
                   colours[i] + "\" fill-opacity=\"" + bandOpacity + "\" stroke=\"none\"/>";
    }
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        const std::string& d = lines[i];
        out += "<path class=\"series\" data-name=\"" + escapeXml(s.name) + "\" d=\"" + (d.empty() ? "M0 0" : d) +
               "\" fill=\"none\" stroke=\"" + colours[i] + "\" stroke-width=\"" + (s.emphasized ? "2" : "1") +
               "\" stroke-linejoin=\"round\"" + (d.empty() ? " visibility=\"hidden\"" : "") + ">";
        if (!s.tooltip.empty()) out += "<title>" + escapeXml(s.tooltip) + "</title>";
        out += "</path>";
    }
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        if (!s.hasPeak || !(std::fabs(s.peak.value) <= LARGEST_DRAWN)) continue;
        out += "<circle class=\"peak\" data-name=\"" + escapeXml(s.name) + "\" cx=\"" +
               fixed1(xOf(chart.axis, plot, s.peak.time)) + "\" cy=\"" + fixed1(scale.y(s.peak.value)) +
               "\" r=\"3\" fill=\"#fff\" stroke=\"" + colours[i] + "\" stroke-width=\"1.5\"><title>" +
               escapeXml(s.peakLabel) + "</title></circle>";
    }
}

// The legend beside the plot, the means first so that they always show.
void appendLegend(std::string& out, const Chart& chart, const Plot& plot, const std::vector<std::string>& colours) {
    std::vector<size_t> order;
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (chart.series[i].emphasized) order.push_back(i);
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (!chart.series[i].emphasized) order.push_back(i);
    const int rows = std::max(1, std::min(LEGEND_ROWS, (plot.height - 4) / 11));
    const int x = plot.left + plot.width + 12;
    for (size_t row = 0; row < order.size(); ++row) {
        int y = plot.top + 9 + static_cast<int>(row) * 11;
        if (static_cast<int>(row) == rows - 1 && order.size() > static_cast<size_t>(rows)) {
            out += "<text class=\"legend\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"11\">+" +
                   std::to_string(order.size() - row) + " more</text>";
            break;
        }
        const ChartSeries& s = chart.series[order[row]];
        out += "<line x1=\"" + num(x) + "\" x2=\"" + num(x + 14) + "\" y1=\"" + num(y - 4) + "\" y2=\"" + num(y - 4) +
               "\" stroke=\"" + colours[order[row]] + "\" stroke-width=\"" + (s.emphasized ? "3" : "2") +
               "\"/><text class=\"legend\" x=\"" + num(x + 18) + "\" y=\"" + num(y) + "\" font-size=\"11\">" +
               escapeXml(s.name) + "</text>";
    }
}

void appendThresholds(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale) {
    for (size_t i = 0; i < chart.thresholds.size(); ++i) {
        const ChartThreshold& t = chart.thresholds[i];
        if (!(std::fabs(t.value) <= LARGEST_DRAWN)) continue;
        // A run too short to be seen (many starts in a pixel) is not drawn.
        if (i + 1 < chart.thresholds.size() && xOf(chart.axis, plot, t.to) - xOf(chart.axis, plot, t.from) < 0.5)
            continue;
        bool above = t.value > scale.high, below = t.value < scale.low;
        double yValue = above ? plot.top : below ? plot.top + plot.height : scale.y(t.value);
        std::string y = fixed1(yValue);
        char exact[32];
        snprintf(exact, sizeof exact, "%.10g", t.value);
        double x1 = xOf(chart.axis, plot, t.from), x2 = xOf(chart.axis, plot, t.to);
        std::string label = t.label + (above ? " (above the chart)" : below ? " (below the chart)" : "");
        out += "<line class=\"threshold\" data-value=\"" + std::string(exact) + "\" data-from=\"" +
               std::to_string(t.from) + "\"" + (above ? " data-above=\"1\"" : "") + " x1=\"" + fixed1(x1) +
               "\" x2=\"" + fixed1(x2) + "\" y1=\"" + y + "\" y2=\"" + y + "\" stroke=\"#c00\" stroke-width=\"" +
               (above || below ? "3" : "1.5") + "\" stroke-dasharray=\"6 3\"><title>" + escapeXml(label) +
               "</title></line>";
        if (x2 - x1 >= 150) {
            std::string arrow = above ? " \xE2\x86\x91" : below ? " \xE2\x86\x93" : "";
            out += "<text class=\"threshold-label\" x=\"" + fixed1(x2 - 4) + "\" y=\"" +
                   fixed1(above ? yValue + 14 : yValue - 4) + "\" text-anchor=\"end\" font-size=\"12\" fill=\"#c00\">" +
                   escapeXml(t.label) + arrow + "</text>";
        }
    }
}

// Stretches without records as grey boxes; those closer than a pixel are
// drawn as one.
void appendGaps(std::string& out, const std::vector<ChartGap>& gaps, const ChartView& axis, const Plot& plot) {
    std::vector<std::pair<double, double>> boxes;
    std::vector<std::pair<long long, long long>> times;
    for (const ChartGap& g : gaps) {
        if (g.to <= axis.begin || g.from >= axis.end) continue;
        double x1 = xOf(axis, plot, g.from), x2 = xOf(axis, plot, g.to);
        if (!boxes.empty() && x1 <= boxes.back().second + 1) {
            boxes.back().second = std::max(boxes.back().second, x2);
            times.back().second = std::max(times.back().second, g.to);
            continue;
        }
        boxes.push_back({x1, x2});
        times.push_back({g.from, g.to});
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        double x1 = boxes[i].first, width = std::max(1.0, boxes[i].second - x1);
        out += "<rect class=\"gap\" data-from=\"" + std::to_string(times[i].first) + "\" data-to=\"" +
               std::to_string(times[i].second) + "\" x=\"" + fixed1(x1) + "\" y=\"" + num(plot.top) + "\" width=\"" +
               fixed1(width) + "\" height=\"" + num(plot.height) + "\" fill=\"#8a8a8a\" fill-opacity=\"0.16\"><title>no records from " +
               clockTime(times[i].first) + " to " + clockTime(times[i].second) +
               ": all readings below their thresholds, or the daemon not running</title></rect>";
        if (width >= 70)
            out += "<text class=\"gap-label\" x=\"" + fixed1(x1 + width / 2) + "\" y=\"" + num(plot.top + 14) +
                   "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#666\">no records</text>";
    }
}

void appendStartsAndMarkers(std::string& out, const Chart& chart, const Plot& plot) {
    const std::string top = num(plot.top), bottom = num(plot.top + plot.height);
    // Starts in one pixel are drawn as one line, whose tooltip counts them.
    for (size_t i = 0; i < chart.starts.size();) {
        const ChartStart& first = chart.starts[i];
        const long long column = static_cast<long long>(xOf(chart.axis, plot, first.time));
        size_t end = i + 1;
        while (end < chart.starts.size() && static_cast<long long>(xOf(chart.axis, plot, chart.starts[end].time)) == column)
            ++end;
        const ChartStart& last = chart.starts[end - 1];
        std::string label = first.label.empty() ? "start " + clockTime(first.time) : first.label;
        if (end - i > 1)
            label = std::to_string(end - i) + " starts from " + clockTime(first.time) + " to " + clockTime(last.time);
        std::string x = fixed1(xOf(chart.axis, plot, first.time));
        out += "<line class=\"start\" data-time=\"" + std::to_string(first.time) + "\" x1=\"" + x + "\" x2=\"" + x +
               "\" y1=\"" + top + "\" y2=\"" + bottom + "\" stroke=\"#2a7\" stroke-width=\"2\"><title>" + escapeXml(label) +
               "</title></line>";
        i = end;
    }
    for (const ChartMarker& m : chart.markers) {
        double x = xOf(chart.axis, plot, m.time);
        out += "<g class=\"marker\" data-time=\"" + std::to_string(m.time) + "\"><title>" + clockTime(m.time) + " " +
               escapeXml(m.label) + "</title><line x1=\"" + fixed1(x) + "\" x2=\"" + fixed1(x) + "\" y1=\"" + top +
               "\" y2=\"" + bottom + "\" stroke=\"#e60\" stroke-dasharray=\"2 2\"/><path d=\"M" + fixed1(x - 5) +
               " " + num(plot.top - 8) + "h10l-5 8z\" fill=\"#e60\"/></g>";
    }
}

std::string svgOpen(const char* cls, int width, int height) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"" + std::string(cls) + "\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" preserveAspectRatio=\"xMinYMin meet\" font-family=\"sans-serif\">";
}

// Eight steps from pale yellow to dark red.
const char* const HEAT[] = {"#ffffcc", "#ffeda0", "#fed976", "#feb24c", "#fd8d3c", "#fc4e2a", "#e31a1c", "#b10026"};

}  // namespace

std::vector<long long> tickTimes(const ChartView& view) {
    std::vector<long long> ticks;
    const long long step = std::max(1LL, view.tickSeconds);
    if (step < 3600) {
        for (long long t = view.begin; t <= view.end; t += step) ticks.push_back(t);
        return ticks;
    }
    // Whole hours of the wall clock whose hour is a multiple of the step:
    // on a 23- or 25-hour day the clock's own hours, not every third hour
    // counted from midnight.
    const long long hours = step / 3600;
    for (long long t = view.begin; t <= view.end; t += 1800) {
        time_t tt = static_cast<time_t>(t);
        tm local{};
        localtime_r(&tt, &local);
        bool onTick = local.tm_min == 0 && local.tm_sec == 0 && local.tm_hour % hours == 0;
        if (t == view.begin || t == view.end || t == view.dayEnd || onTick) {
            if (ticks.empty() || ticks.back() != t) ticks.push_back(t);
        }
    }
    // The ends are ticks only when they fall on the clock's round times or
    // close the day; a tick too close to its neighbour is left out.
    std::vector<long long> out;
    for (long long t : ticks) {
        time_t tt = static_cast<time_t>(t);
        tm local{};
        localtime_r(&tt, &local);
        bool round = local.tm_min == 0 && local.tm_sec == 0 && local.tm_hour % hours == 0;
        if (!round && t != view.dayEnd) continue;
        if (!out.empty() && t - out.back() < step / 2) {
            if (t == view.dayEnd) out.back() = t;
            continue;
        }
        out.push_back(t);
    }
    return out;
}



ChartView chartView(const DayAxis& day, long long first, long long last) {
    static const long long STEPS[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800, };
    first = std::clamp(first, day.begin - MAX_OVERHANG, day.end);
    last = std::clamp(last, first, day.end + MAX_OVERHANG);
    ChartView view;
    view.dayEnd = day.end;
    for (long long step : STEPS) {
        view.tickSeconds = step;
        if ((last - first) / step <= 8) break;
    }
    // Ticks fall on the clock's round times, counted from local midnight.
    long long step = view.tickSeconds;
    auto floorDiv = [](long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    view.begin = day.begin + floorDiv(first - day.begin, step) * step;
    view.end = day.begin + (floorDiv(last - day.begin, step) + 1) * step;
    if ((last - day.begin) % step == 0 && last > first) view.end -= step;
    // Within the day the view ends with it; records past its end are shown.
    if (last <= day.end) view.end = std::min(view.end, day.end);
    if (view.end <= view.begin) view.end = std::min(day.end, view.begin + step);
    if (view.end <= view.begin) view.end = view.begin + 1;
    return view;
}

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "\xEF\xBF\xBD";
                else out += c;
        }
    }
    return out;
}

std::string shortNumber(double value) {
    if (!std::isfinite(value)) return "none";
    const char* suffixes[] = {"", "k", "M", "G", "T", "P"};
    double magnitude = std::fabs(value);
    int power = 0;
    while (magnitude >= 1000 && power < 5) magnitude /= 1000, ++power;
    char text[32];
    double shown = value < 0 ? -magnitude : magnitude;
    if (power == 0 && shown == std::floor(shown)) snprintf(text, sizeof text, "%.0f", shown);
    else snprintf(text, sizeof text, "%.3g%s", shown, suffixes[power]);
    return text;
}

std::string renderChartSVG(const Chart& chart) {
    Plot plot(chart.size);
    YScale scale = yScale(chart, plot);
    std::vector<std::string> colours = seriesColours(chart);
    std::string out = svgOpen("chart", chart.size.width, chart.size.height);
    appendAxes(out, chart, plot, scale);
    appendGaps(out, chart.gaps, chart.axis, plot);
    appendStartsAndMarkers(out, chart, plot);
    appendSeries(out, chart, plot, scale, colours);
    appendThresholds(out, chart, plot, scale);
    appendLegend(out, chart, plot, colours);
    out += "</svg>";
    return out;
}

std::string renderHeatStripSVG(const HeatStrip& strip) {
    const int rows = static_cast<int>(strip.rows.size());
    const int rowHeight = rows <= 24 ? 12 : rows <= 64 ? 6 : 3;
    ChartSize size;
    size.height = TOP + BOTTOM + std::max(1, rows) * rowHeight;
    Plot plot(size);
    // The colours span the values drawn, so that a strip of values between 4
    // and 7 is not one colour.
    double low = 0, high = 0;
    bool any = false;
    for (const HeatRow& r : strip.rows)
        for (const TimeBucket& b : r.buckets) {
            if (!b.used || !drawable(b)) continue;
            low = any ? std::min(low, b.max) : b.max;
            high = any ? std::max(high, b.max) : b.max;
            any = true;
        }
    if (low > 0 && low < high / 2) low = 0;
    if (high <= low) high = low + 1;
    std::string out = svgOpen("heat", size.width, size.height);
    out += "<g font-size=\"12\" fill=\"#333\"><text x=\"" + num(plot.left) + "\" y=\"16\" font-size=\"14\" "
           "font-weight=\"bold\">" + escapeXml(strip.title) + "</text><text x=\"" + num(plot.left + plot.width) +
           "\" y=\"16\" text-anchor=\"end\">" + escapeXml(strip.unit) + "</text>";
    appendTimeAxis(out, strip.axis, plot);
    out += "</g>";
    // Cells two pixels wide, coloured by the largest value that fell in them.
    constexpr int CELL = 2;
    const int cells = plot.width / CELL;
    for (int r = 0; r < rows; ++r) {
        const HeatRow& row = strip.rows[static_cast<size_t>(r)];
        std::vector<int> level(static_cast<size_t>(cells), -1);
        for (const TimeBucket& b : row.buckets) {
            if (!b.used || !drawable(b)) continue;
            int c = static_cast<int>((xOf(strip.axis, plot, b.maxTime) - plot.left) / CELL);
            c = std::clamp(c, 0, cells - 1);
            int l = std::clamp(static_cast<int>((b.max - low) / (high - low) * 8), 0, 7);
            level[static_cast<size_t>(c)] = std::max(level[static_cast<size_t>(c)], l);
        }
        const int y = plot.top + r * rowHeight;
        out += "<g class=\"heat-row\" data-name=\"" + escapeXml(row.name) + "\"><title>" + escapeXml(row.tooltip) +
               "</title>";
        std::string paths[8];
        for (int c = 0; c < cells;) {
            int l = level[static_cast<size_t>(c)];
            int run = 1;
            while (c + run < cells && level[static_cast<size_t>(c + run)] == l) ++run;
            if (l >= 0) {
                std::string& d = paths[l];
                d += 'M';
                d += num(plot.left + c * CELL);
                d += ' ';
                d += num(y);
                d += 'h';
                d += num(run * CELL);
                d += 'v';
                d += num(rowHeight - (rowHeight > 4 ? 1 : 0));
                d += "h-";
                d += num(run * CELL);
                d += 'z';
            }
            c += run;
        }
        for (int l = 0; l < 8; ++l)
            if (!paths[l].empty()) out += "<path d=\"" + paths[l] + "\" fill=\"" + HEAT[l] + "\"/>";
        if (rowHeight >= 6 || r % 8 == 0)
            out += "<text x=\"" + num(plot.left - 4) + "\" y=\"" + num(y + std::max(rowHeight - 2, 6)) +
                   "\" text-anchor=\"end\" font-size=\"" + (rowHeight >= 12 ? "11" : "7") + "\">" +
                   escapeXml(row.name) + "</text>";
        out += "</g>";
    }
    appendGaps(out, strip.gaps, strip.axis, plot);
    out += "<rect x=\"" + num(plot.left) + "\" y=\"" + num(plot.top) + "\" width=\"" + num(plot.width) +
           "\" height=\"" + num(plot.height) + "\" fill=\"none\" stroke=\"#999\"/>";
    // The colour scale.
    const int x = plot.left + plot.width + 12;
    out += "<g font-size=\"11\">";
    for (int l = 0; l < 8; ++l)
        out += "<rect x=\"" + num(x + l * 12) + "\" y=\"" + num(plot.top) + "\" width=\"12\" height=\"10\" fill=\"" +
               HEAT[l] + "\"/>";
    out += "<text x=\"" + num(x) + "\" y=\"" + num(plot.top + 22) + "\">" + escapeXml(shortNumber(low)) +
           "</text><text x=\"" + num(x + 96) +
           "\" y=\"" + num(plot.top + 22) + "\" text-anchor=\"end\">" + escapeXml(shortNumber(high)) +
           "</text><text x=\"" + num(x) + "\" y=\"" + num(plot.top + 34) + "\">largest value per cell</text></g></svg>";
    return out;
}

std::string renderKeyHTML() {
    // Each mark as a small picture of itself and its meaning, as text that
    // wraps on a narrow screen.
    auto item = [](const std::string& picture, const std::string& text) {
        return "<span class=\"key-item\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"14\" "
               "viewBox=\"0 0 24 14\">" + picture + "</svg> " + text + "</span> ";
    };
    return "<p class=\"key\">" +
           item("<line x1=\"1\" x2=\"23\" y1=\"7\" y2=\"7\" stroke=\"#111\" stroke-width=\"2\"/>",
                "mean of the readings in a pixel") +
           item("<rect x=\"1\" y=\"2\" width=\"22\" height=\"10\" fill=\"#1f77b4\" fill-opacity=\"0.25\"/>",
                "their min to max") +
           item("<circle cx=\"12\" cy=\"7\" r=\"3.5\" fill=\"#fff\" stroke=\"#111\" stroke-width=\"1.5\"/>", "maximum") +
           item("<line x1=\"12\" x2=\"12\" y1=\"0\" y2=\"14\" stroke=\"#2a7\" stroke-width=\"2\"/>",
                "start of quarld (its thresholds)") +
           item("<line x1=\"1\" x2=\"23\" y1=\"7\" y2=\"7\" stroke=\"#c00\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>",
                "threshold (&uarr; above the chart)") +
           item("<path d=\"M7 2h10l-5 8z\" fill=\"#e60\"/>", "notification") +
           item("<rect x=\"1\" y=\"1\" width=\"22\" height=\"12\" fill=\"#8a8a8a\" fill-opacity=\"0.16\"/>",
                "no records: all readings below their thresholds, or the daemon not running") +
           "</p>";
}

std::string renderSparklineSVG(const std::vector<double>& values, int width, int height) {
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"sparkline\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\">";
    double high = 0;
    for (double v : values) high = std::max(high, v);
    if (high <= 0) high = 1;
    std::string points;
    const double lastIndex = static_cast<double>(values.size() - 1);
    for (size_t i = 0; i < values.size(); ++i) {
        double x = values.size() == 1 ? width / 2.0 : 1 + static_cast<double>(i) * (width - 2) / lastIndex;
        double y = height - 2 - std::max(0.0, values[i]) / high * (height - 4);
        if (!points.empty()) points += ' ';
        points += fixed1(x) + "," + fixed1(y);
    }
    // One value is drawn as a short flat stroke.
    if (values.size() == 1) points += " " + fixed1(width / 2.0 + 1) + "," + points.substr(points.find(',') + 1);
    out += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\"/></svg>";
    return out;
}
