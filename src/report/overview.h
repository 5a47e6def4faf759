#pragma once

// The fleet's overview: one row per machine, the worst first, in pages of
// a fixed number of machines, each page with the list of all pages.
//
// A machine's trouble is read over a rolling window of 24 hours ending at
// the report's clock (or at the fleet's newest record, for a tree whose
// machines all stopped earlier): what crossed on its newest two days
// (yesterday's finished day and today's copy, by record time), and the
// delivery trouble that hides data (a copy damaged or cut short, a machine
// silent, a clock far ahead), and the notifications its machine sent in the
// window (trouble of NOTIFICATION_TROUBLE_LEVEL from the first to the latest).
// Each row's worst, measured, notified or delivered, ranks it.

#include <string>
#include <utility>
#include <vector>

#include "report/findings.h"
#include "report/fleetday.h"
#include "report/fleetnotifications.h"

// The worst of each resource over the window; -1 where none was read.
struct WindowPeaks {
    double cpuUser = -1, cpuSystem = -1;  // % of the mean over the CPUs
    double memory = -1;                   // % of RAM used
    double swap = -1;                     // kB used
    double faults = -1;                   // major page faults per second
    double disk = -1;                     // % busy, the busiest disk
    double network = -1;                  // B/s, the busiest interface and direction
    std::string diskName, networkName;
};

// One kind of trouble of a machine, for ranking: the higher level first,
// then the longer.
struct Trouble {
    int level = 0;           // 0: none; as Finding::level
    long long duration = 0;  // seconds
    std::string text;        // "sdc busy 100 % from 02:30 (still)", "silent since 2027-01-02"
    bool delivery = false;   // of the copies, not of what they measured
};

struct MachineRow {
    std::string machine;
    std::string href;            // of the machine's page, from the top
    long long latestDate = 0;    // of its newest readable day; 0: none
    DayEntry latest;             // that day's figures
    int arrived = 0;             // readable days among the fleet's last 30
    long long silentSince = 0;   // the first day without a copy after its newest; 0: not silent
    // Its newest copy a partial copy made too long ago (silentWithinDay):
    // when that copy was made; 0: not silent within the day.
    long long silentSinceCopy = 0;
    long long reportDate = 0;      // the report's local date (YYYYMMDD), set by rankRows
    long long newestCopy = 0;    // day number of its newest copy, readable or not
    long long newestFinished = 0;  // day number of its newest copy of a finished day (not a partial copy)
    std::vector<long long> recentDays;  // day numbers of its readable days, its newest 30 at most
    int damaged = 0;             // copies that could not be read at all
    int incomplete = 0;          // copies read only up to a fault
    std::string reason;          // of the newest such copy
    long long troubleDay = 0;    // day number of the newest such copy
    // Its readable days of the newest two dates, older first: what the window is read from.
    std::vector<DayEntry> windowDays;
    // A copy dated more than a day ahead of the report's clock (left out of
    // everything else), or a header's date that is not its name's.
    std::string clockProblem;
    // What its pages said last (kept in a shard's state): silent since this
    // day (0: not silent); -1: not known (a state of an older version).
    long long shownSilentSince = -1;
    // Its notifications of the 24-hour window, as its notification copies
    // told them when it was read (rankRows sees them through its own window).
    NotificationSummary notifications;

    // Set by rankRows, from the above and the report's clock:
    std::vector<Finding> trouble;  // what crossed in the window, worst first
    bool troubleStill = false;     // the worst finding goes on in a copy still being written
    WindowPeaks worst;
    Trouble worstTrouble;          // the row's worst, measured, notified or delivered
    NotificationSummary windowNotifications;  // notifications as the window sees them
    std::string notifiedText;      // notificationTroubleText of them; empty: none
};

