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

// Prints one line on standard error for every input that cannot be read or
// output that cannot be written, and goes on with the others; a ReportStatus.
int runFileReport(const FileReportRun& run);
