// Simulated RocketRAID platform layer: the four library calls of hptintf.h
// over a set of controllers described by a text file, linked only into the
// test programs (the shipped quarld links hptnone.cpp, or HighPoint's library
// with -DQUARLD_VENDOR_HPT=ON).
//
// The file is named by the environment variable QUARLD_HPT_FIXTURE and read at
// the first call into the layer. Without the variable (or with it empty) the
// layer has no devices and no events. A file that cannot be read, or that has
// a faulty line, gets one line "hptsim: <file>:<line>: <problem>" on standard
// error and leaves the layer empty.
//
// Format: one statement per line; blank lines and lines beginning with "#" are
// ignored. Words are separated by blanks; a value holding blanks is written in
// double quotes (model="WDC WD20EFRX-68EUZN0"), without escapes. Numbers are
// decimal, or hexadecimal after "0x". <hex> is a run of hexadecimal digit pairs
// (4241 is the bytes 'B' 'A').
//
//   log <path>
//       scsi_proc_write and hpt_reenumerate_device append one line per call to
//       this file: "scsi_proc_write <command>" and "hpt_reenumerate_device 0x<id>"
//       (the id in lower-case hexadecimal).
//       A relative path is taken from the directory of the fixture file.
//       Without a log line the calls are not recorded.
//
//   Device ids are neither 0 nor 0xffffffff, which name no device.
//
//   device <id> type=array [name=<text>|name-raw=<hex>] [arraytype=<n>]
//          [flags=<n>] [members=<id>,<id>,...] [ndisk=<n>] [parent=<id>]
//          [vbus=<n>] [target=<n>]
//       An array. name holds at most 16 bytes (16 bytes are stored without a
//       terminating zero); members at most 16 ids; ndisk defaults to the
//       number of members; vbus and target (its SCSI address) default to 255.
//
//   device <id> type=disk [controller=<n>] [path=<n>] [target=<n>] [flags=<n>]
//          [model=<text>|model-raw=<hex>] [serial=<text>|serial-raw=<hex>]
//          [parent=<id>]
//       A disk. controller, path and target are the 0-based numbers of its
//       place; model holds at most 40 bytes, serial at most 20, both stored as
//       given (a drive stores its serial with the bytes of each pair exchanged,
//       so serial=BADC reads ABCD).
//
//   device <id> type=<n> [parent=<id>] [vbus=<n>] [target=<n>]
//       A device of another type number, for testing unexpected types.
//
//   event <device id> <event type> [data=<hex>]
//       A pending event; data holds at most 32 bytes, the rest are zero.
//       hpt_get_event hands the events out in the order of the file, each once.
//
// Example:
//   log calls.log
//   device 0x10 type=array name=Data arraytype=1 members=0x20,0x21 vbus=0 target=3
//   device 0x20 type=disk controller=0 path=0 flags=0x10 model="ST4000" serial=BADC
//   event 0x20 1

#include "platform/hptsim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hptintf.h"

namespace {

struct Simulation {
    std::map<DEVICEID, LOGICAL_DEVICE_INFO_V4> devices;
    std::deque<HPT_EVENT> events;
    std::string logPath;
};

// The RAID monitor thread is never joined and may still call in while the
// process exits, so the layer's state is made once and never destroyed.
std::mutex& simulationLock = *new std::mutex;
Simulation& simulation = *new Simulation;  // guarded by simulationLock
bool initialised = false;                  // guarded by simulationLock

bool parseNumber(const std::string& text, unsigned long long maximum, unsigned long long& out) {
    if (text.empty()) return false;
    int base = 10;
    const char* digits = text.c_str();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    if (*digits == '\0' || *digits == '-' || *digits == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(digits, &end, base);
    if (errno != 0 || *end != '\0' || value > maximum) return false;
    out = value;
    return true;
}

bool parseHex(const std::string& text, size_t maximum, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0 || text.size() / 2 > maximum) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char* end = nullptr;
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out.push_back(static_cast<unsigned char>(strtoul(pair, &end, 16)));
    }
    return true;
}

// Splits a line into words; double quotes group blanks into a word and are
// removed. False for an unterminated quote.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false, inQuotes = false;
    for (char c : line) {
        if (inQuotes) {
            if (c == '"')
                inQuotes = false;
            else
                word += c;
        } else if (c == '"') {
            inQuotes = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inQuotes) return false;
    if (inWord) words.push_back(word);
    return true;
}

// Stores text or hex bytes into a fixed field; false when they do not fit.
bool storeBytes(char* field, size_t size, const std::string& key, const std::string& value) {
    std::vector<unsigned char> bytes;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "-raw") == 0) {
        if (!parseHex(value, size, bytes)) return false;
    } else {
        if (value.size() > size) return false;
        bytes.assign(value.begin(), value.end());
    }
    memset(field, 0, size);
    memcpy(field, bytes.data(), bytes.size());
    return true;
}

