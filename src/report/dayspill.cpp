/*
 * Puts lists of days aside in compressed form and gives them back on request. put serializes and
 * compresses a list, appends it to a temporary file and fills in a Place; take follows that Place
 * back through the same steps in reverse. When no file can be made, the compressed blocks stay in
 * memory instead. The serialized form carries no field names or version, so write and read must
 * agree field by field. One mutex guards the descriptor, the end of the file and the blocks in
 * memory.
 */
#include "report/dayspill.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The bytes of every field, in the struct's order. A field added to
// DayEntry, Finding or HourPeaks is added here too (DaySpillTest sets every
// one and reads it back).
class Writer {
public:
    // Numbers go out as the raw bytes of a long long in the machine's own order, so the text suits
    // only a reader built the same way, such as this same run.
    void number(long long v) { raw(&v, sizeof v); }
    void real(double v) { raw(&v, sizeof v); }
    void flag(bool v) { out_.push_back(v ? '\1' : '\0'); }
    // The length comes first, so the text may hold any byte, a zero included. With an eight-byte
    // long long, "ab" takes ten bytes.
    void text(const std::string& s) {
        number(static_cast<long long>(s.size()));
        out_ += s;
    }
    std::string& out() { return out_; }

private:
    void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    std::string out_;
};

// Keeps a reference to the text, which must outlive it. Each call returns false rather than read
// past the end, and the position never passes the size, so the subtractions from it cannot wrap.
class Reader {
public:
    explicit Reader(const std::string& in) : in_(in) {}
    bool number(long long* v) { return raw(v, sizeof *v); }
    // Writer widens every integer to a long long, so an int field must also consume that full
    // width or all later fields would shift.
    bool number(int* v) {
        long long n;
        if (!number(&n)) return false;
        *v = static_cast<int>(n);
        return true;
    }
    bool real(double* v) { return raw(v, sizeof *v); }
    bool flag(bool* v) {
        if (at_ >= in_.size()) return false;
        *v = in_[at_++] != '\0';
        return true;
    }
    bool text(std::string* s) {
        long long n;
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        if (!number(&n) || n < 0 || static_cast<size_t>(n) > in_.size() - at_) return false;
        s->assign(in_, at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return true;
    }
    bool done() const { return at_ == in_.size(); }

private:
    bool raw(void* p, size_t n) {
        if (n > in_.size() - at_) return false;
        memcpy(p, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    const std::string& in_;
    size_t at_ = 0;
};

// Fields have no tags, so a change of order or type here needs the same change in read. Lists are
// preceded by their count.
void write(Writer& w, const DayEntry& d) {
    for (const std::string* s : {&d.machine, &d.year, &d.copyName, &d.pagePath, &d.pageHref}) w.text(*s);
    w.number(d.date);
    w.number(d.records);
    w.real(d.cpuUserMean);
    w.number(d.cpuPasses);
    w.number(d.cpuExpected);
    for (double v : {d.peaks.cpuUser, d.peaks.memoryUsed, d.peaks.diskBusy, d.peaks.networkBytes}) w.real(v);
    w.flag(d.readable);
    w.text(d.etag);
    const PageLinks& l = d.links;
    for (const std::string* s : {&l.previousHref, &l.previousLabel, &l.nextHref, &l.nextLabel, &l.indexHref,
                                 &l.machineHref, &l.copyHref})
        w.text(*s);
    w.text(d.incomplete);
    w.text(d.partialCopy);
    w.number(static_cast<long long>(d.found.findings.size()));
    for (const Finding& f : d.found.findings) {
        w.text(f.quantity);
        w.text(f.where);
        w.number(f.meanOf);
        w.text(f.meanOfWord);
        w.real(f.whereValue);
        w.flag(f.limit);
        w.real(f.bound);
        w.number(f.level);
        w.number(f.start);
        w.number(f.end);
        w.number(f.period);
        w.flag(f.toEnd);
        w.real(f.peak);
        w.number(f.peakTime);
        w.text(f.unit);
        w.text(f.chart);
        w.text(f.who);
    }
    w.number(static_cast<long long>(d.found.hours.size()));
    for (const HourPeaks& h : d.found.hours) {
        w.number(h.from);
        for (double v : {h.cpuUser, h.cpuSystem, h.memory, h.swap, h.faults, h.disk, h.network}) w.real(v);
        w.text(h.disk_name);
        w.text(h.network_name);
    }
    w.number(d.lastRecord);
    w.number(d.madeAt);
    w.text(d.notes);
    w.text(d.dateProblem);
}

// Mirrors write step by step. On false the day is left partly filled and should not be used.
bool read(Reader& r, DayEntry* d) {
    for (std::string* s : {&d->machine, &d->year, &d->copyName, &d->pagePath, &d->pageHref})
        if (!r.text(s)) return false;
    if (!r.number(&d->date) || !r.number(&d->records) || !r.real(&d->cpuUserMean) || !r.number(&d->cpuPasses) ||
        !r.number(&d->cpuExpected))
        return false;
    for (double* v : {&d->peaks.cpuUser, &d->peaks.memoryUsed, &d->peaks.diskBusy, &d->peaks.networkBytes})
        if (!r.real(v)) return false;
    if (!r.flag(&d->readable) || !r.text(&d->etag)) return false;
    PageLinks& l = d->links;
    for (std::string* s : {&l.previousHref, &l.previousLabel, &l.nextHref, &l.nextLabel, &l.indexHref,
                           &l.machineHref, &l.copyHref})
        if (!r.text(s)) return false;
    if (!r.text(&d->incomplete) || !r.text(&d->partialCopy)) return false;
    long long count;
    // The count is bounded before the resize, so that damaged bytes cannot ask for an enormous
    // allocation.
    if (!r.number(&count) || count < 0 || count > 1 << 20) return false;
    d->found.findings.resize(static_cast<size_t>(count));
    for (Finding& f : d->found.findings)
        if (!r.text(&f.quantity) || !r.text(&f.where) || !r.number(&f.meanOf) || !r.text(&f.meanOfWord) ||
            !r.real(&f.whereValue) || !r.flag(&f.limit) || !r.real(&f.bound) || !r.number(&f.level) ||
            !r.number(&f.start) || !r.number(&f.end) || !r.number(&f.period) || !r.flag(&f.toEnd) ||
            !r.real(&f.peak) || !r.number(&f.peakTime) || !r.text(&f.unit) || !r.text(&f.chart) || !r.text(&f.who))
            return false;
    if (!r.number(&count) || count < 0 || count > 1 << 20) return false;
    d->found.hours.resize(static_cast<size_t>(count));
    for (HourPeaks& h : d->found.hours) {
        if (!r.number(&h.from)) return false;
        for (double* v : {&h.cpuUser, &h.cpuSystem, &h.memory, &h.swap, &h.faults, &h.disk, &h.network})
            if (!r.real(v)) return false;
        if (!r.text(&h.disk_name) || !r.text(&h.network_name)) return false;
    }
    return r.number(&d->lastRecord) && r.number(&d->madeAt) && r.text(&d->notes) && r.text(&d->dateProblem);
}

}  // namespace

std::string serializedDays(const std::vector<DayEntry>& days) {
    Writer w;
    w.number(static_cast<long long>(days.size()));
    for (const DayEntry& d : days) write(w, d);
    // out returns a reference, so the move hands over the buffer instead of copying it.
    return std::move(w.out());
}

bool daysFromSerialized(const std::string& text, std::vector<DayEntry>* days) {
    Reader r(text);
    long long count;
    // A day takes more than one byte, so a count above the text's size cannot be true and is
    // refused before any memory is taken for it.
    if (!r.number(&count) || count < 0 || static_cast<size_t>(count) > text.size()) return false;
    days->assign(static_cast<size_t>(count), DayEntry{});
    for (DayEntry& d : *days)
        if (!read(r, &d)) return false;
    // Bytes left over mean that writer and reader disagree, even if every field could be read.
    return r.done();
}

DaySpill::DaySpill(std::string directory) : directory_(std::move(directory)) {}

// The file has no name any more, so closing the descriptor is what gives its space back.
DaySpill::~DaySpill() {
    if (fd_ >= 0) close(fd_);
}

// Takes no lock itself: put calls it with the mutex held. The first outcome is final, which keeps
// all offsets of one spill of a single kind, either file positions or indexes into kept_.
bool DaySpill::open(std::string*) {
    if (tried_) return fd_ >= 0;
    tried_ = true;
    std::string dir = directory_;
    if (dir.empty()) {
        // An empty TMPDIR counts as unset.
        const char* tmp = getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
    }
    // A name no other run takes, gone from the directory once open.
    std::string name = dir + "/quarl-report-days-XXXXXX";
    // mkostemp replaces the Xs in the string itself, so the unlink below removes the name actually
    // made.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    unlink(name.c_str());
    fd_ = fd;
    return true;
}

bool DaySpill::put(const std::vector<DayEntry>& days, Place* place, std::string* error) {
    // Serializing and compressing happen before the lock is taken, so threads wait for each other
    // only while storing.
    const std::string text = serializedDays(days);
    // Level 1: the days' text is mostly names and numbers that repeat.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 1) != Z_OK) {
        *error = "cannot compress a machine's days";
        return false;
    }
    // On entry to compress2 size was the buffer's capacity; now it is the number of bytes used.
    packed.resize(size);
    std::lock_guard<std::mutex> held(lock_);
    // take needs both sizes: bytes tells it how much to read, text how large a buffer to unpack
    // into.
    place->bytes = packed.size();
    place->text = text.size();
    if (!open(error)) {
        // Without a file the offset is the block's index in kept_, not a byte position.
        place->offset = static_cast<long long>(kept_.size());
        kept_.push_back(std::move(packed));
        return true;
    }
    // pwrite may store only part. With end_ at 500 and 100 bytes to store, a first write of 60 is
    // followed by one of 40 at 560.
    for (size_t done = 0; done < packed.size();) {
        ssize_t n = pwrite(fd_, packed.data() + done, packed.size() - done, static_cast<off_t>(end_) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as a full disk.
        if (n <= 0) {
            *error = std::string("cannot write the run's temporary file: ") + strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // end_ moves only once the whole block is stored; after a failed write the next put starts at
    // the same position and overwrites the partial bytes.
    place->offset = end_;
    end_ += static_cast<long long>(packed.size());
    return true;
}

// Leaves the stored block where it is, so the same Place can be taken again.
bool DaySpill::take(const Place& place, std::vector<DayEntry>* days, std::string* error) const {
    std::string packed;
    int fd;
    {
        // The lock covers only the look at fd_ and the copy from kept_, which another put may be
        // growing. The file is read without it: pread uses no shared position, and put never
        // rewrites a stored block.
        std::lock_guard<std::mutex> held(lock_);
        fd = fd_;
        if (fd < 0) {
            if (place.offset < 0 || static_cast<size_t>(place.offset) >= kept_.size()) {
                *error = "no such days put aside";
                return false;
            }
            packed = kept_[static_cast<size_t>(place.offset)];
        }
    }
    if (fd >= 0) {
        packed.resize(place.bytes);
        for (size_t done = 0; done < packed.size();) {
            ssize_t n = pread(fd, packed.data() + done, packed.size() - done,
                              static_cast<off_t>(place.offset) + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before the block did; errno says nothing then, hence the
            // fixed word.
            if (n <= 0) {
                *error = std::string("cannot read the run's temporary file: ") + (n < 0 ? strerror(errno) : "short");
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    // The buffer has exactly the recorded size: longer data makes uncompress fail, and shorter
    // data is caught by comparing size.
    std::string text(place.text, '\0');
    uLongf size = static_cast<uLongf>(text.size());
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        size != text.size() || !daysFromSerialized(text, days)) {
        *error = "the run's temporary file does not hold the days put there";
        return false;
    }
    return true;
}

bool DaySpill::inFileForTests() const {
    std::lock_guard<std::mutex> held(lock_);
    return fd_ >= 0;
}
