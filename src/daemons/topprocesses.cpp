#include "daemons/topprocesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "daemons/settings.h"
#include "daemons/tasktopbpf.h"
#include "layout/qlfvocabulary.h"

namespace {

// The quantities of the four lists, in the order a record's processes are ordered by.
constexpr int QUANTITIES = 4;

long long quantity(const ProcessFigures& p, int which) {
    switch (which) {
        case 0: return p.cpuMilliseconds;
        case 1: return p.majorFaults;
        case 2: return p.ioBytes;
        default: return p.rssKilobytes;
    }
}

// Whether a is ahead of b in the list of `which`.
bool ahead(const ProcessFigures& a, const ProcessFigures& b, int which) {
    long long x = quantity(a, which), y = quantity(b, which);
    return x != y ? x > y : a.pid < b.pid;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The number at p (after blanks); p moves past it.
long long numberAt(std::string_view text, size_t& p) {
    while (p < text.size() && blank(text[p])) ++p;
    bool negative = p < text.size() && text[p] == '-';
    if (negative) ++p;
    long long value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') value = value * 10 + (text[p++] - '0');
    return negative ? -value : value;
}

void skipField(std::string_view text, size_t& p) {
    while (p < text.size() && blank(text[p])) ++p;
    while (p < text.size() && !blank(text[p])) ++p;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long long bootTicks(long long clockTicks) {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec * clockTicks + now.tv_nsec / (1000000000LL / clockTicks);
}

unsigned long long processKey(int pid, long long start) {
    // pid_max is at most 2^22.
    return (static_cast<unsigned long long>(start) << 22) ^ static_cast<unsigned long long>(pid);
}

// Reads at most size-1 bytes of the file at `path` below `directory`; -1 when
// it cannot be opened or read (the process ended, or another user's io).
ssize_t readSmallFile(int directory, const char* path, char* text, size_t size) {
    int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got >= 0) text[got] = '\0';
    return got;
}

long long since(long long now, long long before) { return now > before ? now - before : 0; }

// The units kept by cgroup id; emptied when full, so a machine of very many
// cgroups costs a few reads more, never more memory.
constexpr size_t MAX_KEPT_UNITS = 1024;

}  // namespace

std::vector<size_t> chooseTopProcesses(const std::vector<ProcessFigures>& all, int n) {
    std::vector<size_t> chosen;
    if (n <= 0) return chosen;
    const size_t limit = static_cast<size_t>(n);
    // Each list a heap whose top is its last place (the one to give way).
    std::vector<size_t> lists[QUANTITIES];
    for (auto& list : lists) list.reserve(limit + 1);
    for (size_t i = 0; i < all.size(); ++i) {
        for (int which = 0; which < QUANTITIES; ++which) {
            if (quantity(all[i], which) <= 0) continue;
            std::vector<size_t>& list = lists[which];
            auto behind = [&](size_t a, size_t b) { return ahead(all[a], all[b], which); };
            if (list.size() == limit && !ahead(all[i], all[list.front()], which)) continue;
            list.push_back(i);
            std::push_heap(list.begin(), list.end(), behind);
            if (list.size() > limit) {
                std::pop_heap(list.begin(), list.end(), behind);
                list.pop_back();
            }
        }
    }
    for (const auto& list : lists) chosen.insert(chosen.end(), list.begin(), list.end());
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::sort(chosen.begin(), chosen.end(), [&](size_t a, size_t b) {
        for (int which = 0; which < QUANTITIES; ++which)
            if (quantity(all[a], which) != quantity(all[b], which))
                return quantity(all[a], which) > quantity(all[b], which);
        return all[a].pid < all[b].pid;
    });
    return chosen;
}

bool parseProcessStatText(std::string_view text, ProcessStat* out) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    out->command = text.substr(open + 1, std::min<size_t>(close - open - 1, 15));
    // After ")": state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue
    // starttime vsize rss
    size_t p = close + 1;
    for (int field = 1; field < 10; ++field) skipField(text, p);
    out->majorFaults = numberAt(text, p);
    skipField(text, p);
    long long user = numberAt(text, p);
    long long system = numberAt(text, p);
    out->cpuTicks = user + system;
    for (int field = 14; field < 20; ++field) skipField(text, p);
    out->start = numberAt(text, p);
    skipField(text, p);
    while (p < text.size() && blank(text[p])) ++p;
    if (p >= text.size()) return false;
    out->residentPages = numberAt(text, p);
    return true;
}

