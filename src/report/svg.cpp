#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "report/timetext.h"

namespace {

constexpr int LEFT = 64, TOP = 28, BOTTOM = 28;
constexpr int NARROW_LEFT = 46, NARROW_TOP = 42, NARROW_RIGHT = 20;
constexpr int LEGEND_ROWS = 20;
// The legend begins clear of the last time label, which is centred on the
// plot's right edge.
constexpr int LEGEND_GAP = 16;
constexpr int PALETTE_SIZE = 16;
// The smallest text of a drawing, in its units: on a phone the narrow
// drawing is shown at about one unit a CSS pixel.
constexpr int SMALL_TEXT = 11;

// A tenth of a pixel is enough for a coordinate and keeps the page small. The decimal separator
// follows the C locale in force, and SVG needs a point there.
std::string fixed1(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// For opacities, where one decimal would be too coarse: 0.03 would come out as 0.0 and the band
// would vanish.
std::string fixed2(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// For the pixel positions that are whole numbers; the fractional ones go through fixed1.
std::string num(int value) { return std::to_string(value); }

// About how wide a text is drawn in sans-serif of SIZE units (a little
// wider than most fonts draw it, so that what fits here fits there).
double textWidth(std::string_view text, double size, bool bold = false) {
    size_t characters = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++characters;
    return static_cast<double>(characters) * size * (bold ? 0.62 : 0.55);
}

// TEXT cut to WIDTH units, with an ellipsis when cut.
std::string fitText(const std::string& text, double width, double size, bool bold = false) {
    if (textWidth(text, size, bold) <= width) return text;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && textWidth(out + "..", size, bold) > width) break;
        out += text[i];
    }
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
    return out + "\xE2\x80\xA6";
}

// TEXT escaped and cut to WIDTH; when cut, whole in its tooltip.
std::string fittedText(const std::string& text, double width, double size, bool bold = false) {
    std::string fitted = fitText(text, width, size, bold);
    if (fitted == text) return escapeXml(text);
    return escapeXml(fitted) + "<title>" + escapeXml(text) + "</title>";
}

// 1, 2 or 5 times a power of ten, at least value / 4: the step of y ticks.
double niceStep(double range, double parts = 4) {
    double raw = range / parts;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

struct Plot {
    int left = LEFT, top = TOP, width = 726, height = 194;
    bool narrow = false;
    explicit Plot(const ChartSize& size)
        : left(size.narrow ? NARROW_LEFT : LEFT), top(size.narrow ? NARROW_TOP : TOP),
          width(size.width - left - (size.narrow ? NARROW_RIGHT : size.right)), height(size.height - top - BOTTOM),
          narrow(size.narrow) {}
};

// Values beyond this (or not finite: a sum that overflowed) are not drawn;
// the axis would lose every other value.
constexpr double LARGEST_DRAWN = 1e300;
bool drawable(const TimeBucket& b) {
    return std::fabs(b.min) <= LARGEST_DRAWN && std::fabs(b.max) <= LARGEST_DRAWN &&
           std::fabs(b.mean()) <= LARGEST_DRAWN;
}

// Maps values to pixels with larger values higher up, so y falls as the value grows. With low 0,
// high 800, top 28 and height 194, the value 200 lands at 28 + 194 - 48.5 = 173.5. Values outside
// low to high are not held at the edge, unlike times in xOf; high must differ from low.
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
    // A low plot keeps its labels apart: fewer steps.
    scale.step = niceStep(high - low, plot.height < 120 ? 2 : plot.height < 170 ? 3 : 4);
    scale.low = std::floor(low / scale.step) * scale.step;
    scale.high = std::ceil(high / scale.step) * scale.step;
    if (scale.high <= scale.low) scale.high = scale.low + scale.step;
    return scale;
}

// A time outside the axis is placed on the nearer edge, so the result lies between the left and
// right edge of the plot. Callers that want such times left out must drop them first, as
// appendGaps does. The span is at least 1, which keeps an empty axis from dividing by zero.
double xOf(const ChartView& axis, const Plot& plot, long long time) {
    double span = static_cast<double>(std::max(1LL, axis.end - axis.begin));
    double offset = std::clamp(static_cast<double>(time - axis.begin), 0.0, span);
    return plot.left + offset / span * plot.width;
}

// The end of the day is the next day's midnight and would read 00:00, the same as its beginning.
std::string tickLabel(const ChartView& axis, long long time) {
    if (time == axis.dayEnd) return "24:00";
    return localTimeText(time, "%H:%M");
}

// Grid lines at every tick; labels at every tick that leaves room for its
// neighbours' (on a narrow drawing every other one, or fewer).
void appendTimeAxis(std::string& out, const ChartView& axis, const Plot& plot) {
    const std::vector<long long> ticks = tickTimes(axis);
    const double labelWidth = textWidth("00:00", plot.narrow ? SMALL_TEXT : 12) + (plot.narrow ? 12 : 6);
    double lastLabelRight = -1e9;
    for (size_t i = 0; i < ticks.size(); ++i) {
        const long long time = ticks[i];
        const double xValue = xOf(axis, plot, time);
        std::string x = fixed1(xValue);
        out += "<line class=\"grid\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + num(plot.top) + "\" y2=\"" +
               num(plot.top + plot.height + 4) + "\" stroke=\"#e4e4e4\"/>";
        // The last tick is always labelled: the one before it gives way.
        const bool last = i + 1 == ticks.size();
        const double nextLeft = last ? 1e9 : xOf(axis, plot, ticks.back()) - labelWidth / 2;
        if (xValue - labelWidth / 2 < lastLabelRight) continue;
        if (!last && xValue + labelWidth / 2 > nextLeft) continue;
        out += "<text class=\"x-label\" x=\"" + x + "\" y=\"" + num(plot.top + plot.height + 17) +
               "\" text-anchor=\"middle\">" + tickLabel(axis, time) + "</text>";
        lastLabelRight = xValue + labelWidth / 2;
    }
}

std::string yLabel(const Chart& chart, double v, bool narrow) {
    std::string text = shortNumber(v);
    if (chart.percentOf > 0 && !narrow) {
        char percent[32];
        snprintf(percent, sizeof percent, " (%.0f%%)", v / chart.percentOf * 100);
        text += percent;
    }
    return text;
}

void appendAxes(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale) {
    out += "<g class=\"axes\" font-size=\"" + num(plot.narrow ? SMALL_TEXT : 12) + "\" fill=\"#333\">";
    for (double v = scale.low; v <= scale.high + scale.step / 2; v += scale.step) {
        std::string y = fixed1(scale.y(v));
        out += "<line class=\"grid\" x1=\"" + num(plot.left) + "\" x2=\"" + num(plot.left + plot.width) + "\" y1=\"" +
               y + "\" y2=\"" + y + "\" stroke=\"#e4e4e4\"/>";
        out += "<text class=\"y-label\" x=\"" + num(plot.left - 5) + "\" y=\"" + fixed1(scale.y(v) + 4) +
               "\" text-anchor=\"end\"" + (chart.percentOf > 0 && !plot.narrow ? " font-size=\"" + num(SMALL_TEXT) + "\"" : "") +
               ">" + escapeXml(yLabel(chart, v, plot.narrow)) + "</text>";
    }
    appendTimeAxis(out, chart.axis, plot);
    out += "<rect class=\"frame\" x=\"" + num(plot.left) + "\" y=\"" + num(plot.top) + "\" width=\"" + num(plot.width) +
           "\" height=\"" + num(plot.height) + "\" fill=\"none\" stroke=\"#999\"/>";
    // The title and the unit on one line when both fit, the unit below the
    // title on a narrow drawing; a title too long is cut (whole in its tooltip).
    const int titleSize = plot.narrow ? 13 : 14;
    const double full = plot.left + plot.width - (plot.narrow ? 4 : plot.left);
    const double unitWidth = plot.narrow ? 0 : textWidth(chart.unit, 12) + 16;
    const double titleX = plot.narrow ? 4 : plot.left;
    out += "<text class=\"title\" x=\"" + fixed1(titleX) + "\" y=\"16\" font-size=\"" + num(titleSize) +
           "\" font-weight=\"bold\">" + fittedText(chart.title, full - unitWidth, titleSize, true) + "</text>";
    if (plot.narrow)
        out += "<text class=\"unit\" x=\"4\" y=\"32\">" + escapeXml(fitText(chart.unit, full, SMALL_TEXT)) + "</text></g>";
    else
        out += "<text class=\"unit\" x=\"" + num(plot.left + plot.width) + "\" y=\"16\" text-anchor=\"end\">" +
               escapeXml(fitText(chart.unit, plot.width / 2.0, 12)) + "</text></g>";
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

// A length in tenths of a unit as the fewest characters: "12", "12.5",
// ".5", "-.5".
void appendTenths(std::string& out, long long tenths) {
    if (tenths < 0) out += '-';
    const long long whole = std::llabs(tenths) / 10, tenth = std::llabs(tenths) % 10;
    if (whole != 0 || tenth == 0) out += std::to_string(whole);
    if (tenth != 0) {
        out += '.';
        out += static_cast<char>('0' + tenth);
    }
}

// A path's points to a tenth of a unit, the first of each piece absolute
// ("M64 218.8") and the others relative to the one before ("l1 2.4 .5-1.3"):
// a day's line is some 800 points, and this halves its bytes. The points
// are rounded once, absolutely, so the relative steps add up to them.
class CompactPath {
public:
    explicit CompactPath(std::string& d) : d_(d) {}
    void moveTo(double x, double y) {
        x_ = tenthsOf(x), y_ = tenthsOf(y);
        d_ += 'M';
        appendTenths(d_, x_);
        d_ += ' ';
        appendTenths(d_, y_);
        relative_ = false;
    }
    void lineTo(double x, double y) {
        const long long x2 = tenthsOf(x), y2 = tenthsOf(y);
        if (!relative_) d_ += 'l';
        else if (x2 >= x_) d_ += ' ';
        appendTenths(d_, x2 - x_);
        if (y2 >= y_) d_ += ' ';
        appendTenths(d_, y2 - y_);
        x_ = x2, y_ = y2;
        relative_ = true;
    }
    void append(const char* command) {
        d_ += command;
        relative_ = false;
    }

private:
    static long long tenthsOf(double v) { return std::llround(v * 10); }
    std::string& d_;
    long long x_ = 0, y_ = 0;
    bool relative_ = false;
};

// The line through the means and the band from the minima to the maxima
// (none when BAND is null).
void seriesPaths(const Chart& chart, const ChartSeries& series, const Plot& plot, const YScale& scale,
                 std::string* line, std::string* band) {
    std::string noBand;
    CompactPath lineD(*line), bandD(band ? *band : noBand);
    for (const auto& rawPiece : series.pieces) {
        std::vector<TimeBucket> piece = columns(rawPiece, chart.axis, plot);
        if (piece.empty()) continue;
        bool first = true;
        for (const TimeBucket& b : piece) {
            const double x = xOf(chart.axis, plot, (b.minTime + b.maxTime) / 2), y = scale.y(b.mean());
            if (first) lineD.moveTo(x, y);
            else lineD.lineTo(x, y);
            first = false;
        }
        // A piece of one point is drawn as a short stroke, so it shows.
        if (piece.size() == 1) lineD.append("h1");
        bool flat = true;
        for (const TimeBucket& b : piece) flat = flat && b.min == b.max;
        if (flat || !band) continue;
        first = true;
        for (const TimeBucket& b : piece) {
            const double x = xOf(chart.axis, plot, b.maxTime), y = scale.y(b.max);
            if (first) bandD.moveTo(x, y);
            else bandD.lineTo(x, y);
            first = false;
        }
        for (auto b = piece.rbegin(); b != piece.rend(); ++b) bandD.lineTo(xOf(chart.axis, plot, b->minTime), scale.y(b->min));
        bandD.append("Z");
    }
}

constexpr char MEAN_COLOUR[] = "#111";
// The band of a mean is blue, as the key shows it: in grey it would read as
// a stretch without records.
constexpr char MEAN_BAND_COLOUR[] = "#1f77b4";

// Each series' colour: its own, else the next of the palette (the means black).
std::vector<std::string> seriesColours(const Chart& chart) {
    std::vector<std::string> colours;
    int next = 0;
    for (const ChartSeries& s : chart.series)
        colours.push_back(!s.colour.empty() ? s.colour : s.emphasized ? MEAN_COLOUR : SERIES_PALETTE[next++ % PALETTE_SIZE]);
    return colours;
}

void appendSeries(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale,
                  const std::vector<std::string>& colours) {
    // Bands first, so that every line is drawn over every band.
    std::vector<std::string> lines(chart.series.size());
    const std::string bandOpacity = fixed2(std::max(0.03, 0.3 / static_cast<double>(std::max<size_t>(2, chart.series.size()))));
    // Bands of more devices than MAX_DEVICE_BANDS, each too light to be read
    // through the others, are left out (the mean's band, each device's line
    // and its maximum stay): they were most of a many-CPU day's bytes.
    size_t devices = 0;
    for (const ChartSeries& s : chart.series) devices += s.emphasized ? 0 : 1;
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        std::string band;
        const bool banded = s.band && (s.emphasized || devices <= MAX_DEVICE_BANDS);
        seriesPaths(chart, s, plot, scale, &lines[i], banded ? &band : nullptr);
        // Many bands over each other stay light enough to see the lines through.
        if (!band.empty())
            out += "<path class=\"band\" data-name=\"" + escapeXml(s.name) + "\" d=\"" + band + "\" fill=\"" +
                   (s.emphasized ? MEAN_BAND_COLOUR : colours[i]) + "\" fill-opacity=\"" + bandOpacity + "\" stroke=\"none\"" +
                   (s.emphasized ? " data-mean=\"1\"" : "") + "/>";
    }
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        const std::string& d = lines[i];
        out += "<path class=\"series\" data-name=\"" + escapeXml(s.name) + "\" d=\"" + (d.empty() ? "M0 0" : d) +
               "\" fill=\"none\" stroke=\"" + colours[i] + "\" stroke-width=\"" + (s.emphasized ? "2" : "1") +
               "\" stroke-linejoin=\"round\"" + (s.emphasized ? " data-mean=\"1\"" : "") +
               (d.empty() ? " visibility=\"hidden\"" : "") + ">";
        if (!s.tooltip.empty()) out += "<title>" + escapeXml(s.tooltip) + "</title>";
        out += "</path>";
    }
    for (size_t i = 0; i < chart.series.size(); ++i) {
        const ChartSeries& s = chart.series[i];
        if (!s.hasPeak || !(std::fabs(s.peak.value) <= LARGEST_DRAWN)) continue;
        out += "<circle class=\"peak\" data-name=\"" + escapeXml(s.name) + "\" cx=\"" +
               fixed1(xOf(chart.axis, plot, s.peak.time)) + "\" cy=\"" + fixed1(scale.y(s.peak.value)) +
               "\" r=\"3\" fill=\"#fff\" stroke=\"" + colours[i] + "\" stroke-width=\"1.5\"" +
               (s.emphasized ? " data-mean=\"1\"" : "") + "><title>" + escapeXml(s.peakLabel) + "</title></circle>";
    }
}

