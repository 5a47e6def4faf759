#pragma once

#include <string>

#include "daemons/NetworkDaemon.h"

// One measurement pass: the resources whose jobs are due are measured, their
// thresholds counted and checked, and one measurement record appended.

// Major page faults of the last RAM reading, as a difference against the one before.
extern long long pageFaults;

// The pass's thread function (arg unused): measures every due job, resets
// their periods, and sets hasThreadCompleted when it ends.
void* takeMeasurementsThread(void* arg);

// Differences of a new disk reading against the previous one, paired by name
// (11 counters per disk); a disk without a previous reading gets 0s.
void diffDataBusByName(const long long* previous, const std::string* previousNames, int previousCount,
                       const long long* current, const std::string* currentNames, int currentCount,
                       long long* differences);
// Received/sent differences per interface (2 per interface), paired by name; a
// new interface keeps its name and gets 0s.
void diffNetworkByName(const NetworkInterfaceInformation& previous, const NetworkInterfaceInformation& current,
                       long long* differences, std::string* names);
