// MACHINES simulated machines notifying at random moments through one
// collector, each sending its notification copy as quarld does (the
// daemon's own NotificationUploads, one per machine, with its one-a-minute
// coalescing): the delivery latency from each error-log record to the
// collector's counter of that machine (quarl_machine_notifications_total,
// scraped every 250 ms), p50, p99 and the longest.
//
// Each machine notifies one to three times at moments drawn uniformly over
// WINDOW seconds, so that some notifications follow another of the same
// machine within the minute and wait for the coalesced copy.
//
// Usage: alerts-load --port PORT --metrics-port PORT --machines 1000 --window 120 --report FILE
// (the collector's certificate trusted through SSL_CERT_FILE; the uploads'
// own lines go to standard output and error, the figures to FILE).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemons/notificationupload.h"
#include "layout/errorlogrecord.h"
#include "utilities/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string scrape(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// The notifications total of each machine in a scrape.
std::unordered_map<std::string, long long> totals(const std::string& text) {
    std::unordered_map<std::string, long long> found;
    const std::string prefix = "quarl_machine_notifications_total{machine=\"";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t nameEnd = text.find('"', at + prefix.size());
        size_t space = text.find("} ", nameEnd);
        if (nameEnd == std::string::npos || space == std::string::npos) break;
        found[text.substr(at + prefix.size(), nameEnd - at - prefix.size())] += std::atoll(text.c_str() + space + 2);
    }
    return found;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, metricsPort = 0, machines = 1000, window = 120;
    std::string reportPath = "/dev/stdout";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--port") port = std::atoi(value.c_str());
        else if (option == "--metrics-port") metricsPort = std::atoi(value.c_str());
        else if (option == "--machines") machines = std::atoi(value.c_str());
        else if (option == "--window") window = std::atoi(value.c_str());
        else if (option == "--report") reportPath = value;
    }
    if (port <= 0 || metricsPort <= 0) {
        fprintf(stderr, "usage: alerts-load --port PORT --metrics-port PORT [--machines N] [--window S] [--report FILE]\n");
        return 2;
    }

    struct Note {
        Clock::time_point at;
        int machine;
    };
    std::mt19937 random(4711);
    std::vector<Note> notes;
    for (int m = 0; m < machines; ++m) {
        int count = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < count; ++k) notes.push_back({Clock::now(), m});
    }
    auto start = Clock::now() + std::chrono::seconds(2);
    for (Note& note : notes)
        note.at = start + std::chrono::milliseconds(random() % (static_cast<unsigned>(window) * 1000));
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.at < b.at; });

    ShippingSettings settings;  // the daemon's: a minute of 60 s, retries after 60 s
    std::vector<std::unique_ptr<NotificationUploads>> uploads;
    std::vector<std::string> names;
    char name[32];
    for (int m = 0; m < machines; ++m) {
        snprintf(name, sizeof name, "sim-%04d", m);
        names.push_back(name);
        uploads.push_back(std::make_unique<NotificationUploads>(
            ShippingTarget{"localhost", std::to_string(port), name}, "daemon.log.", "", settings,
            steadyShippingClock()));
    }

    // Noted times per machine, in order; the scraper matches the k-th with a count of k.
    std::mutex mutex;
    std::vector<std::vector<Clock::time_point>> noted(static_cast<size_t>(machines));
    std::vector<size_t> seen(static_cast<size_t>(machines), 0);
    std::vector<double> latencies;
    std::atomic<bool> dispatched{false};
    std::thread scraper([&] {
        std::unordered_map<std::string, int> index;
        for (int m = 0; m < machines; ++m) index[names[static_cast<size_t>(m)]] = m;
        for (;;) {
            auto counts = totals(scrape(metricsPort));
            auto now = Clock::now();
            std::lock_guard<std::mutex> held(mutex);
            for (const auto& [machine, total] : counts) {
                auto known = index.find(machine);
                if (known == index.end()) continue;
                size_t m = static_cast<size_t>(known->second);
                while (seen[m] < noted[m].size() && static_cast<long long>(seen[m]) < total) {
                    latencies.push_back(std::chrono::duration<double>(now - noted[m][seen[m]]).count());
                    ++seen[m];
                }
            }
            if (dispatched && latencies.size() == notes.size()) return;
            if (dispatched && now > start + std::chrono::seconds(window + 180)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    long long today = std::atoll(quarlaneLogFileDateStringAt(time(nullptr)).c_str());
    for (const Note& note : notes) {
        std::this_thread::sleep_until(note.at);
        std::string text = errorLogRecordText({today, static_cast<long long>(time(nullptr)),
                                               names[static_cast<size_t>(note.machine)], NOTIFY_CPU_USER,
                                               "'CPU User %' has been detected to be above the threshold\n"});
        {
            std::lock_guard<std::mutex> held(mutex);
            noted[static_cast<size_t>(note.machine)].push_back(Clock::now());
        }
        uploads[static_cast<size_t>(note.machine)]->noted(text);
    }
    dispatched = true;
    scraper.join();
    for (auto& upload : uploads) upload->finish();

    FILE* report = fopen(reportPath.c_str(), "w");
    if (!report) return 1;
    fprintf(report,
            "%d machines, %zu notifications over %d s: %zu reached the collector's counter; latency p50 %.1f s, "
            "p99 %.1f s (target <= 60 s), longest %.1f s\n",
            machines, notes.size(), window, latencies.size(), percentile(latencies, 0.5),
            percentile(latencies, 0.99), latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    fclose(report);
    return latencies.size() == notes.size() ? 0 : 1;
}