// A threshold's words as the legend gives them: its label, and where it is
// drawn when it lies outside the axis.
struct ThresholdEntry {
    std::string label;
    bool above = false, below = false;
};
std::vector<ThresholdEntry> thresholdEntries(const Chart& chart, const YScale& scale) {
    std::vector<ThresholdEntry> out;
    for (const ChartThreshold& t : chart.thresholds) {
        if (!(std::fabs(t.value) <= LARGEST_DRAWN)) continue;
        ThresholdEntry e{t.label, t.value > scale.high, t.value < scale.low};
        bool seen = false;
        for (const ThresholdEntry& o : out) seen = seen || (o.label == e.label && o.above == e.above && o.below == e.below);
        if (!seen) out.push_back(e);
    }
    return out;
}
std::string thresholdText(const ThresholdEntry& e) {
    return e.label + (e.above ? " \xE2\x86\x91 above the chart" : e.below ? " \xE2\x86\x93 below the chart" : "");
}

// The legend beside the plot: the means first so that they always show, then
// the thresholds, then the devices.
void appendLegend(std::string& out, const Chart& chart, const Plot& plot, const YScale& scale,
                  const std::vector<std::string>& colours, int right) {
    std::vector<size_t> order;
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (chart.series[i].emphasized) order.push_back(i);
    // A threshold's words take a second row when they do not fit one: its
    // value, then what it is compared with.
    const double textRoom = right - LEGEND_GAP - 18 - 2;
    std::vector<std::string> thresholdRowTexts;
    for (const ThresholdEntry& e : thresholdEntries(chart, scale)) {
        // Its words as many on a row as fit; what it is compared with and
        // where it is drawn begin rows of their own when it takes more than one.
        std::string text = thresholdText(e);
        if (textWidth(text, SMALL_TEXT) > textRoom) {
            for (const char* mark : {" (", " \xE2\x86"}) {
                size_t at = text.find(mark);
                if (at != std::string::npos) text[at] = '\n';
            }
        }
        std::string row;
        const size_t first = thresholdRowTexts.size();
        auto flush = [&]() {
            if (!row.empty()) thresholdRowTexts.push_back((thresholdRowTexts.size() > first ? "\t" : "") + row);
            row.clear();
        };
        std::string word;
        for (size_t i = 0; i <= text.size(); ++i) {
            const char c = i < text.size() ? text[i] : '\n';
            if (c != ' ' && c != '\n') {
                word += c;
                continue;
            }
            if (!row.empty() && textWidth(row + " " + word, SMALL_TEXT) > textRoom) flush();
            row += (row.empty() ? "" : " ") + word;
            word.clear();
            if (c == '\n') flush();
        }
    }
    const size_t firstThreshold = order.size();
    for (size_t i = 0; i < thresholdRowTexts.size(); ++i) order.push_back(SIZE_MAX - i);
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (!chart.series[i].emphasized) order.push_back(i);
    // From the top of the drawing (the unit ends left of it) to its foot.
    const int rowHeight = 13, firstRow = 12;
    const int rows = std::max(1, std::min(LEGEND_ROWS, (plot.top + plot.height + BOTTOM - 4 - firstRow) / rowHeight + 1));
    const int x = plot.left + plot.width + LEGEND_GAP;
    for (size_t row = 0; row < order.size(); ++row) {
        int y = firstRow + static_cast<int>(row) * rowHeight;
        if (static_cast<int>(row) == rows - 1 && order.size() > static_cast<size_t>(rows)) {
            out += "<text class=\"legend\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(SMALL_TEXT) +
                   "\">+" + std::to_string(order.size() - row) + " more</text>";
            break;
        }
        if (row >= firstThreshold && row < firstThreshold + thresholdRowTexts.size()) {
            std::string text = thresholdRowTexts[row - firstThreshold];
            const bool continued = !text.empty() && text[0] == '\t';
            if (continued) text.erase(0, 1);
            else
                out += "<line x1=\"" + num(x) + "\" x2=\"" + num(x + 14) + "\" y1=\"" + num(y - 4) + "\" y2=\"" +
                       num(y - 4) + "\" stroke=\"#c00\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\"/>";
            out += "<text class=\"threshold-label\" x=\"" +
                   num(x + 18) + "\" y=\"" + num(y) + "\" font-size=\"" + num(SMALL_TEXT) + "\" fill=\"#c00\">" +
                   fittedText(text, textRoom, SMALL_TEXT) + "</text>";
            continue;
        }
        const ChartSeries& s = chart.series[order[row]];
        out += "<line x1=\"" + num(x) + "\" x2=\"" + num(x + 14) + "\" y1=\"" + num(y - 4) + "\" y2=\"" + num(y - 4) +
               "\" stroke=\"" + colours[order[row]] + "\" stroke-width=\"" + (s.emphasized ? "3" : "2") + "\"" +
               (s.emphasized ? " data-mean=\"1\"" : "") + "/><text class=\"legend\" x=\"" + num(x + 18) + "\" y=\"" +
               num(y) + "\" font-size=\"" + num(SMALL_TEXT) + "\">" + escapeXml(fitText(s.name, textRoom, SMALL_TEXT)) +
               "</text>";
    }
}

