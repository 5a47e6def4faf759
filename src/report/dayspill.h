#pragma once

// A machine's days put aside while the rest of the fleet is read: the
// machines' pages need the whole fleet's rows (the window's end, the day a
// machine is silent since), so they are made after the last day, and
// holding every machine's days until then (their findings, hours, links)
// grows with the fleet. Each machine's days go, compressed, into one
// unlinked temporary file of the run as soon as they are done, and are
// read back one machine at a time for its page: memory stays a few
// numbers per machine. Several threads may put and take at once.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "report/fleetday.h"

class DaySpill {
public:
    // Where a machine's days are in the spill.
    struct Place {
        long long offset = -1;
        size_t bytes = 0, text = 0;  // stored (compressed) and as serialized
    };

    // The file is made in DIRECTORY ($TMPDIR, else /tmp, when empty) at the
    // first put; when it cannot be made the days are kept in memory
    // (compressed) instead, and the run goes on.
    explicit DaySpill(std::string directory = {});
    ~DaySpill();
    DaySpill(const DaySpill&) = delete;
    DaySpill& operator=(const DaySpill&) = delete;

    // Puts DAYS aside (their problems are not kept); false with *error set
    // when they could not be written.
    bool put(const std::vector<DayEntry>& days, Place* place, std::string* error);
    // The days put at PLACE, as they were; false with *error set when they
    // cannot be read back.
    bool take(const Place& place, std::vector<DayEntry>* days, std::string* error) const;

    // For tests only:
    // Whether the days went to a file (not kept in memory).
    bool inFileForTests() const;

private:
    bool open(std::string* error);
    std::string directory_;
    mutable std::mutex lock_;
    int fd_ = -1;
    bool tried_ = false;
    long long end_ = 0;
    std::vector<std::string> kept_;  // when there is no file: offset is the index
};

// A day's entry as bytes, and back (every field but its problems); false
// when TEXT is no such entry.
std::string serializedDays(const std::vector<DayEntry>& days);
bool daysFromSerialized(const std::string& text, std::vector<DayEntry>* days);
