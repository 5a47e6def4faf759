/*
 * Keeps a table of machines, filled by stored() as uploads come in and by found() with what a
 * storage directory held, and writes it as text for a scrape. Both get their entry from
 * machineOf(), which caps the table, and hand a notification copy to take(), which turns a day's
 * running counts into totals that only grow. One mutex guards the table, and render() holds it
 * just long enough to copy. readStoredMachines() walks the directory without the lock and calls
 * found() once for each machine it takes.
 */
#include "collector/machinemetrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "collector/metrics.h"
#include "collector/metricsserver.h"
#include "files/beneath.h"
#include "files/boundedread.h"
#include "layout/uploadname.h"

namespace {

// The first line of a record's message, cut at a character's start.
std::string messageLabel(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.size() > MachineMetrics::MAX_MESSAGE_LABEL_BYTES) {
        // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back while it
        // would fall on one. A three-byte character at bytes 119 to 121 moves the cut from 120 to
        // 119 and is left out whole.
        size_t cut = MachineMetrics::MAX_MESSAGE_LABEL_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut);
    }
    return std::string(line);
}

// The names of the entries of the open directory FD (closed here) that do
// not begin with ".".
std::vector<std::string> entriesOf(int fd) {
    std::vector<std::string> names;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

}  // namespace

// The caller holds mutex_. The pointer stays good while other machines are added, as a rehash of
// an unordered_map does not move its elements and nothing here erases one. A known machine is
// found even when the table is full; a new one then gives null and adds to dropped_ at each call,
// which so counts calls, not different machines.
MachineMetrics::Machine* MachineMetrics::machineOf(const std::string& machine) {
    auto known = machines_.find(machine);
    if (known != machines_.end()) return &known->second;
    if (machines_.size() >= MAX_MACHINES) {
        ++dropped_;
        return nullptr;
    }
    return &machines_[machine];
}

// Merges one notification copy into the machine's kinds; the caller holds mutex_. A copy tells the
// day's count so far, so only the rise over dayCount goes into total: 3 and then 5 on one day add
// 3 and 2, and a 1 on the next day adds 1. With counting false the day's count is kept but total
// is not raised, so 5 found in storage and 7 uploaded later that day add 2.
void MachineMetrics::take(Machine& entry, const NotificationCopy& copy, bool counting) {
    if (copy.date < 0 || copy.date > 99999999) return;
    uint32_t day = static_cast<uint32_t>(copy.date);
    if (day < entry.latestDay) return;  // an older day's copy: its counts are behind
    bool sameDay = day == entry.latestDay;
    entry.latestDay = day;
    for (size_t i = 0; i < NOTIFICATION_KINDS.size(); ++i) {
        const NotificationKindTally& tally = copy.kinds[i];
        auto kind = std::find_if(entry.kinds.begin(), entry.kinds.end(),
                                 [&](const Kind& kept) { return kept.kind == i; });
        if (tally.count <= 0) {
            // A new day without this kind starts it at 0, or the former day's count would hide the
            // first notifications in a later copy of that day.
            if (kind != entry.kinds.end() && !sameDay) kind->dayCount = 0;
            continue;
        }
        if (kind == entry.kinds.end()) {
            Kind added;
            added.kind = static_cast<uint8_t>(i);
            // insert() may move the vector's elements, so the iterator it returns replaces the old
            // one.
            kind = entry.kinds.insert(entry.kinds.end(), added);
        }
        uint32_t count = static_cast<uint32_t>(std::min<long long>(tally.count, UINT32_MAX));
        uint32_t before = sameDay ? kind->dayCount : 0;
        if (counting && count > before) kind->total += count - before;
        // Within a day the kept count never goes down: copies with 5, 3 and 5 add 5 once, where
        // keeping the 3 would add 2 again.
        if (!sameDay || count > kind->dayCount) kind->dayCount = count;
        if (tally.latest >= kind->latest) {
            kind->latest = tally.latest;
            // The newest record of the kind carries the text.
            for (auto record = copy.newest.rbegin(); record != copy.newest.rend(); ++record)
                if (record->resourceType == NOTIFICATION_KINDS[i]) {
                    kind->message = messageLabel(record->message);
                    break;
                }
        }
    }
}

