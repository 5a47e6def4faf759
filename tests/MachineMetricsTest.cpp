/*
 * Checks the per-machine series of the metrics, first on a MachineMetrics object fed by hand, then
 * through a running collector process. The unit tests build notification copies, hand them over
 * with found (as from storage) or stored (as from an upload), and look up samples in the rendered
 * text by their full series name. The object keeps state from call to call, so the order of the
 * calls decides what a copy adds. The last test goes the whole way from files on disk and TLS
 * uploads to the scraped text.
 */
#include "collector/machinemetrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "metrics_test_support.h"
#include "testutil.h"
#include "tls_test_support.h"

namespace {

namespace fs = std::filesystem;
using metricstest::sampleValue;

// Each pair is an index into NOTIFICATION_KINDS and a count. The times start again at 1709625600
// for each pair and rise by a second, whatever the date, so {0, 4} ends at 1709625603.
NotificationCopy copyOf(long long date, std::vector<std::pair<size_t, long long>> counts,
                        const std::string& message = "over\nthe threshold") {
    NotificationCopy copy;
    copy.date = date;
    for (auto [kind, count] : counts) {
        for (long long i = 0; i < count; ++i)
            addToNotificationCopy(copy, {date, 1709625600 + i, "node1", std::string(NOTIFICATION_KINDS[kind]), message});
    }
    return copy;
}

// The key has to match the rendered line letter by letter, labels in this order. Nothing is
// escaped here, so it suits names without quotes or backslashes.
std::string total(const std::string& machine, const char* kind) {
    return "quarl_machine_notifications_total{machine=\"" + machine + "\",kind=\"" + kind + "\"}";
}

// A count grows by what each newer copy adds to its day; a new day's count
// adds whole; an older day's copy and the copies found in storage at start
// add nothing (a restart raises no alert).
TEST(MachineMetricsTest, CountsGrowByWhatEachCopyAddsToItsDay) {
    struct Step {
        const char* name;
        bool found;  // read from storage at start
        NotificationCopy copy;
        long long cpuUser;
    };
    // For kind 0: 4 found give 0, then 6 - 4 = 2, then nothing for the repeat and for the older
    // day's 50, then 3 whole for the new day, 5 in all. The fall to 1 must not lower the count
    // remembered for the day: the last row's 3 would then add 2 more and give 7.
    const std::vector<Step> steps = {
        {"found in storage: counted from 0", true, copyOf(20240305, {{0, 4}}), 0},
        {"the same day with two more", false, copyOf(20240305, {{0, 6}}), 2},
        {"the same copy again", false, copyOf(20240305, {{0, 6}}), 2},
        {"a copy of the day before, late", false, copyOf(20240304, {{0, 50}}), 2},
        {"the next day", false, copyOf(20240306, {{0, 3}}), 5},
        {"fewer than seen (a lost error log)", false, copyOf(20240306, {{0, 1}}), 5},
        {"another kind only", false, copyOf(20240306, {{0, 3}, {9, 1}}), 5},
    };
    // One object serves all the steps, so a row's expected value holds only after the rows above
    // it.
    MachineMetrics machines;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.found) machines.found("node1", 1709625600, &step.copy);
        else machines.stored("node1", 1709625600, true, &step.copy);
        EXPECT_EQ(sampleValue(machines.render(), total("node1", NOTIFY_CPU_USER)), std::to_string(step.cpuUser));
    }
    std::string text = machines.render();
    // Kind 9 first appears in the last step, on a day already known, and still counts whole.
    EXPECT_EQ(sampleValue(text, total("node1", NOTIFY_DISK_ALERT)), "1");
    EXPECT_EQ(sampleValue(text, total("node1", NOTIFY_NETWORK_RX)), "") << "no series of a kind never seen";
}

