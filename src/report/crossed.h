#pragma once

// The block a day's page opens with, before any chart: one line per
// finding (what, where, the stretch, its peak and when, what it crossed, a
// link to its chart), and the day's notifications when an error log was given.

#include <set>
#include <string>

#include "report/findings.h"
#include "report/series.h"

// ANCHORS: the prefix of the ids of the page's charts for this day ("d0-").
std::string whatCrossedHtml(const DayReport& day, const DayFindings& found, const std::string& anchors);

// The charts (their anchors, without the prefix) the findings link to.
std::set<std::string> crossedCharts(const DayFindings& found);