void MachineMetrics::stored(const std::string& machine, long long unixSeconds, bool notificationCopy,
                            const NotificationCopy* copy) {
    std::lock_guard<std::mutex> held(mutex_);
    Machine* entry = machineOf(machine);
    if (!entry) return;
    entry->lastUpload = std::max<int64_t>(entry->lastUpload, unixSeconds);
    if (!notificationCopy) {
        // The first day's file only sets the starting time, and one not later than the last gives
        // no gap, which leaves 0 free to mean none yet.
        if (entry->lastDayUpload > 0 && unixSeconds > entry->lastDayUpload) {
            entry->gaps[entry->nextGap] =
                static_cast<uint32_t>(std::min<long long>(unixSeconds - entry->lastDayUpload, UINT32_MAX));
            // The four gaps form a ring: after index 3 comes 0, so a fifth gap replaces the first.
            entry->nextGap = static_cast<uint8_t>((entry->nextGap + 1) % entry->gaps.size());
        }
        entry->lastDayUpload = std::max<int64_t>(entry->lastDayUpload, unixSeconds);
    }
    if (copy) take(*entry, *copy, true);
}

// Leaves lastDayUpload alone, so the time between a stored file and the first upload after the
// start never counts as a gap.
void MachineMetrics::found(const std::string& machine, long long unixSeconds, const NotificationCopy* copy) {
    std::lock_guard<std::mutex> held(mutex_);
    Machine* entry = machineOf(machine);
    if (!entry) return;
    entry->lastUpload = std::max<int64_t>(entry->lastUpload, unixSeconds);
    if (copy) take(*entry, *copy, false);
}

size_t MachineMetrics::machineCount() const {
    std::lock_guard<std::mutex> held(mutex_);
    return machines_.size();
}

std::string MachineMetrics::render() const {
    // Copied under the lock, written after it: uploads wait only for the copy.
    std::vector<std::pair<std::string, Machine>> machines;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        machines.assign(machines_.begin(), machines_.end());
        dropped = dropped_;
    }
    std::sort(machines.begin(), machines.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    text.reserve(machines.size() * 96 + 4096);
    exposedHeader(text, "quarl_collector_machines_dropped_total", "counter",
           "Uploads of machines beyond the most kept for the metrics per machine.");
    text += "quarl_collector_machines_dropped_total " + std::to_string(dropped) + "\n";
    exposedHeader(text, "quarl_machine_last_upload_timestamp_seconds", "gauge",
           "When the machine's latest upload (a day, a partial copy, its notifications) was stored.");
    for (const auto& [name, machine] : machines) {
        text += "quarl_machine_last_upload_timestamp_seconds{machine=\"";
        text += exposedLabelValue(name);
        text += "\"} ";
        text += std::to_string(machine.lastUpload);
        text += '\n';
    }
    exposedHeader(text, "quarl_machine_upload_interval_seconds", "gauge",
           "The longest of the gaps between the machine's last uploads of days' files to this collector.");
    for (const auto& [name, machine] : machines) {
        uint32_t interval = *std::max_element(machine.gaps.begin(), machine.gaps.end());
        if (interval == 0) continue;
        text += "quarl_machine_upload_interval_seconds{machine=\"";
        text += exposedLabelValue(name);
        text += "\"} ";
        text += std::to_string(interval);
        text += '\n';
    }
    struct Series {
        const char* name;
        const char* type;
        const char* help;
    };
    const Series series[] = {
        {"quarl_machine_notifications_total", "counter",
         "Notifications of the machine by kind, as its notification copies told them since the collector started."},
        {"quarl_machine_last_notification_timestamp_seconds", "gauge",
         "When the machine's latest notification of the kind was written."},
        {"quarl_machine_last_notification_info", "gauge",
         "The first line of the machine's latest notification of the kind, in the label message (the fleet's "
         "newest notifications only)."},
    };
    // The info series of the newest notifications only: those at or after the
    // MAX_INFO_SERIES-th newest time (ties may add a few).
    std::vector<int64_t> latest;
    for (const auto& entry : machines)
        for (const Kind& kind : entry.second.kinds) latest.push_back(kind.latest);
    int64_t infoFrom = 0;
    if (latest.size() > MAX_INFO_SERIES) {
        // In order from newest to oldest, index MAX_INFO_SERIES - 1 holds the oldest time still
        // shown; nth_element puts that one in place without sorting the rest. With 10,001
        // different times only the oldest falls below infoFrom.
        auto nth = latest.begin() + static_cast<long>(MAX_INFO_SERIES - 1);
        std::nth_element(latest.begin(), nth, latest.end(), std::greater<int64_t>());
        infoFrom = *nth;
    }
    // One pass over the machines for each series, because the text format wants a metric's lines
    // together under its header.
    for (size_t which = 0; which < 3; ++which) {
        exposedHeader(text, series[which].name, series[which].type, series[which].help);
        for (const auto& [name, machine] : machines) {
            for (const Kind& kind : machine.kinds) {
                if (which == 2 && kind.latest < infoFrom) continue;
                text += series[which].name;
                text += "{machine=\"";
                text += exposedLabelValue(name);
                text += "\",kind=\"";
                text += exposedLabelValue(NOTIFICATION_KINDS[kind.kind]);
                if (which == 2) {
                    text += "\",message=\"";
                    text += exposedLabelValue(kind.message);
                }
                text += "\"} ";
                text += which == 0 ? std::to_string(kind.total) : which == 1 ? std::to_string(kind.latest) : "1";
                text += '\n';
            }
        }
    }
    return text;
}

