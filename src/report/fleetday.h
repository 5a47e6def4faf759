#pragma once

// One day's copy of a machine as the fleet's pages see it: where it is, the
// figures of its page's summary, and why it could not be read, if it could
// not. The storage walk fills these; the overview and the machine pages
// only read them.

#include <string>
#include <utility>
#include <vector>

#include "report/findings.h"
#include "report/html.h"
#include "report/series.h"

// The day's highest figures; -1 where the day has no such readings.
struct DayPeaks {
    double cpuUser = -1;        // % user of the mean of the CPUs
    double memoryUsed = -1;     // % of the machine's RAM
    double diskBusy = -1;       // % of the period, the busiest disk
    double networkBytes = -1;   // bytes per second, the busiest interface and direction
};

DayPeaks dayPeaks(const DayReport& day);

struct DayEntry {
    std::string machine, year, copyName;  // path components below the tree
    std::string pagePath, pageHref;  // the page's path in the tree, and its link from the top
    long long date = 0;
    long long records = 0;
    double cpuUserMean = 0;
    long long cpuPasses = 0, cpuExpected = 0;  // logged and expected CPU passes
    DayPeaks peaks;
    bool readable = false;
    std::string etag;  // of the copy the figures are of, when it has one and was read whole
    PageLinks links;  // to the machine's previous and next day and the index
    std::string incomplete;  // why the copy could not be read to its end
    std::string partialCopy;  // partialCopyLabel of the copy's day ("today, as of HH:MM"); empty for a finished day
    DayFindings found;        // what crossed on the day, and its hours' peaks
    long long lastRecord = 0;  // the time of its last record; 0: none
    long long madeAt = 0;      // when a partial copy was made, as its gzip header says; 0: not said or not one
    // What its page drew of the day's stored notification copy
    // (notificationCopyMark); empty: none.
    std::string notes;
    // The date of the copy's name when its header says another (the name's
    // stands: the store files the copy by it); empty when they agree.
    std::string dateProblem;
    // The lines (what, message) making its page gave, printed in the order
    // of the copies whichever job made it.
    std::vector<std::pair<std::string, std::string>> problems;
};

// YYYYMMDD as days since 1970-01-01, and back; 0 for a date that is none.
long long dayNumber(long long date);
long long dateOfDayNumber(long long days);