bool parseProcessStatmText(std::string_view text, long long* residentPages) {
    size_t p = 0;
    skipField(text, p);
    while (p < text.size() && blank(text[p])) ++p;
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    *residentPages = numberAt(text, p);
    return true;
}

bool parseProcessIoText(std::string_view text, long long* bytes) {
    bool haveRead = false, haveWritten = false;
    long long read = 0, written = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        size_t p = line.find(':');
        if (p != std::string_view::npos) {
            std::string_view name = line.substr(0, p);
            ++p;
            if (name == "read_bytes") {
                read = numberAt(line, p);
                haveRead = true;
            } else if (name == "write_bytes") {
                written = numberAt(line, p);
                haveWritten = true;
            }
        }
        at = end + 1;
    }
    if (!haveRead || !haveWritten) return false;
    *bytes = read + written;
    return true;
}

namespace {

// The last component of the path of the line of `text` that begins with
// `prefix` ("0::", "1:name=systemd:"); empty for the root or without one.
std::string lastComponentOfLine(std::string_view text, std::string_view prefix) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && line.substr(colon + 1).starts_with(prefix)) {
            std::string_view path = line.substr(colon + 1 + prefix.size());
            while (!path.empty() && path.back() == '/') path.remove_suffix(1);
            size_t slash = path.rfind('/');
            std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
            return std::string(last.substr(0, QLF_MAX_UNIT_NAME));
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

std::string unitFromCgroupText(std::string_view text) {
    // "0::PATH" is the cgroup v2 line (hierarchy 0, no controllers named).
    std::string unit;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(at, end - at).starts_with("0::")) {
            unit = lastComponentOfLine(text.substr(at, end - at), ":");
            break;
        }
        at = end + 1;
    }
    // A machine of both hierarchies whose v2 tree is not systemd's (its
    // units are in the named v1 hierarchy): the unit from there.
    if (unit.empty()) unit = lastComponentOfLine(text, "name=systemd:");
    return unit;
}

TopProcessWalker::TopProcessWalker(TopProcessSettings settings) : settings_(std::move(settings)) {
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) clockTicks_ = ticks;
    long page = sysconf(_SC_PAGESIZE);
    if (page >= 1024) pageKilobytes_ = page / 1024;
}

TopProcessWalker::~TopProcessWalker() = default;

void TopProcessWalker::start() {
    int state = settings_.useTaskPrograms ? loadTaskTopPrograms() : TASK_TOP_PROGRAMS_NOT_BUILT;
    fromPrograms_ = state == 0;
    if (settings_.verbose) {
        if (fromPrograms_ && taskTopWalk() == TaskTopWalk::Iterator)
            std::printf("Top processes from the BPF task iterator (its program run per task)\n");
        else if (fromPrograms_)
            std::printf("Top processes from the BPF task iterator (open-coded, in one program)\n");
        else if (state == TASK_TOP_PROGRAMS_NOT_BUILT)
            std::printf("Top processes from /proc (built without the BPF task iterator)\n");
        else
            std::printf("Top processes from /proc (no BPF task iterator: %s)\n", std::strerror(state));
    }
    gather();
}

