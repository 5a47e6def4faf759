#pragma once

// Day's files given on the command line, drawn as one page (--html) and
// written as tables (--csv), with the error log's records as markers.

#include <string>
#include <vector>

struct FileReportRun {
    std::vector<std::string> files;  // day's files, plain or gzip copies
    std::string htmlFile;            // the page to write; empty: none
    std::string csvDirectory;        // where cpu.csv and the others go; empty: none
    std::string errorLog;            // daemon.error.log; empty: none
};

// The link from the page at PAGE to the day's file at FILE: its name,
// encoded, when the file lies in the page's own directory (both resolved,
// symbolic links followed), so that the page and its file can be moved or
// served together; empty for a file anywhere else, whose path is then
// shown as text (a link up or across the report host's tree would break as
// soon as the page is copied or served on its own).
std::string linkBesidePage(const std::string& file, const std::string& page);

// Prints one line on standard error for every input that cannot be read or
// output that cannot be written, and goes on with the others; a ReportStatus.
int runFileReport(const FileReportRun& run);
