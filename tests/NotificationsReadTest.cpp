#include "report/notificationsread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// 5 March 2024 00:00 UTC; the tests run with TZ as the suite has it, so the
// copies' days are taken from the same clock as the reader's.
constexpr long long MARCH_5 = 1709596800;

NotificationCopy copyWith(long long date, const std::vector<std::pair<long long, const char*>>& records) {
    NotificationCopy copy;
    copy.date = date;
    for (const auto& [timestamp, kind] : records)
        addToNotificationCopy(copy, {date, timestamp, "node1", kind, std::string("at ") + std::to_string(timestamp)});
    return copy;
}

TEST(NotificationsReadTest, TheWindowTakesTheRecordsWithinItAndCountsByKind) {
    std::vector<NotificationCopy> copies = {
        copyWith(20240305, {{MARCH_5 + 100, NOTIFY_CPU_USER}, {MARCH_5 + 200, NOTIFY_DISK_ALERT}}),
        copyWith(20240304, {{MARCH_5 - 100, NOTIFY_CPU_USER}, {MARCH_5 - 90000, NOTIFY_CPU_USER}}),
    };
    WindowNotifications found = notificationsInWindow(copies, MARCH_5 - 3600, MARCH_5 + 150);
    ASSERT_EQ(found.records.size(), 2u);
    EXPECT_EQ(found.records[0].timestamp, MARCH_5 - 100);
    EXPECT_EQ(found.counts[0], 2);
    EXPECT_EQ(found.total, 2);
    EXPECT_FALSE(found.estimated);
    EXPECT_EQ(found.latest, MARCH_5 + 100);
    EXPECT_EQ(found.latestText, "at " + std::to_string(MARCH_5 + 100));

    // A day of more notifications than a copy keeps: those not kept are
    // counted when the window reaches before the oldest kept.
    NotificationCopy busy;
    busy.date = 20240305;
    for (long long s = 0; s < 500; ++s)
        addToNotificationCopy(busy, {20240305, MARCH_5 + 3600 + s, "node1", NOTIFY_CPU_SYSTEM, "m"});
    found = notificationsInWindow({busy}, MARCH_5 - 86400, MARCH_5 + 86399);
    EXPECT_EQ(found.counts[1], 500);
    EXPECT_TRUE(found.estimated);
    EXPECT_EQ(found.records.size(), NOTIFICATION_COPY_NEWEST_RECORDS);
    found = notificationsInWindow({busy}, MARCH_5 + 3600 + 450, MARCH_5 + 86399);
    EXPECT_EQ(found.counts[1], 50);
    EXPECT_FALSE(found.estimated);
}

// From a storage directory: the machine's copies of the window's days only,
// a damaged one counted as unreadable, the days' own copies left alone.
TEST(NotificationsReadTest, AMachinesCopiesAreReadFromTheStorageTree) {
    testutil::TempDir dir;
    fs::create_directories(dir / "node1/2024");
    testutil::writeFile(dir / "node1/2024/daemon.log.20240305.notifications.gz",
                        notificationCopyBytes(copyWith(20240305, {{MARCH_5 + 100, NOTIFY_NETWORK_RX}})));
    testutil::writeFile(dir / "node1/2024/daemon.log.20240304.notifications.gz", "damaged");
    testutil::writeFile(dir / "node1/2024/daemon.log.20240101.notifications.gz",
                        notificationCopyBytes(copyWith(20240101, {{MARCH_5 - 64 * 86400, NOTIFY_NETWORK_RX}})));
    testutil::writeFile(dir / "node1/2024/daemon.log.20240305.qlf.gz", "a day");
    std::unique_ptr<StorageTree> tree = directoryTree(dir.path());
    std::vector<TreeFile> files;
    std::string error;
    ASSERT_TRUE(tree->listMachine("node1", &files, &error)) << error;
    WindowNotifications found = readMachineNotifications(*tree, files, MARCH_5 - 43200, MARCH_5 + 43200);
    EXPECT_EQ(found.total, 1);
    EXPECT_EQ(found.latestKind, NOTIFY_NETWORK_RX);
    EXPECT_EQ(found.unreadable, 1);
}

}  // namespace
