/*
 * Checks the notifications section of a machine's page, from the copies through the window's
 * selection to the HTML.
 */
#include "report/machinepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The machine's notifications on its page: counts by kind, newest first,
// the text escaped; nothing when it had none.
TEST(MachinePageTest, ListsTheMachinesNotificationsNewestFirst) {
    NotificationCopy copy;
    copy.date = 20240305;
    addToNotificationCopy(copy, {20240305, 1709625600, "node1", NOTIFY_CPU_USER, "first <b>"});
    addToNotificationCopy(copy, {20240305, 1709625700, "node1", NOTIFY_DISK_ALERT, "second & last"});
    // Both times lie between the two bounds, so both notifications are kept.
    WindowNotifications found = notificationsInWindow({copy}, 1709600000, 1709700000);
    MachineRow row;
    row.machine = "node1";
    const std::string page = machinePage(row, {}, "../index.html", 1709700000, &found);
    EXPECT_NE(page.find("<h2>Notifications</h2>\n<p>2 in the last 24 hours: CPU User % 1, Disk Alert 1</p>"),
              std::string::npos)
        << page;
    size_t second = page.find("<pre>second &amp; last</pre>"), first = page.find("<pre>first &lt;b&gt;</pre>");
    // Both must be found before they are compared: npos is the largest size_t, so a missing first
    // would pass the comparison.
    ASSERT_NE(second, std::string::npos) << page;
    ASSERT_NE(first, std::string::npos) << page;
    EXPECT_LT(second, first);
    // A null pointer leaves out the heading as well as the list.
    EXPECT_EQ(machinePage(row, {}, "../index.html", 1709700000, nullptr).find("Notifications"), std::string::npos);
    EXPECT_EQ(notificationsHtml(WindowNotifications{}), "");
}

}  // namespace