constexpr int ARRIVAL_WINDOW_DAYS = 30;
constexpr size_t OVERVIEW_ROWS_PER_PAGE = 1000;
constexpr long long TROUBLE_WINDOW_SECONDS = 86400;
// A finished day is due by this long after the midnight that ends it: a
// machine that sends only finished days is silent when yesterday's has not
// come by then (the daemon ships it at midnight; this leaves hours of retries).
constexpr long long FINISHED_DAY_GRACE_SECONDS = 4 * 3600;
// A machine that sends partial copies is silent within the day when its
// newest copy is a partial copy made longer ago than three times its own
// cadence (the shortest time between the made-at times of two of its
// partial copies; at least PARTIAL_SILENCE_LEAST_SECONDS), or than
// PARTIAL_SILENCE_UNKNOWN_SECONDS when it shows none (right for intervals
// of up to 80 minutes; `--ship-every 15` is the usual). (The daemon makes each
// copy at a random moment of the first half of its interval: two copies
// may lie 1.5 intervals apart, and one seen pair as little as half of one.)
// Only its own copies and the report's clock count, never other machines'.
constexpr long long PARTIAL_SILENCE_LEAST_SECONDS = 3600;
constexpr long long PARTIAL_SILENCE_UNKNOWN_SECONDS = 2 * 3600;

// What a machine's days (its own, in date order) tell without the rest of the
// fleet: everything but what rankRows sets. NOW: the report's clock; a copy
// dated more than a day after it is left out and named in clockProblem.
MachineRow machineFacts(const DayEntry* begin, const DayEntry* end, long long now);
// machineFacts of each machine of DAYS (sorted by machine, then date), in
// machine order.
std::vector<MachineRow> machineFactsOfEach(const std::vector<DayEntry>& days, long long now);

// The newest day every machine should have sent by NOW: yesterday once its
// grace has passed (else the day before), but never past the newest
// finished day any machine of the fleet sent (NEWEST_FINISHED), so that a
// run over an old tree or one a day late reads the same.
long long expectedDay(long long newestFinished, long long now);
long long expectedDay(const std::vector<MachineRow>& rows, long long now);
// The first day a machine is silent since when EXPECTED is the day it
// should have sent by now; 0: not silent.
long long silentSinceOf(const MachineRow& row, long long expected);
// When the newest copy of a row, a partial copy, was made if the row is
// silent within the day at NOW (see PARTIAL_SILENCE_*); else 0.
long long silentWithinDay(const MachineRow& row, long long now);

// Where the window of trouble ends: NOW, or the fleet's last record when
// every machine of ROWS stopped before.
long long troubleWindowEnd(const std::vector<MachineRow>& rows, long long now);

// Gives the rows of a fleet what they get from each other and the clock
// (arrived, silentSince, the window's trouble and peaks) and sorts them worst first.
void rankRows(std::vector<MachineRow>& rows, long long now);

// The rows of DAYS (sorted by machine, then date), worst first.
std::vector<MachineRow> machineRows(const std::vector<DayEntry>& days, long long now);

// Worst first: the row's worst trouble by level, then duration, then by
// name; a total order, so the pages never depend on the input's order.
bool worseThan(const MachineRow& a, const MachineRow& b);

// The pages (name, HTML) of ROWS, ROWS_PER_PAGE machines each; at least one.
// NOW: the report's clock, said on every page.
std::vector<std::pair<std::string, std::string>> overviewPages(const std::vector<MachineRow>& rows, long long now,
                                                               size_t rowsPerPage = OVERVIEW_ROWS_PER_PAGE);

// The row's flags as HTML (empty: none); YYYYMMDD as YYYY-MM-DD.
std::string flagsHtml(const MachineRow& row);
std::string isoDate(long long date);

// The date of a copy's name, NAME.YYYYMMDD.qlf.gz; 0 when it has none.
long long dateInCopyName(const std::string& name);

// Figures as the pages show them, with DECIMALS places: "-" where the day had none.
std::string figureText(double value, int decimals = 1);

// The text of a machine's worst finding in the window: its quantity, peak and
// stretch, and for trouble of memory the memory findings beside it
// ("memory used 98 %, swap used 2.1 GiB, major page faults 150/s from 02:40 (still)").
// TODAY: the report's date (YYYYMMDD), so that a time of another day has its date.
std::string worstFindingText(const std::vector<Finding>& trouble, bool still, long long today);
