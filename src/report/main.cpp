#include <cstdio>
#include <exception>

#include "report/report.h"
#include "report/reportline.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == "--help" || args[i] == "-h") {
            fputs(reportUsage().c_str(), stdout);
            return REPORT_OK;
        }
    }
    ReportOptions options;
    std::string error;
    if (!parseReportOptions(args, &options, &error)) {
        fprintf(stderr, "quarl-report: %s\n%s", error.c_str(), reportUsage().c_str());
        return REPORT_USAGE;
    }
    // What the bounds of the reader do not foresee (memory running out) is one
    // line and status 1, never an abort.
    try {
        return runReport(options);
    } catch (const std::exception& e) {
        reportError("stopped", e.what());
        return REPORT_INPUT_FAILED;
    }
}
