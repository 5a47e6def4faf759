#pragma once

// When one resource (CPU, memory, disks, network) of a day was read, and the
// period each start of the daemon read it at: the one rule by which the
// charts, the summaries and what crossed take a day's periods.

#include <cstddef>
#include <vector>

// A stretch between two readings of a resource (or a start and a reading)
// with no record in between, and the start the earlier end belongs to
// (0: before the first start, k: after start k-1).
struct RecordGap {
    long long from = 0, to = 0;
    size_t segment = 0;
};

// When one resource (CPU, memory, disks, network) was read, per stretch of
// the day between two starts: quarld writes a record only when some reading
// is at or above its threshold, so a day's file may hold long stretches
// without records. The period of a stretch is the shortest time between two
// of its readings: passes come one period apart and are never closer. A
// start and its first reading say nothing of it (the first pass after a
// start may be logged hours later), so a stretch of one reading has no
// period of its own.
struct RecordTimes {
    std::vector<long long> period;  // per segment (0: before the first start); 0 when unknown
    std::vector<long long> logged;  // records per segment
    std::vector<RecordGap> candidates;  // stretches longer than the period seemed when they ended
    long long previous = 0;            // the last reading or start
    bool anyReading = false;           // previous is set
    bool previousIsReading = false;    // previous is a reading, not a start
    long long intervalsInSegment = 0;
    long long earlierPeriod = 0;       // of the latest start before the current one that had one
};

// At most this many stretches are kept per resource; past it the shortest
// half is dropped (their lines are then drawn across them).
constexpr size_t MAX_GAP_CANDIDATES = 4096;

// The period of each segment, or of the nearest segment that has one (the
// earlier of two as near), or 0; and of one segment.
std::vector<long long> segmentPeriods(const RecordTimes& times);
long long segmentPeriod(const RecordTimes& times, size_t segment);
// The stretches longer than twice their segment's period, in time order,
// and the one from the last reading (or start) to END when it is as long,
// or, when no period is known, whenever END is later.
std::vector<RecordGap> recordGaps(const RecordTimes& times, long long end);
// The passes a resource would have been read in, from each start to the
// next and from the last start to END (the day's end, or now for a day not
// yet over); a segment before the first start counts its records.
long long expectedPasses(const RecordTimes& times, const std::vector<long long>& startTimes, long long end);
long long loggedPasses(const RecordTimes& times);

// The period a reading at this moment is taken at, as the records so far
// tell it (for what is judged while the records stream by): the current
// start's own once it has two readings, else the latest earlier start's
// that had one, else 0 (not known). The charts, drawn after the whole day,
// take segmentPeriods instead, which may also look at a later start; for a
// start of two readings or more both are its own.
long long periodSoFar(const RecordTimes& times);

// Notes a start of the daemon (its start-up reading) or a reading at TIME.
void noteStart(RecordTimes& times, long long time);
void noteReading(RecordTimes& times, long long time);
