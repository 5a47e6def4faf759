/*
 * Reads the given files into days and writes them as CSV, as one HTML page, or both. Each file is
 * read once, and its rows go to the CSV writer during that same read. A failure is reported and
 * remembered in the status, while the rest of the run goes on. The error log's records and the
 * file links are added to the days after reading, before the page is rendered.
 */
#include "report/filereport.h"

#include <filesystem>
#include <system_error>

#include "objectstore/uriencode.h"

#include "report/csv.h"
#include "report/dayreading.h"
#include "report/errorlogreader.h"
#include "report/html.h"
#include "report/reportfile.h"
#include "report/reportline.h"

namespace {

// Gives each day the error log's records of its machine and date.
bool attachNotifications(const std::string& errorLog, std::vector<DayReport>& days) {
    std::vector<long long> dates;
    for (const DayReport& d : days) dates.push_back(d.header.date);
    std::vector<Notification> records;
    std::string error;
    // The log is read once for all the dates; the loop below then also matches the machine.
    if (!readErrorLog(errorLog, dates, &records, &error)) {
        reportError(errorLog, error);
        return false;
    }
    for (DayReport& d : days) {
        // Set even when no record matches, so a day without records differs from one whose log
        // could not be read.
        d.errorLogRead = true;
        for (const Notification& n : records)
            if (n.date == d.header.date && n.machine == d.header.machine) d.notifications.push_back(n);
    }
    return true;
}

}  // namespace

std::string linkBesidePage(const std::string& file, const std::string& page) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path filePath(file), pagePath(page);
    if (!fs::is_regular_file(filePath, error) || filePath.filename().empty()) return "";
    // Resolving both parents makes different spellings of one directory compare equal. Only the
    // parent is resolved, so a file that is itself a link keeps its own name.
    const fs::path fileDirectory = fs::weakly_canonical(fs::absolute(filePath, error).parent_path(), error);
    if (error) return "";
    const fs::path pageDirectory = fs::weakly_canonical(fs::absolute(pagePath, error).parent_path(), error);
    if (error || fileDirectory != pageDirectory) return "";
    return uriEncode(filePath.filename().string(), false);
}

int runFileReport(const FileReportRun& run) {
    int status = REPORT_OK;
    CsvWriter csv;
    std::string error;
    bool writeCsv = !run.csvDirectory.empty();
    // An output that cannot be written does not keep the other from being made.
    if (writeCsv && !csv.open(run.csvDirectory, &error)) {
        reportError(run.csvDirectory, error);
        status = REPORT_INPUT_FAILED;
        // Keeps the reads below from getting a writer that did not open, and skips its close.
        writeCsv = false;
    }
    std::vector<DayReport> days;
    for (const std::string& path : run.files) {
        DayReport day;
        if (!readDay(path, &day, writeCsv ? &csv : nullptr, &error)) {
            reportError(path, error);
            status = REPORT_INPUT_FAILED;
        }
        // A file whose header was read is shown up to its fault.
        if (day.sawHeader && !run.htmlFile.empty()) days.push_back(std::move(day));
    }
    if (writeCsv && !csv.close(&error)) {
        reportError(run.csvDirectory, error);
        status = REPORT_INPUT_FAILED;
    }
    // Without a page the error log is not read at all.
    if (run.htmlFile.empty()) return status;
    if (!run.errorLog.empty() && !attachNotifications(run.errorLog, days)) status = REPORT_INPUT_FAILED;
    for (DayReport& d : days) d.fileHref = linkBesidePage(d.path, run.htmlFile);
    // A page of one day links its file in its navigation too, as a stored day's does.
    PageLinks links;
    if (days.size() == 1) links.copyHref = days[0].fileHref;
    // The page is written even when some files or the error log failed.
    if (!writeFileWhole(run.htmlFile, renderReportPage(days, links), &error)) {
        reportError(run.htmlFile, error);
        status = REPORT_INPUT_FAILED;
    }
    return status;
}