// The same legend as HTML below a narrow drawing: it wraps, and its text is
// the page's.
std::string legendHTML(const Chart& chart, const YScale& scale, const std::vector<std::string>& colours,
                       size_t hidden) {
    auto swatch = [](const std::string& colour, bool mean, bool dashed) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"18\" height=\"10\" viewBox=\"0 0 18 10\"><line "
               "x1=\"1\" x2=\"17\" y1=\"5\" y2=\"5\" stroke=\"" + colour + "\" stroke-width=\"" +
               (mean ? "3" : dashed ? "1.5" : "2") + "\"" + (dashed ? " stroke-dasharray=\"4 2\"" : "") +
               (mean ? " data-mean=\"1\"" : "") + "/></svg>";
    };
    std::string out = "<p class=\"legend-html\">";
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (chart.series[i].emphasized)
            out += "<span class=\"legend-item\">" + swatch(colours[i], true, false) + " " + escapeXml(chart.series[i].name) + "</span> ";
    for (const ThresholdEntry& e : thresholdEntries(chart, scale))
        out += "<span class=\"legend-item threshold-text\">" + swatch("#c00", false, true) + " " + escapeXml(thresholdText(e)) +
               "</span> ";
    for (size_t i = 0; i < chart.series.size(); ++i)
        if (!chart.series[i].emphasized)
            out += "<span class=\"legend-item\">" + swatch(colours[i], false, false) + " " + escapeXml(chart.series[i].name) + "</span> ";
    if (hidden > 0) out += "<span class=\"legend-item\">+" + std::to_string(hidden) + " more on a wider screen</span>";
    return out + "</p>";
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
    }
}