bool parseDevice(const std::vector<std::string>& words, Simulation& sim, std::string& problem) {
    unsigned long long number = 0;
    if (words.size() < 3 || !parseNumber(words[1], 0xFFFFFFFFull, number)) {
        problem = "device needs an id and a type";
        return false;
    }
    DEVICEID id = static_cast<DEVICEID>(number);
    if (id == 0 || id == INVALID_DEVICEID) {
        problem = "0 and 0xffffffff name no device";
        return false;
    }
    if (sim.devices.count(id)) {
        problem = "device " + words[1] + " given twice";
        return false;
    }
    LOGICAL_DEVICE_INFO_V4 info;
    memset(&info, 0, sizeof info);
    info.VBusId = 255;
    info.TargetId = 255;
    bool haveNDisk = false;
    int memberCount = 0;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        size_t equals = word.find('=');
        if (equals == std::string::npos) {
            problem = "expected key=value: " + word;
            return false;
        }
        std::string key = word.substr(0, equals), value = word.substr(equals + 1);
        bool ok = true;
        if (i == 2) {
            if (key != "type") {
                problem = "the first key of a device is type";
                return false;
            }
            if (value == "array")
                info.Type = LDT_ARRAY;
            else if (value == "disk")
                info.Type = LDT_DEVICE;
            else if ((ok = parseNumber(value, 255, number)))
                info.Type = static_cast<HPT_U8>(number);
        } else if (key == "parent") {
            if ((ok = parseNumber(value, 0xFFFFFFFFull, number))) info.ParentArray = static_cast<DEVICEID>(number);
        } else if (key == "vbus" && info.Type != LDT_DEVICE) {
            if ((ok = parseNumber(value, 255, number))) info.VBusId = static_cast<HPT_U8>(number);
        } else if (key == "target" && info.Type != LDT_DEVICE) {
            if ((ok = parseNumber(value, 255, number))) info.TargetId = static_cast<HPT_U8>(number);
        } else if (info.Type == LDT_ARRAY && (key == "name" || key == "name-raw")) {
            ok = storeBytes(info.u.array.Name, sizeof info.u.array.Name, key, value);
        } else if (info.Type == LDT_ARRAY && key == "arraytype") {
            if ((ok = parseNumber(value, 255, number))) info.u.array.ArrayType = static_cast<HPT_U8>(number);
        } else if (info.Type == LDT_ARRAY && key == "flags") {
            if ((ok = parseNumber(value, 0xFFFFFFFFull, number))) info.u.array.Flags = static_cast<HPT_U32>(number);
        } else if (info.Type == LDT_ARRAY && key == "ndisk") {
            if ((ok = parseNumber(value, 255, number))) info.u.array.nDisk = static_cast<HPT_U8>(number);
            haveNDisk = true;
        } else if (info.Type == LDT_ARRAY && key == "members") {
            memberCount = 0;
            size_t start = 0;
            while (ok && !value.empty()) {
                size_t comma = value.find(',', start);
                std::string member = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                ok = memberCount < MAX_ARRAY_MEMBERS_V4 && parseNumber(member, 0xFFFFFFFFull, number);
                if (ok) info.u.array.Members[memberCount++] = static_cast<DEVICEID>(number);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (info.Type == LDT_DEVICE && key == "controller") {
            if ((ok = parseNumber(value, 255, number))) info.u.device.ControllerId = static_cast<HPT_U8>(number);
        } else if (info.Type == LDT_DEVICE && key == "path") {
            if ((ok = parseNumber(value, 255, number))) info.u.device.PathId = static_cast<HPT_U8>(number);
        } else if (info.Type == LDT_DEVICE && key == "target") {
            if ((ok = parseNumber(value, 255, number))) info.u.device.TargetId = static_cast<HPT_U8>(number);
        } else if (info.Type == LDT_DEVICE && key == "flags") {
            if ((ok = parseNumber(value, 0xFFFFFFFFull, number))) info.u.device.Flags = static_cast<HPT_U32>(number);
        } else if (info.Type == LDT_DEVICE && (key == "model" || key == "model-raw")) {
            ok = storeBytes(info.u.device.IdentifyData.ModelNumber, sizeof info.u.device.IdentifyData.ModelNumber,
                            key, value);
        } else if (info.Type == LDT_DEVICE && (key == "serial" || key == "serial-raw")) {
            ok = storeBytes(info.u.device.IdentifyData.SerialNumber,
                            sizeof info.u.device.IdentifyData.SerialNumber, key, value);
        } else {
            problem = "unknown key for this device type: " + key;
            return false;
        }
        if (!ok) {
            problem = "bad value: " + word;
            return false;
        }
    }
    if (info.Type == LDT_ARRAY && !haveNDisk) info.u.array.nDisk = static_cast<HPT_U8>(memberCount);
    sim.devices[id] = info;
    return true;
}

bool parseEvent(const std::vector<std::string>& words, Simulation& sim, std::string& problem) {
    unsigned long long device = 0, type = 0;
    if (words.size() < 3 || words.size() > 4 || !parseNumber(words[1], 0xFFFFFFFFull, device) ||
        !parseNumber(words[2], 255, type)) {
        problem = "expected: event <device id> <event type> [data=<hex>]";
        return false;
    }
    HPT_EVENT event;
    memset(&event, 0, sizeof event);
    event.DeviceID = static_cast<DEVICEID>(device);
    event.EventType = static_cast<HPT_U8>(type);
    if (words.size() == 4) {
        std::vector<unsigned char> bytes;
        if (words[3].compare(0, 5, "data=") != 0 || !parseHex(words[3].substr(5), sizeof event.Data, bytes)) {
            problem = "bad data: " + words[3];
            return false;
        }
        memcpy(event.Data, bytes.data(), bytes.size());
    }
    // Stamped with the moment the simulated controller recorded it: the load.
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        event.Time.seconds = static_cast<HPT_U32>(local.tm_sec) & 0x3F;
        event.Time.minutes = static_cast<HPT_U32>(local.tm_min);
        event.Time.hours = static_cast<HPT_U32>(local.tm_hour);
        event.Time.day = static_cast<HPT_U32>(local.tm_mday);
        event.Time.month = static_cast<HPT_U32>(local.tm_mon + 1);
        event.Time.year = static_cast<HPT_U32>(local.tm_year + 1900 - 2000) & 0x3F;
    }
    sim.events.push_back(event);
    return true;
}

