// The storage tree of the collector, MACHINE/YEAR/FILE.gz: a page beside
// each day's copy and an index of machines and days at the top.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "report/storagereport.h"

#include "layout/qlfvocabulary.h"
#include "layout/uploadname.h"
#include "objectstore/credentials.h"
#include "objectstore/s3.h"
#include "objectstore/uriencode.h"
#include "report/csv.h"
#include "report/dayreading.h"
#include "report/dayspill.h"
#include "report/findingjson.h"
#include "report/fleetday.h"
#include "report/html.h"
#include "report/jobpool.h"
#include "report/listingbound.h"
#include "report/machinepage.h"
#include "report/markedrun.h"
#include "report/notificationsread.h"
#include "report/overview.h"
#include "report/reportline.h"
#include "report/shardstate.h"
#include "report/storagetree.h"
#include "report/svg.h"
#include "report/timetext.h"
#include "report/treenames.h"

namespace {

using json = nlohmann::json;

const std::string COPY_SUFFIX(QLF_COPY_EXTENSION);
// The page's second line carries the few figures the index needs, so an
// up-to-date page is not read again as a whole.
const std::string SUMMARY_OPEN = "<!-- quarl-summary ";
const std::string SUMMARY_CLOSE = " -->";

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// JSON that cannot end the comment it stands in nor open markup: '<', '>'
// and '&' as \u escapes (which JSON reads back as they were), and text that
// is not UTF-8 replaced rather than thrown over.
std::string commentSafeJson(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    for (char c : text) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

// The tree shared by the jobs: at most --store-requests of its calls at a
// time (the trees take calls from several threads at once), and at most
// --jobs days read and drawn in memory at a time. A task waiting for a
// request holds at most a page (the copy is in a file of its own).
struct SharedTree {
    StorageTree& tree;
    JobGate& requests;
    JobGate& drawing;
    std::string csvDirectory;  // --csv: where the tables of the days read go
    std::set<std::string> notificationCopies;  // the paths of the notification copies listed
};

// Where the CSV tables of a copy go: CSVDIR/MACHINE/YEAR/FILE/ (the copy's
// name without .gz), so that each day has its own four tables.
std::string csvDirectoryOf(const std::string& csvDirectory, const TreeFile& copy) {
    std::string name = copy.path();
    if (endsWith(name, ".gz")) name.resize(name.size() - 3);
    return csvDirectory + "/" + name;
}

// Whether the tables of a copy were written by an earlier run.
bool csvTablesExist(const std::string& csvDirectory, const TreeFile& copy) {
    struct stat st;
    return stat((csvDirectoryOf(csvDirectory, copy) + "/network.csv").c_str(), &st) == 0;
}

// The figures of a page made before, when it is still up to date: the tree
// does not know it to be older than its copy and, where the copy has an
// entity tag, the summary names that tag.
// The JSON of a page's summary line; null when the line is none.
// A day's summary is some hundreds of bytes (its links, at most some 600
// bytes each, are the longest part); a longer line is no summary of ours,
// and is not parsed into a tree of its values.
constexpr size_t DAY_SUMMARY_MAX = 64u << 10;

json summaryOfLine(const std::string& line, size_t maxBytes = DAY_SUMMARY_MAX) {
    if (line.size() > maxBytes) return nullptr;
    if (line.rfind(SUMMARY_OPEN, 0) != 0 || !endsWith(line, SUMMARY_CLOSE)) return nullptr;
    return json::parse(line.substr(SUMMARY_OPEN.size(), line.size() - SUMMARY_OPEN.size() - SUMMARY_CLOSE.size()),
                       nullptr, false);
}

// Where TEXT's second line begins and ends (before its line feed); false
// when the text has no second line.
bool secondLineBounds(const std::string& text, size_t* begin, size_t* end) {
    size_t first = text.find('\n');
    *end = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    *begin = first + 1;
    return *end != std::string::npos;
}

// What a page's summary is worth for the copy as it is now.
enum class SummaryFit {
    NONE,    // nothing: the copy's page is made from the copy
    RELINK,  // the figures, but the page links to neighbours that changed
    WHOLE,   // the figures and the page as it is
};

// Only the previous day's link can go wrong: the next is the machine page's
// row after the day (dayAfterAnchor), right whatever comes after. A page made
// when "next" linked to the next day's page keeps that link as it is (and,
// made as the newest day, none).
bool linksMatch(const json& summary, const PageLinks& links) {
    return summary.value("previous", json()) == links.previousHref;
}

// The figures of a day's summary when they are those of COPY as it is now,
// and whether its page has the links it has to have.
SummaryFit figuresFromSummary(const json& summary, const TreeFile& copy, DayEntry* entry) {
    if (!summary.is_object()) return SummaryFit::NONE;
    for (const char* key : {"date", "records"})
        if (!summary.contains(key) || !summary[key].is_number_integer()) return SummaryFit::NONE;
    if (!summary.contains("cpu_user_mean") || !summary["cpu_user_mean"].is_number()) return SummaryFit::NONE;
    if (!copy.etag.empty() && summary.value("etag", json()) != copy.etag) return SummaryFit::NONE;
    for (const char* key : {"previous", "next"})
        if (!summary.contains(key) || !summary[key].is_string()) return SummaryFit::NONE;
    if (!summary.contains("cpu_passes") || !summary["cpu_passes"].is_number() || !summary.contains("cpu_expected") ||
        !summary["cpu_expected"].is_number())
        return SummaryFit::NONE;
    for (const char* key : {"cpu_peak", "memory_peak", "disk_peak", "network_peak"})
        if (!summary.contains(key) || !summary[key].is_number()) return SummaryFit::NONE;
    entry->date = summary["date"].get<long long>();
    entry->peaks.cpuUser = summary["cpu_peak"].get<double>();
    entry->peaks.memoryUsed = summary["memory_peak"].get<double>();
    entry->peaks.diskBusy = summary["disk_peak"].get<double>();
    entry->peaks.networkBytes = summary["network_peak"].get<double>();
    entry->records = summary["records"].get<long long>();
    entry->cpuUserMean = summary["cpu_user_mean"].get<double>();
    entry->cpuPasses = summary["cpu_passes"].get<long long>();
    entry->cpuExpected = summary["cpu_expected"].get<long long>();
    if (summary.contains("partial_copy") && summary["partial_copy"].is_string())
        entry->partialCopy = summary["partial_copy"].get<std::string>();
    if (summary.contains("made_at") && summary["made_at"].is_number_integer())
        entry->madeAt = std::max(0LL, summary["made_at"].get<long long>());
    if (summary.contains("notes") && summary["notes"].is_string())
        entry->notes = summary["notes"].get<std::string>().substr(0, 64);
    // A page made before its findings were kept is made again.
    DayFindings found;
    if (!summary.contains("crossed") || !findingsFromJson(summary["crossed"], &found) || !summary.contains("last") ||
        !summary["last"].is_number_integer())
        return SummaryFit::NONE;
    entry->found = std::move(found);
    entry->lastRecord = summary["last"].get<long long>();
    if (summary.contains("date_problem") && summary["date_problem"].is_string())
        entry->dateProblem = summary["date_problem"].get<std::string>().substr(0, 256);
    entry->etag = copy.etag;
    entry->readable = true;
    // A page made before its neighbours changed links to the wrong days.
    return linksMatch(summary, entry->links) ? SummaryFit::WHOLE : SummaryFit::RELINK;
}

SummaryFit summaryOfUpToDatePage(SharedTree& shared, const TreeFile& copy, DayEntry* entry) {
    std::string line;
    {
        JobGate::Held held(shared.requests);
        if (!shared.tree.pageSummaryLine(copy, entry->pagePath, &line)) return SummaryFit::NONE;
    }
    return figuresFromSummary(summaryOfLine(line), copy, entry);
}

// ENTRY's place in the tree and its links, without the figures of a summary.
DayEntry unreadEntry(const DayEntry& entry) {
    DayEntry unread;
    unread.machine = entry.machine;
    unread.year = entry.year;
    unread.copyName = entry.copyName;
    unread.pagePath = entry.pagePath;
    unread.pageHref = entry.pageHref;
    unread.links = entry.links;
    return unread;
}

// A day's page is read whole only up to this to be relinked; a larger one
// (a hostile day's) is made again instead.
constexpr size_t RELINK_READ_MAX = 64u << 20;

}  // namespace

bool relinkedPage(const std::string& page, const TreeFile& copy, const PageLinks& links, std::string* relinked) {
    size_t begin, end;
    if (!secondLineBounds(page, &begin, &end)) return false;
    json summary = summaryOfLine(page.substr(begin, end - begin));
    DayEntry scratch;
    if (figuresFromSummary(summary, copy, &scratch) == SummaryFit::NONE) return false;
    const std::string navOpen = "<nav class=\"days\">", navClose = "</nav>\n";
    size_t nav = page.find(navOpen, end);
    size_t navEnd = nav == std::string::npos ? std::string::npos : page.find(navClose, nav);
    if (navEnd == std::string::npos) return false;
    summary["previous"] = links.previousHref;
    summary["next"] = links.nextHref;
    relinked->assign(page, 0, begin);
    relinked->append(SUMMARY_OPEN + commentSafeJson(summary) + SUMMARY_CLOSE);
    relinked->append(page, end, nav - end);
    relinked->append(pageNavigation(links));
    relinked->append(page, navEnd + navClose.size(), std::string::npos);
    return true;
}

namespace {

// The page of a day whose figures are known, its navigation replaced: a
// read and a write instead of the copy's reading and drawing. False when
// the page is not one to be relinked (the caller makes it again).
bool relinkPage(SharedTree& shared, const TreeFile& copy, const DayEntry& entry) {
    std::string page, relinked, error;
    {
        JobGate::Held held(shared.requests);
        if (!shared.tree.readPage(entry.pagePath, RELINK_READ_MAX, &page, &error)) return false;
    }
    if (!relinkedPage(page, copy, entry.links, &relinked)) return false;
    JobGate::Held held(shared.requests);
    return shared.tree.writePage(entry.pagePath, relinked, &error);
}

json daySummary(const DayEntry& entry) {
    json summary = {{"date", entry.date},
                    {"records", entry.records},
                    {"cpu_user_mean", entry.cpuUserMean},
                    {"cpu_passes", entry.cpuPasses},
                    {"cpu_expected", entry.cpuExpected},
                    {"cpu_peak", entry.peaks.cpuUser},
                    {"memory_peak", entry.peaks.memoryUsed},
                    {"disk_peak", entry.peaks.diskBusy},
                    {"network_peak", entry.peaks.networkBytes},
                    {"previous", entry.links.previousHref},
                    {"next", entry.links.nextHref},
                    {"crossed", findingsJson(entry.found)},
                    {"last", entry.lastRecord}};
    if (!entry.dateProblem.empty()) summary["date_problem"] = entry.dateProblem;
    if (!entry.etag.empty()) summary["etag"] = entry.etag;
    if (!entry.partialCopy.empty()) summary["partial_copy"] = entry.partialCopy;
    if (entry.madeAt > 0) summary["made_at"] = entry.madeAt;
    if (!entry.notes.empty()) summary["notes"] = entry.notes;
    return summary;
}

// A machine's page carries the summaries of its days whose copies have
// entity tags: one read of it stands for one of each day's page, so a run
// over a bucket asks for what changed and one object per machine.
// A machine has at most MAX_COPIES_PER_MACHINE days (listingbound.h), each
// under 2 KiB of summary and row: a larger page is not read, and its days'
// pages are asked one by one instead.
constexpr size_t MACHINE_SUMMARY_READ_MAX = 8u << 20;

// A day's key among a machine page's summaries.
std::string summaryKey(const DayEntry& day) { return day.year + "/" + day.copyName; }

std::string machineSummaryLine(const std::vector<DayEntry>& days, long long now) {
    json known = json::object();
    // The overview reads the hours of a machine's newest two dates only: the
    // older days' are left out, so that a year of days stays a small line.
    long long newest = 0;
    const long long latestAllowed = dayNumber(localDateOf(now)) + 1;  // not a clock far ahead
    for (const DayEntry& d : days)
        if (d.readable && dayNumber(d.date) <= latestAllowed) newest = std::max(newest, dayNumber(d.date));
    for (const DayEntry& d : days) {
        if (!d.readable || !d.incomplete.empty() || d.etag.empty()) continue;
        if (dayNumber(d.date) >= newest - 1) {
            known[summaryKey(d)] = daySummary(d);
            continue;
        }
        DayEntry older = d;
        older.found.hours.clear();
        known[summaryKey(d)] = daySummary(older);
    }
    return SUMMARY_OPEN + commentSafeJson({{"days", known}}) + SUMMARY_CLOSE;
}

// The days of machine page's summary, by YEAR/NAME; empty when there is none.
json machineSummary(StorageTree& tree, const std::string& machine) {
    std::string text, error, line;
    if (!tree.listed(machinePagePath(machine)) ||
        !tree.readPage(machinePagePath(machine), MACHINE_SUMMARY_READ_MAX, &text, &error))
        return json::object();
    size_t begin, end;
    if (!secondLineBounds(text, &begin, &end)) return json::object();
    json summary = summaryOfLine(text.substr(begin, end - begin), MACHINE_SUMMARY_READ_MAX);
    if (!summary.is_object() || !summary.contains("days") || !summary["days"].is_object()) return json::object();
    return summary["days"];
}

// The day's notifications from its stored notification copy, when there is
// one, drawn as an error log's (--errors in file mode). One that cannot be
// read leaves the day drawn without; the machine's line of its window's
// copies says it (a line here too would be said again only when the page
// is made again).
void drawStoredNotifications(SharedTree& shared, const TreeFile& copy, DayReport& day, DayEntry* entry) {
    NotificationCopy notes;
    std::string error;
    bool read;
    {
        JobGate::Held held(shared.requests);
        read = readDayNotificationCopy(shared.tree, copy, shared.notificationCopies, &notes, &error);
    }
    if (!read) return;
    entry->notes = notificationCopyMark(notes);
    // The copy is the machine's own (stored under its certificate's name),
    // of the day's date alone: its records whatever name they give.
    day.errorLogRead = true;
    day.notifications = std::move(notes.newest);
}

// Reads the copy and writes its page; false when the copy could not be read
// to its end (a page is still made when its header was read).
// Whether a later run reads FOUND back from a page's summary.
bool readsBack(const DayFindings& found) {
    DayFindings probe;
    return findingsFromJson(findingsJson(found), &probe);
}

// ENTRY's summary line as a later run reads it back: within MAXBYTES (what
// a page's start, read up to DAY_SUMMARY_MAX, holds of it) and within the
// bounds of each name. A hostile copy can name devices longer than any
// real one, or in text that escapes to six bytes a character (see
// commentSafeJson): such findings are cut, the unreadable ones, then the
// who texts, then the least of them, so that the page is not drawn again
// every run. The entry is cut with the line, so this run's overview says
// what the later ones will.
std::string fittedSummaryLine(DayEntry* entry, size_t maxBytes) {
    std::vector<Finding>& findings = entry->found.findings;
    std::erase_if(findings, [](const Finding& f) { return !readsBack(DayFindings{{f}, {}}); });
    if (!readsBack(entry->found)) entry->found.hours.clear();
    for (;;) {
        std::string line = SUMMARY_OPEN + commentSafeJson(daySummary(*entry)) + SUMMARY_CLOSE;
        if (line.size() <= maxBytes) return line;
        bool cut = false;
        for (Finding& f : findings)
            if (!f.who.empty()) f.who.clear(), cut = true;
        if (cut) continue;
        if (!findings.empty()) findings.pop_back();
        else if (!entry->found.hours.empty()) entry->found.hours.clear();
        else return line;  // nothing of the copy's own text is left to cut
    }
}

// The tree's calls hold a request's share and the reading and the drawing a
// job's: a day's page is fetched, drawn and written while others are.
bool makePage(SharedTree& shared, const TreeFile& copy, DayEntry* entry, long long now) {
    StorageTree& tree = shared.tree;
    const std::string copyLocation = tree.location(copy.path());
    std::string error;
    int fd;
    {
        JobGate::Held held(shared.requests);
        fd = tree.openCopy(copy, &error);
    }
    // A job's share from here until the day's series are done with.
    auto drawn = std::make_unique<JobGate::Held>(shared.drawing);
    // The page is drawn from this vector's one day: a day copied into the
    // page's list would hold its series twice, as much again as the day.
    std::vector<DayReport> pageDays(1);
    DayReport& day = pageDays.front();
    // With --csv, the day's records go to its own tables as they are read.
    std::unique_ptr<CsvWriter> csv;
    if (!shared.csvDirectory.empty() && fd >= 0) {
        csv = std::make_unique<CsvWriter>();
        std::string csvError;
        if (!csv->open(csvDirectoryOf(shared.csvDirectory, copy), &csvError)) {
            entry->problems.emplace_back(csvDirectoryOf(shared.csvDirectory, copy), csvError);
            csv.reset();
        }
    }
    bool ok = fd >= 0 && readDay(fd, copyLocation, &day, csv.get(), &error);
    if (!ok) {
        entry->problems.emplace_back(copyLocation, error);
        entry->incomplete = error;
    }
    std::string csvError;
    if (csv && !csv->close(&csvError)) {
        entry->problems.emplace_back(csvDirectoryOf(shared.csvDirectory, copy), csvError);
        ok = false;
    }
    // A copy past the text's bounds is damaged as a whole: what came
    // before the bound is no day to be drawn.
    if (!day.sawHeader || day.damaged) return false;
    day.path = copyLocation;
    drawStoredNotifications(shared, copy, day, entry);
    // The store files the copy by its name's date, and the links follow it:
    // a header that says another is named, and the name's stands.
    const long long nameDate = dateInCopyName(copy.name);
    entry->date = nameDate != 0 ? nameDate : day.header.date;
    if (nameDate != 0 && nameDate != day.header.date)
        entry->dateProblem = "dates disagree: header " + isoDate(day.header.date) + ", name " + isoDate(nameDate);
    entry->found = dayFindings(day);
    entry->lastRecord = day.records > 0 ? day.lastTimestamp : 0;
    entry->records = day.records;
    entry->cpuUserMean = day.cpuUserMean.summary.mean();
    entry->cpuPasses = loggedPasses(day.cpuTimes);
    entry->cpuExpected = expectedCpuPasses(day);
    entry->peaks = dayPeaks(day);
    entry->readable = true;
    entry->partialCopy = partialCopyLabel(day);
    entry->madeAt = day.partialCopy ? day.madeAt : 0;
    // A page of a copy that could not be read whole is made again next time.
    if (ok) entry->etag = copy.etag;
    std::string page = renderReportPage(pageDays, entry->links, now);
    // The day's series are done with before the page is written, and its
    // job's share given to the next day.
    pageDays.clear();
    pageDays.shrink_to_fit();
    drawn.reset();
    const size_t firstLine = page.find('\n') + 1;
    page.insert(firstLine, fittedSummaryLine(entry, DAY_SUMMARY_MAX - firstLine - 1) + "\n");
    JobGate::Held held(shared.requests);
    if (!tree.writePage(entry->pagePath, page, &error)) {
        entry->problems.emplace_back(tree.location(entry->pagePath), error);
        return false;
    }
    if (!ok) tree.markPageOutdated(copy, entry->pagePath);
    return ok;
}

// The days of a machine follow each other in the listing (by year, then
// name: the date is in the name). Links are relative to the page's own
// directory, MACHINE/YEAR/. The previous day is known when a page is made
// and stays (a page is relinked only when a day comes in before it); the
// next is the machine page's row after the day, so a new day writes no page
// of the days before it.
PageLinks neighbourLinks(const std::vector<TreeFile>& files, size_t at) {
    PageLinks links;
    links.indexHref = "../../index.html";
    links.machineHref = "../index.html";
    links.copyHref = uriEncode(files[at].name, false);
    auto href = [&](const TreeFile& f) {
        return f.year == files[at].year ? uriEncode(dayPageName(f.name), false)
                                        : "../" + uriEncode(f.year + "/" + dayPageName(f.name), true);
    };
    auto label = [](const TreeFile& f) { return f.name.substr(0, f.name.size() - COPY_SUFFIX.size()); };
    for (size_t k = at; k-- > 0;) {
        if (files[k].machine != files[at].machine) break;
        if (!endsWith(files[k].name, COPY_SUFFIX)) continue;
        links.previousHref = href(files[k]);
        links.previousLabel = label(files[k]);
        break;
    }
    links.nextHref = links.machineHref + "#" + dayAfterAnchor(files[at].year, files[at].name);
    links.nextLabel = "next day";
    return links;
}

// Whether the day's stored notification copy is not what the page of ENTRY
// (its figures from a summary) drew. Asked of a machine's newest two days
// only: the daemon sends the notifications of the day it is in.
bool notesChanged(SharedTree& shared, const TreeFile& copy, const DayEntry& entry) {
    NotificationCopy notes;
    std::string error;
    JobGate::Held held(shared.requests);
    const bool read = readDayNotificationCopy(shared.tree, copy, shared.notificationCopies, &notes, &error);
    return (read ? notificationCopyMark(notes) : std::string()) != entry.notes;
}

// makePage, where nothing a copy holds stops the run: what escapes the
// reader's bounds (memory, a library's exception) is that copy's one line.
bool reportCopy(SharedTree& shared, const TreeFile& copy, DayEntry* entry, long long now) {
    try {
        return makePage(shared, copy, entry, now);
    } catch (const std::exception& e) {
        entry->incomplete = std::string("cannot be reported: ") + e.what();
        entry->problems.emplace_back(shared.tree.location(copy.path()), entry->incomplete);
    }
    entry->readable = false;
    return false;
}

// The finished day of 31 December is filed under the year it was sent in,
// the next one, while its last partial copy stays under its own: the
// finished day stands for both in the index.
void dropPartialCopiesOfFinishedDays(std::vector<DayEntry>& days) {
    std::set<std::pair<std::string, long long>> finished;
    for (const DayEntry& d : days)
        if (d.readable && d.partialCopy.empty()) finished.insert({d.machine, d.date});
    std::erase_if(days, [&](const DayEntry& d) {
        return d.readable && !d.partialCopy.empty() && finished.count({d.machine, d.date}) > 0;
    });
}

// Removes the overview's pages beyond the first PAGES, left by a larger
// fleet (only names the overview gives; a machine's directory is none).
bool removeLaterOverviewPages(StorageTree& tree, size_t pages) {
    std::vector<std::string> names;
    std::string error;
    if (!tree.listTop(LATER_OVERVIEW_PAGE_PREFIX, &names, &error)) {
        reportError(tree.location(""), error);
        return false;
    }
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
        size_t page;
        if (!isOverviewPageName(name, &page) || page < pages) continue;
        if (tree.remove(name, &error)) continue;
        reportError(tree.location(name), error);
        ok = false;
    }
    return ok;
}

// The overview's pages. A page whose place a machine's directory holds
// (a machine named index.html, left out of the run) is written under a name
// no machine can have, with one line: no machine stops the overview.
template <typename Pages>
bool writeOverviewPages(StorageTree& tree, const Pages& pages) {
    bool ok = true;
    for (const auto& [name, page] : pages) {
        std::string at = name, error;
        if (tree.placeIsDirectory(name)) {
            at = displacedOverviewPageName(name);
            reportError(tree.location(name), "a machine's directory holds the place of the overview's page; it is " +
                                                 tree.location(at));
            ok = false;
        }
        if (tree.writePage(at, page, &error)) continue;
        reportError(tree.location(at), error);
        ok = false;
    }
    return ok;
}

// The files of MACHINE among FILES (sorted by machine).
std::vector<TreeFile> machineFiles(const std::vector<TreeFile>& files, const std::string& machine) {
    auto begin = std::lower_bound(files.begin(), files.end(), machine,
                                  [](const TreeFile& f, const std::string& m) { return f.machine < m; });
    std::vector<TreeFile> out;
    for (auto at = begin; at != files.end() && at->machine == machine; ++at) out.push_back(*at);
    return out;
}

// Each row's notifications of the 24 hours to NOW from its machine's
// notification copies among FILES; false when one could not be read (its line said).
bool readRowsNotifications(StorageTree& tree, const std::vector<TreeFile>& files, MachineRow* rows, size_t count,
                           long long now) {
    bool ok = true;
    for (MachineRow* r = rows; r != rows + count; ++r) {
        const WindowNotifications found =
            readMachineNotifications(tree, machineFiles(files, r->machine), now - TROUBLE_WINDOW_SECONDS, now);
        r->notifications = notificationSummary(found, now);
        const std::string problem = notificationProblemText(found);
        if (problem.empty()) continue;
        reportError(tree.location(r->machine + "/"), problem);
        ok = false;
    }
    return ok;
}

// Where each machine's days are while the rest of the fleet is read: put
// aside (dayspill.h) once its days are done, or, when that failed, held.
struct SpilledMachine {
    DaySpill::Place place;
    bool held = false;
    std::vector<DayEntry> days;  // when held
};

// The machines' pages, and the overview (one runner) or the shard's state,
// from the rows of the machines read (ROWS, in machine order) and their days
// (SPILLED, the same order: each machine's in date order). A machine's page
// links to the overview's first page: a shard does not know on which page it
// will be.
bool writeFleetPages(StorageTree& tree, std::vector<MachineRow> rows, const std::vector<SpilledMachine>& spilled,
                     const DaySpill& spill, const StorageRun& run, ListedStorage& listed) {
    bool ok = true;
    std::string error;
    auto write = [&](const std::string& path, const std::string& page) {
        if (tree.writePage(path, page, &error)) return;
        reportError(tree.location(path), error);
        ok = false;
    };
    const size_t fresh = rows.size();
    for (MachineRow& r : listed.kept) rows.push_back(std::move(r));
    // The notifications of the window the overview will read.
    const long long windowEnd = troubleWindowEnd(rows, run.now);
    if (!readRowsNotifications(tree, listed.files, rows.data(), fresh, windowEnd)) ok = false;
    // The page's flags need the fleet's newest day; a shard knows its own.
    std::vector<MachineRow> ranked = rows;
    rankRows(ranked, run.now);
    std::map<std::string, const MachineRow*> rowOf;
    for (const MachineRow& r : ranked) rowOf[r.machine] = &r;
    // Each machine's page made and put as a task of its own (a request at
    // a time each), its days taken back from where they were put aside; the
    // lines in the machines' order.
    std::vector<std::string> failures(fresh);
    runJobs(fresh, std::max(1, run.storeRequests), [&](size_t m) {
        std::vector<DayEntry> taken;
        const std::vector<DayEntry>* own = &spilled[m].days;
        if (!spilled[m].held) {
            if (!spill.take(spilled[m].place, &taken, &failures[m])) return;
            own = &taken;
        }
        const MachineRow& row = *rowOf.at(rows[m].machine);
        // Read again for the list (the fleet's records are not all held at once).
        WindowNotifications notes;
        if (row.notifications.count > 0)
            notes = readMachineNotifications(tree, machineFiles(listed.files, row.machine),
                                             windowEnd - TROUBLE_WINDOW_SECONDS, windowEnd);
        std::string page = machinePage(row, *own, "../index.html", run.now, row.notifications.count > 0 ? &notes : nullptr);
        page.insert(page.find('\n') + 1, machineSummaryLine(*own, run.now) + "\n");
        taken.clear();
        taken.shrink_to_fit();
        if (!tree.writePage(machinePagePath(row.machine), page, &failures[m]) && failures[m].empty())
            failures[m] = "cannot write";
    });
    for (size_t m = 0; m < fresh; ++m) {
        if (failures[m].empty()) continue;
        const std::string& machine = rows[m].machine;
        reportError(tree.location(machinePagePath(machine)), failures[m]);
        listed.progress.again.insert(machine);
        ok = false;
    }
    settleMarkerProgress(listed, ranked);
    // A kept machine whose notifications the window no longer sees whole
    // has its page made again next run.
    for (size_t k = fresh; k < rows.size(); ++k)
        if (rowOf[rows[k].machine]->windowNotifications != rows[k].notifications)
            listed.progress.again.insert(rows[k].machine);
    // The state keeps what the pages say of each machine's silence.
    for (MachineRow& r : rows) r.silentSince = rowOf[r.machine]->silentSince;
    if (run.shards == 1) {
        const auto pages = overviewPages(ranked, run.now);
        if (!writeOverviewPages(tree, pages)) ok = false;
        if (!removeLaterOverviewPages(tree, pages.size())) ok = false;
    }
    // Last, so that a state names only machines whose pages were made (and,
    // followed markers, only once the overview shows them).
    if (run.shards > 1 || listed.followsMarkers)
        write(shardStatePath(run.shard, run.shards),
              shardStateText(run.shard, run.shards, rows, listed.followsMarkers ? &listed.progress : nullptr));
    return ok;
}

// The overview from the states the shards wrote; a state missing or not
// to be trusted is one line, and the overview is made of the others.
int assembleOverview(StorageTree& tree, int shards, long long now) {
    int status = REPORT_OK;
    std::vector<MachineRow> rows;
    for (int s = 0; s < shards; ++s) {
        const std::string path = shardStatePath(s, shards);
        std::string error;
        std::vector<MachineRow> own;
        if (!readShardStateOf(tree, s, shards, &own, &error)) {
            reportError(tree.location(path), error);
            status = REPORT_INPUT_FAILED;
            continue;
        }
        for (MachineRow& r : own) rows.push_back(std::move(r));
    }
    rankRows(rows, now);
    const auto pages = overviewPages(rows, now);
    if (!writeOverviewPages(tree, pages)) status = REPORT_INPUT_FAILED;
    if (!removeLaterOverviewPages(tree, pages.size())) status = REPORT_INPUT_FAILED;
    return status;
}

}  // namespace

