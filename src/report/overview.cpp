/*
 * Turns the days of a fleet's machines into rows ranked by trouble, and the rows into HTML pages.
 * machineFactsOfEach cuts the days into one run per machine, and machineFacts reads a run on its
 * own. rankRows then needs the rows together, since silence, arrivals and the end of the window
 * depend on the whole fleet; it fills in trouble and peaks, picks the worst for each row and
 * sorts. overviewPages prints the rows in the order given, so rankRows has to run first, or
 * figures, colours and flags are absent or stale.
 */
#include "report/overview.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <tuple>

#include "layout/qlfvocabulary.h"
#include "layout/wholenumber.h"
#include "report/figuretext.h"
#include "report/pagestyle.h"
#include "report/svg.h"
#include "report/timetext.h"
#include "report/treenames.h"

namespace {

// "silent since 02:10" (made on DATE, the report's), else with its date.
std::string silentSinceCopyText(long long madeAt, long long date) {
    // The date is left out only when the copy was made on the report's own local day, where a bare
    // time cannot be misread.
    return "silent since " + localTimeText(madeAt, localDateOf(madeAt) == date ? "%H:%M" : "%Y-%m-%d %H:%M");
}

// A short kind of trouble and its text; more kinds go here as they come.
struct Flag {
    // Becomes a class name in the span flagsHtml writes, unescaped; rowFlags fills it with string
    // literals, so the pointer stays valid.
    const char* kind;
    std::string text;
};

std::vector<Flag> rowFlags(const MachineRow& row) {
    std::vector<Flag> flags;
    if (row.latestDate == 0) flags.push_back({"damaged", "no readable day"});
    if (row.silentSince) flags.push_back({"silent", "silent since " + isoDate(row.silentSince)});
    else if (row.silentSinceCopy) flags.push_back({"silent", silentSinceCopyText(row.silentSinceCopy, row.reportDate)});
    if (row.damaged) flags.push_back({"damaged", std::to_string(row.damaged) + " damaged"});
    if (row.incomplete) flags.push_back({"incomplete", std::to_string(row.incomplete) + " incomplete"});
    // The reason joins the last flag pushed so far, which is why this stands after the damaged and
    // incomplete counts and before the clock flag. With 2 incomplete copies and the reason "cut",
    // the flag reads "2 incomplete: cut".
    if (!row.reason.empty() && !flags.empty()) flags.back().text += ": " + row.reason;
    if (!row.clockProblem.empty()) flags.push_back({"clock", row.clockProblem});
    // Not a trouble: the latest day is today's, sent while it was written.
    if (row.latestDate != 0 && !row.latest.partialCopy.empty()) flags.push_back({"today", row.latest.partialCopy});
    return flags;
}

// Findings in the same stretch of two days: the one of the later day goes on
// where the earlier's ended at midnight.
bool continues(const Finding& earlier, const Finding& later) {
    // The gap allowed is two sampling periods, the longer of both findings' and at least 1 second.
    // With a period of 60, a stretch that ended at 23:59 goes on in one that starts at 00:01 (120
    // seconds), but not in one that starts at 00:02.
    long long period = std::max({earlier.period, later.period, 1LL});
    return earlier.toEnd && earlier.quantity == later.quantity && earlier.limit == later.limit &&
           earlier.where == later.where && later.start >= earlier.end && later.start - earlier.end <= 2 * period;
}

// What crossed in [FROM, TO], the stretches across midnight as one.
std::vector<Finding> windowFindings(const MachineRow& row, long long from, long long to) {
    std::vector<Finding> all;
    for (const DayEntry& d : row.windowDays) {
        // Only findings already there before this day can be continued. Those the day itself adds
        // lie past this index, so two stretches of one day are never joined with each other.
        const size_t before = all.size();
        std::vector<char> goesOn(before, 0);
        for (const Finding& f : d.found.findings) {
            bool joined = false;
            for (size_t k = 0; k < before && !joined; ++k) {
                Finding& e = all[k];
                // An earlier stretch is continued at most once per day; a second match for it
                // looks further or becomes a finding of its own.
                if (goesOn[k] || !continues(e, f)) continue;
                // The peak and its time move together, so the text never pairs one day's peak with
                // the other day's time.
                if (f.peak > e.peak) e.peak = f.peak, e.peakTime = f.peakTime;
                e.end = f.end;
                e.meanOf = f.meanOf;
                e.period = std::max(e.period, f.period);
                goesOn[k] = 1;
                joined = true;
            }
            if (!joined) all.push_back(f);
        }
        // What ran to the end of the earlier day and did not go on is over.
        for (size_t k = 0; k < before; ++k)
            if (!goesOn[k]) all[k].toEnd = false;
    }
    // A stretch to the end of a finished day is over: it goes on only in a
    // copy of a day still being written.
    if (!row.windowDays.empty() && row.windowDays.back().partialCopy.empty())
        for (Finding& f : all) f.toEnd = false;
    // A stretch that only touches the window is kept whole, with its true start and peak, even
    // when it began before FROM. This comes after the joining, so that a stretch begun yesterday
    // is judged by its joined end.
    std::erase_if(all, [&](const Finding& f) { return f.end < from || f.start > to; });
    // rankRows and worstFindingText take the front as the worst finding.
    std::sort(all.begin(), all.end(), findingWorse);
    return all;
}

WindowPeaks windowPeaks(const MachineRow& row, long long from, long long to) {
    WindowPeaks w;
    for (const DayEntry& d : row.windowDays)
        for (const HourPeaks& h : d.found.hours) {
            // An hour counts when any part of it lies in the window: with FROM at 10:30 the hour
            // from 10:00 is read in full, so a peak of 10:05 can still show. An hour that ends
            // exactly at FROM is out.
            if (h.from + 3600 <= from || h.from > to) continue;
            // A figure not read is -1 and loses against any real one, so a resource no hour has
            // read stays at -1 and is shown as "-".
            w.cpuUser = std::max(w.cpuUser, h.cpuUser);
            w.cpuSystem = std::max(w.cpuSystem, h.cpuSystem);
            w.memory = std::max(w.memory, h.memory);
            w.swap = std::max(w.swap, h.swap);
            w.faults = std::max(w.faults, h.faults);
            // The device's name goes with its figure; on equal figures the device of the earlier
            // hour stays.
            if (h.disk > w.disk) w.disk = h.disk, w.diskName = h.disk_name;
            if (h.network > w.network) w.network = h.network, w.networkName = h.network_name;
        }
    return w;
}

// A copy of the window's days damaged or cut short ranks as trouble of
// half a day: below a machine silent for a day, above shorter stretches.
constexpr long long DAMAGED_COPY_SECONDS = 43200;

// Strictly worse: on equal level and duration neither beats the other, so rankRows keeps the
// trouble it found first. The text plays no part.
bool worseTrouble(const Trouble& a, const Trouble& b) {
    return std::make_pair(a.level, a.duration) > std::make_pair(b.level, b.duration);
}

// The delivery trouble of a row: what hides its data.
std::vector<Trouble> deliveryTrouble(const MachineRow& row, long long windowStart, long long now) {
    std::vector<Trouble> out;
    // The day on which the window begins, as a day number, to tell damage that hides current data
    // from old damage.
    const long long windowFirstDay = dayNumber(localDateOf(windowStart));
    // Nothing readable counts as silence over the whole arrival window, 30 days or 2592000
    // seconds, so it ranks above shorter silences.
    if (row.latestDate == 0) out.push_back({3, ARRIVAL_WINDOW_DAYS * 86400LL, "no readable day", true});
    if (row.silentSince)
        out.push_back({3, std::max(0LL, now - localDayAxis(row.silentSince).begin),
                       "silent since " + isoDate(row.silentSince), true});
    else if (row.silentSinceCopy)
        out.push_back({3, std::max(0LL, now - row.silentSinceCopy), silentSinceCopyText(row.silentSinceCopy, row.reportDate), true});
    if (row.damaged + row.incomplete > 0) {
        std::string text = std::to_string(row.damaged + row.incomplete) + " copies damaged or cut short" +
                           (row.reason.empty() ? "" : ": " + row.reason);
        if (row.damaged + row.incomplete == 1) text = "a copy damaged or cut short" + (row.reason.empty() ? "" : ": " + row.reason);
        // Of the window's days, it hides what is happening; older, it is history.
        if (row.troubleDay >= windowFirstDay) out.push_back({3, DAMAGED_COPY_SECONDS, text, true});
        else out.push_back({1, 0, text, true});
    }
    // With a duration of 0 a clock problem ranks last within level 3, yet above all trouble of a
    // lower level.
    if (!row.clockProblem.empty()) out.push_back({3, 0, row.clockProblem, true});
    return out;
}

std::string pageList(size_t pages, size_t current) {
    // A single page needs no list. Page indexes count from 0, their labels from 1.
    if (pages < 2) return "";
    std::string out = "<nav class=\"pages\">pages:";
    for (size_t p = 0; p < pages; ++p) {
        std::string label = std::to_string(p + 1);
        out += p == current ? " <b>" + label + "</b>"
                            : " <a href=\"" + overviewPageName(p) + "\">" + label + "</a>";
    }
    return out + "</nav>\n";
}

// A figure cell, coloured when its resource crossed in the window (a
// threshold: "over"; a fixed limit: "limit").
std::string figureCell(const MachineRow& row, const std::string& text, const std::function<bool(const Finding&)>& of) {
    std::string cls = "figure";
    bool over = false, limit = false;
    // Reads row.trouble, not the figure: a high peak that is no finding stays uncoloured. One
    // finding over a fixed limit is enough for "limit", which wins over "over". TEXT goes in as it
    // stands, so device names are escaped before, in deviceFigure.
    for (const Finding& f : row.trouble)
        if (of(f)) over = true, limit |= f.limit;
    if (limit) cls += " limit";
    else if (over) cls += " over";
    return "<td class=\"" + cls + "\">" + text + "</td>";
}

// "sdc 100 %", "-".
std::string deviceFigure(const std::string& device, double value, const std::string& unit) {
    // A negative value means that no hour of the window had a reading; there is then no device to
    // name either.
    if (value < 0) return "-";
    return escapeXml(device.empty() ? figureWithUnit(value, unit) : device + " " + figureWithUnit(value, unit));
}

std::string rowHtml(const MachineRow& row) {
    const WindowPeaks& w = row.worst;
    bool day = row.latestDate != 0;
    std::string out = "<tr class=\"machine\">";
    out += "<td class=\"machine\"><a href=\"" + escapeXml(row.href) + "\">" + escapeXml(row.machine) + "</a></td>";
    std::string trouble;
    // Delivery trouble is left out here because flagsHtml, in the same cell, tells it from the
    // row's own fields; it would be said twice.
    if (row.worstTrouble.level > 0 && !row.worstTrouble.delivery)
        trouble = "<span class=\"worst level-" + std::to_string(row.worstTrouble.level) + "\">" +
                  escapeXml(row.worstTrouble.text) + "</span> ";
    // The window's notifications are said when they are not the worst.
    if (!row.notifiedText.empty() && row.notifiedText != row.worstTrouble.text)
        trouble += "<span class=\"notified\">" + escapeXml(row.notifiedText) + "</span> ";
    out += "<td class=\"trouble\">" + trouble + flagsHtml(row) + "</td>";
    out += "<td class=\"figure\">" + (day ? isoDate(row.latestDate) : std::string("-")) + "</td>";
    out += "<td class=\"figure\">" + std::to_string(row.arrived) + " of " + std::to_string(ARRIVAL_WINDOW_DAYS) + "</td>";
    auto percent = [](double v) { return v < 0 ? std::string("-") : figureWithUnit(v, "%"); };
    auto chart = [](std::initializer_list<const char*> charts) {
        // The closure copies the initializer_list but not the array behind it, which lasts only to
        // the end of the full expression. It must be built inside the figureCell call that uses
        // it, as below, and not kept in a variable.
        return [charts](const Finding& f) {
            for (const char* c : charts)
                if (f.chart == c) return true;
            return false;
        };
    };
    // CPU user + system over its limit is both columns' trouble.
    out += figureCell(row, percent(w.cpuUser), chart({"chart-cpu-user"}));
    out += figureCell(row, percent(w.cpuSystem),
                      [](const Finding& f) { return f.chart == "chart-cpu-system" || (f.chart == "chart-cpu-user" && f.limit); });
    // Memory and swap findings share one chart, so the unit tells them apart: "%" colours this
    // cell, "kB" the next.
    out += figureCell(row, percent(w.memory), [](const Finding& f) { return f.chart == "chart-memory" && f.unit == "%"; });
    out += figureCell(row, w.swap < 0 ? "-" : figureWithUnit(w.swap, "kB"),
                      [](const Finding& f) { return f.chart == "chart-memory" && f.unit == "kB"; });
    out += figureCell(row, w.faults < 0 ? "-" : figureWithUnit(w.faults, "/s"), chart({"chart-faults"}));
    out += figureCell(row, deviceFigure(w.diskName, w.disk, "%"), chart({"chart-disk-busy", "chart-disk-in-progress"}));
    out += figureCell(row, deviceFigure(w.networkName, w.network, "B/s"),
                      chart({"chart-network-received", "chart-network-sent"}));
    out += "<td class=\"figure\">" + (day ? std::to_string(row.latest.records) : std::string("-")) + "</td>";
    return out + "</tr>\n";
}

}  // namespace