// The heights where a label inside the plot would cross no threshold line.
double freeLabelRow(const Plot& plot, const std::vector<double>& busyRows) {
    for (double y : {plot.top + 14.0, plot.top + plot.height / 2.0 + 4, plot.top + plot.height - 6.0}) {
        bool free = true;
        for (double b : busyRows) free = free && (b < y - 12 || b > y + 4);
        if (free) return y;
    }
    return -1;
}

// Stretches without records as grey boxes; those closer than a pixel are
// drawn as one. A box wide enough is labelled inside, at a height no
// threshold crosses (no series is drawn where there are no records).
void appendGaps(std::string& out, const std::vector<ChartGap>& gaps, const ChartView& axis, const Plot& plot,
                const std::vector<double>& busyRows) {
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
    const double labelY = freeLabelRow(plot, busyRows);
    const double labelWidth = textWidth("no records", SMALL_TEXT) + 8;
    for (size_t i = 0; i < boxes.size(); ++i) {
        double x1 = boxes[i].first, width = std::max(1.0, boxes[i].second - x1);
        out += "<rect class=\"gap\" data-from=\"" + std::to_string(times[i].first) + "\" data-to=\"" +
               std::to_string(times[i].second) + "\" x=\"" + fixed1(x1) + "\" y=\"" + num(plot.top) + "\" width=\"" +
               fixed1(width) + "\" height=\"" + num(plot.height) + "\" fill=\"#8a8a8a\" fill-opacity=\"0.16\"><title>no records from " +
               clockTime(times[i].first) + " to " + clockTime(times[i].second) +
               ": all readings below their thresholds, or the daemon not running</title></rect>";
        if (width >= labelWidth && labelY > 0)
            out += "<text class=\"gap-label\" x=\"" + fixed1(x1 + width / 2) + "\" y=\"" + fixed1(labelY) +
                   "\" text-anchor=\"middle\" font-size=\"" + num(SMALL_TEXT) + "\" fill=\"#666\">no records</text>";
    }
}