int runStorageReport(StorageTree& tree, const StorageRun& given) {
    // One clock for the whole run: every page says the same moment.
    StorageRun run = given;
    if (run.now == 0) run.now = static_cast<long long>(time(nullptr));
    if (run.assemble > 0) return assembleOverview(tree, run.assemble, run.now);
    ListedStorage listed;
    std::vector<TreeFile>& files = listed.files;
    std::string error;
    if (!listStorage(tree, run, &listed, &error)) {
        reportError(tree.location(""), error);
        return REPORT_INPUT_FAILED;
    }
    // A shard's machines, whole: the links between days stay within one.
    if (run.shards > 1)
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const TreeFile& f) { return shardOf(f.machine, run.shards) != run.shard; }),
                    files.end());
    int status = tree.listingProblems() > 0 || listed.failed ? REPORT_INPUT_FAILED : REPORT_OK;
    // An overview page and a machine's directory of its name would take
    // each other's place: the machine is left out, with one line.
    std::string clashing;
    std::erase_if(files, [&](const TreeFile& f) {
        if (!machineNameIsAPageName(f.machine)) return false;
        if (f.machine != clashing)
            reportError(tree.location(f.machine), "skipped: a machine named as a page of the overview");
        clashing = f.machine;
        status = REPORT_INPUT_FAILED;
        return true;
    });
    // The copies, machine by machine (a machine's follow each other in the listing).
    std::vector<size_t> copyAt;
    for (size_t i = 0; i < files.size(); ++i)
        if (endsWith(files[i].name, COPY_SUFFIX)) copyAt.push_back(i);
    std::vector<size_t> machineOf(copyAt.size());
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t k = 0; k < copyAt.size(); ++k) {
        if (k == 0 || files[copyAt[k]].machine != files[copyAt[k - 1]].machine) spans.emplace_back(k, k);
        spans.back().second = k + 1;
        machineOf[k] = spans.size() - 1;
    }
    // A machine's days are held only from its first day's task to its last
    // one's: then its row is made, and its days are put aside for its page.
    struct Machine {
        std::once_flag started;
        std::atomic<size_t> left{0};
        std::vector<DayEntry> days;
        std::vector<SummaryFit> known;
    };
    std::vector<Machine> machines(spans.size());
    std::vector<MachineRow> rows(spans.size());
    std::vector<SpilledMachine> spilled(spans.size());
    DaySpill spill;
    for (size_t m = 0; m < spans.size(); ++m) machines[m].left = spans[m].second - spans[m].first;
    // As many tasks as either bound allows: a task waits for a request's
    // share or a job's, and the two go on beside each other.
    JobGate requests(run.storeRequests), drawing(run.jobs);
    SharedTree shared{tree, requests, drawing, run.csvDirectory, {}};
    for (const TreeFile& f : files)
        if (parseNotificationCopyName(f.name, nullptr)) shared.notificationCopies.insert(f.path());
    // Its days' places and links, and what its machine's page knows of
    // copies with entity tags (one request).
    auto start = [&](size_t m) {
        Machine& machine = machines[m];
        const auto [begin, end] = spans[m];
        machine.days.resize(end - begin);
        machine.known.assign(end - begin, SummaryFit::NONE);
        bool tagged = false;
        for (size_t k = begin; k < end; ++k) {
            const TreeFile& file = files[copyAt[k]];
            DayEntry& entry = machine.days[k - begin];
            entry.machine = file.machine;
            entry.year = file.year;
            entry.copyName = file.name;
            entry.pagePath = uploadNameOf({file.machine, file.year, dayPageName(file.name)});
            entry.pageHref = uriEncode(entry.pagePath, true);
            entry.links = neighbourLinks(files, copyAt[k]);
            tagged |= !file.etag.empty();
        }
        if (!tagged) return;
        json summaries;
        {
            JobGate::Held held(requests);
            summaries = machineSummary(tree, files[copyAt[begin]].machine);
        }
        for (size_t k = begin; k < end; ++k) {
            DayEntry& entry = machine.days[k - begin];
            auto at = summaries.find(summaryKey(entry));
            if (!files[copyAt[k]].etag.empty() && at != summaries.end() && tree.listed(entry.pagePath))
                machine.known[k - begin] = figuresFromSummary(*at, files[copyAt[k]], &entry);
        }
    };
    // Its days in date order (the file name decides among equal dates), its
    // row, and its days put aside.
    auto finish = [&](size_t m) {
        std::vector<DayEntry>& own = machines[m].days;
        std::stable_sort(own.begin(), own.end(), [](const DayEntry& a, const DayEntry& b) { return a.date < b.date; });
        dropPartialCopiesOfFinishedDays(own);
        rows[m] = machineFacts(own.data(), own.data() + own.size(), run.now);
        // The row's latest day gives only its figures, and its window's
        // days only their dates, times and what crossed (overview.h).
        rows[m].latest.found = {};
        rows[m].latest.links = {};
        for (DayEntry& w : rows[m].windowDays) {
            DayEntry kept;
            kept.date = w.date;
            kept.readable = w.readable;
            kept.partialCopy = std::move(w.partialCopy);
            kept.madeAt = w.madeAt;
            kept.lastRecord = w.lastRecord;
            kept.found = std::move(w.found);
            w = std::move(kept);
        }
        std::string spillError;
        if (!spill.put(own, &spilled[m].place, &spillError)) {
            spilled[m].held = true;
            spilled[m].days = std::move(own);
        }
        own = {};
        machines[m].known = {};
    };
    std::vector<char> failed(copyAt.size(), 0);
    std::vector<std::vector<std::pair<std::string, std::string>>> problems(copyAt.size());
    runJobs(copyAt.size(), std::max({1, run.jobs, run.storeRequests}), [&](size_t k) {
        const size_t m = machineOf[k];
        Machine& machine = machines[m];
        std::call_once(machine.started, start, m);
        const size_t t = k - spans[m].first;
        DayEntry& day = machine.days[t];
        const TreeFile& copy = files[copyAt[k]];
        // Each machine's newest two days (they follow each other in name order).
        const bool newest = k + 2 >= spans[m].second;
        SummaryFit fit = machine.known[t] != SummaryFit::NONE ? machine.known[t] : summaryOfUpToDatePage(shared, copy, &day);
        // A page that drew another state of the day's notifications is made again.
        if (fit != SummaryFit::NONE && newest && notesChanged(shared, copy, day)) {
            fit = SummaryFit::NONE;
            day = unreadEntry(day);
        }
        // A day whose tables are asked for and missing is read again.
        const bool tablesMissing = !run.csvDirectory.empty() && !csvTablesExist(run.csvDirectory, copy);
        if (tablesMissing ||
            !(fit == SummaryFit::WHOLE || (fit == SummaryFit::RELINK && relinkPage(shared, copy, day)))) {
            // Made from the copy alone, as if no summary had been read.
            if (fit == SummaryFit::RELINK) day = unreadEntry(day);
            if (!reportCopy(shared, copy, &day, run.now)) failed[k] = 1;
        }
        problems[k] = std::move(day.problems);
        day.problems.clear();
        if (machine.left.fetch_sub(1) == 1) finish(m);
    });
    // The lines in the order of the copies, however the jobs took them.
    for (size_t k = 0; k < copyAt.size(); ++k) {
        for (const auto& [what, message] : problems[k]) reportError(what, message);
        if (failed[k]) status = REPORT_INPUT_FAILED, listed.progress.again.insert(files[copyAt[k]].machine);
    }
    problems = {};
    if (!writeFleetPages(tree, std::move(rows), spilled, spill, run, listed)) status = REPORT_INPUT_FAILED;
    return status;
}

int runStorageReport(const std::string& storage, const S3StorageOptions& s3, long long maxBytes,
                     const StorageRun& run) {
    if (!looksLikeS3Url(storage)) return runStorageReport(*directoryTree(storage, maxBytes), run);
    std::string bucket;
    parseS3Url(storage, &bucket);
    // The bucket is reached with the credentials of the file or the environment.
    S3Credentials credentials;
    std::string error;
    if (!loadS3Credentials(s3.credentialsFile, &credentials, &error)) {
        reportError(storage, error);
        return REPORT_INPUT_FAILED;
    }
    S3Client client(s3SettingsFor(bucket, s3), credentials);
    return runStorageReport(*bucketTree(client, maxBytes), run);
}
