/*
 * Splits error log text into records, one line at a time. A line that parses as a record's start
 * opens a new record, and other lines are added to the open one until the next start. Both entry
 * points share this loop and differ only in their source and in which records they keep.
 */
#include "report/errorlogreader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

template <typename Keep>
void parseLines(std::istream& in, Keep keep, std::vector<Notification>* out) {
    std::string line;
    Notification current;
    bool inRecord = false;
    while (std::getline(in, line)) {
        Notification next;
        if (parseErrorLogRecordLine(line, &next)) {
            // A record is known to be complete only when the next one begins, so it is filtered
            // here, before current is overwritten.
            if (inRecord && keep(current)) out->push_back(std::move(current));
            current = std::move(next);
            inRecord = true;
        } else if (inRecord) {
            continueErrorLogRecord(line, &current);
        }
    }
    // No later start pushes out the last record; without this it would be lost.
    if (inRecord && keep(current)) out->push_back(std::move(current));
}

}  // namespace

std::vector<Notification> parseErrorLogText(const std::string& text) {
    std::istringstream in(text);
    std::vector<Notification> records;
    parseLines(in, [](const Notification&) { return true; }, &records);
    return records;
}

bool readErrorLog(const std::string& path, const std::vector<long long>& dates, std::vector<Notification>* out,
                  std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    parseLines(
        in, [&](const Notification& n) { return std::find(dates.begin(), dates.end(), n.date) != dates.end(); },
        out);
    // getline stops alike at the end and on a failure; badbit tells them apart.
    if (in.bad()) {
        *error = std::string("read error: ") + strerror(errno);
        return false;
    }
    return true;
}
