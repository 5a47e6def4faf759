/*
 * Counts what the collector does and writes the counts in the text exposition format. Counters are
 * raised and read with relaxed atomic operations; snapshotOf() copies them one by one, and
 * renderMetrics() works on that copy alone, so that its text agrees with itself however long the
 * writing takes. The header and label helpers also serve the metrics per machine.
 */
#include "collector/metrics.h"

#include <algorithm>

namespace {

// Indexed by the number of a Refusal, so the order must follow that type's values.
constexpr const char* REFUSAL_LABELS[REFUSAL_COUNT] = {"slots",      "handshake", "name",    "identity",
                                                       "size",       "incomplete", "timeout", "store"};

// Microseconds as seconds in the shortest decimal: 2500000 is "2.5", 1000 "0.001".
std::string secondsText(uint64_t microseconds) {
    std::string text = std::to_string(microseconds / 1000000);
    uint64_t fraction = microseconds % 1000000;
    // Returning here also spares the trimming below a string of zeros alone, which would leave
    // "2." for 2000000.
    if (fraction == 0) return text;
    std::string digits = std::to_string(fraction);
    // The zeros in front give each digit its place: 2050000 leaves 50000, padded to "050000" and
    // trimmed to "05", so the text is "2.05"; without them it would be "2.5".
    digits.insert(0, 6 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
    return text;
}

template <typename Number>
void sample(std::string& text, const char* name, Number value, const std::string& labels = "") {
    text += name;
    text += labels;
    text += ' ';
    text += std::to_string(value);
    text += '\n';
}

}  // namespace

// Belongs once before the samples of its metric. The help text is written as it stands, so it must
// hold no newline or backslash.
void exposedHeader(std::string& text, const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// Escapes in a single pass, so that a backslash added for a quote is not escaped again. A raw
// quote or newline would end the label or the line early.
std::string exposedLabelValue(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        if (c == '\\') text += "\\\\";
        else if (c == '"') text += "\\\"";
        else if (c == '\n') text += "\\n";
        else text += c;
    }
    return text;
}

void CollectorMetrics::storeRequest(std::chrono::steady_clock::duration elapsed, bool succeeded) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // A negative duration counts as 0, as the cast would make it huge.
    uint64_t microseconds = us < 0 ? 0 : static_cast<uint64_t>(us);
    // lower_bound finds the first bound not below the duration, so one equal to a bound falls
    // under it, as the label le asks. A duration above the last bound gets the index just past the
    // bounds, which is the +Inf bucket.
    size_t bucket = static_cast<size_t>(
        std::lower_bound(STORE_DURATION_BUCKETS_US.begin(), STORE_DURATION_BUCKETS_US.end(), microseconds) -
        STORE_DURATION_BUCKETS_US.begin());
    storeDurations[bucket].fetch_add(1, std::memory_order_relaxed);
    storeMicroseconds.fetch_add(microseconds, std::memory_order_relaxed);
    if (!succeeded) storeFailures.fetch_add(1, std::memory_order_relaxed);
}

// The loads are separate, so an upload finishing meanwhile may show in one value and not yet in
// another.
MetricsSnapshot snapshotOf(const CollectorMetrics& metrics) {
    MetricsSnapshot snapshot;
    snapshot.uploadsStored = metrics.uploadsStored.load(std::memory_order_relaxed);
    for (size_t i = 0; i < REFUSAL_COUNT; ++i) snapshot.refused[i] = metrics.refused[i].load(std::memory_order_relaxed);
    snapshot.receivedBytes = metrics.receivedBytes.load(std::memory_order_relaxed);
    snapshot.storeFailures = metrics.storeFailures.load(std::memory_order_relaxed);
    snapshot.handshakesFull = metrics.handshakesFull.load(std::memory_order_relaxed);
    snapshot.handshakesResumed = metrics.handshakesResumed.load(std::memory_order_relaxed);
    snapshot.inHandshake = metrics.inHandshake.load(std::memory_order_relaxed);
    snapshot.beingServed = metrics.beingServed.load(std::memory_order_relaxed);
    for (size_t i = 0; i < snapshot.storeDurations.size(); ++i)
        snapshot.storeDurations[i] = metrics.storeDurations[i].load(std::memory_order_relaxed);
    snapshot.storeMicroseconds = metrics.storeMicroseconds.load(std::memory_order_relaxed);
    snapshot.startTimeSeconds = metrics.startTimeSeconds;
    return snapshot;
}

