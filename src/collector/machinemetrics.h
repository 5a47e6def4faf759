#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/metrics.h"
#include "layout/notificationcopy.h"

struct CollectorMetrics;
class MetricsServer;

// The metrics per machine that --metrics-per-machine adds to /metrics, for
// alerting on a fleet: when each machine last uploaded anything (a day, a
// partial copy, its notification copy), and its notifications by kind, with
// the latest's time and text:
//
//   quarl_machine_last_upload_timestamp_seconds{machine="M"} T
//   quarl_machine_upload_interval_seconds{machine="M"} S
//   quarl_machine_notifications_total{machine="M",kind="K"} N
//   quarl_machine_last_notification_timestamp_seconds{machine="M",kind="K"} T
//   quarl_machine_last_notification_info{machine="M",kind="K",message="…"} 1
//
// The interval is the machine's cadence as this collector sees it: the
// longest of the gaps between its last five uploads of days' files (partial
// copies or finished days, not notification copies), so that the random
// moment of each partial copy within its interval (shipping.h) never makes
// it shorter than 7/8 of --ship-every; absent until two such uploads came.
// A machine whose uploads alternate between two collectors shows each of
// them a longer interval, never a shorter one. The alerting rules
// (packaging/prometheus/quarl.rules.yml) call a machine silent after twice
// that, or after 26 hours for one that sends finished days only.
//
// The notifications series exist only for the kinds a machine has
// notified of (since the collector started, or on the latest day in its
// storage), beginning at 0 for those read from storage, so that a collector's
// restart raises no alert. A count grows by what each newer notification
// copy adds to the day's count; a copy of an older day than one already
// seen adds nothing.
//
// The info series, whose message makes it the largest, is given for the
// MAX_INFO_SERIES newest notifications of the fleet only, so that a fleet
// that all notified still gets a scrape of bounded size.
//
// Memory (bench/alerts): about 190 bytes per machine and 200 per kind it
// notified of (the message is cut to MAX_MESSAGE_LABEL_BYTES): for 100,000
// machines 19 MB when one in a hundred notified of two kinds, 22 MB when
// one in ten did, 58 MB when all did; a scrape is then 19, 24 and 57 MB,
// rendered in 0.06 to 0.22 s. At most
// MAX_MACHINES machines are kept; uploads of further ones are counted in
// quarl_collector_machines_dropped_total instead.
class MachineMetrics {
public:
    static constexpr size_t MAX_MACHINES = 1000000;
    static constexpr size_t MAX_MESSAGE_LABEL_BYTES = 120;
    static constexpr size_t MAX_INFO_SERIES = 10000;

    MachineMetrics() = default;
    MachineMetrics(const MachineMetrics&) = delete;
    MachineMetrics& operator=(const MachineMetrics&) = delete;

    // MACHINE (a name checkUploadName took) stored an upload at UNIXSECONDS:
    // its notification copy when notificationCopy (COPY, when not null, as
    // it was read), else a day's file.
    void stored(const std::string& machine, long long unixSeconds, bool notificationCopy,
                const NotificationCopy* copy);
    // What the storage held at start: the machine's newest upload time and,
    // when not null, its latest day's notification copy (counted from 0).
    void found(const std::string& machine, long long unixSeconds, const NotificationCopy* copy);
    // The series above in the text exposition format, machines in name order.
    std::string render() const;
    size_t machineCount() const;

private:
    struct Kind {
        uint8_t kind = 0;          // index in NOTIFICATION_KINDS
        uint32_t dayCount = 0;     // the count of the latest day's newest copy
        uint64_t total = 0;
        int64_t latest = 0;
        std::string message;       // the latest's first line, cut
    };
    struct Machine {
        int64_t lastUpload = 0;
        int64_t lastDayUpload = 0;           // the latest upload of a day's file since start
        std::array<uint32_t, 4> gaps{};      // between the last uploads of days' files; 0: none yet
        uint8_t nextGap = 0;
        uint32_t latestDay = 0;  // YYYYMMDD of the newest copy seen
        std::vector<Kind> kinds;
    };
    Machine* machineOf(const std::string& machine);
    void take(Machine& entry, const NotificationCopy& copy, bool counting);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Machine> machines_;
    uint64_t dropped_ = 0;
};

// Reads what DIRECTORY (a collector's storage directory) holds: for every
// MACHINE, the modification time of its newest file in its newest YEAR and
// the notification copy of its latest day there (at most
// MAX_NOTIFICATION_COPY_GZIP_BYTES read). A machine whose newest file is
// older than STORED_MACHINE_MAX_AGE_SECONDS before NOW is left out: one
// taken out of service stops being called silent a week after its last
// upload, also across restarts of the collector. Stops at DEADLINE, leaving
// the machines not reached to their next upload. Returns the machines read.
constexpr long long STORED_MACHINE_MAX_AGE_SECONDS = 8 * 86400;
size_t readStoredMachines(const std::string& directory, std::chrono::steady_clock::time_point deadline,
                          long long now, MachineMetrics& machines);

// The collector's metrics served at LISTEN ("ADDRESS:PORT") followed by the
// machines' series; both must outlive the server. Null with *error.
std::unique_ptr<MetricsServer> serveCollectorMetricsWithMachines(const std::string& listen,
                                                                 const CollectorMetrics& metrics,
                                                                 const MachineMetrics& machines, std::string* error);

