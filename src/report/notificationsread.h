#pragma once

// Reading a machine's stored notification copies
// (MACHINE/YEAR/NAME.YYYYMMDD.notifications.gz) from the storage tree, for
// the pages that list them.

#include <set>
#include <string>
#include <vector>

#include "report/notificationwindow.h"
#include "report/storagetree.h"

// Of one machine, at most this many copies are read for a window (the
// newest dates first; a machine sends one a day, and the last day of a year
// may lie under two years): at most 8 × MAX_NOTIFICATION_COPY_GZIP_BYTES
// (2 MiB) fetched per machine. The others count in passedOver.
constexpr size_t MAX_NOTIFICATION_COPIES_READ = 8;

// A machine's notifications within the window from its files in TREE
// (FILES: the machine's, as list() or listMachine() gives them): the copies of
// the local days from the day before FROM_SECONDS to the day after
// TO_SECONDS are read, each at most MAX_NOTIFICATION_COPY_GZIP_BYTES; one
// that cannot be read or parsed counts in unreadable (the first one's
// location and reason in unreadableReason).
WindowNotifications readMachineNotifications(StorageTree& tree, const std::vector<TreeFile>& files,
                                             long long fromSeconds, long long toSeconds);

// The one line of a machine whose copies could not all be read ("" when
// they could): "2 notification copies not read (…): REASON".
std::string notificationProblemText(const WindowNotifications& found);

// The notification copy of the day of DAY_COPY (NAME.YYYYMMDD.qlf.gz) when
// the listing (LISTED: the paths of the notification copies listed) has
// one beside it, or under the next year for a 31 December: true with *copy
// read; false with *error empty when there is none, or set (the copy's
// location and why) when it cannot be read or parsed.
bool readDayNotificationCopy(StorageTree& tree, const TreeFile& dayCopy, const std::set<std::string>& listed,
                             NotificationCopy* copy, std::string* error);

// What tells one state of a day's notification copy from another: its
// day's count and its latest record's time ("12:1709625660").
std::string notificationCopyMark(const NotificationCopy& copy);
