/*
 * Writes the collector's log to one stream and keeps a flood of similar events down to counts.
 * limitedLine() first writes a summary that has come due, then lets admit() decide whether the new
 * line is written or only counted. LineLimiter has no lock of its own; CollectorLog calls it with
 * mutex_ held. flush() covers the quiet case, when no further limited line arrives to bring the
 * held counts out.
 */
#include "collector/collectorlog.h"

#include <cstdio>
#include <ctime>

// Because the backslash is escaped as well, the result is unambiguous: a newline byte gives \x0a,
// while a backslash followed by the text x0a gives \x5cx0a.
std::string printable(std::string_view bytes) {
    std::string text = "\"";
    // Unsigned, so that byte 0xff formats as \xff and is not widened to a negative int first.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    text += "\"";
    return text;
}

// The reference is to a key of ownBudgets_ or to the static empty string, not to KIND, so it does
// not depend on the caller's argument.
const std::string& LineLimiter::budgetOf(const std::string& kind) const {
    static const std::string shared;
    auto own = ownBudgets_.find(kind);
    return own == ownBudgets_.end() ? shared : own->first;
}

int LineLimiter::linesOf(const std::string& budget) const {
    auto own = ownBudgets_.find(budget);
    return budget.empty() || own == ownBudgets_.end() ? linesPerInterval_ : own->second;
}

bool LineLimiter::admit(LogClock::time_point now, const std::string& kind) {
    // While counts are held back, the interval goes on until summary() has
    // given them.
    if (held_.empty() && (!started_ || now - start_ >= interval_)) {
        started_ = true;
        start_ = now;
        written_.clear();
    }
    const std::string& budget = budgetOf(kind);
    int& written = written_[budget];
    bool& holding = holding_[budget];
    if (!holding && written < linesOf(budget)) {
        ++written;
        return true;
    }
    holding = true;
    ++held_[kind];
    return false;
}

std::string LineLimiter::summary(LogClock::time_point now) {
    if (held_.empty() || now < summaryDue()) return "";
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
    std::string line = "not logged one by one in the last " + std::to_string(seconds) + " s:";
    bool first = true;
    for (const auto& [kind, count] : held_) {
        line += first ? " " : ", ";
        line += std::to_string(count) + " " + kind;
        first = false;
    }
    held_.clear();
    // The lines written from here on begin a new interval, so that a steady
    // flood gives one line per interval; a budget that held nothing back
    // starts it afresh.
    start_ = now;
    for (auto& [budget, holding] : holding_) {
        // With 5 lines per interval, a budget that overflowed starts at 5 written, so its next
        // line is held at once. If a whole interval then passes with nothing held, admit() clears
        // the counts and lines show again.
        written_[budget] = holding ? linesOf(budget) : 0;
        holding = false;
    }
    return line;
}

LogClock::time_point LineLimiter::summaryDue() const {
    return held_.empty() ? LogClock::time_point::max() : start_ + interval_;
}

// Each line is flushed, so that it is not left in the stream's buffer until later output.
void CollectorLog::write(const std::string& peer, const std::string& message) {
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    fprintf(out_, "%s %s %s\n", stamp, peer.c_str(), message.c_str());
    fflush(out_);
}

void CollectorLog::line(const std::string& peer, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    write(peer, message);
}

void CollectorLog::limitedLine(const std::string& peer, const std::string& kind, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    LogClock::time_point now = LogClock::now();
    std::string summary = limiter_.summary(now);
    if (!summary.empty()) write("-", summary);
    if (limiter_.admit(now, kind)) write(peer, message);
}

void CollectorLog::text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out_, "%s\n", text.c_str());
    fflush(out_);
}

LogClock::time_point CollectorLog::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string summary = limiter_.summary(LogClock::now());
    if (!summary.empty()) write("-", summary);
    return limiter_.summaryDue();
}
