#pragma once

// The fleet's overview: one row per machine, the worst first, in pages of
// a fixed number of machines, each page with the list of all pages.

#include <string>
#include <utility>
#include <vector>

#include "report/fleetday.h"

struct MachineRow {
    std::string machine;
    std::string href;            // of the machine's page, from the top
    long long latestDate = 0;    // of its newest readable day; 0: none
    DayEntry latest;             // that day's figures
    int arrived = 0;             // readable days among the fleet's last 30
    long long silentSince = 0;   // the first day without a copy after its newest; 0: not silent
    long long newestCopy = 0;    // day number of its newest copy, readable or not
    std::vector<long long> recentDays;  // day numbers of its readable days, its newest 30 at most
    int damaged = 0;             // copies that could not be read at all
    int incomplete = 0;          // copies read only up to a fault
    std::string reason;          // of the newest such copy
};

constexpr int ARRIVAL_WINDOW_DAYS = 30;
constexpr size_t OVERVIEW_ROWS_PER_PAGE = 1000;

// What a machine's days (its own, in date order) tell without the rest of the
// fleet: everything but arrived and silentSince.
MachineRow machineFacts(const DayEntry* begin, const DayEntry* end);
// machineFacts of each machine of DAYS (sorted by machine, then date), in
// machine order.
std::vector<MachineRow> machineFactsOfEach(const std::vector<DayEntry>& days);

// Gives the rows of a fleet arrived and silentSince and sorts them worst first.
void rankRows(std::vector<MachineRow>& rows);

// The rows of DAYS (sorted by machine, then date), worst first. The fleet's
// newest day is the day the others are measured from: a machine whose newest
// day is older is silent since the day after it, so a run over an old tree
// or one a day late still reads the same.
std::vector<MachineRow> machineRows(const std::vector<DayEntry>& days);

// Worst first: the more kinds of trouble (silent, damaged, incomplete, no
// day at all), then the longer silent, then the higher latest CPU peak, then
// by name; a total order, so the pages never depend on the input's order.
bool worseThan(const MachineRow& a, const MachineRow& b);

// The pages (name, HTML) of ROWS, ROWS_PER_PAGE machines each; at least one.
std::vector<std::pair<std::string, std::string>> overviewPages(const std::vector<MachineRow>& rows,
                                                               size_t rowsPerPage = OVERVIEW_ROWS_PER_PAGE);

// The row's flags as HTML (empty: none); YYYYMMDD as YYYY-MM-DD.
std::string flagsHtml(const MachineRow& row);
std::string isoDate(long long date);

// The date of a copy's name, NAME.YYYYMMDD.qlf.gz; 0 when it has none.
long long dateInCopyName(const std::string& name);

// Figures as the pages show them, with DECIMALS places: "-" where the day had none.
std::string figureText(double value, int decimals = 1);
