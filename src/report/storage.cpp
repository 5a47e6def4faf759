// The storage tree of the collector, MACHINE/YEAR/FILE.gz: a page beside
// each day's copy and an index of machines and days at the top.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "html.h"
#include "report.h"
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
    std::string pagePath, pageHref;
    long long date = 0;
    long long records = 0;
    double cpuUserMean = 0;
    bool readable = false;
};

std::vector<std::string> entries(const std::string& directory, bool directories) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        if (stat((directory + "/" + name).c_str(), &st) != 0) continue;
        if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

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

bool newerOrSame(const struct stat& page, const struct stat& copy) {
    if (page.st_mtim.tv_sec != copy.st_mtim.tv_sec) return page.st_mtim.tv_sec > copy.st_mtim.tv_sec;
    return page.st_mtim.tv_nsec >= copy.st_mtim.tv_nsec;
}

// The figures of a page made before, when it is still newer than its copy.
bool summaryOfUpToDatePage(const std::string& copyPath, DayEntry* entry) {
    struct stat copy, page;
    if (stat(copyPath.c_str(), &copy) != 0 || stat(entry->pagePath.c_str(), &page) != 0 || !newerOrSame(page, copy))
        return false;
    std::ifstream in(entry->pagePath);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    if (line.rfind(SUMMARY_OPEN, 0) != 0 || !endsWith(line, SUMMARY_CLOSE)) return false;
    json summary = json::parse(
        line.substr(SUMMARY_OPEN.size(), line.size() - SUMMARY_OPEN.size() - SUMMARY_CLOSE.size()), nullptr, false);
    if (!summary.is_object()) return false;
    for (const char* key : {"date", "records", "cpu_user_mean"})
        if (!summary.contains(key) || !summary[key].is_number()) return false;
    entry->date = summary["date"].get<long long>();
    entry->records = summary["records"].get<long long>();
    entry->cpuUserMean = summary["cpu_user_mean"].get<double>();
    entry->readable = true;
    return true;
}

// Reads the copy and writes its page; false when the copy could not be read
// to its end (a page is still made when its header was read).
bool makePage(const std::string& copyPath, DayEntry* entry) {
    DayReport day;
    std::string error;
    bool ok = readDay(copyPath, &day, nullptr, &error);
    if (!ok) reportError(copyPath, error);
    if (!day.sawHeader) return false;
    entry->date = day.header.date;
    entry->records = day.records;
    entry->cpuUserMean = day.cpuUserMean.summary.mean();
    entry->readable = true;
    json summary = {{"date", entry->date}, {"records", entry->records}, {"cpu_user_mean", entry->cpuUserMean}};
    std::string page = renderReportPage({day});
    page.insert(page.find('\n') + 1, SUMMARY_OPEN + summary.dump() + SUMMARY_CLOSE + "\n");
    // A page of a copy that could not be read whole is made again next time.
    if (!writeFileWhole(entry->pagePath, page, &error)) {
        reportError(entry->pagePath, error);
        return false;
    }
    if (!ok) {
        struct stat copy;
        if (stat(copyPath.c_str(), &copy) == 0) {
            timespec times[2] = {copy.st_mtim, {copy.st_mtim.tv_sec - 1, copy.st_mtim.tv_nsec}};
            utimensat(AT_FDCWD, entry->pagePath.c_str(), times, 0);
        }
    }
    return ok;
}

std::string indexPage(const std::vector<DayEntry>& days) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>quarld reports</title><style>"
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
               "<th>records</th><th>mean CPU user %</th></tr>\n";
        for (size_t k = i; k < end; ++k) {
            const DayEntry& d = days[k];
            std::string label = d.date ? std::to_string(d.date) : d.copyName;
            if (!d.readable) {
                out += "<tr class=\"day\"><td>" + escapeXml(label) + "</td><td colspan=\"2\">could not be read</td></tr>\n";
                continue;
            }
            char mean[32];
            snprintf(mean, sizeof mean, "%.1f", d.cpuUserMean);
            out += "<tr class=\"day\"><td><a href=\"" + escapeXml(d.pageHref) + "\">" + escapeXml(label) +
                   "</a></td><td>" + std::to_string(d.records) + "</td><td>" + mean + "</td></tr>\n";
        }
        out += "</table></section>\n";
        i = end;
    }
    if (days.empty()) out += "<p>No day's files in this tree.</p>\n";
    return out + "</body></html>\n";
}

}  // namespace

int runStorageReport(const std::string& directory) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        reportError(directory, "not a directory");
        return REPORT_INPUT_FAILED;
    }
    int status = REPORT_OK;
    std::vector<DayEntry> days;
    for (const std::string& machine : entries(directory, true))
        for (const std::string& year : entries(directory + "/" + machine, true))
            for (const std::string& name : entries(directory + "/" + machine + "/" + year, false)) {
                if (!endsWith(name, COPY_SUFFIX)) continue;
                DayEntry entry;
                entry.machine = machine;
                entry.year = year;
                entry.copyName = name;
                std::string folder = directory + "/" + machine + "/" + year + "/";
                std::string pageName = name.substr(0, name.size() - 3) + ".html";
                entry.pagePath = folder + pageName;
                entry.pageHref = percentEncoded(machine) + "/" + percentEncoded(year) + "/" + percentEncoded(pageName);
                if (!summaryOfUpToDatePage(folder + name, &entry) && !makePage(folder + name, &entry))
                    status = REPORT_INPUT_FAILED;
                days.push_back(std::move(entry));
            }
    // Days of a machine in date order (the file name decides among equal dates).
    std::stable_sort(days.begin(), days.end(), [](const DayEntry& a, const DayEntry& b) {
        if (a.machine != b.machine) return a.machine < b.machine;
        return a.date < b.date;
    });
    std::string error;
    if (!writeFileWhole(directory + "/index.html", indexPage(days), &error)) {
        reportError(directory + "/index.html", error);
        status = REPORT_INPUT_FAILED;
    }
    return status;
}
