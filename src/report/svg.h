#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "series.h"

// A chart as plain data: what to draw, with times in seconds since the epoch.
struct ChartPoint {
    long long time;
    double value;
};
struct ChartSeries {
    std::string name;
    std::vector<std::vector<ChartPoint>> pieces;  // a line is broken between pieces
    bool emphasized = false;                      // drawn thick and dark (means)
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
// The part of the day a chart shows, with a tick every tickSeconds from its
// begin (which falls on a tick of the clock).
struct ChartView {
    long long begin = 0, end = 86400;
    long long tickSeconds = 10800;
    long long dayEnd = 86400;  // its tick reads 24:00
};

// The hours (or minutes) that hold the records: a whole day shows 00:00 to
// 24:00 with a tick every three hours, a five-minute run its five minutes.
ChartView chartView(const DayAxis& day, long long first, long long last);

struct Chart {
    std::string title;
    std::string unit;
    ChartView axis;
    std::vector<ChartSeries> series;
    std::vector<ChartThreshold> thresholds;
    std::vector<ChartMarker> markers;
    std::vector<long long> starts;  // times the daemon started
};

// The chart as an inline <svg> element. Paths of series carry
// class="series" and data-name; thresholds class="threshold" and data-value;
// markers class="marker" and data-time; starts class="start" and data-time.
std::string renderChartSVG(const Chart& chart);

// A small line of values, oldest first, for the storage index.
std::string renderSparklineSVG(const std::vector<double>& values, int width = 160, int height = 28);

// Text safe inside XML and HTML elements and quoted attributes.
std::string escapeXml(std::string_view text);

// "12.5", "3.4k", "1.2M": short numbers for axis labels.
std::string shortNumber(double value);