// The parts of the day the file cannot tell of, hatched, each with its label.
void appendUnread(std::string& out, const std::vector<ChartUnread>& unread, const ChartView& axis, const Plot& plot,
                  const std::vector<double>& busyRows) {
    const double labelY = freeLabelRow(plot, busyRows);
    for (const ChartUnread& u : unread) {
        if (u.to <= axis.begin || u.from >= axis.end || u.to <= u.from) continue;
        double x1 = xOf(axis, plot, u.from), width = std::max(1.0, xOf(axis, plot, u.to) - x1);
        out += "<rect class=\"unread\" data-from=\"" + std::to_string(u.from) + "\" data-to=\"" + std::to_string(u.to) +
               "\" x=\"" + fixed1(x1) + "\" y=\"" + num(plot.top) + "\" width=\"" + fixed1(width) + "\" height=\"" +
               num(plot.height) + "\" fill=\"#5577aa\" fill-opacity=\"0.13\"><title>" + escapeXml(u.label) + " from " +
               clockTime(u.from) + "</title></rect>";
        if (width >= textWidth(u.label, SMALL_TEXT) + 8 && labelY > 0)
            out += "<text class=\"unread-label\" x=\"" + fixed1(x1 + width / 2) + "\" y=\"" + fixed1(labelY) +
                   "\" text-anchor=\"middle\" font-size=\"" + num(SMALL_TEXT) + "\" fill=\"#456\">" + escapeXml(u.label) +
                   "</text>";
    }
}

void appendStartsAndMarkers(std::string& out, const Chart& chart, const Plot& plot) {
    const std::string top = num(plot.top), bottom = num(plot.top + plot.height);
    // Starts in one pixel are drawn as one line, whose tooltip counts them.
    for (size_t i = 0; i < chart.starts.size();) {
        // The group is the range from i up to, not including, end, and holds at least this start,
        // so the loop moves on each time. Starts must be in order of time, as a group only takes
        // direct neighbours.
        const ChartStart& first = chart.starts[i];
        const long long column = static_cast<long long>(xOf(chart.axis, plot, first.time));
        size_t end = i + 1;
        while (end < chart.starts.size() && static_cast<long long>(xOf(chart.axis, plot, chart.starts[end].time)) == column)
            ++end;
        const ChartStart& last = chart.starts[end - 1];
        // A start's own label is used only when it stands alone in its pixel; for a group the
        // count and the first and last time replace it.
        std::string label = first.label.empty() ? "start " + clockTime(first.time) : first.label;
        if (end - i > 1)
            label = std::to_string(end - i) + " starts from " + clockTime(first.time) + " to " + clockTime(last.time);
        std::string x = fixed1(xOf(chart.axis, plot, first.time));
        out += "<line class=\"start\" data-time=\"" + std::to_string(first.time) + "\" x1=\"" + x + "\" x2=\"" + x +
               "\" y1=\"" + top + "\" y2=\"" + bottom + "\" stroke=\"#2a7\" stroke-width=\"2\"><title>" + escapeXml(label) +
               "</title></line>";
        i = end;
    }
    // Markers are not grouped as starts are: each gets its own. Line and triangle share one group
    // element so that the tooltip answers on both; the triangle's tip touches the top edge of the
    // plot.
    for (const ChartMarker& m : chart.markers) {
        double x = xOf(chart.axis, plot, m.time);
        out += "<g class=\"marker\" data-time=\"" + std::to_string(m.time) + "\"><title>" + clockTime(m.time) + " " +
               escapeXml(m.label) + "</title><line x1=\"" + fixed1(x) + "\" x2=\"" + fixed1(x) + "\" y1=\"" + top +
               "\" y2=\"" + bottom + "\" stroke=\"#e60\" stroke-dasharray=\"2 2\"/><path d=\"M" + fixed1(x - 5) +
               " " + num(plot.top - 8) + "h10l-5 8z\" fill=\"#e60\"/></g>";
    }
}

std::string svgOpen(const std::string& cls, int width, int height) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"" + cls + "\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" preserveAspectRatio=\"xMinYMin meet\" font-family=\"sans-serif\">";
}

// Eight steps from yellow to dark red; the lowest clearly coloured, so that
// a cell of low values is never taken for a cell without any.
const char* const HEAT[] = {"#f6e8a0", "#fed976", "#feb24c", "#fd8d3c", "#fc4e2a", "#e31a1c", "#bd0026", "#800026"};

// The heights of the threshold lines as drawn, where no label may go.
std::vector<double> thresholdRows(const Chart& chart, const Plot& plot, const YScale& scale) {
    std::vector<double> rows;
    for (const ChartThreshold& t : chart.thresholds) {
        if (!(std::fabs(t.value) <= LARGEST_DRAWN)) continue;
        rows.push_back(t.value > scale.high ? plot.top : t.value < scale.low ? plot.top + plot.height : scale.y(t.value));
    }
    return rows;
}