// Reads the fixture into a fresh simulation; reports the first fault.
bool loadFixture(const char* path, Simulation& sim) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "hptsim: %s: cannot be read: %s\n", path, strerror(errno));
        fflush(stderr);
        return false;
    }
    std::string directory = path;
    size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? "" : directory.substr(0, slash + 1);

    std::string line, problem;
    std::vector<std::string> words;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        bool ok = splitWords(line, words);
        if (!ok)
            problem = "unterminated quote";
        else if (words.empty() || words[0][0] == '#')
            continue;
        else if (words[0] == "device")
            ok = parseDevice(words, sim, problem);
        else if (words[0] == "event")
            ok = parseEvent(words, sim, problem);
        else if (words[0] == "log" && words.size() == 2)
            sim.logPath = words[1][0] == '/' ? words[1] : directory + words[1];
        else {
            ok = false;
            problem = "unknown statement: " + line;
        }
        if (!ok) {
            fprintf(stderr, "hptsim: %s:%d: %s\n", path, lineNumber, problem.c_str());
            fflush(stderr);
            return false;
        }
    }
    return true;
}

// Called with simulationLock held: the first call into the layer loads the
// fixture named by the environment.
void ensureInitialised() {
    if (initialised) return;
    initialised = true;
    const char* path = getenv("QUARLD_HPT_FIXTURE");
    if (path && *path) {
        Simulation loaded;
        if (loadFixture(path, loaded)) simulation = std::move(loaded);
    }
}

// Called with simulationLock held.
int recordCall(const std::string& line) {
    if (simulation.logPath.empty()) return 0;
    int fd = open(simulation.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

}  // namespace

extern "C" {

int hptsim_load(const char* path) {
    Simulation loaded;
    bool ok = path && loadFixture(path, loaded);
    std::lock_guard<std::mutex> guard(simulationLock);
    initialised = true;
    simulation = ok ? std::move(loaded) : Simulation();
    return ok ? 0 : -1;
}

void hptsim_reset(void) {
    std::lock_guard<std::mutex> guard(simulationLock);
    initialised = true;
    simulation = Simulation();
}

int hpt_get_event(HPT_EVENT* pEvent) {
    std::lock_guard<std::mutex> guard(simulationLock);
    ensureInitialised();
    if (!pEvent || simulation.events.empty()) return -1;
    *pEvent = simulation.events.front();
    simulation.events.pop_front();
    return 0;
}

int hpt_get_device_info_v4(DEVICEID id, LOGICAL_DEVICE_INFO_V4* pInfo) {
    std::lock_guard<std::mutex> guard(simulationLock);
    ensureInitialised();
    auto found = simulation.devices.find(id);
    if (!pInfo || found == simulation.devices.end()) return -1;
    *pInfo = found->second;
    return 0;
}

int scsi_proc_write(const char* command) {
    std::lock_guard<std::mutex> guard(simulationLock);
    ensureInitialised();
    if (!command) return -1;
    return recordCall(std::string("scsi_proc_write ") + command);
}

int hpt_reenumerate_device(DEVICEID id) {
    std::lock_guard<std::mutex> guard(simulationLock);
    ensureInitialised();
    char line[64];
    snprintf(line, sizeof line, "hpt_reenumerate_device 0x%x", static_cast<unsigned>(id));
    return recordCall(line);
}

}  // extern "C"
