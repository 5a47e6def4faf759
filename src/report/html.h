#pragma once

#include <string>
#include <vector>

#include "report/series.h"
#include "report/svg.h"

// Links of a day's page in a storage tree: the machine's previous day, its
// next (through the machine's page: dayAfterAnchor) and the index
// (relative; empty: none).
struct PageLinks {
    std::string previousHref, previousLabel;
    std::string nextHref, nextLabel;
    std::string indexHref;
    std::string machineHref;  // the machine's page
    std::string copyHref;     // the stored copy the page is drawn from
};

// One self-contained page (inline styles and SVG, no script, nothing
// fetched) with a section per day: the facts, the key of the marks, the
// charts, small charts of each disk and interface, the tables.
// MADE_AT: the report's clock (0: the system's), said on the page with
// the time zone of its times.
std::string renderReportPage(const std::vector<DayReport>& days, const PageLinks& links = {}, long long madeAt = 0);

// The page's navigation, as renderReportPage puts it after <body>: one
// element <nav class="days">...</nav> and a line feed, the only <nav in a
// page (the page's texts are escaped), so that a page whose neighbours
// changed (a late day before it) can have it replaced (relinkedPage) without
// being drawn again.
std::string pageNavigation(const PageLinks& links);

// The CPU passes the day would have logged with every reading at or above
// its threshold (from each start to the next, the last to the day's end).
long long expectedCpuPasses(const DayReport& day);

// The id of the figure of a day's chart titled TITLE ("CPU user", "Disk
// busy time (utilisation)", "CPU user, each CPU", a device's name): unique
// in a page of several days, so that a line above the charts can link to it
// ("#" + chartAnchor(...)).
std::string chartAnchor(const DayReport& day, const std::string& title);

// "today, as of HH:MM" (the last record's local time) for a partial copy,
// sent while its day was being written; empty for any other day.
std::string partialCopyLabel(const DayReport& day);