// The chart in one geometry, its colours given.
std::string renderChart(const Chart& chart, const std::vector<std::string>& colours, const std::string& cls) {
    Plot plot(chart.size);
    YScale scale = yScale(chart, plot);
    std::string out = svgOpen(cls, chart.size.width, chart.size.height);
    appendAxes(out, chart, plot, scale);
    const std::vector<double> busy = thresholdRows(chart, plot, scale);
    appendGaps(out, chart.gaps, chart.axis, plot, busy);
    appendUnread(out, chart.unread, chart.axis, plot, busy);
    appendStartsAndMarkers(out, chart, plot);
    appendSeries(out, chart, plot, scale, colours);
    appendThresholds(out, chart, plot, scale);
    if (!chart.size.narrow) appendLegend(out, chart, plot, scale, colours, chart.size.right);
    out += "</svg>";
    return out;
}

// The level (0 to 7) of a value on a fixed scale.
int heatLevel(const HeatScale& scale, double value) {
    int level = 0;
    for (size_t i = 1; i < scale.bounds.size() && i < 8; ++i)
        if (value >= scale.bounds[i]) level = static_cast<int>(i);
    return level;
}

std::string heatBoundText(const HeatScale& scale, size_t i) {
    return i < scale.bounds.size() ? shortNumber(scale.bounds[i]) : "";
}
// The label of the scale's top end: its top, or "≥" its last step.
std::string heatTopText(const HeatScale& scale) {
    return scale.top > 0 ? shortNumber(scale.top) : "\xE2\x89\xA5" + heatBoundText(scale, 7);
}

}  // namespace

// View.begin should lie on a multiple of the step counted from local midnight, as chartView makes
// it. A step below 1 second is taken as 1, or the first loop would never end.
std::vector<long long> tickTimes(const ChartView& view) {
    std::vector<long long> ticks;
    const long long step = std::max(1LL, view.tickSeconds);
    // Steps below an hour are simply counted from the beginning of the view.
    if (step < 3600) {
        for (long long t = view.begin; t <= view.end; t += step) ticks.push_back(t);
        return ticks;
    }
    // Whole hours of the wall clock whose hour is a multiple of the step:
    // on a 23- or 25-hour day the clock's own hours, not every third hour
    // counted from midnight.
    const long long hours = step / 3600;
    // Half-hour strides meet every whole hour even where the clock is shifted by half an hour,
    // provided the view begins on a half hour.
    for (long long t = view.begin; t <= view.end; t += 1800) {
        time_t tt = static_cast<time_t>(t);
        tm local{};
        localtime_r(&tt, &local);
        bool onTick = local.tm_min == 0 && local.tm_sec == 0 && local.tm_hour % hours == 0;
        // The ends are taken here as candidates, whatever the clock says; the second pass decides
        // whether they stay.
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
        // Of two ticks closer than half a step the earlier one stays, except at the end of the
        // day, which takes its neighbour's place so that 24:00 is shown.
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
    // Times far outside the day are pulled in to MAX_OVERHANG. FIRST must be clamped before LAST,
    // whose lower bound it is; this also turns a LAST before FIRST into an empty span.
    first = std::clamp(first, day.begin - MAX_OVERHANG, day.end);
    last = std::clamp(last, first, day.end + MAX_OVERHANG);
    ChartView view;
    view.dayEnd = day.end;
    // Takes the smallest step that fits at most 8 times. Five hours hold 10 half hours but 5 whole
    // ones, so the step is 3600. If none is large enough, the last one stays.
    for (long long step : STEPS) {
        view.tickSeconds = step;
        if ((last - first) / step <= 8) break;
    }
    // Ticks fall on the clock's round times, counted from local midnight.
    long long step = view.tickSeconds;
    // Division in C++ rounds towards zero, but a time before midnight must go down to the tick
    // before it: 100 seconds before midnight belongs to step -1, not 0.
    auto floorDiv = [](long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    // Records from 4000 to 19000 seconds after midnight give step 1800 and a view from 3600 to
    // 19800. A last record exactly on a tick would get an empty step after it, which is taken off
    // again.
    view.begin = day.begin + floorDiv(first - day.begin, step) * step;
    view.end = day.begin + (floorDiv(last - day.begin, step) + 1) * step;
    if ((last - day.begin) % step == 0 && last > first) view.end -= step;
    // Within the day the view ends with it; records past its end are shown.
    if (last <= day.end) view.end = std::min(view.end, day.end);
    if (view.end <= view.begin) view.end = std::min(day.end, view.begin + step);
    // A lone record exactly at the end of the day gets here: the view begins at day.end and may
    // not go past it. One second keeps the span above zero.
    if (view.end <= view.begin) view.end = view.begin + 1;
    return view;
}

// The result fits both element text and attribute values, as both kinds of quotes are replaced.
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
            // Where char is signed, bytes of UTF-8 sequences are negative and would pass for
            // control characters; the cast prevents that and lets them through unchanged.
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "\xEF\xBF\xBD";
                else out += c;
        }
    }
    return out;
}

std::string shortNumber(double value) {
    // Infinity must not reach the loop below, where dividing it never makes it smaller, and NaN
    // has no digits to show.
    if (!std::isfinite(value)) return "none";
    const char* suffixes[] = {"", "k", "M", "G", "T", "P"};
    // Works in steps of 1000, not 1024, and stops at P. 1234567 is divided twice and gives
    // "1.23M"; 950 is whole and stays "950"; 12.34 gives "12.3".
    double magnitude = std::fabs(value);
    int power = 0;
    while (magnitude >= 1000 && power < 5) magnitude /= 1000, ++power;
    char text[32];
    double shown = value < 0 ? -magnitude : magnitude;
    if (power == 0 && shown == std::floor(shown)) snprintf(text, sizeof text, "%.0f", shown);
    else snprintf(text, sizeof text, "%.3g%s", shown, suffixes[power]);
    return text;
}

const char* const SERIES_PALETTE[16] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                                        "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#ff00ff", "#1b48fc",
                                        "#fc1e7a", "#686910", "#1f835c", "#e29d5d"};