TEST(MachineMetricsTest, TheSeriesAreRenderedInNameOrderWithTheirLabelsEscaped) {
    MachineMetrics machines;
    // Stored before alpha, so that name order differs from the order of arrival.
    machines.stored("zeta", 1709000000, false, nullptr);
    NotificationCopy copy = copyOf(20240305, {{1, 1}}, "a \"quoted\" C:\\path message\nsecond line");
    machines.stored("alpha", 1709000001, true, &copy);
    machines.stored("alpha", 1709000000, false, nullptr);  // an older time keeps the newest
    const std::string text = machines.render();
    // Both lines are searched as one string, which checks their order and that nothing stands
    // between them.
    EXPECT_NE(text.find("quarl_machine_last_upload_timestamp_seconds{machine=\"alpha\"} 1709000001\n"
                        "quarl_machine_last_upload_timestamp_seconds{machine=\"zeta\"} 1709000000\n"),
              std::string::npos)
        << text;
    // The time is that of the notification itself, not 1709000001, when its copy was stored.
    EXPECT_NE(text.find("quarl_machine_last_notification_timestamp_seconds{machine=\"alpha\",kind=\"CPU System %\"} "
                        "1709625600\n"),
              std::string::npos)
        << text;
    // The label ends with the message's first line; quotes and backslashes in it are escaped.
    EXPECT_NE(text.find("quarl_machine_last_notification_info{machine=\"alpha\",kind=\"CPU System %\",message=\"a "
                        "\\\"quoted\\\" C:\\\\path message\"} 1\n"),
              std::string::npos)
        << text;
    // A line break within a value is escaped too, which the one-line label above cannot show.
    EXPECT_EQ(exposedLabelValue("a\nb\"c\\"), "a\\nb\\\"c\\\\");
    EXPECT_EQ(text.find("quarl_machine_upload_interval_seconds{"), std::string::npos) << "one day's upload each";
    EXPECT_EQ(machines.machineCount(), 2u);
}

// The cadence: the longest of the last four gaps between uploads of days'
// files; notification copies in between do not count.
TEST(MachineMetricsTest, TheIntervalIsTheLongestOfTheLastGapsBetweenDaysUploads) {
    MachineMetrics machines;
    const std::string series = "quarl_machine_upload_interval_seconds{machine=\"m\"}";
    long long t = 1709625600;
    machines.stored("m", t, false, nullptr);
    // A single upload has no gap yet, so the series is absent and the lookup gives an empty
    // string.
    EXPECT_EQ(sampleValue(machines.render(), series), "");
    // The last four gaps are 300, 450, 500 and 550. If the copies halfway counted as uploads, the
    // last four would be 250, 250, 275 and 275, and the result 275.
    for (long long gap : {600, 300, 450, 500, 550}) {
        machines.stored("m", t + gap / 2, true, nullptr);  // a notification copy between
        t += gap;
        machines.stored("m", t, false, nullptr);
    }
    // 600 has left the last four gaps.
    EXPECT_EQ(sampleValue(machines.render(), series), "550");
}

// A fleet that all notified: the counts of every machine, the text of the
// newest notifications only, so that the scrape stays bounded.
TEST(MachineMetricsTest, TheInfoSeriesAreGivenForTheNewestNotificationsOnly) {
    MachineMetrics machines;
    // Five machines more than the limit, so m0 to m4 must drop out.
    const long count = static_cast<long>(MachineMetrics::MAX_INFO_SERIES) + 5;
    for (long i = 0; i < count; ++i) {
        NotificationCopy copy;
        copy.date = 20240305;
        // The notification time rises with i while the upload time below stays the same, so only
        // the former can rank the machines.
        addToNotificationCopy(copy, {20240305, 1709625600 + i, "m", NOTIFY_CPU_USER, "text"});
        machines.stored("m" + std::to_string(i), 1709625600, true, &copy);
    }
    std::string text = machines.render();
    // The leading line break and the brace restrict the count to sample lines.
    EXPECT_EQ(testutil::countOf(text, "\nquarl_machine_notifications_total{"), static_cast<size_t>(count));
    EXPECT_EQ(testutil::countOf(text, "\nquarl_machine_last_notification_info{"), MachineMetrics::MAX_INFO_SERIES);
    // The closing quote keeps m40 and the like from matching.
    EXPECT_EQ(text.find("quarl_machine_last_notification_info{machine=\"m4\","), std::string::npos);
    EXPECT_NE(text.find("quarl_machine_last_notification_info{machine=\"m5\","), std::string::npos);
}