namespace {

ProcessFigures processOfRecord(const tasktop_record& record, long long nsPerTick, long long pageKilobytes) {
    ProcessFigures p;
    p.pid = static_cast<int>(record.tgid);
    p.start = static_cast<long long>(record.start) / nsPerTick;
    std::memcpy(p.command, record.command, sizeof p.command);
    p.command[sizeof p.command - 1] = '\0';
    p.cgroup = record.cgroup;
    p.cpuMilliseconds = static_cast<long long>(record.cpu);
    p.majorFaults = static_cast<long long>(record.faults);
    p.ioBytes = static_cast<long long>(record.io);
    p.rssKilobytes = static_cast<long long>(record.residentPages) * pageKilobytes;
    return p;
}

void addFigures(ProcessFigures& p, const tasktop_record& record) {
    p.cpuMilliseconds += static_cast<long long>(record.cpu);
    p.majorFaults += static_cast<long long>(record.faults);
    p.ioBytes += static_cast<long long>(record.io);
}

}  // namespace

void sumTaskRecords(const tasktop_record* walked, size_t count, const std::vector<tasktop_record>& ended,
                    long long clockTicks, long long pageKilobytes, std::vector<ProcessFigures>& out) {
    out.clear();
    out.reserve(count + ended.size());
    const long long nsPerTick = 1000000000LL / clockTicks;
    // The loop adds a thread's figures to its process's record itself, or
    // gives its record right after its process's. The task iterator's
    // program goes by pid, so a thread's record may come before its
    // process's or after another's; and a process may have no record of its
    // own (a thread begun after the walk passed its leader): those add by
    // their process once every process is known, or are their process.
    std::vector<const tasktop_record*> apart;  // allocates only when a thread's record is apart
    bool afterProcess = false;
    for (size_t i = 0; i < count; ++i) {
        const tasktop_record& record = walked[i];
        if (record.kind == TASKTOP_THREAD) {
            if (afterProcess && out.back().pid == static_cast<int>(record.tgid))
                addFigures(out.back(), record);
            else
                apart.push_back(&record);
            continue;
        }
        afterProcess = record.kind == TASKTOP_PROCESS;
        if (afterProcess) out.push_back(processOfRecord(record, nsPerTick, pageKilobytes));
    }
    const size_t walkedProcesses = out.size();
    for (const tasktop_record& record : ended) {
        if (record.kind != TASKTOP_ENDED || (!record.cpu && !record.faults && !record.io)) continue;
        out.push_back(processOfRecord(record, nsPerTick, pageKilobytes));
    }
    if (!apart.empty()) {
        // The walk's processes by pid (those of the ring are ended: a thread
        // alive at the walk is of a live one, but for one ending meanwhile).
        std::unordered_map<int, size_t> byPid;
        byPid.reserve(walkedProcesses + apart.size());
        for (size_t i = 0; i < walkedProcesses; ++i) byPid.emplace(out[i].pid, i);
        for (const tasktop_record* record : apart) {
            const int pid = static_cast<int>(record->tgid);
            auto found = byPid.find(pid);
            if (found != byPid.end()) {
                addFigures(out[found->second], *record);
                continue;
            }
            const long long start = static_cast<long long>(record->start) / nsPerTick;
            size_t endedAt = walkedProcesses;
            while (endedAt < out.size() && (out[endedAt].pid != pid || out[endedAt].start != start)) ++endedAt;
            if (endedAt < out.size()) {
                addFigures(out[endedAt], *record);
                continue;
            }
            byPid.emplace(pid, out.size());
            out.push_back(processOfRecord(*record, nsPerTick, pageKilobytes));
        }
    }
    // Nanoseconds summed per process, then made milliseconds.
    for (ProcessFigures& p : out) p.cpuMilliseconds /= 1000000;
}