std::string renderChartSVG(const Chart& chart) { return renderChart(chart, seriesColours(chart), "chart"); }

std::string renderChartFigure(const Chart& chart) {
    const std::vector<std::string> colours = seriesColours(chart);
    std::string out = "<figure class=\"chart-figure\"" + (chart.id.empty() ? "" : " id=\"" + escapeXml(chart.id) + "\"") +
                      ">" + renderChart(chart, colours, "chart") + "<div class=\"narrow\">";
    // On a phone: the means and the devices with the highest peaks, in the
    // colours they have on the wide drawing.
    Chart narrow = chart;
    narrow.size = ChartSize{NARROW_WIDTH, chart.size.height >= 200 ? 230 : 180, 0, true};
    if (!chart.narrowUnit.empty()) narrow.unit = chart.narrowUnit;
    narrow.series.clear();
    std::vector<std::string> narrowColours;
    std::vector<size_t> devices;
    for (size_t i = 0; i < chart.series.size(); ++i) {
        if (chart.series[i].emphasized) {
            narrow.series.push_back(chart.series[i]);
            narrowColours.push_back(colours[i]);
        } else {
            devices.push_back(i);
        }
    }
    std::stable_sort(devices.begin(), devices.end(), [&](size_t a, size_t b) {
        const ChartSeries &x = chart.series[a], &y = chart.series[b];
        return (x.hasPeak ? x.peak.value : -HUGE_VAL) > (y.hasPeak ? y.peak.value : -HUGE_VAL);
    });
    const size_t shown = devices.size() <= NARROW_LINES + 1 ? devices.size() : NARROW_LINES;
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(shown), devices.end());
    std::sort(devices.begin(), devices.end());
    // The devices' lines without their bands: the page stays small.
    for (size_t i : devices) {
        narrow.series.push_back(chart.series[i]);
        narrow.series.back().band = false;
        narrowColours.push_back(colours[i]);
    }
    Plot plot(narrow.size);
    out += renderChart(narrow, narrowColours, "chart-narrow") +
           legendHTML(narrow, yScale(narrow, plot), narrowColours, chart.series.size() - narrow.series.size()) + "</div></figure>";
    return out;
}

HeatScale linearHeatScale(double high, const std::string& text) {
    HeatScale scale;
    for (int i = 0; i < 8; ++i) scale.bounds.push_back(high * i / 8);
    scale.text = text;
    scale.top = high;
    return scale;
}

std::string renderHeatStripSVG(const HeatStrip& strip) {
    const int rows = static_cast<int>(strip.rows.size());
    const int rowHeight = rows <= 24 ? 12 : rows <= 64 ? 6 : 3;
    ChartSize size;
    size.narrow = strip.narrow;
    if (strip.narrow) size.width = NARROW_WIDTH;
    size.height = (strip.narrow ? NARROW_TOP : TOP) + BOTTOM + std::max(1, rows) * rowHeight;
    Plot plot(size);
    std::string out = svgOpen(strip.narrow ? "heat-narrow" : "heat", size.width, size.height);
    const int titleSize = strip.narrow ? 13 : 14;
    const double full = plot.left + plot.width - (strip.narrow ? 4 : plot.left);
    const double unitWidth = strip.narrow ? 0 : textWidth(strip.unit, 12) + 16;
    out += "<g class=\"axes\" font-size=\"" + num(strip.narrow ? SMALL_TEXT : 12) + "\" fill=\"#333\"><text class=\"title\" x=\"" +
           num(strip.narrow ? 4 : plot.left) + "\" y=\"16\" font-size=\"" + num(titleSize) + "\" font-weight=\"bold\">" +
           fittedText(strip.title, full - unitWidth, titleSize, true) + "</text>";
    if (strip.narrow)
        out += "<text class=\"unit\" x=\"4\" y=\"32\">" + escapeXml(fitText(strip.unit, full, SMALL_TEXT)) + "</text>";
    else
        out += "<text class=\"unit\" x=\"" + num(plot.left + plot.width) + "\" y=\"16\" text-anchor=\"end\">" +
               escapeXml(strip.unit) + "</text>";
    appendTimeAxis(out, strip.axis, plot);
    out += "</g>";
    // One-pixel cells, each coloured by the largest value that fell in it;
    // a reading fills the time to the next (at most its period).
    const int cells = std::max(1, plot.width);
    const long long cellSeconds = std::max(1LL, strip.cellSeconds);
    // Rows are named where their labels keep apart.
    const int labelEvery = std::max(1, (SMALL_TEXT + rowHeight) / rowHeight);
    for (int r = 0; r < rows; ++r) {
        const HeatRow& row = strip.rows[static_cast<size_t>(r)];
        std::vector<int> level(static_cast<size_t>(cells), -1);
        for (size_t i = 0; i < row.buckets.size(); ++i) {
            const TimeBucket& b = row.buckets[i];
            if (!b.used || !drawable(b)) continue;
            long long from = std::min(b.minTime, b.maxTime), last = std::max(b.minTime, b.maxTime);
            long long to = last + cellSeconds;
            if (i + 1 < row.buckets.size()) {
                const TimeBucket& next = row.buckets[i + 1];
                to = std::min(to, std::max(last, std::min(next.minTime, next.maxTime)));
            }
            int c1 = static_cast<int>(xOf(strip.axis, plot, from) - plot.left);
            int c2 = static_cast<int>(std::ceil(xOf(strip.axis, plot, to) - plot.left));
            c1 = std::clamp(c1, 0, cells - 1);
            c2 = std::clamp(std::max(c2, c1 + 1), 1, cells);
            const int l = heatLevel(strip.scale, b.max);
            for (int c = c1; c < c2; ++c) level[static_cast<size_t>(c)] = std::max(level[static_cast<size_t>(c)], l);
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
                d += num(plot.left + c);
                d += ' ';
                d += num(y);
                d += 'h';
                d += num(run);
                d += 'v';
                d += num(rowHeight - (rowHeight > 4 ? 1 : 0));
                d += "h-";
                d += num(run);
                d += 'z';
            }
            c += run;
        }
        for (int l = 0; l < 8; ++l)
            if (!paths[l].empty()) out += "<path d=\"" + paths[l] + "\" fill=\"" + HEAT[l] + "\"/>";
        if (r % labelEvery == 0)
            out += "<text class=\"row-label\" x=\"" + num(plot.left - 4) + "\" y=\"" +
                   num(y + std::min(rowHeight, SMALL_TEXT) - 1) + "\" text-anchor=\"end\" font-size=\"" + num(SMALL_TEXT) +
                   "\" fill=\"#333\">" + escapeXml(fitText(row.name, plot.left - 6, SMALL_TEXT)) + "</text>";
        out += "</g>";
    }
    appendGaps(out, strip.gaps, strip.axis, plot, {});
    appendUnread(out, strip.unread, strip.axis, plot, {});
    out += "<rect class=\"frame\" x=\"" + num(plot.left) + "\" y=\"" + num(plot.top) + "\" width=\"" + num(plot.width) +
           "\" height=\"" + num(plot.height) + "\" fill=\"none\" stroke=\"#999\"/>";
    if (!strip.narrow) {
        // The colour scale, fixed: each step from its lower bound.
        const int x = plot.left + plot.width + 10;
        out += "<g class=\"heat-scale\" font-size=\"" + num(SMALL_TEXT) + "\" fill=\"#333\">";
        for (int l = 0; l < 8; ++l)
            out += "<rect x=\"" + num(x + l * 18) + "\" y=\"" + num(plot.top) + "\" width=\"18\" height=\"10\" fill=\"" +
                   HEAT[l] + "\"/>";
        out += "<text x=\"" + num(x) + "\" y=\"" + num(plot.top + 23) + "\">" + escapeXml(heatBoundText(strip.scale, 0)) +
               "</text><text x=\"" + num(x + 72) + "\" y=\"" + num(plot.top + 23) + "\" text-anchor=\"middle\">" +
               escapeXml(heatBoundText(strip.scale, 4)) + "</text><text x=\"" + num(x + 144) + "\" y=\"" +
               num(plot.top + 23) + "\" text-anchor=\"end\">" + escapeXml(heatTopText(strip.scale)) +
               "</text>";
        out += "<text x=\"" + num(x) + "\" y=\"" + num(plot.top + 37) + "\">" +
                   escapeXml(fitText("scale " + strip.scale.text, 150, SMALL_TEXT)) + "</text>";
        out += "</g>";
    }
    out += "</svg>";
    return out;
}

