#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// What the collector counts about itself, for a scraper. The values are
// atomics that the threads serving uploads bump without a lock; the metrics
// listener only reads them, so a scrape never waits for an upload nor an
// upload for a scrape.
//
// Nothing here names a machine or a peer address: at a fleet's size a label
// per machine would make one series per machine and day in the scraper.
// Refusals are counted by a small fixed set of reasons instead.

// Why an upload (or a connection before it) was refused. Keep renderMetrics'
// label names in step with this list.
enum class Refusal {
    Slots,       // no slot or thread free to serve the connection (closed at once)
    Handshake,   // the TLS handshake failed or timed out (no or an unknown certificate too)
    Name,        // no valid MACHINE/YEAR/FILE.gz name
    Identity,    // the client certificate is for another machine
    Size,        // more than --max-bytes of data
    Incomplete,  // the connection ended before the name or the end marker
    Timeout,     // the connection's --timeout ran out before the end marker
    Store,       // the storage could not take it: a path, the spool or the store itself failed
};
constexpr size_t REFUSAL_COUNT = 8;

// Upper bounds of the store duration histogram's buckets, in microseconds:
// from a local rename to a PUT near --timeout.
constexpr std::array<uint64_t, 14> STORE_DURATION_BUCKETS_US = {
    1000,    5000,    10000,    25000,    50000,    100000,   250000,
    500000, 1000000, 2500000, 5000000, 10000000, 30000000, 120000000};

struct CollectorMetrics {
    CollectorMetrics() : startTimeSeconds(static_cast<int64_t>(time(nullptr))) {}

    std::atomic<uint64_t> uploadsStored{0};
    std::array<std::atomic<uint64_t>, REFUSAL_COUNT> refused{};
    std::atomic<uint64_t> receivedBytes{0};  // after the name, stored or not, the end marker included
    std::atomic<uint64_t> storeFailures{0};  // store requests (commits) that failed
    std::atomic<uint64_t> handshakesFull{0};     // TLS handshakes done, a certificate presented (or none asked)
    std::atomic<uint64_t> handshakesResumed{0};  // TLS handshakes done by resuming a session (a checked ticket)
    std::atomic<int64_t> inHandshake{0};
    std::atomic<int64_t> beingServed{0};
    // Store requests by duration: a count per bucket (not cumulative; the
    // last one past the largest bound) and their total duration. Their
    // number is the buckets' sum, so that a scrape between two updates
    // still shows a +Inf bucket equal to the count.
    std::array<std::atomic<uint64_t>, STORE_DURATION_BUCKETS_US.size() + 1> storeDurations{};
    std::atomic<uint64_t> storeMicroseconds{0};
    const int64_t startTimeSeconds;  // seconds since the epoch

    void refuse(Refusal why) { refused[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
    void received(long long bytes) { receivedBytes.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed); }
    void stored() { uploadsStored.fetch_add(1, std::memory_order_relaxed); }
    void handshaken(bool resumed) { (resumed ? handshakesResumed : handshakesFull).fetch_add(1, std::memory_order_relaxed); }
    // One store request that took ELAPSED and succeeded or not.
    void storeRequest(std::chrono::steady_clock::duration elapsed, bool succeeded);
};

// Holds a connection in a gauge (in the handshake, being served) while it
// lives; moveTo() passes it on to the next one.
class GaugeHold {
public:
    explicit GaugeHold(std::atomic<int64_t>& gauge) : gauge_(&gauge) { gauge_->fetch_add(1); }
    ~GaugeHold() { gauge_->fetch_sub(1); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;
    void moveTo(std::atomic<int64_t>& next) {
        next.fetch_add(1);
        gauge_->fetch_sub(1);
        gauge_ = &next;
    }

private:
    std::atomic<int64_t>* gauge_;
};

// The values at one moment, as plain numbers.
struct MetricsSnapshot {
    uint64_t uploadsStored = 0;
    std::array<uint64_t, REFUSAL_COUNT> refused{};
    uint64_t receivedBytes = 0;
    uint64_t storeFailures = 0;
    uint64_t handshakesFull = 0;
    uint64_t handshakesResumed = 0;
    int64_t inHandshake = 0;
    int64_t beingServed = 0;
    std::array<uint64_t, STORE_DURATION_BUCKETS_US.size() + 1> storeDurations{};
    uint64_t storeMicroseconds = 0;
    int64_t startTimeSeconds = 0;
};

MetricsSnapshot snapshotOf(const CollectorMetrics& metrics);

// The label value of a refusal reason ("slots", "handshake", ...).
const char* refusalLabel(Refusal why);

// The snapshot in the Prometheus text exposition format, version 0.0.4:
// every metric with its # HELP and # TYPE lines, every refusal reason and
// bucket even at 0, names prefixed quarl_collector_.
std::string renderMetrics(const MetricsSnapshot& snapshot);

// The pieces of the text exposition format that every series of the
// collector is written with. A metric's # HELP and # TYPE lines, appended
// to TEXT.
void exposedHeader(std::string& text, const char* name, const char* type, const char* help);

// VALUE as a label value of the exposition format: backslash, double quote
// and newline escaped.
std::string exposedLabelValue(std::string_view value);
