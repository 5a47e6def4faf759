#pragma once

// A machine's page, MACHINE/index.html: its flags, sparklines of each day's
// peak and mean CPU, and its days newest first with links to their pages.

#include <string>
#include <vector>

#include "report/fleetday.h"
#include "report/overview.h"

// DAYS: the machine's, oldest first. OVERVIEW_HREF: the overview page that
// lists it, relative to the machine's page. NOW: the report's clock.
std::string machinePage(const MachineRow& row, const std::vector<DayEntry>& days, const std::string& overviewHref,
                        long long now);
