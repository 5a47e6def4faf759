#include "report/recordtimes.h"

#include <algorithm>
#include <cstdint>

static void ensureSegment(RecordTimes& times) {
    if (times.period.empty()) times.period.push_back(0), times.logged.push_back(0);
}

// Keeps the longer half of the stretches when there are too many.
static void boundCandidates(std::vector<RecordGap>& gaps) {
    if (gaps.size() < MAX_GAP_CANDIDATES) return;
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const RecordGap& a, const RecordGap& b) { return a.to - a.from > b.to - b.from; });
    gaps.resize(MAX_GAP_CANDIDATES / 2);
    std::sort(gaps.begin(), gaps.end(), [](const RecordGap& a, const RecordGap& b) { return a.from < b.from; });
}

// A stretch is kept when it is clearly longer than the period seen so far,
// or when the segment's period is not yet settled (its first few readings).
static void noteStretch(RecordTimes& times, long long time) {
    const size_t segment = times.period.size() - 1;
    long long interval = time - times.previous;
    if (interval <= 0) return;
    long long& period = times.period[segment];
    bool unsettled = times.intervalsInSegment < 8;
    if (unsettled || interval * 2 > period * 3) {
        times.candidates.push_back({times.previous, time, segment});
        boundCandidates(times.candidates);
    }
    if (times.previousIsReading && (period == 0 || interval < period)) period = interval;
    ++times.intervalsInSegment;
}

void noteStart(RecordTimes& times, long long time) {
    ensureSegment(times);
    // The stretch from the last reading to this start belongs to the run before.
    if (times.anyReading && time > times.previous) {
        times.candidates.push_back({times.previous, time, times.period.size() - 1});
        boundCandidates(times.candidates);
    }
    if (times.period.back() > 0) times.earlierPeriod = times.period.back();
    times.period.push_back(0);
    times.logged.push_back(0);
    times.previous = time;
    times.anyReading = true;
    times.previousIsReading = false;
    times.intervalsInSegment = 0;
}

void noteReading(RecordTimes& times, long long time) {
    ensureSegment(times);
    if (times.anyReading) noteStretch(times, time);
    times.previous = time;
    times.anyReading = true;
    times.previousIsReading = true;
    ++times.logged.back();
}

std::vector<long long> segmentPeriods(const RecordTimes& times) {
    const size_t n = times.period.size();
    // Distance to the nearest segment with a period before (and after) each.
    std::vector<long long> before(n, 0), after(n, 0);
    std::vector<size_t> beforeDistance(n, SIZE_MAX), afterDistance(n, SIZE_MAX);
    for (size_t i = 0; i < n; ++i) {
        if (times.period[i] > 0) before[i] = times.period[i], beforeDistance[i] = 0;
        else if (i > 0 && beforeDistance[i - 1] != SIZE_MAX) before[i] = before[i - 1], beforeDistance[i] = beforeDistance[i - 1] + 1;
    }
    for (size_t i = n; i-- > 0;) {
        if (times.period[i] > 0) after[i] = times.period[i], afterDistance[i] = 0;
        else if (i + 1 < n && afterDistance[i + 1] != SIZE_MAX) after[i] = after[i + 1], afterDistance[i] = afterDistance[i + 1] + 1;
    }
    std::vector<long long> out(n, 0);
    for (size_t i = 0; i < n; ++i) out[i] = beforeDistance[i] <= afterDistance[i] ? before[i] : after[i];
    return out;
}

long long segmentPeriod(const RecordTimes& times, size_t segment) {
    std::vector<long long> periods = segmentPeriods(times);
    return segment < periods.size() ? periods[segment] : 0;
}

std::vector<RecordGap> recordGaps(const RecordTimes& times, long long end) {
    std::vector<RecordGap> out;
    const std::vector<long long> periods = segmentPeriods(times);
    auto periodOf = [&](size_t segment) { return segment < periods.size() ? periods[segment] : 0; };
    for (const RecordGap& g : times.candidates) {
        long long period = periodOf(g.segment);
        if (period > 0 && g.to - g.from > 2 * period) out.push_back(g);
    }
    const size_t last = times.period.empty() ? 0 : times.period.size() - 1;
    const long long period = periodOf(last);
    // Without a period, the time after the last reading holds no record all the same.
    if (times.anyReading && (period > 0 ? end - times.previous > 2 * period : end > times.previous))
        out.push_back({times.previous, end, last});
    // A clock set back can make stretches overlap: they are merged, so that
    // they follow each other in time.
    std::sort(out.begin(), out.end(), [](const RecordGap& a, const RecordGap& b) { return a.from < b.from; });
    std::vector<RecordGap> merged;
    for (const RecordGap& g : out) {
        if (!merged.empty() && g.from < merged.back().to) merged.back().to = std::max(merged.back().to, g.to);
        else merged.push_back(g);
    }
    return merged;
}

long long loggedPasses(const RecordTimes& times) {
    long long n = 0;
    for (long long k : times.logged) n += k;
    return n;
}

long long expectedPasses(const RecordTimes& times, const std::vector<long long>& startTimes, long long end) {
    if (times.logged.empty()) return 0;
    long long n = times.logged[0];
    const std::vector<long long> periods = segmentPeriods(times);
    for (size_t i = 0; i < startTimes.size() && i + 1 < times.period.size(); ++i) {
        long long period = periods[i + 1];
        long long until = i + 1 < startTimes.size() ? startTimes[i + 1] : std::max(end, times.previous);
        long long expected = period > 0 ? std::max(0LL, until - startTimes[i]) / period : 0;
        // A segment read more often than its period allows (a clock set back)
        // expects at least what it holds.
        n += std::max(expected, times.logged[i + 1]);
    }
    return n;
}


long long periodSoFar(const RecordTimes& times) {
    if (!times.period.empty() && times.period.back() > 0) return times.period.back();
    return times.earlierPeriod;
}
