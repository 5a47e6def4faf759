/*
 * Checks the notification copy, which counts one day's notifications by kind and keeps the newest
 * of them in full. Records enter a copy one at a time or as a stretch of error log text, leave it
 * as plain text or as gzip of that text, and come back through a parser for each form. The tests
 * follow that way in both directions and also cover the file names, the bounds on size and the
 * input that the parsers refuse.
 */
#include "layout/notificationcopy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One error log record. A message that contains a newline gives a record of several lines, which
// the log reader has to join again.
std::string recordLine(long long date, long long timestamp, const std::string& kind, const std::string& message) {
    return "[" + std::to_string(date) + "][" + std::to_string(timestamp) + "][node1] Resource Type: '" + kind +
           "': Notification Message: " + message + "\n";
}

// The directory and the prefix are carried over unchanged. A name without exactly the expected
// ending, or with a date of seven digits, gives an empty string.
TEST(NotificationCopyTest, NamesBesideTheDaysCopyAreBuiltAndTakenApart) {
    EXPECT_EQ(notificationCopyName("quarlane.20240305.qlf"), "quarlane.20240305.notifications.gz");
    EXPECT_EQ(notificationCopyName("sub/rack7.20240305.qlf"), "sub/rack7.20240305.notifications.gz");
    EXPECT_EQ(notificationCopyName("quarlane.2024030.qlf"), "");
    EXPECT_EQ(notificationCopyName("quarlane.20240305.qlf.gz"), "");

    struct Row {
        const char* name;
        bool taken;
        const char* date;
    };
    // The prefix need not end in a dot, as x20240305 shows, but it must not be empty.
    const std::vector<Row> rows = {
        {"quarlane.20240305.notifications.gz", true, "20240305"},
        {"x20240305.notifications.gz", true, "20240305"},
        {"20240305.notifications.gz", false, ""},  // no prefix
        {"quarlane.2024030a.notifications.gz", false, ""},
        {"quarlane.20240305.qlf.gz", false, ""},
        {"quarlane.20240305.notifications", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string date;
        EXPECT_EQ(parseNotificationCopyName(row.name, &date), row.taken);
        if (row.taken) {
            EXPECT_EQ(date, row.date);
        }
    }
}

TEST(NotificationCopyTest, TheCollectorTakesCopiesOfRealDatesOnly) {
    struct Row {
        const char* name;
        bool taken;
    };
    // 2024 is a leap year and 2023 is not, so 29 February passes only in the first. Month 13 and
    // day 0 are refused. The year directory may be one later than the date, but not two.
    const std::vector<Row> rows = {
        {"node1/2024/daemon.log.20240305.notifications.gz", true},
        {"node1/2025/daemon.log.20241231.notifications.gz", true},  // sent after midnight
        {"node1/2024/daemon.log.20240229.notifications.gz", true},
        {"node1/2023/daemon.log.20230229.notifications.gz", false},
        {"node1/2024/daemon.log.20241301.notifications.gz", false},
        {"node1/2024/daemon.log.20240300.notifications.gz", false},
        {"node1/2024/daemon.log.20220305.notifications.gz", false},  // years away from its sending
        {"node1/2024/daemon.log.20240305.qlf.gz", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UploadName name;
        // Asserted for the refused rows too: these names pass the general upload check, so the
        // refusal comes from the stricter rule for notification copies.
        ASSERT_TRUE(checkUploadName(row.name, &name, nullptr));
        EXPECT_EQ(isNotificationCopyUpload(name), row.taken);
    }
}

TEST(NotificationCopyTest, ACopyIsReadBackAsItWasWritten) {
    NotificationCopy copy;
    copy.date = 20240305;
    // Of the five pieces three are kept: yesterday's record has another date than the copy, and
    // the last one is incomplete. The unknown kind is kept among the newest but has no tally.
    std::string log = recordLine(20240304, 1709500000, "CPU User %", "yesterday's") +
                      recordLine(20240305, 1709625600, "CPU User %", "CPU User 97.0% over 95.0%") +
                      recordLine(20240305, 1709625660, "Disk Alert", "first line\n  second line") +
                      recordLine(20240305, 1709625700, "Some Future Kind", "kept, not counted") +
                      "[20240305][17096257";  // a record cut off by a crash
    addErrorLogTextToNotificationCopy(copy, log);
    // 1 and not 2, since yesterday's record is of the same kind.
    EXPECT_EQ(copy.kinds[0].count, 1);
    EXPECT_EQ(copy.kinds[0].latest, 1709625600);
    EXPECT_EQ(copy.kinds[static_cast<size_t>(notificationKindIndex(NOTIFY_DISK_ALERT))].count, 1);
    ASSERT_EQ(copy.newest.size(), 3u);
    EXPECT_EQ(copy.newest[1].message, "first line\n  second line");

    std::string text = notificationCopyText(copy);
    // A kind line holds the latest time, the count and the name. Kinds with no notification get no
    // line.
    EXPECT_EQ(text.substr(0, text.find("records")),
              "quarl-notifications 1\ndate 20240305\nkind 1709625600 1 CPU User %\nkind 1709625660 1 Disk Alert\n");

    NotificationCopy read;
    std::string reason;
    ASSERT_TRUE(parseNotificationCopyBytes(notificationCopyBytes(copy), &read, &reason)) << reason;
    // Comparing the texts compares everything that a copy writes out, without going through the
    // fields one by one.
    EXPECT_EQ(notificationCopyText(read), text);
}

TEST(NotificationCopyTest, AMachineThatNotifiesEverySecondForADayStaysBounded) {
    NotificationCopy copy;
    copy.date = 20240305;
    std::string longMessage(5000, 'x');
    // A full day of 86400 seconds with the ten kinds in turn, so each kind comes up 8640 times.
    for (long long second = 0; second < 86400; ++second)
        addToNotificationCopy(copy, {20240305, 1709596800 + second, "node1",
                                     std::string(NOTIFICATION_KINDS[static_cast<size_t>(second) % 10]), longMessage});
    long long total = 0;
    for (const NotificationKindTally& tally : copy.kinds) total += tally.count;
    // Tallies go on counting after a record's text has been pushed out by newer ones.
    EXPECT_EQ(total, 86400);
    EXPECT_EQ(copy.newest.size(), NOTIFICATION_COPY_NEWEST_RECORDS);
    EXPECT_EQ(copy.newest.back().timestamp, 1709596800 + 86399);
    std::string text = notificationCopyText(copy);
    // The bound is 122880 bytes, less than 25 of these 5000-byte messages would take, so long
    // messages have to be shortened as they are added.
    EXPECT_LT(text.size(), 120u * 1024);
    EXPECT_LT(notificationCopyBytes(copy).size(), 16u * 1024);
    NotificationCopy read;
    std::string reason;
    // The parser's own limits must leave room for the fullest copy that can be built this way.
    EXPECT_TRUE(parseNotificationCopyText(text, &read, &reason)) << reason;
}

TEST(NotificationCopyTest, DamagedOrOversizedCopiesAreRefused) {
    NotificationCopy good;
    good.date = 20240305;
    addToNotificationCopy(good, {20240305, 1709625600, "node1", "CPU User %", "m"});
    std::string text = notificationCopyText(good);
    struct Row {
        const char* name;
        std::string text;
    };
    // Each row breaks one rule. Cutting at the last bracket leaves the records line promising one
    // record that is no longer whole, and the final row goes over the length limit by the length
    // of the valid text.
    const std::vector<Row> rows = {
        {"empty", ""},
        {"another format", "quarl-notifications 2\n" + text.substr(text.find('\n') + 1)},
        {"no date", "quarl-notifications 1\nrecords 0\n"},
        {"a date of seven digits", "quarl-notifications 1\ndate 2024030\nrecords 0\n"},
        {"a damaged kind line", "quarl-notifications 1\ndate 20240305\nkind x 1 CPU User %\nrecords 0\n"},
        {"an unknown line", "quarl-notifications 1\ndate 20240305\nhello\nrecords 0\n"},
        {"no records line", "quarl-notifications 1\ndate 20240305\n"},
        {"fewer records than said", text.substr(0, text.rfind('[')) },
        {"more records than kept", "quarl-notifications 1\ndate 20240305\nrecords 101\n"},
        {"too long", text + std::string(MAX_NOTIFICATION_COPY_TEXT_BYTES, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NotificationCopy read;
        std::string reason;
        EXPECT_FALSE(parseNotificationCopyText(row.text, &read, &reason));
        // A refusal has to come with a reason, since callers print it.
        EXPECT_FALSE(reason.empty());
    }
    NotificationCopy read;
    std::string reason;
    EXPECT_FALSE(parseNotificationCopyBytes("not gzip", &read, &reason));
    // A small gzip of a text far over the bound: refused without inflating all of it.
    NotificationCopy huge = good;
    // Assigned directly, because addToNotificationCopy would shorten the message. Four MiB of one
    // letter compress to very little, so the compressed size gives no hint of the length.
    huge.newest.assign(1, {20240305, 1, "n", "CPU User %", std::string(4 * 1024 * 1024, 'y')});
    EXPECT_FALSE(parseNotificationCopyBytes(notificationCopyBytes(huge), &read, &reason));
    // Makes sure that the length was the ground for refusal, and not some other flaw in the text.
    EXPECT_NE(reason.find("longer"), std::string::npos) << reason;
}

}  // namespace
