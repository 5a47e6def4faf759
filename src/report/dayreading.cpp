#include "report/dayreading.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "report/csv.h"
#include "report/qlfreader.h"

bool readDay(const std::string& path, DayReport* day, CsvWriter* csv, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        day->path = path;
        *error = std::string("cannot open: ") + strerror(errno);
        day->incomplete = *error;
        return false;
    }
    return readDay(fd, path, day, csv, error);
}

bool readDay(int fd, const std::string& path, DayReport* day, CsvWriter* csv, std::string* error) {
    day->path = path;
    DayBuilder builder(day);
    QLFRecordHandlers handlers;
    handlers.header = [&](const QLFHeaderFacts& facts) {
        builder.header(facts);
        if (csv) csv->header(facts);
    };
    handlers.start = [&](const QLFStart& start) { builder.start(start); };
    handlers.measurement = [&](const QLFMeasurement& m) {
        // Records before the header have no day to be drawn in.
        if (!day->sawHeader) return;
        builder.measurement(m);
        day->processes.add(m);
        if (csv) csv->measurement(m);
    };
    // The gzip header of the bytes at hand, whatever the copy's location
    // names (a bucket's key is no file), before the reader takes the descriptor.
    const std::string gzipHead = gzipHeadOfDescriptor(fd);
    const bool partial = isPartialCopyHeader(gzipHead);
    bool pastTextBound = false;
    bool ok = readQLFDescriptor(fd, handlers, error, &pastTextBound);
    day->damaged = pastTextBound;
    if (ok && !day->sawHeader) {
        *error = "holds no header record";
        ok = false;
    }
    if (!ok) day->incomplete = *error;
    else day->partialCopy = partial;
    if (day->partialCopy) day->madeAt = gzipHeaderTime(gzipHead);
    return ok;
}
