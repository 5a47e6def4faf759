#include "report/errorlogreader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const std::string TYPE_MARK = "] Resource Type: '";
const std::string MESSAGE_MARK = "': Notification Message: ";

bool parseDigits(const std::string& line, size_t* pos, long long* out) {
    size_t begin = *pos;
    long long value = 0;
    while (*pos < line.size() && line[*pos] >= '0' && line[*pos] <= '9' && *pos - begin < 18)
        value = value * 10 + (line[(*pos)++] - '0');
    *out = value;
    return *pos > begin;
}

// The first line of a record; the message is what follows its mark.
bool parseRecordLine(const std::string& line, Notification* n) {
    size_t pos = 0;
    if (line.empty() || line[pos++] != '[' || !parseDigits(line, &pos, &n->date) ||
        line.compare(pos, 2, "][") != 0)
        return false;
    pos += 2;
    if (!parseDigits(line, &pos, &n->timestamp) || line.compare(pos, 2, "][") != 0) return false;
    pos += 2;
    size_t typeAt = line.find(TYPE_MARK, pos);
    if (typeAt == std::string::npos) return false;
    size_t messageAt = line.find(MESSAGE_MARK, typeAt + TYPE_MARK.size());
    if (messageAt == std::string::npos) return false;
    n->machine = line.substr(pos, typeAt - pos);
    n->resourceType = line.substr(typeAt + TYPE_MARK.size(), messageAt - typeAt - TYPE_MARK.size());
    n->message = line.substr(messageAt + MESSAGE_MARK.size());
    return true;
}

template <typename Keep>
void parseLines(std::istream& in, Keep keep, std::vector<Notification>* out) {
    std::string line;
    Notification current;
    bool inRecord = false;
    while (std::getline(in, line)) {
        Notification next;
        if (parseRecordLine(line, &next)) {
            if (inRecord && keep(current)) out->push_back(std::move(current));
            current = std::move(next);
            inRecord = true;
        } else if (inRecord) {
            current.message += "\n" + line;
        }
    }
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
    if (in.bad()) {
        *error = std::string("read error: ") + strerror(errno);
        return false;
    }
    return true;
}