void TopProcessWalker::walkPrograms() {
    std::vector<tasktop_record>& ended = ended_;
    ended.clear();
    const tasktop_record* walked = nullptr;
    size_t count = 0;
    // A walk without room for every record hands over those it had.
    const unsigned long long floor = residentFloor_;
    walkTaskTop(ended, &walked, &count, floor);
    sumTaskRecords(walked, count, ended, clockTicks_, pageKilobytes_, processes_);
    const long long floorKilobytes = static_cast<long long>(floor) * pageKilobytes_;
    size_t atOrAbove = 0;
    for (const ProcessFigures& p : processes_) atOrAbove += p.rssKilobytes >= floorKilobytes && p.rssKilobytes > 0;
    if (floor > 0 && atOrAbove < static_cast<size_t>(settings_.count)) {
        // Fewer processes than the list holds were at or above the floor, so
        // one below it that gave no record may belong in the list: walk again
        // without a floor and add what it took (since the first) by process.
        std::vector<ProcessFigures>& again = again_;
        ended.clear();
        walkTaskTop(ended, &walked, &count, 0);
        sumTaskRecords(walked, count, ended, clockTicks_, pageKilobytes_, again);
        mergeWalks(processes_, again);
        ++walkedAgain_;
    }
    // The 8N-th largest: the largest processes of a busy machine come and go
    // (compilers, tests), and a walk with fewer than N of the previous ones
    // left above the floor is taken twice; some 8N records cost next to nothing.
    residentFloor_ = nextResidentFloor(processes_, static_cast<size_t>(settings_.count) * 8, pageKilobytes_);
}

void mergeWalks(std::vector<ProcessFigures>& into, const std::vector<ProcessFigures>& more) {
    std::unordered_map<unsigned long long, size_t> byKey;
    byKey.reserve(into.size());
    for (size_t i = 0; i < into.size(); ++i) byKey.emplace(processKey(into[i].pid, into[i].start), i);
    for (const ProcessFigures& p : more) {
        auto found = byKey.find(processKey(p.pid, p.start));
        if (found == byKey.end()) {
            into.push_back(p);
            continue;
        }
        ProcessFigures& kept = into[found->second];
        kept.cpuMilliseconds += p.cpuMilliseconds;
        kept.majorFaults += p.majorFaults;
        kept.ioBytes += p.ioBytes;
        kept.rssKilobytes = std::max(kept.rssKilobytes, p.rssKilobytes);
    }
}

unsigned long long nextResidentFloor(const std::vector<ProcessFigures>& processes, size_t rank,
                                     long long pageKilobytes) {
    if (rank == 0 || processes.size() < rank) return 0;
    std::vector<long long> resident;
    resident.reserve(processes.size());
    for (const ProcessFigures& p : processes) resident.push_back(p.rssKilobytes);
    std::nth_element(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(rank - 1), resident.end(),
                     std::greater<long long>());
    return static_cast<unsigned long long>(resident[rank - 1] / pageKilobytes);
}

void TopProcessWalker::walkProc() {
    processes_.clear();
    current_.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(settings_.roots.proc.c_str()), closedir);
    long long nowTicks = bootTicks(clockTicks_);
    if (!directory) return;
    int directoryFd = dirfd(directory.get());
    bool ioUnreadable = false;
    char text[1024];
    char path[40];
    while (const dirent* entry = readdir(directory.get())) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9' || std::strlen(name) > 20) continue;
        std::snprintf(path, sizeof path, "%s/stat", name);
        ssize_t got = readSmallFile(directoryFd, path, text, sizeof text);
        ProcessStat stat;
        if (got <= 0 || !parseProcessStatText(std::string_view(text, static_cast<size_t>(got)), &stat)) continue;
        ProcessFigures p;
        p.pid = std::atoi(name);
        p.start = stat.start;
        std::memcpy(p.command, stat.command.data(), stat.command.size());
        // statm's resident pages: newer kernels sum every CPU's share of the
        // counters there, where stat's rss leaves the shares not yet folded in.
        std::snprintf(path, sizeof path, "%s/statm", name);
        got = readSmallFile(directoryFd, path, text, sizeof text);
        long long resident = stat.residentPages;
        if (got > 0) parseProcessStatmText(std::string_view(text, static_cast<size_t>(got)), &resident);
        p.rssKilobytes = resident * pageKilobytes_;
        std::snprintf(path, sizeof path, "%s/io", name);
        got = readSmallFile(directoryFd, path, text, sizeof text);
        long long ioBytes = -1;
        if (got < 0 || !parseProcessIoText(std::string_view(text, static_cast<size_t>(got)), &ioBytes)) {
            ioBytes = -1;
            ioUnreadable = ioUnreadable || got < 0;
        }
        unsigned long long key = processKey(p.pid, p.start);
        Totals now{stat.cpuTicks, stat.majorFaults, ioBytes};
        current_[key] = now;
        auto before = previous_.find(key);
        if (before != previous_.end()) {
            p.cpuMilliseconds = since(now.cpuTicks, before->second.cpuTicks) * 1000 / clockTicks_;
            p.majorFaults = since(now.majorFaults, before->second.majorFaults);
            p.ioBytes = ioBytes < 0 || before->second.ioBytes < 0 ? (ioBytes < 0 ? -1 : 0)
                                                                  : since(ioBytes, before->second.ioBytes);
        } else if (stat.start >= previousWalkTicks_) {
            // Begun since the previous walk: all it did is new.
            p.cpuMilliseconds = now.cpuTicks * 1000 / clockTicks_;
            p.majorFaults = now.majorFaults;
            p.ioBytes = ioBytes;
        } else {
            p.ioBytes = ioBytes < 0 ? -1 : 0;  // not read before: nothing known of the period
        }
        processes_.push_back(p);
    }
    previous_.swap(current_);
    previousWalkTicks_ = nowTicks;
    if (ioUnreadable && settings_.verbose && !saidIoUnreadable_) {
        std::printf("Top processes: the disk bytes of other users' processes are unreadable without privilege "
                    "and left out\n");
        saidIoUnreadable_ = true;
    }
}

