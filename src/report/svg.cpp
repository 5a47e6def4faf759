#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr int WIDTH = 960, HEIGHT = 250;
constexpr int LEFT = 64, RIGHT = 170, TOP = 28, BOTTOM = 28;
constexpr int PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;
constexpr int LEGEND_ROWS = 19;

const char* const PALETTE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string fixed1(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// 1, 2 or 5 times a power of ten, at least value / 4: the step of y ticks.
double niceStep(double range) {
    double raw = range / 4;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

struct YScale {
    double low = 0, high = 1, step = 0.25;
    double y(double value) const { return TOP + PLOT_H - (value - low) / (high - low) * PLOT_H; }
};

YScale yScale(const Chart& chart) {
    double low = 0, high = 0;
    for (const ChartSeries& s : chart.series)
        for (const auto& piece : s.pieces)
            for (const ChartPoint& p : piece) low = std::min(low, p.value), high = std::max(high, p.value);
    for (const ChartThreshold& t : chart.thresholds)
        if (std::isfinite(t.value)) low = std::min(low, t.value), high = std::max(high, t.value);
    if (high - low <= 0) high = low + 1;
    YScale scale;
    scale.step = niceStep(high - low);
    scale.low = std::floor(low / scale.step) * scale.step;
    scale.high = std::ceil(high / scale.step) * scale.step;
    if (scale.high <= scale.low) scale.high = scale.low + scale.step;
    return scale;
}

double xOf(const ChartView& axis, long long time) {
    double span = static_cast<double>(std::max(1LL, axis.end - axis.begin));
    double offset = std::clamp(static_cast<double>(time - axis.begin), 0.0, span);
    return LEFT + offset / span * PLOT_W;
}

void appendAxes(std::string& out, const Chart& chart, const YScale& scale) {
    out += "<g class=\"axes\" font-size=\"11\" fill=\"#333\">";
    for (double v = scale.low; v <= scale.high + scale.step / 2; v += scale.step) {
        std::string y = fixed1(scale.y(v));
        out += "<line x1=\"" + std::to_string(LEFT) + "\" x2=\"" + std::to_string(LEFT + PLOT_W) + "\" y1=\"" + y +
               "\" y2=\"" + y + "\" stroke=\"#e4e4e4\"/>";
        out += "<text class=\"y-label\" x=\"" + std::to_string(LEFT - 6) + "\" y=\"" + fixed1(scale.y(v) + 4) +
               "\" text-anchor=\"end\">" + escapeXml(shortNumber(v)) + "</text>";
    }
    for (long long time = chart.axis.begin; time <= chart.axis.end; time += chart.axis.tickSeconds) {
        std::string x = fixed1(xOf(chart.axis, time));
        char label[16] = "24:00";
        if (time != chart.axis.dayEnd) {
            time_t t = static_cast<time_t>(time);
            tm local{};
            localtime_r(&t, &local);
            strftime(label, sizeof label, "%H:%M", &local);
        }
        out += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + std::to_string(TOP) + "\" y2=\"" +
               std::to_string(TOP + PLOT_H + 4) + "\" stroke=\"#e4e4e4\"/>";
        out += "<text class=\"x-label\" x=\"" + x + "\" y=\"" + std::to_string(TOP + PLOT_H + 17) +
               "\" text-anchor=\"middle\">" + label + "</text>";
    }
    out += "<rect x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(TOP) + "\" width=\"" +
           std::to_string(PLOT_W) + "\" height=\"" + std::to_string(PLOT_H) + "\" fill=\"none\" stroke=\"#999\"/>";
    out += "<text x=\"" + std::to_string(LEFT) + "\" y=\"16\" font-size=\"13\" font-weight=\"bold\">" +
           escapeXml(chart.title) + "</text>";
    out += "<text x=\"" + std::to_string(LEFT + PLOT_W) + "\" y=\"16\" text-anchor=\"end\">" +
           escapeXml(chart.unit) + "</text></g>";
}

std::string pathData(const Chart& chart, const ChartSeries& series, const YScale& scale) {
    std::string d;
    for (const auto& piece : series.pieces) {
        char command = 'M';
        for (const ChartPoint& p : piece) {
            d += command;
            d += fixed1(xOf(chart.axis, p.time)) + " " + fixed1(scale.y(p.value));
            command = 'L';
        }
        // A piece of one point is drawn as a short stroke, so it shows.
        if (piece.size() == 1) d += "h1";
    }
    return d;
}

void appendSeries(std::string& out, const Chart& chart, const YScale& scale) {
    int colour = 0;
    int row = 0;
    for (const ChartSeries& s : chart.series) {
        std::string stroke = s.emphasized ? "#111" : PALETTE[colour++ % 10];
        std::string d = pathData(chart, s, scale);
        out += "<path class=\"series\" data-name=\"" + escapeXml(s.name) + "\" d=\"" + (d.empty() ? "M0 0" : d) +
               "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"" + (s.emphasized ? "2" : "1") +
               "\" stroke-linejoin=\"round\"" + (d.empty() ? " visibility=\"hidden\"" : "") + "/>";
        if (row < LEGEND_ROWS) {
            int y = TOP + 8 + row * 10;
            int x = LEFT + PLOT_W + 12;
            out += "<line x1=\"" + std::to_string(x) + "\" x2=\"" + std::to_string(x + 14) + "\" y1=\"" +
                   std::to_string(y - 3) + "\" y2=\"" + std::to_string(y - 3) + "\" stroke=\"" + stroke +
                   "\" stroke-width=\"2\"/><text class=\"legend\" x=\"" + std::to_string(x + 18) + "\" y=\"" +
                   std::to_string(y) + "\" font-size=\"10\">" + escapeXml(s.name) + "</text>";
        } else if (row == LEGEND_ROWS) {
            out += "<text class=\"legend\" x=\"" + std::to_string(LEFT + PLOT_W + 12) + "\" y=\"" +
                   std::to_string(TOP + 8 + row * 10) + "\" font-size=\"10\">+" +
                   std::to_string(chart.series.size() - LEGEND_ROWS) + " more</text>";
        }
        ++row;
    }
}

void appendThresholds(std::string& out, const Chart& chart, const YScale& scale) {
    for (const ChartThreshold& t : chart.thresholds) {
        if (!std::isfinite(t.value)) continue;
        std::string y = fixed1(scale.y(t.value));
        char exact[32];
        snprintf(exact, sizeof exact, "%.10g", t.value);
        out += "<line class=\"threshold\" data-value=\"" + std::string(exact) + "\" data-from=\"" +
               std::to_string(t.from) + "\" x1=\"" + fixed1(xOf(chart.axis, t.from)) + "\" x2=\"" +
               fixed1(xOf(chart.axis, t.to)) + "\" y1=\"" + y + "\" y2=\"" + y +
               "\" stroke=\"#c00\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"><title>" + escapeXml(t.label) +
               "</title></line>";
    }
}

void appendStartsAndMarkers(std::string& out, const Chart& chart) {
    const std::string top = std::to_string(TOP), bottom = std::to_string(TOP + PLOT_H);
    for (long long time : chart.starts) {
        std::string x = fixed1(xOf(chart.axis, time));
        out += "<line class=\"start\" data-time=\"" + std::to_string(time) + "\" x1=\"" + x + "\" x2=\"" + x +
               "\" y1=\"" + top + "\" y2=\"" + bottom + "\" stroke=\"#2a7\" stroke-width=\"1.5\"><title>start</title></line>";
    }
    for (const ChartMarker& m : chart.markers) {
        double x = xOf(chart.axis, m.time);
        out += "<g class=\"marker\" data-time=\"" + std::to_string(m.time) + "\"><title>" + escapeXml(m.label) +
               "</title><line x1=\"" + fixed1(x) + "\" x2=\"" + fixed1(x) + "\" y1=\"" + top + "\" y2=\"" + bottom +
               "\" stroke=\"#e60\" stroke-dasharray=\"2 2\"/><path d=\"M" + fixed1(x - 5) + " " +
               std::to_string(TOP - 8) + "h10l-5 8z\" fill=\"#e60\"/></g>";
    }
}

}  // namespace

ChartView chartView(const DayAxis& day, long long first, long long last) {
    static const long long STEPS[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800};
    first = std::clamp(first, day.begin, day.end);
    last = std::clamp(last, first, day.end);
    ChartView view;
    view.dayEnd = day.end;
    for (long long step : STEPS) {
        view.tickSeconds = step;
        if ((last - first) / step <= 8) break;
    }
    // Ticks fall on the clock's round times, counted from local midnight.
    long long step = view.tickSeconds;
    view.begin = day.begin + (first - day.begin) / step * step;
    view.end = day.begin + ((last - day.begin) / step + 1) * step;
    if ((last - day.begin) % step == 0 && last > first) view.end -= step;
    view.end = std::min(view.end, day.end);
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
    YScale scale = yScale(chart);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + std::to_string(WIDTH) +
                      "\" height=\"" + std::to_string(HEIGHT) + "\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " +
                      std::to_string(HEIGHT) + "\" font-family=\"sans-serif\">";
    appendAxes(out, chart, scale);
    appendStartsAndMarkers(out, chart);
    appendSeries(out, chart, scale);
    appendThresholds(out, chart, scale);
    out += "</svg>";
    return out;
}

std::string renderSparklineSVG(const std::vector<double>& values, int width, int height) {
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"sparkline\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\">";
    double high = 0;
    for (double v : values) high = std::max(high, v);
    if (high <= 0) high = 1;
    std::string points;
    for (size_t i = 0; i < values.size(); ++i) {
        double x = values.size() == 1 ? width / 2.0 : 1 + static_cast<double>(i) * (width - 2) / (values.size() - 1);
        double y = height - 2 - std::max(0.0, values[i]) / high * (height - 4);
        if (!points.empty()) points += ' ';
        points += fixed1(x) + "," + fixed1(y);
    }
    // One value is drawn as a short flat stroke.
    if (values.size() == 1) {
        std::string y = points.substr(points.find(',') + 1);
        points += ' ';
        points += fixed1(width / 2.0 + 1);
        points += ',';
        points += y;
    }
    out += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\"/></svg>";
    return out;
}