// The collector with --metrics-per-machine: the machines of its storage at
// start (their newest file's time and latest notification copy), and each
// upload since, as it is stored; without the option no such series.
TEST(MachineMetricsTest, TheCollectorServesItsMachinesFromStorageAndUploads) {
    testutil::TempDir dir, certDir;
    tlstest::Certificates certs = tlstest::makeCertificates(certDir.path());
    const std::string storage = dir / "storage";
    fs::create_directories(storage + "/old1/2024");
    testutil::writeFile(storage + "/old1/2024/daemon.log.20240305.qlf.gz", "day");
    testutil::writeFile(storage + "/old1/2024/daemon.log.20240305.notifications.gz",
                        notificationCopyBytes(copyOf(20240305, {{0, 3}})));
    // An hour back, so that the times of the later uploads can be told from those of the stored
    // files.
    const long long hourAgo = static_cast<long long>(time(nullptr)) - 3600;
    utimbuf times{hourAgo, hourAgo};
    utime((storage + "/old1/2024/daemon.log.20240305.qlf.gz").c_str(), &times);
    utime((storage + "/old1/2024/daemon.log.20240305.notifications.gz").c_str(), &times);
    fs::create_directories(storage + "/.hidden/2024");
    // A machine whose newest file is nine days old: out of service, not read.
    fs::create_directories(storage + "/retired/2024");
    testutil::writeFile(storage + "/retired/2024/daemon.log.20240305.qlf.gz", "day");
    // Both machines' files bear the same date in their names; the file time alone sets this one
    // apart as old.
    utimbuf retired{hourAgo - 9 * 86400, hourAgo - 9 * 86400};
    utime((storage + "/retired/2024/daemon.log.20240305.qlf.gz").c_str(), &retired);

    // The storage has to be filled before this, since it is read at start. Port 0 lets the system
    // choose a free port.
    tlstest::CollectorProcess collector(certs.localhostCert, certs.localhostKey, storage, dir / "collector.log",
                                        {"--metrics-listen", "127.0.0.1:0", "--metrics-per-machine"});
    std::string text = metricstest::scrape(collector);
    EXPECT_EQ(sampleValue(text, "quarl_machine_last_upload_timestamp_seconds{machine=\"old1\"}"),
              std::to_string(hourAgo))
        << text;
    EXPECT_EQ(text.find("retired"), std::string::npos) << text;
    // The three stored notifications are the base for later copies and are not counted themselves.
    EXPECT_EQ(sampleValue(text, total("old1", NOTIFY_CPU_USER)), "0") << text;
    EXPECT_EQ(text.find(".hidden"), std::string::npos);

    // Taken before the uploads, so that the comparisons below hold even within the same second.
    long long before = time(nullptr);
    // Same day as the stored copy: 5 - 3 = 2 are new.
    const std::string bytes = notificationCopyBytes(copyOf(20240305, {{0, 5}}));
    EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "old1/2024/daemon.log.20240305.notifications.gz", bytes),
              std::to_string(bytes.size()));
    EXPECT_EQ(tlstest::upload(collector.port(), certs.ca, "new1/2024/daemon.log.20240305.qlf.gz", "x"), "1");
    text = metricstest::scrape(collector);
    EXPECT_EQ(sampleValue(text, total("old1", NOTIFY_CPU_USER)), "2") << text;
    EXPECT_GE(std::stoll(sampleValue(text, "quarl_machine_last_upload_timestamp_seconds{machine=\"new1\"}")), before);
    EXPECT_GE(std::stoll(sampleValue(text, "quarl_machine_last_upload_timestamp_seconds{machine=\"old1\"}")), before);

    // Runs on the same storage, which now holds machines, so the missing series are due to the
    // missing option.
    tlstest::CollectorProcess plain(certs.localhostCert, certs.localhostKey, storage, dir / "plain.log",
                                    {"--metrics-listen", "127.0.0.1:0"});
    EXPECT_EQ(metricstest::scrape(plain).find("quarl_machine"), std::string::npos);
}

}  // namespace
