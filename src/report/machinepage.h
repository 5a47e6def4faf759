#pragma once

// A machine's page, MACHINE/index.html: its flags, sparklines of each day's
// peak and mean CPU, and its days newest first with links to their pages.

#include <string>
#include <vector>

#include "report/fleetday.h"
#include "report/notificationwindow.h"
#include "report/overview.h"

// DAYS: the machine's, oldest first. OVERVIEW_HREF: the overview page that
// lists it, relative to the machine's page. NOW: the report's clock.
// NOTIFICATIONS, when given: the machine's notifications of the window it was
// read for (readMachineNotifications), listed newest first below the flags
// with their counts by kind.
std::string machinePage(const MachineRow& row, const std::vector<DayEntry>& days, const std::string& overviewHref,
                        long long now, const WindowNotifications* notifications = nullptr);

// That list alone: a heading with the counts by kind and a table of the
// records, newest first, every text escaped; "" when there were none and
// no copy was unreadable.
std::string notificationsHtml(const WindowNotifications& notifications);