const char* refusalLabel(Refusal why) { return REFUSAL_LABELS[static_cast<size_t>(why)]; }

std::string renderMetrics(const MetricsSnapshot& snapshot) {
    std::string text;
    exposedHeader(text, "quarl_collector_uploads_stored_total", "counter", "Uploads stored whole under their names.");
    sample(text, "quarl_collector_uploads_stored_total", snapshot.uploadsStored);
    exposedHeader(text, "quarl_collector_uploads_refused_total", "counter",
           "Connections and uploads refused, nothing stored, by reason.");
    // Reasons with a count of 0 are written too, so that each series exists before its first
    // refusal.
    for (size_t i = 0; i < REFUSAL_COUNT; ++i) {
        std::string labels = "{reason=\"";
        labels += REFUSAL_LABELS[i];
        labels += "\"}";
        sample(text, "quarl_collector_uploads_refused_total", snapshot.refused[i], labels);
    }
    exposedHeader(text, "quarl_collector_received_bytes_total", "counter",
           "Bytes received after the uploads' names, stored or not, end markers included.");
    sample(text, "quarl_collector_received_bytes_total", snapshot.receivedBytes);
    exposedHeader(text, "quarl_collector_store_failures_total", "counter",
           "Store requests that failed (a rename, or a PUT to the bucket).");
    sample(text, "quarl_collector_store_failures_total", snapshot.storeFailures);
    exposedHeader(text, "quarl_collector_tls_handshakes_total", "counter",
           "TLS handshakes done, by session: full, or resumed from a ticket (its client certificate checked again).");
    sample(text, "quarl_collector_tls_handshakes_total", snapshot.handshakesFull, "{session=\"full\"}");
    sample(text, "quarl_collector_tls_handshakes_total", snapshot.handshakesResumed, "{session=\"resumed\"}");
    exposedHeader(text, "quarl_collector_connections_in_handshake", "gauge", "Connections in their TLS handshake.");
    sample(text, "quarl_collector_connections_in_handshake", snapshot.inHandshake);
    exposedHeader(text, "quarl_collector_connections_being_served", "gauge",
           "Connections past their TLS handshake, their upload being received or stored.");
    sample(text, "quarl_collector_connections_being_served", snapshot.beingServed);
    exposedHeader(text, "quarl_collector_store_duration_seconds", "histogram",
           "Duration of the store requests that keep an upload, successful or not.");
    // Each bucket is stored with its own count alone, while the format wants the count up to its
    // bound: 2, 3 and 1 become 2, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < snapshot.storeDurations.size(); ++i) {
        cumulative += snapshot.storeDurations[i];
        std::string labels = "{le=\"";
        labels += i < STORE_DURATION_BUCKETS_US.size() ? secondsText(STORE_DURATION_BUCKETS_US[i]) : "+Inf";
        labels += "\"}";
        sample(text, "quarl_collector_store_duration_seconds_bucket", cumulative, labels);
    }
    text += "quarl_collector_store_duration_seconds_sum ";
    // Written from whole microseconds, so a large sum loses no digits to floating point.
    text += secondsText(snapshot.storeMicroseconds);
    text += '\n';
    // Uses the sum of the buckets, so that it equals the +Inf bucket as the format requires.
    sample(text, "quarl_collector_store_duration_seconds_count", cumulative);
    exposedHeader(text, "quarl_collector_start_time_seconds", "gauge", "When the collector started, in seconds since the epoch.");
    sample(text, "quarl_collector_start_time_seconds", snapshot.startTimeSeconds);
    return text;
}
