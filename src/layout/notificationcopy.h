#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "layout/errorlogrecord.h"
#include "layout/notificationkinds.h"
#include "layout/uploadname.h"

// The notification copy: what a machine's error log holds of one day, sent
// to the collector soon after each notification and stored beside the day's
// copy as
//
//   MACHINE/YEAR/NAME.YYYYMMDD.notifications.gz    (beside NAME.YYYYMMDD.qlf.gz)
//
// Its content is gzip of a small text: the day's count and latest time per
// kind (every notification of the day counted) and the newest records in
// full, so that a machine that notifies every second all day long still
// sends a bounded file:
//
//   quarl-notifications 1
//   date 20240305
//   kind 1709625660 86400 CPU User %          (latest time, count, kind)
//   records 2
//   [20240305][1709625600][node1] Resource Type: 'CPU User %': Notification Message: ...
//   [20240305][1709625660][node1] Resource Type: 'CPU User %': Notification Message: ...
//
// Every copy of a day holds all of it, so the newest replaces the older. The
// daemon builds it, the collector and quarl-report read it: through this unit.

// The copy's extension, in place of the day's file's ".qlf".
inline constexpr std::string_view NOTIFICATION_COPY_EXTENSION = ".notifications.gz";

// At most this many records are kept in full (the newest), each message cut
// to NOTIFICATION_COPY_MESSAGE_MAX bytes: with ten kinds, a copy's text stays
// below MAX_NOTIFICATION_COPY_TEXT_BYTES (about 110 KiB at most; a few KiB of
// gzip for a machine that notifies every second, whose messages repeat).
inline constexpr size_t NOTIFICATION_COPY_NEWEST_RECORDS = 100;
inline constexpr size_t NOTIFICATION_COPY_MESSAGE_MAX = 1024;
// A reader refuses a copy whose text is longer, or whose gzip is.
inline constexpr size_t MAX_NOTIFICATION_COPY_TEXT_BYTES = 256 * 1024;
inline constexpr size_t MAX_NOTIFICATION_COPY_GZIP_BYTES = 256 * 1024;

// The copy's name of the day's file DAY_FILE_NAME (PREFIX + YYYYMMDD + ".qlf"):
// PREFIX + YYYYMMDD + ".notifications.gz". Empty when DAY_FILE_NAME has no
// such shape.
std::string notificationCopyName(std::string_view dayFileName);

// True when FILE (the last component of an upload name) is PREFIX, eight
// digits and NOTIFICATION_COPY_EXTENSION, with PREFIX not empty; *date
// (when not null) gets the eight digits. The date's plausibility is the
// caller's (the digits are any digits).
bool parseNotificationCopyName(std::string_view file, std::string* date);

// The day of a notification copy by its FILE name, as days since
// 1970-01-01: false unless parseNotificationCopyName takes it and its digits
// are a date of the calendar.
bool notificationCopyDays(std::string_view file, long long* days);

// True when NAME (a checked upload name) is a notification copy of a real
// date: its file a name parseNotificationCopyName takes, the date a day of
// the calendar whose year is NAME's YEAR or the year before (the year is the
// date of sending's; a day's last notifications may go after midnight).
// The collector's admission takes such a name beside the days' copies.
bool isNotificationCopyUpload(const UploadName& name);

// One kind's share of the day.
struct NotificationKindTally {
    long long count = 0;   // notifications of the day
    long long latest = 0;  // the time of the latest, seconds since 1970; 0: none
};

// A day's notifications as the copy carries them.
struct NotificationCopy {
    long long date = 0;  // YYYYMMDD
    // In the order of NOTIFICATION_KINDS.
    std::array<NotificationKindTally, NOTIFICATION_KINDS.size()> kinds{};
    // The newest records, oldest first, at most NOTIFICATION_COPY_NEWEST_RECORDS.
    std::vector<ErrorLogRecord> newest;
};

// The index of KIND in NOTIFICATION_KINDS, or -1.
int notificationKindIndex(std::string_view kind);

// Counts RECORD in COPY (a record of a kind outside the list only among the
// newest) and keeps it among the newest, its message cut to
// NOTIFICATION_COPY_MESSAGE_MAX bytes (at a character's start); the oldest
// kept record goes when there are more than NOTIFICATION_COPY_NEWEST_RECORDS.
// The record's fields are as the error log holds them (escaped, as
// parseErrorLogRecordLine gives them) and are written so. The record's date
// is the caller's to match with COPY's.
void addToNotificationCopy(NotificationCopy& copy, const ErrorLogRecord& record);

// Adds to COPY every whole record of TEXT, a stretch of the error log, whose
// date is COPY's date (other days' records are left out). A first line
// longer than maxLineBytes begins no record (its lines are skipped).
void addErrorLogTextToNotificationCopy(NotificationCopy& copy, std::string_view text,
                                       size_t maxLineBytes = 64 * 1024);

// The copy's text (above) and the gzip of it, the bytes that are sent.
std::string notificationCopyText(const NotificationCopy& copy);
std::string notificationCopyBytes(const NotificationCopy& copy);

// Reads a copy's text, or its gzip bytes (from another machine or the store:
// bounded by the limits above before anything grows with it). False with
// *reason when it is no copy, is longer than the bounds or damaged.
bool parseNotificationCopyText(std::string_view text, NotificationCopy* copy, std::string* reason);
bool parseNotificationCopyBytes(std::string_view bytes, NotificationCopy* copy, std::string* reason);
