#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/series.h"

// A chart as plain data: what to draw, with times in seconds since the epoch.
struct ChartPoint {
    long long time;
    double value;
};
// A series as pieces of buckets in the chart's units; a line is broken
// between pieces. Each bucket is drawn as a light band from its min to its
// max (where they happened) and its mean as the line, so that no series is
// hidden behind another's zigzag.
struct ChartSeries {
    std::string name;
    std::string colour;  // empty: the next of the palette (the means black)
    std::vector<std::vector<TimeBucket>> pieces;
    bool emphasized = false;  // drawn thick and dark (the means)
    bool band = true;         // its band of min to max drawn
    std::string tooltip;      // the series' <title>
    bool hasPeak = false;     // its maximum is marked, with peakLabel as tooltip
    ChartPoint peak{0, 0};
    std::string peakLabel;
};
struct ChartThreshold {
    std::string label;
    double value;
    long long from, to;  // the part of the day its start covers
};
struct ChartMarker {
    long long time;
    std::string label;
};
struct ChartStart {
    long long time;
    std::string label;  // its time and thresholds
};
// A stretch without records, shaded.
struct ChartGap {
    long long from, to;
};
// A part of the day the file cannot tell of: after a partial copy was made,
// or after the point where reading it stopped. Shaded apart, with its label.
struct ChartUnread {
    long long from, to;
    std::string label;  // "not yet written", "not read"
};
// The part of the day a chart shows, with a tick every tickSeconds of the
// wall clock from its begin (which falls on a tick of the clock).
struct ChartView {
    long long begin = 0, end = 86400;
    long long tickSeconds = 10800;
    long long dayEnd = 86400;  // its tick reads 24:00
};

// The hours (or minutes) that hold the records: a whole day shows 00:00 to
// 24:00 with a tick every three hours, a five-minute run its five minutes.
// Records a little past the day's end (or before its start) are shown where
// they are, up to MAX_OVERHANG seconds beyond it.
constexpr long long MAX_OVERHANG = 6 * 3600;
ChartView chartView(const DayAxis& day, long long first, long long last);
// The times of the ticks: round times of the local wall clock (on a day the
// clock changes, hours as the clock shows them).
std::vector<long long> tickTimes(const ChartView& view);

// The wide geometry is drawn for screens wider than a phone; the narrow one
// (NARROW_WIDTH units, shown at about one unit a CSS pixel on a phone) has its
// legend as HTML below it, its text at least 11 units and fewer lines.
constexpr int NARROW_WIDTH = 360;
struct ChartSize {
    int width = 960, height = 250;
    int right = 170;  // room for the legend
    bool narrow = false;
};

struct Chart {
    std::string title;
    std::string unit;
    ChartView axis;
    ChartSize size;
    std::vector<ChartSeries> series;
    std::vector<ChartThreshold> thresholds;
    std::vector<ChartMarker> markers;
    std::vector<ChartStart> starts;  // times the daemon started
    std::vector<ChartGap> gaps;
    std::vector<ChartUnread> unread;
    double percentOf = 0;  // > 0: y labels also give the value as % of this
    std::string narrowUnit;  // the unit on a narrow drawing, when another (y labels without %)
    std::string id;        // the id of the figure (an anchor), if any
};

// The chart as an inline <svg> element. Paths of series carry
// class="series" and data-name, their bands class="band"; maxima
// class="peak"; thresholds class="threshold" and data-value (a threshold
// above the data is drawn on the top edge with data-above="1"); markers
// class="marker" and data-time; starts class="start" and data-time; gaps
// class="gap" with data-from and data-to; unread parts class="unread".
// Labels (of thresholds, in the legend) never lie over the plot's data.
std::string renderChartSVG(const Chart& chart);

// The chart for every screen: a <figure class="chart-figure"> holding the
// wide drawing (class="chart", shown above 600 CSS pixels) and the narrow
// one (class="chart-narrow" with the mean and the highest devices, and its
// legend as HTML below it), switched by the page's style sheet.
std::string renderChartFigure(const Chart& chart);
// The devices drawn as lines on a phone beside the means.
constexpr size_t NARROW_LINES = 3;
// A chart of more devices than this draws no device's band of min to max:
// at the opacity that many bands need to keep the lines seen, none reads.
constexpr size_t MAX_DEVICE_BANDS = 4;

// Rows of devices (or CPUs) over time, the colour of a cell its largest value.
struct HeatRow {
    std::string name;
    std::vector<TimeBucket> buckets;  // in the strip's units, in time order
    std::string tooltip;
};
// The colour scale of a strip: fixed, so that a strip's colours mean the
// same on every day and every machine: eight steps, each from its lower bound.
struct HeatScale {
    std::vector<double> bounds;  // 8 lower bounds, rising; the first is the scale's floor
    std::string text;            // how it reads, e.g. "0 to 100 %"
    double top = 0;              // > 0: where the scale ends (a linear one)
};
HeatScale linearHeatScale(double high, const std::string& text);  // 0, high/8, ... 7 high/8
struct HeatStrip {
    std::string title;
    std::string unit;
    ChartView axis;
    std::vector<HeatRow> rows;
    std::vector<ChartGap> gaps;
    std::vector<ChartUnread> unread;
    HeatScale scale = linearHeatScale(100, "0 to 100 %");
    long long cellSeconds = 1;  // the time a reading stands for (its period)
    bool narrow = false;
    std::string id;  // of its figure, if any
};
// class="heat", each row a class="heat-row" group with data-name. A cell
// fills the time from its readings to the next (at most cellSeconds past
// its last), so that a day at long periods has no stripes between cells.
std::string renderHeatStripSVG(const HeatStrip& strip);
// Both geometries, as renderChartFigure.
std::string renderHeatStripFigure(const HeatStrip& strip);

// The key of the marks drawn on the charts (a paragraph of HTML).
std::string renderKeyHTML();

// A small line of values, oldest first, for the storage index.
std::string renderSparklineSVG(const std::vector<double>& values, int width = 160, int height = 28);

// Text safe inside XML and HTML elements and quoted attributes.
std::string escapeXml(std::string_view text);

// "12.5", "3.4k", "1.2M": short numbers for axis labels.
std::string shortNumber(double value);

// The palette of series colours (distinct at a glance, none near another).
extern const char* const SERIES_PALETTE[16];