std::string isoDate(long long date) {
    char text[32];
    // Cuts the digits apart by division: 20270102 gives 2027, 1 and 2, padded to 2027-01-02. The
    // number is not checked, so 0 comes out as 0000-00-00.
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", date / 10000 % 10000, date / 100 % 100, date % 100);
    return text;
}

std::string flagsHtml(const MachineRow& row) {
    std::string flags;
    for (const Flag& f : rowFlags(row))
        flags += "<span class=\"flag " + std::string(f.kind) + "\">" + escapeXml(f.text) + "</span> ";
    return flags;
}

long long dateInCopyName(const std::string& name) {
    long long date = 0;
    // The number is read only from a name with the right ending; one that parses but has day
    // number 0 is refused below, so callers see 0 for every name without a usable date.
    if (!name.ends_with(QLF_COPY_EXTENSION) || !parseWholeNumber(dayFileDate(name), 0, 99999999, &date)) return 0;
    return dayNumber(date) != 0 ? date : 0;
}

std::string figureText(double value, int decimals) {
    if (value < 0) return "-";
    char text[48];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

MachineRow machineFacts(const DayEntry* begin, const DayEntry* end, long long now) {
    MachineRow row;
    // The range must hold at least one day, as the first is read without a check.
    // machineFactsOfEach passes no empty range.
    row.machine = begin->machine;
    row.href = machinePageHref(row.machine);
    const long long today = localDateOf(now);
    const long long latestAllowed = dayNumber(today) + 1;
    std::vector<long long> readable;
    std::vector<const DayEntry*> readableDays;
    for (const DayEntry* d = begin; d != end; ++d) {
        // An unreadable copy has only its name to date it. Without a date there either, n is 0: it
        // still counts as damaged but moves no newest day.
        long long n = dayNumber(d->readable ? d->date : dateInCopyName(d->copyName));
        // A copy dated past tomorrow (a clock far ahead) is no news of now:
        // it neither ends a silence nor moves the fleet's newest day.
        if (n > latestAllowed) {
            // Overwrites a header's date problem found before, while the line after this block
            // fills only an empty field. A clock ahead is thus named whichever copy comes first.
            row.clockProblem = "clock ahead: a copy dated " + isoDate(dateOfDayNumber(n)) + ", after " +
                               isoDate(today) + " of this report";
            continue;
        }
        if (!d->dateProblem.empty() && row.clockProblem.empty()) row.clockProblem = d->dateProblem;
        // A copy that came but could not be read still ends a silence.
        row.newestCopy = std::max(row.newestCopy, n);
        // A copy that cannot be read counts as one of a finished day; only a readable copy marked
        // partial does not.
        if (!d->readable || d->partialCopy.empty()) row.newestFinished = std::max(row.newestFinished, n);
        if (!d->readable) ++row.damaged;
        else if (!d->incomplete.empty()) ++row.incomplete;
        // The reason of the last such copy in the listing stands, which is the newest because the
        // days come in date order.
        if (!d->incomplete.empty()) row.reason = d->incomplete, row.troubleDay = std::max(row.troubleDay, n);
        if (!d->readable || n == 0) continue;
        readable.push_back(n);
        readableDays.push_back(d);
        // Of two copies of one date the later in the listing stands.
        row.latestDate = d->date;
        row.latest = *d;
        row.latest.problems.clear();
    }
    // The newest two dates, one copy each (the later in the listing).
    const long long latest = dayNumber(row.latestDate);
    for (const DayEntry* d : readableDays) {
        long long n = dayNumber(d->date);
        // Keeps the newest date and the calendar day before it: with day 100 newest, 99 and 100.
        // After a gap only the newest is left, since an older day cannot stand in for yesterday.
        if (latest == 0 || n < latest - 1) continue;
        // Copies of one date lie next to each other in the listing, so looking at the last one
        // kept is enough to replace it.
        if (!row.windowDays.empty() && row.windowDays.back().date == d->date) row.windowDays.pop_back();
        row.windowDays.push_back(*d);
        row.windowDays.back().problems.clear();
    }
    std::stable_sort(row.windowDays.begin(), row.windowDays.end(),
                     [](const DayEntry& a, const DayEntry& b) { return a.date < b.date; });
    // Only days within 30 of its own newest can be among the fleet's last 30.
    std::sort(readable.begin(), readable.end());
    // Two copies of one date count as one day in the arrivals. unique drops only neighbours, hence
    // the sort before.
    readable.erase(std::unique(readable.begin(), readable.end()), readable.end());
    for (long long n : readable)
        if (n > latest - ARRIVAL_WINDOW_DAYS) row.recentDays.push_back(n);
    return row;
}

long long expectedDay(long long newestFinished, long long now) {
    const long long date = localDateOf(now);
    const long long today = dayNumber(date);
    // With a grace of 4 hours, a run at 03:00 expects the day before yesterday and one at 05:00
    // expects yesterday.
    const long long byClock = now - localDayAxis(date).begin >= FINISHED_DAY_GRACE_SECONDS ? today - 1 : today - 2;
    return std::min(byClock, newestFinished);
}

long long expectedDay(const std::vector<MachineRow>& rows, long long now) {
    // Stays 0 when no machine has sent a finished day; the expected day is then at most 0 and
    // silentSinceOf calls nobody silent.
    long long newest = 0;
    for (const MachineRow& r : rows) newest = std::max(newest, r.newestFinished);
    return expectedDay(newest, now);
}

long long silentSinceOf(const MachineRow& row, long long expected) {
    // A newest copy of day 100 with day 102 expected gives the date of day 101. A machine without
    // any dated copy has newestCopy 0 and is not called silent here; deliveryTrouble reports it as
    // having no readable day.
    return row.newestCopy != 0 && row.newestCopy < expected ? dateOfDayNumber(row.newestCopy + 1) : 0;
}

long long silentWithinDay(const MachineRow& row, long long now) {
    if (row.windowDays.empty()) return 0;
    const DayEntry& newest = row.windowDays.back();
    // A newer copy that could not be read still came; a finished day ends the day's copies.
    if (newest.partialCopy.empty() || newest.madeAt <= 0 || dayNumber(newest.date) < row.newestCopy) return 0;
    long long cadence = 0;
    for (size_t i = 1; i < row.windowDays.size(); ++i) {
        const long long a = row.windowDays[i - 1].madeAt, b = row.windowDays[i].madeAt;
        // A gap counts only when the earlier copy was partial as well and both times are known and
        // rising. windowDays holds one copy per date, so this compares the last partial copy of
        // one day with the copy of the next.
        if (!row.windowDays[i - 1].partialCopy.empty() && a > 0 && b > a && (cadence == 0 || b - a < cadence))
            cadence = b - a;
    }
    const long long allowed =
        cadence > 0 ? std::max(3 * cadence, PARTIAL_SILENCE_LEAST_SECONDS) : PARTIAL_SILENCE_UNKNOWN_SECONDS;
    return now - newest.madeAt > allowed ? newest.madeAt : 0;
}

std::string worstFindingText(const std::vector<Finding>& trouble, bool still, long long today) {
    if (trouble.empty()) return "";
    const Finding& worst = trouble.front();
    auto ofMemory = [](const Finding& f) { return f.chart == "chart-memory" || f.chart == "chart-faults"; };
    // Trouble outside memory is told alone, by the worst finding only.
    if (!ofMemory(worst)) return findingText(worst, still, today);
    // Memory, swap and faults together: one trouble seen three ways.
    Finding span = worst;
    std::string parts = findingLabel(worst) + " " + findingPeakText(worst);
    // Starts with the worst finding's quantity, so the loop below passes over that finding and any
    // other stretch of the same quantity.
    std::vector<std::string> seen = {worst.quantity};
    for (const Finding& f : trouble) {
        // Only memory findings that overlap the worst one in time are told with it; a swap peak of
        // another hour is a separate matter.
        if (!ofMemory(f) || f.start > worst.end || f.end < worst.start) continue;
        if (std::find(seen.begin(), seen.end(), f.quantity) != seen.end() || seen.size() >= 3) continue;
        seen.push_back(f.quantity);
        parts += ", " + findingLabel(f) + " " + findingPeakText(f);
        // The start moves back to the earliest finding told, while the end stays the worst one's:
        // memory from 02:40 with swap from 02:10 reads from 02:10.
        span.start = std::min(span.start, f.start);
    }
    std::string out = parts + " " + findingStretchText(span, still, today);
    if (!worst.who.empty()) out += " \u2014 " + worst.who;
    return out;
}

long long troubleWindowEnd(const std::vector<MachineRow>& rows, long long now) {
    long long lastRecord = 0;
    for (const MachineRow& r : rows)
        for (const DayEntry& d : r.windowDays) lastRecord = std::max(lastRecord, d.lastRecord);
    // A record dated after NOW cannot push the window into the future, and without any record the
    // window ends at NOW.
    return lastRecord > 0 ? std::min(now, lastRecord) : now;
}

void rankRows(std::vector<MachineRow>& rows, long long now) {
    long long newest = 0;
    // (Rows kept from an older state may name a day past tomorrow: it is not the fleet's newest.)
    const long long latestAllowed = dayNumber(localDateOf(now)) + 1;
    for (const MachineRow& r : rows)
        if (dayNumber(r.latestDate) <= latestAllowed) newest = std::max(newest, dayNumber(r.latestDate));
    // The newest day, the expected day and the window are settled from all rows before the loop
    // changes any, so each row is judged by the same measure.
    const long long expected = expectedDay(rows, now);
    const long long windowEnd = troubleWindowEnd(rows, now);
    const long long windowStart = windowEnd - TROUBLE_WINDOW_SECONDS;
    // The day of the window's end, not of the clock: for an old tree the texts leave the date out
    // for times of its last day. reportDate below follows the clock instead.
    const long long today = localDateOf(windowEnd);
    for (MachineRow& r : rows) {
        r.arrived = 0;
        // Counts against the fleet's newest day, not the machine's own: with 100 as newest, a
        // machine that stopped at day 80 has at most days 71 to 80, so 10.
        for (long long n : r.recentDays) r.arrived += n > newest - ARRIVAL_WINDOW_DAYS;
        r.silentSince = silentSinceOf(r, expected);
        // Silence of whole days takes precedence, so a row never carries both kinds.
        r.silentSinceCopy = r.silentSince ? 0 : silentWithinDay(r, now);
        r.reportDate = localDateOf(now);
        r.trouble = windowFindings(r, windowStart, windowEnd);
        r.troubleStill = !r.trouble.empty() && r.trouble.front().toEnd;
        r.worst = windowPeaks(r, windowStart, windowEnd);
        // Starts afresh, so a row ranked before keeps nothing of its former worst.
        r.worstTrouble = Trouble{};
        if (!r.trouble.empty())
            r.worstTrouble = {r.trouble.front().level, r.trouble.front().duration(),
                              worstFindingText(r.trouble, true, today), false};
        r.windowNotifications = notificationsWithin(r.notifications, windowStart, windowEnd);
        r.notifiedText = notificationTroubleText(r.windowNotifications, today);
        if (r.windowNotifications.count > 0) {
            // Lasts from the first to the latest notification of the window; a single one has
            // duration 0 and ranks by its level alone.
            const Trouble notified{NOTIFICATION_TROUBLE_LEVEL,
                                   std::max(0LL, r.windowNotifications.latest - r.windowNotifications.first),
                                   r.notifiedText, false};
            if (worseTrouble(notified, r.worstTrouble)) r.worstTrouble = notified;
        }
        // Compared last: on equal level and duration, measured trouble stays before notified, and
        // notified before delivery.
        for (const Trouble& t : deliveryTrouble(r, windowStart, now))
            if (worseTrouble(t, r.worstTrouble)) r.worstTrouble = t;
    }
    // worseThan reads worstTrouble, so the sort has to wait until every row has its own.
    std::sort(rows.begin(), rows.end(), worseThan);
}

std::vector<MachineRow> machineFactsOfEach(const std::vector<DayEntry>& days, long long now) {
    std::vector<MachineRow> rows;
    // Each pass takes one run of equal machine names and jumps to its end. The days must be sorted
    // by machine, or a name that comes back later gets a second row.
    for (size_t i = 0; i < days.size();) {
        size_t end = i;
        while (end < days.size() && days[end].machine == days[i].machine) ++end;
        rows.push_back(machineFacts(days.data() + i, days.data() + end, now));
        i = end;
    }
    return rows;
}

std::vector<MachineRow> machineRows(const std::vector<DayEntry>& days, long long now) {
    std::vector<MachineRow> rows = machineFactsOfEach(days, now);
    rankRows(rows, now);
    return rows;
}

bool worseThan(const MachineRow& a, const MachineRow& b) {
    // Level and duration are negated so that the larger comes first while names still rise: level
    // 3 with 0 seconds stands before level 2 with 90000.
    return std::make_tuple(-a.worstTrouble.level, -a.worstTrouble.duration, a.machine) <
           std::make_tuple(-b.worstTrouble.level, -b.worstTrouble.duration, b.machine);
}

std::vector<std::pair<std::string, std::string>> overviewPages(const std::vector<MachineRow>& rows, long long now,
                                                               size_t rowsPerPage) {
    // Rounds up: 2500 rows at 1000 a page give 3 pages, and no rows still give one, so that a page
    // exists to say so. ROWS_PER_PAGE must not be 0, as it divides.
    size_t pages = std::max<size_t>(1, (rows.size() + rowsPerPage - 1) / rowsPerPage);
    int flagged = 0;
    long long windowEnd = 0;
    for (const MachineRow& r : rows) {
        flagged += r.worstTrouble.level >= 2;
        for (const DayEntry& d : r.windowDays) windowEnd = std::max(windowEnd, d.lastRecord);
    }
    // The same end as troubleWindowEnd gives rankRows; the two have to agree, or the page names
    // another window than the one the rows were judged over.
    windowEnd = windowEnd > 0 ? std::min(now, windowEnd) : now;
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t p = 0; p < pages; ++p) {
        std::string page =
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\"><title>quarld reports</title><style>" +
            std::string(pageStyleSheet()) + "</style></head><body><h1>quarld reports</h1>\n";
        page += "<p class=\"made\">" + escapeXml(madeAtText(now)) + "</p>\n";
        page += "<p>" + std::to_string(rows.size()) + " machines, " + std::to_string(flagged) +
                " in trouble; worst first, over the 24 hours to " +
                escapeXml(localTimeText(windowEnd, "%Y-%m-%d %H:%M")) + ".</p>\n";
        page += pageList(pages, p);
        if (rows.empty()) page += "<p>No day's files in this tree.</p>\n";
        else {
            page += "<div class=\"scroll\"><table class=\"overview\"><tr>";
            // One heading for each cell rowHtml writes, in the same order: a column added or moved
            // there has to change here too. The first two get their own class, the rest "figure".
            const char* headings[] = {"machine",           "worst in the 24 hours",     "latest day",
                                      "days of the last 30", "CPU user (mean of CPUs)", "CPU system (mean of CPUs)",
                                      "memory used",       "swap used",                 "major page faults",
                                      "busiest disk",      "busiest interface",         "records of the latest day"};
            for (size_t c = 0; c < std::size(headings); ++c)
                page += std::string("<th class=\"") + (c == 0 ? "machine" : c == 1 ? "trouble" : "figure") + "\">" +
                        headings[c] + "</th>";
            page += "</tr>\n";
            // Page P holds the rows from P times ROWS_PER_PAGE on; the last page stops early at
            // the end of the rows.
            for (size_t r = p * rowsPerPage; r < rows.size() && r < (p + 1) * rowsPerPage; ++r) page += rowHtml(rows[r]);
            page += "</table></div>\n";
            // A short spike reaches a column's figure but is no finding: the
            // reader is told why such a cell is not coloured.
            page += "<p class=\"made wide-only\">Figures are the highest of the 24 hours. A cell is coloured when its "
                    "resource stayed over the machine's threshold (amber) or a fixed limit (red) long enough to be "
                    "a finding; a short peak is not.</p>\n";
        }
        page += pageList(pages, p);
        // The name comes from the same function as the links in pageList, so the links lead to the
        // pages returned here.
        out.emplace_back(overviewPageName(p), page + "</body></html>\n");
    }
    return out;
}