size_t readStoredMachines(const std::string& directory, std::chrono::steady_clock::time_point deadline,
                          long long now, MachineMetrics& machines) {
    int top = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return 0;
    // entriesOf() closes what it is given, so it gets a duplicate and top stays open for reaching
    // the machines' directories.
    int listing = dup(top);
    std::vector<std::string> names = listing < 0 ? std::vector<std::string>{} : entriesOf(listing);
    size_t read = 0;
    for (const std::string& machine : names) {
        // Looked at between machines only, so a machine begun before the deadline is finished even
        // after it.
        if (std::chrono::steady_clock::now() >= deadline) break;
        int machineDir = openDirectoryBeneath(top, machine);
        if (machineDir < 0) continue;
        int yearListing = dup(machineDir);
        std::vector<std::string> years = yearListing < 0 ? std::vector<std::string>{} : entriesOf(yearListing);
        std::string newestYear;
        for (const std::string& year : years) {
            // Directories whose names do not pass as part of an upload name are skipped; of the
            // others the greatest as text is kept.
            UploadName probe{machine, year, "x.gz"};
            if (checkUploadName(uploadNameOf(probe), nullptr, nullptr) && year > newestYear) newestYear = year;
        }
        int yearDir = newestYear.empty() ? -1 : openDirectoryBeneath(machineDir, newestYear);
        close(machineDir);
        if (yearDir < 0) continue;
        long long newest = 0;
        std::string latestCopy, latestDate;
        int fileListing = dup(yearDir);
        for (const std::string& file : fileListing < 0 ? std::vector<std::string>{} : entriesOf(fileListing)) {
            struct stat st;
            if (fstatat(yearDir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            newest = std::max(newest, static_cast<long long>(st.st_mtime));
            std::string date;
            if (parseNotificationCopyName(file, &date) && date > latestDate) {
                latestDate = date;
                latestCopy = file;
            }
        }
        NotificationCopy copy;
        bool haveCopy = false;
        if (!latestCopy.empty()) {
            int fd = openRegularFileBeneath(yearDir, latestCopy);
            std::string bytes;
            FileFault fault;
            // A copy that cannot be read, exceeds the bound or does not parse costs only the
            // notifications; the machine's upload time is still taken.
            if (fd >= 0 && readOpenFileBounded(fd, MAX_NOTIFICATION_COPY_GZIP_BYTES, &bytes, &fault))
                haveCopy = parseNotificationCopyBytes(bytes, &copy, nullptr);
            if (fd >= 0) close(fd);
        }
        close(yearDir);
        // newest stays 0 when the year held no regular file. A file exactly 691,200 s old is still
        // taken, one a second older is not.
        if (newest == 0 || newest < now - STORED_MACHINE_MAX_AGE_SECONDS) continue;
        machines.found(machine, newest, haveCopy ? &copy : nullptr);
        ++read;
    }
    close(top);
    return read;
}

std::unique_ptr<MetricsServer> serveCollectorMetricsWithMachines(const std::string& listen,
                                                                 const CollectorMetrics& metrics,
                                                                 const MachineMetrics& machines, std::string* error) {
    MetricsListenerOptions options;
    if (!parseListenAddress(listen, &options.host, &options.port, error)) return nullptr;
    // The function holds references, so each call renders the values of that moment.
    return MetricsServer::start(
        options, [&metrics, &machines] { return renderMetrics(snapshotOf(metrics)) + machines.render(); }, error);
}