std::string renderHeatStripFigure(const HeatStrip& strip) {
    HeatStrip narrow = strip;
    narrow.narrow = true;
    std::string scale = "<p class=\"legend-html heat-key\">";
    for (int l = 0; l < 8; ++l)
        scale += "<span class=\"legend-item\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"14\" height=\"10\" "
                 "viewBox=\"0 0 14 10\"><rect width=\"14\" height=\"10\" fill=\"" + std::string(HEAT[l]) + "\"/></svg>" +
                 (l == 0 ? " " + escapeXml(heatBoundText(strip.scale, 0)) : "\xE2\x89\xA5" + escapeXml(heatBoundText(strip.scale, static_cast<size_t>(l)))) +
                 "</span> ";
    scale += "<span class=\"legend-item\">(" + escapeXml(strip.scale.text) + ", largest value per cell)</span></p>";
    return "<figure class=\"chart-figure heat-figure\"" + (strip.id.empty() ? "" : " id=\"" + escapeXml(strip.id) + "\"") +
           ">" + renderHeatStripSVG(strip) + "<div class=\"narrow\">" +
           renderHeatStripSVG(narrow) + scale + "</div></figure>";
}

std::string renderKeyHTML() {
    // Each mark as a small picture of itself and its meaning, as text that
    // wraps on a narrow screen.
    auto item = [](const std::string& picture, const std::string& text) {
        return "<span class=\"key-item\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"14\" "
               "viewBox=\"0 0 24 14\">" + picture + "</svg> " + text + "</span> ";
    };
    return "<p class=\"key\">" +
           item("<line x1=\"1\" x2=\"23\" y1=\"7\" y2=\"7\" stroke=\"#111\" stroke-width=\"2\" data-mean=\"1\"/>",
                "mean of the readings in a pixel") +
           item("<rect x=\"1\" y=\"2\" width=\"22\" height=\"10\" fill=\"#1f77b4\" fill-opacity=\"0.25\"/>",
                "their min to max") +
           item("<circle class=\"peak\" cx=\"12\" cy=\"7\" r=\"3.5\" fill=\"#fff\" stroke=\"#111\" stroke-width=\"1.5\" "
                "data-mean=\"1\"/>",
                "maximum") +
           item("<line x1=\"12\" x2=\"12\" y1=\"0\" y2=\"14\" stroke=\"#2a7\" stroke-width=\"2\"/>",
                "start of quarld (its thresholds)") +
           item("<line x1=\"1\" x2=\"23\" y1=\"7\" y2=\"7\" stroke=\"#c00\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>",
                "threshold (&uarr; above the chart)") +
           item("<path d=\"M7 2h10l-5 8z\" fill=\"#e60\"/>", "notification") +
           item("<rect x=\"1\" y=\"1\" width=\"22\" height=\"12\" fill=\"#8a8a8a\" fill-opacity=\"0.16\"/>",
                "no records: all readings below their thresholds, or the daemon not running") +
           item("<rect x=\"1\" y=\"1\" width=\"22\" height=\"12\" fill=\"#5577aa\" fill-opacity=\"0.13\"/>",
                "not in the file: after a partial copy was made, or past where reading it stopped") +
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
