#pragma once

// Reading a machine's stored notification copies
// (MACHINE/YEAR/NAME.YYYYMMDD.notifications.gz) from the storage tree, for
// the pages that list them.

#include <vector>

#include "report/notificationwindow.h"
#include "report/storagetree.h"

// A machine's notifications within the window from its files in TREE
// (FILES: the machine's, as list() or listMachine() gives them): the copies of
// the local days from the day before FROM_SECONDS to the day after
// TO_SECONDS are read, each at most MAX_NOTIFICATION_COPY_GZIP_BYTES; one
// that cannot be read or parsed counts in unreadable.
WindowNotifications readMachineNotifications(StorageTree& tree, const std::vector<TreeFile>& files,
                                             long long fromSeconds, long long toSeconds);
