#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Untrusted bytes made printable for the log, in double quotes: anything but
// printable ASCII, the backslash and the double quote as \xHH.
std::string printable(std::string_view bytes);

using LogClock = std::chrono::steady_clock;

// A bound on the lines that connections can make the collector write
// (refused connections, failed handshakes, refused names, stored copies):
// the first few of an interval are written in full, the rest only counted,
// and once the interval is over one line gives their counts by kind. So a
// flood of connections, or a machine that sends refused names as fast as it
// can, costs a line per interval, never thousands a second, while a single
// failure (a machine with a wrong certificate) still shows at once with its
// reason. Kinds given a budget of their own (the stored copies, of which a
// fleet makes many) count against it and not against the others'.
class LineLimiter {
public:
    LineLimiter(LogClock::duration interval, int linesPerInterval, std::map<std::string, int> ownBudgets = {})
        : interval_(interval), linesPerInterval_(linesPerInterval), ownBudgets_(std::move(ownBudgets)) {}
    // True when a line of KIND may be written at NOW; otherwise it is counted.
    bool admit(LogClock::time_point now, const std::string& kind);
    // Once the interval in which lines were held back is over: the line with
    // their counts ("not logged one by one in the last 10 s: 812 refused, 3
    // handshake failed"), and the counts start again. Empty before that, or
    // when nothing was held back.
    std::string summary(LogClock::time_point now);
    // When summary() has a line to give; time_point::max() when nothing is
    // held back.
    LogClock::time_point summaryDue() const;

private:
    // The budget a kind counts against: its own, or "" (the shared one).
    const std::string& budgetOf(const std::string& kind) const;
    int linesOf(const std::string& budget) const;

    const LogClock::duration interval_;
    const int linesPerInterval_;
    const std::map<std::string, int> ownBudgets_;
    bool started_ = false;
    LogClock::time_point start_;
    std::map<std::string, int> written_;     // by budget, in this interval
    std::map<std::string, bool> holding_;    // by budget: lines held back since the last summary
    std::map<std::string, long long> held_;  // by kind
};

// The collector's log on standard output: one line per event, "UTC-TIME PEER
// MESSAGE", whole lines from any thread.
class CollectorLog {
public:
    CollectorLog(FILE* out, LineLimiter limiter) : out_(out), limiter_(std::move(limiter)) {}
    // A line about PEER ("-": the collector itself).
    void line(const std::string& peer, const std::string& message);
    // A line that the limiter may hold back, counted under KIND.
    void limitedLine(const std::string& peer, const std::string& kind, const std::string& message);
    // Text without a time stamp, such as "Listening on ADDRESS".
    void text(const std::string& text);
    // Writes the counts of the lines held back once they are due; returns
    // when the next are due (time_point::max() when none are held back).
    LogClock::time_point flush();

private:
    void write(const std::string& peer, const std::string& message);  // with mutex_ held

    std::mutex mutex_;
    FILE* out_;
    LineLimiter limiter_;
};
