#pragma once

#include <string>
#include <vector>

#include "series.h"
#include "svg.h"

// The charts of a day, in page order; each is made by a small function of
// its own over the day's series.
std::vector<Chart> dayCharts(const DayReport& day);

// One self-contained page (inline styles and SVG, no script, nothing
// fetched) with a section per day.
std::string renderReportPage(const std::vector<DayReport>& days);

// Local time as ISO 8601 with its offset: 2024-03-05T09:01:00+01:00.
std::string localISOTime(long long timestamp);

// "today, as of HH:MM" (the last record's local time) for a partial copy,
// sent while its day was being written; empty for any other day.
std::string partialCopyLabel(const DayReport& day);