std::string TopProcessWalker::unitOf(const ProcessFigures& process) {
    if (process.cgroup != 0) {
        auto kept = units_.find(process.cgroup);
        if (kept != units_.end()) return kept->second;
    }
    char path[48];
    std::snprintf(path, sizeof path, "%d/cgroup", process.pid);
    std::string root = settings_.roots.proc;
    int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return {};
    char text[4096];
    ssize_t got = readSmallFile(directory, path, text, sizeof text);
    close(directory);
    if (got <= 0) return {};
    std::string unit = unitFromCgroupText(std::string_view(text, static_cast<size_t>(got)));
    if (process.cgroup != 0) {
        if (units_.size() >= MAX_KEPT_UNITS) units_.clear();
        units_.emplace(process.cgroup, unit);
    }
    return unit;
}

void TopProcessWalker::describe(const std::vector<size_t>& chosen, std::vector<QLF_Process>& out) {
    out.clear();
    out.reserve(chosen.size());
    for (size_t index : chosen) {
        const ProcessFigures& p = processes_[index];
        QLF_Process process;
        process.pid = p.pid;
        process.start = p.start;
        process.command = p.command;
        process.unit = unitOf(p);
        process.cpuMilliseconds = p.cpuMilliseconds;
        process.majorFaults = p.majorFaults;
        process.ioBytes = p.ioBytes;
        process.rssKilobytes = p.rssKilobytes;
        out.push_back(std::move(process));
    }
}

long long TopProcessWalker::gather() {
    double now = monotonicSeconds();
    if (fromPrograms_)
        walkPrograms();
    else
        walkProc();
    long long window = previousWalk_ > 0 ? static_cast<long long>(now - previousWalk_ + 0.5) : 0;
    previousWalk_ = now;
    return window;
}

void TopProcessWalker::walk(std::vector<QLF_Process>& out, long long* windowSeconds) {
    *windowSeconds = gather();
    describe(chooseTopProcesses(processes_, settings_.count), out);
}

namespace {

std::unique_ptr<TopProcessWalker> daemonWalker;

}  // namespace

void startTopProcesses() {
    if (topProcesses <= 0) return;
    TopProcessSettings settings;
    settings.count = topProcesses;
    settings.verbose = verboseOutput;
    daemonWalker = std::make_unique<TopProcessWalker>(settings);
    daemonWalker->start();
}

bool takeTopProcesses(std::vector<QLF_Process>& out, long long* windowSeconds) {
    if (!daemonWalker) return false;
    daemonWalker->walk(out, windowSeconds);
    return true;
}
