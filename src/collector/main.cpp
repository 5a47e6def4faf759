/*
 * Answers a request for help before parsing the options, so that it works even beside invalid
 * ones. Bad options exit with 2, otherwise runCollector() gives the exit status.
 */
#include <cstdio>

#include "collector/collector.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--help" || args[i] == "-h") {
            fputs(collectorUsage().c_str(), stdout);
            return 0;
        }
    CollectorOptions options;
    std::string error;
    if (!parseCollectorOptions(args, &options, &error)) {
        fprintf(stderr, "quarl-collector: %s\n%s", error.c_str(), collectorUsage().c_str());
        return 2;
    }
    return runCollector(options);
}
