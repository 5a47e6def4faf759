// The storage tree of the collector, MACHINE/YEAR/FILE.gz: a page beside
// each day's copy and an index of machines and days at the top.
#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "html.h"
#include "report.h"
#include "storagetree.h"
#include "svg.h"

namespace {

using json = nlohmann::json;

const std::string COPY_SUFFIX = ".qlf.gz";
// The page's second line carries the few figures the index needs, so an
// up-to-date page is not read again as a whole.
const std::string SUMMARY_OPEN = "<!-- quarl-summary ";
const std::string SUMMARY_CLOSE = " -->";

struct DayEntry {
    std::string machine, year, copyName;  // path components below the tree
    std::string pagePath, pageHref;  // the page's path in the tree, and its link from the index
    long long date = 0;
    long long records = 0;
    double cpuUserMean = 0;
    long long cpuPasses = 0, cpuExpected = 0;  // logged and expected CPU passes
    bool readable = false;
    PageLinks links;  // to the machine's previous and next day and the index
    std::string incomplete;  // why the copy could not be read to its end
    std::string partialCopy;  // partialCopyLabel of the copy's day; empty for a finished day
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path component in a link: everything but unreserved characters as %XX.
std::string percentEncoded(const std::string& component) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : component) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
    return out;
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

// The figures of a page made before, when it is still up to date: the tree
// does not know it to be older than its copy and, where the copy has an
// entity tag, the summary names that tag.
bool summaryOfUpToDatePage(StorageTree& tree, const TreeFile& copy, DayEntry* entry) {
    std::string line;
    if (!tree.pageSummaryLine(copy, entry->pagePath, &line)) return false;
    if (line.rfind(SUMMARY_OPEN, 0) != 0 || !endsWith(line, SUMMARY_CLOSE)) return false;
    json summary = json::parse(
        line.substr(SUMMARY_OPEN.size(), line.size() - SUMMARY_OPEN.size() - SUMMARY_CLOSE.size()), nullptr, false);
    if (!summary.is_object()) return false;
    for (const char* key : {"date", "records"})
        if (!summary.contains(key) || !summary[key].is_number_integer()) return false;
    if (!summary.contains("cpu_user_mean") || !summary["cpu_user_mean"].is_number()) return false;
    if (!copy.etag.empty() && summary.value("etag", json()) != copy.etag) return false;
    // A page made before its neighbours changed links to the wrong days.
    if (summary.value("previous", json()) != entry->links.previousHref ||
        summary.value("next", json()) != entry->links.nextHref)
        return false;
    if (!summary.contains("cpu_passes") || !summary["cpu_passes"].is_number() || !summary.contains("cpu_expected") ||
        !summary["cpu_expected"].is_number())
        return false;
    entry->date = summary["date"].get<long long>();
    entry->records = summary["records"].get<long long>();
    entry->cpuUserMean = summary["cpu_user_mean"].get<double>();
    entry->cpuPasses = summary["cpu_passes"].get<long long>();
    entry->cpuExpected = summary["cpu_expected"].get<long long>();
    if (summary.contains("partial_copy") && summary["partial_copy"].is_string())
        entry->partialCopy = summary["partial_copy"].get<std::string>();
    entry->readable = true;
    return true;
}

// Reads the copy and writes its page; false when the copy could not be read
// to its end (a page is still made when its header was read).
bool makePage(StorageTree& tree, const TreeFile& copy, DayEntry* entry) {
    const std::string copyLocation = tree.location(copy.path());
    DayReport day;
    std::string error;
    int fd = tree.openCopy(copy, &error);
    bool ok = fd >= 0 && readDay(fd, copyLocation, &day, nullptr, &error);
    if (!ok) {
        reportError(copyLocation, error);
        entry->incomplete = error;
    }
    if (!day.sawHeader) return false;
    day.path = copyLocation;
    entry->date = day.header.date;
    entry->records = day.records;
    entry->cpuUserMean = day.cpuUserMean.summary.mean();
    entry->cpuPasses = loggedPasses(day.cpuTimes);
    entry->cpuExpected = expectedCpuPasses(day);
    entry->readable = true;
    entry->partialCopy = partialCopyLabel(day);
    json summary = {{"date", entry->date},
                    {"records", entry->records},
                    {"cpu_user_mean", entry->cpuUserMean},
                    {"cpu_passes", entry->cpuPasses},
                    {"cpu_expected", entry->cpuExpected},
                    {"previous", entry->links.previousHref},
                    {"next", entry->links.nextHref}};
    if (!entry->partialCopy.empty()) summary["partial_copy"] = entry->partialCopy;
    // A page of a copy that could not be read whole is made again next time.
    if (ok && !copy.etag.empty()) summary["etag"] = copy.etag;
    std::string page = renderReportPage({day}, entry->links);
    page.insert(page.find('\n') + 1, SUMMARY_OPEN + commentSafeJson(summary) + SUMMARY_CLOSE + "\n");
    if (!tree.writePage(entry->pagePath, page, &error)) {
        reportError(tree.location(entry->pagePath), error);
        return false;
    }
    if (!ok) tree.markPageOutdated(copy, entry->pagePath);
    return ok;
}

std::string pageName(const TreeFile& copy) { return copy.name.substr(0, copy.name.size() - 3) + ".html"; }

// The days of a machine follow each other in the listing (by year, then
// name: the date is in the name). Links are relative to the page's own
// directory, MACHINE/YEAR/.
PageLinks neighbourLinks(const std::vector<TreeFile>& files, size_t at) {
    PageLinks links;
    links.indexHref = "../../index.html";
    auto href = [&](const TreeFile& f) {
        return f.year == files[at].year ? percentEncoded(pageName(f))
                                        : "../" + percentEncoded(f.year) + "/" + percentEncoded(pageName(f));
    };
    auto label = [](const TreeFile& f) { return f.name.substr(0, f.name.size() - COPY_SUFFIX.size()); };
    for (size_t k = at; k-- > 0;) {
        if (files[k].machine != files[at].machine) break;
        if (!endsWith(files[k].name, COPY_SUFFIX)) continue;
        links.previousHref = href(files[k]);
        links.previousLabel = label(files[k]);
        break;
    }
    for (size_t k = at + 1; k < files.size(); ++k) {
        if (files[k].machine != files[at].machine) break;
        if (!endsWith(files[k].name, COPY_SUFFIX)) continue;
        links.nextHref = href(files[k]);
        links.nextLabel = label(files[k]);
        break;
    }
    return links;
}

// makePage, where nothing a copy holds stops the run: what escapes the
// reader's bounds (memory, a library's exception) is that copy's one line.
bool reportCopy(StorageTree& tree, const TreeFile& copy, DayEntry* entry) {
    try {
        return makePage(tree, copy, entry);
    } catch (const std::exception& e) {
        reportError(tree.location(copy.path()), std::string("cannot be reported: ") + e.what());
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

std::string indexPage(const std::vector<DayEntry>& days) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>quarld reports</title><style>"
        "body{font-family:sans-serif;margin:16px 24px;color:#222}h2{font-size:17px;margin-top:24px}"
        "table{border-collapse:collapse;font-size:13px}th,td{border:1px solid #ddd;padding:2px 8px;text-align:left}"
        "</style></head><body><h1>quarld reports</h1>\n";
    size_t i = 0;
    while (i < days.size()) {
        size_t end = i;
        std::vector<double> means;
        while (end < days.size() && days[end].machine == days[i].machine) {
            if (days[end].readable) means.push_back(days[end].cpuUserMean);
            ++end;
        }
        out += "<section class=\"machine\"><h2>" + escapeXml(days[i].machine) + "</h2>" +
               "<p>mean CPU user % per day " + renderSparklineSVG(means) + "</p>\n<table><tr><th>day</th>"
               "<th>records</th><th>mean CPU user % (over the logged passes of those expected)</th></tr>\n";
        for (size_t k = i; k < end; ++k) {
            const DayEntry& d = days[k];
            std::string label = d.date ? std::to_string(d.date) : d.copyName;
            if (!d.readable) {
                out += "<tr class=\"day\"><td>" + escapeXml(label) + "</td><td colspan=\"2\">could not be read</td></tr>\n";
                continue;
            }
            char mean[96];
            snprintf(mean, sizeof mean, "%.1f (over %lld of %lld passes)", d.cpuUserMean, d.cpuPasses, d.cpuExpected);
            std::string records = std::to_string(d.records);
            if (!d.incomplete.empty()) records += " (incomplete: " + escapeXml(d.incomplete) + ")";
            if (!d.partialCopy.empty()) label += " (" + d.partialCopy + ")";
            out += "<tr class=\"day\"><td><a href=\"" + escapeXml(d.pageHref) + "\">" + escapeXml(label) +
                   "</a></td><td>" + records + "</td><td>" + mean + "</td></tr>\n";
        }
        out += "</table></section>\n";
        i = end;
    }
    if (days.empty()) out += "<p>No day's files in this tree.</p>\n";
    return out + "</body></html>\n";
}

}  // namespace

int runStorageReport(StorageTree& tree) {
    std::vector<TreeFile> files;
    std::string error;
    if (!tree.list(&files, &error)) {
        reportError(tree.location(""), error);
        return REPORT_INPUT_FAILED;
    }
    int status = tree.listingProblems() > 0 ? REPORT_INPUT_FAILED : REPORT_OK;
    std::vector<DayEntry> days;
    for (size_t i = 0; i < files.size(); ++i) {
        const TreeFile& file = files[i];
        if (!endsWith(file.name, COPY_SUFFIX)) continue;
        DayEntry entry;
        entry.machine = file.machine;
        entry.year = file.year;
        entry.copyName = file.name;
        entry.pagePath = file.machine + "/" + file.year + "/" + pageName(file);
        entry.pageHref =
            percentEncoded(file.machine) + "/" + percentEncoded(file.year) + "/" + percentEncoded(pageName(file));
        entry.links = neighbourLinks(files, i);
        if (!summaryOfUpToDatePage(tree, file, &entry) && !reportCopy(tree, file, &entry)) status = REPORT_INPUT_FAILED;
        days.push_back(std::move(entry));
    }
    // Days of a machine in date order (the file name decides among equal dates).
    std::stable_sort(days.begin(), days.end(), [](const DayEntry& a, const DayEntry& b) {
        if (a.machine != b.machine) return a.machine < b.machine;
        return a.date < b.date;
    });
    dropPartialCopiesOfFinishedDays(days);
    if (!tree.writePage("index.html", indexPage(days), &error)) {
        reportError(tree.location("index.html"), error);
        status = REPORT_INPUT_FAILED;
    }
    return status;
}

int runStorageReport(const std::string& directory, long long maxBytes) {
    return runStorageReport(*directoryTree(directory, maxBytes));
}
