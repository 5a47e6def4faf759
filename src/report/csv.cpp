/*
 * Turns measurement records into CSV tables, writing to temporary files that take their real names
 * only at close. The calls run in order: open, then header for each input file before its
 * measurements, since the machine name it stores begins the rows, then close. Four streams are
 * opened together, while the process table starts at the first record that needs it. Write errors
 * are not checked row by row; they stay flagged on the stream until close looks at them. One row
 * buffer is shared by all the tables and is written out before the next one reuses it.
 */
#include "report/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "files/safefile.h"
#include "report/reportfile.h"
#include "report/timetext.h"

namespace {

// The columns of these headers must keep the order in which measurement and processes append their
// values.
const char* const CPU_HEADER = "machine,epoch,time,cpu,user,system\n";
const char* const MEMORY_HEADER =
    "machine,epoch,time,used_kb,shared_kb,buffers_kb,cached_kb,swap_total_kb,swap_used_kb,major_page_faults\n";
// The names after the disk column follow the order of a disk's counters, which are written out in
// sequence without names.
const char* const DISK_HEADER =
    "machine,epoch,time,disk,read_sectors,written_sectors,read_ios,read_merges,read_ticks,write_ios,write_merges,"
    "write_ticks,ios_in_progress,total_ticks,request_ticks\n";
const char* const NETWORK_HEADER = "machine,epoch,time,interface,rx_bytes,tx_bytes\n";
const char* const PROCESSES_HEADER =
    "machine,epoch,time,window_seconds,pid,start,command,unit,cpu_ms,major_faults,disk_bytes,rss_kb\n";
const char* const PROCESSES_NAME = "processes.csv";

}  // namespace

// Quotes inside the text are doubled: a"b becomes "a""b". A formula such as =1+1 becomes "'=1+1",
// quoted even though it holds no comma. Empty text comes back unchanged.
std::string CsvWriter::csvField(const std::string& text) {
    // A spreadsheet takes a cell that begins with one of these for a formula;
    // with an apostrophe before it (and quoted) it is text.
    const bool formulaLike = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    if (!formulaLike && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = formulaLike ? "\"'" : "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A writer destroyed without a close still puts its files in place, but a failure is then lost, so
// callers who need the result must call close themselves. After an explicit close this does
// nothing.
CsvWriter::~CsvWriter() {
    std::string ignored;
    close(&ignored);
}

// Each file is written as a new temporary file beside its name and renamed
// over it once whole (close), so a link planted at the name is never followed
// and a reader never sees half a file.
bool CsvWriter::open(const std::string& directory, std::string* error) {
    directory_ = directory;
    // A missing directory is made (with its missing parents), as mkdir -p would.
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    if (failure) {
        *error = "cannot create the directory: " + failure.message();
        return false;
    }
    // Held open until close or discard: the temporary files are created, finished and removed
    // relative to this descriptor rather than by looking the path up again.
    directoryFd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) {
        *error = "cannot write in " + directory + ": " + strerror(errno);
        return false;
    }
    struct Target {
        FILE** file;
        const char* name;
        const char* header;
    };
    // The index k ties a stream to its temporary and final names, so the order cpu, memory, disk,
    // network must be the same here, in discard and in close.
    size_t k = 0;
    for (const Target& t : {Target{&cpu_, "cpu.csv", CPU_HEADER}, Target{&memory_, "memory.csv", MEMORY_HEADER},
                            Target{&disk_, "disk.csv", DISK_HEADER}, Target{&network_, "network.csv", NETWORK_HEADER}}) {
        std::string why;
        int fd = createTemporaryFileAt(directoryFd_, std::string(".") + t.name + ".", &temporaries_[k], REPORT_FILE_MODE,
                                       &why);
        *t.file = fd < 0 ? nullptr : fdopen(fd, "w");
        if (*t.file == nullptr) {
            // The reason is taken before the descriptor is closed, as closing may change errno.
            // With no descriptor, the reason is the one the creating call gave.
            if (fd >= 0) why = strerror(errno), ::close(fd);
            *error = "cannot write " + directory + "/" + t.name + ": " + why;
            discard();
            return false;
        }
        names_[k++] = t.name;
        fputs(t.header, *t.file);
    }
    return true;
}

// Undoes an open that failed partway: streams not yet made are null and are skipped. Failures here
// are ignored, since open has already set its error.
void CsvWriter::discard() {
    size_t k = 0;
    for (FILE** f : {&cpu_, &memory_, &disk_, &network_}) {
        if (*f != nullptr) {
            fclose(*f);
            unlinkat(directoryFd_, temporaries_[k].c_str(), 0);
        }
        *f = nullptr;
        ++k;
    }
    if (processes_ != nullptr) {
        fclose(processes_);
        unlinkat(directoryFd_, processesTemporary_.c_str(), 0);
        processes_ = nullptr;
    }
    // With the descriptor back at -1, a later close, the destructor's included, finds nothing to
    // do and returns true.
    if (directoryFd_ >= 0) ::close(directoryFd_);
    directoryFd_ = -1;
}

// Made at the first record that names processes, so that the tables of files
// without them are the four of before.
void CsvWriter::processes(const QLFMeasurement& m, const std::string& stamp) {
    // After one failure the table is not tried again at each record; the error is kept for close
    // to report, and the other tables go on.
    if (!m.hasProcesses || processesFailed_) return;
    if (processes_ == nullptr) {
        std::string why;
        int fd = createTemporaryFileAt(directoryFd_, std::string(".") + PROCESSES_NAME + ".", &processesTemporary_,
                                       REPORT_FILE_MODE, &why);
        processes_ = fd < 0 ? nullptr : fdopen(fd, "w");
        if (processes_ == nullptr) {
            if (fd >= 0) why = strerror(errno), ::close(fd);
            processesFailed_ = true;
            processesError_ = "cannot write " + directory_ + "/" + PROCESSES_NAME + ": " + why;
            return;
        }
        fputs(PROCESSES_HEADER, processes_);
    }
    row_.clear();
    // A negative ioBytes means the record gave no figure, and the column is left empty so that it
    // can't be read as zero.
    for (const QLFProcess& p : m.processes)
        row_ += stamp + std::to_string(m.processWindowSeconds) + "," + std::to_string(p.pid) + "," +
                std::to_string(p.start) + "," + csvField(p.command) + "," + csvField(p.unit) + "," +
                std::to_string(p.cpuMilliseconds) + "," + std::to_string(p.majorFaults) + "," +
                (p.ioBytes < 0 ? std::string() : std::to_string(p.ioBytes)) + "," + std::to_string(p.rssKilobytes) +
                "\n";
    fputs(row_.c_str(), processes_);
}

void CsvWriter::measurement(const QLFMeasurement& m) {
    // The four streams are opened and closed together, so this one check covers them all; records
    // arriving before open, after a failed open or after close are dropped.
    if (cpu_ == nullptr) return;
    // Ends in a comma, so that each row can append its own columns directly. The machine name was
    // already made a CSV field in header and must not be quoted again.
    const std::string stamp = machine_ + "," + std::to_string(m.timestamp) + "," + localISOTime(m.timestamp) + ",";
    row_.clear();
    // The row carries the CPU's index, not a running count: with CPUs 0 and 2 present and 1
    // absent, the rows say 0 and 2.
    for (size_t i = 0; i < m.cpus.size(); ++i)
        if (m.cpus[i].present)
            row_ += stamp + std::to_string(i) + "," + m.cpus[i].user.text + "," + m.cpus[i].system.text + "\n";
    fputs(row_.c_str(), cpu_);
    if (m.hasMemory) {
        row_ = stamp;
        for (size_t i = 0; i < m.memory.size(); ++i) row_ += (i ? "," : "") + m.memory[i].text;
        row_ += "\n";
        fputs(row_.c_str(), memory_);
    }
    row_.clear();
    for (const QLFDisk& d : m.disks) {
        row_ += stamp + csvField(d.name);
        for (const QLFValue& v : d.counters) row_ += "," + v.text;
        row_ += "\n";
    }
    fputs(row_.c_str(), disk_);
    row_.clear();
    for (const QLFInterface& i : m.interfaces)
        row_ += stamp + csvField(i.name) + "," + i.rx.text + "," + i.tx.text + "\n";
    fputs(row_.c_str(), network_);
    // Comes last because it refills the shared row buffer, whose network rows have been written by
    // now.
    processes(m, stamp);
}

bool CsvWriter::close(std::string* error) {
    // Covers a writer never opened, one whose open failed and one already closed, so calling close
    // twice does no harm.
    if (directoryFd_ < 0) return true;
    bool ok = true;
    size_t k = 0;
    for (FILE** f : {&cpu_, &memory_, &disk_, &network_}) {
        // The stream's bytes flushed, then its file finished as safefile
        // finishes one: fsync, rename, fsync of the directory.
        bool failed = fflush(*f) != 0 || ferror(*f) != 0;
        int savedErrno = errno;
        // The duplicate outlives fclose: the stream can be closed, and its last errors seen, while
        // a descriptor is still there for the fsync before the rename.
        int fd = failed ? -1 : dup(fileno(*f));
        if (!failed && fd < 0) failed = true, savedErrno = errno;
        // An earlier failure keeps its own errno; the stream is closed either way.
        if (fclose(*f) != 0 && !failed) failed = true, savedErrno = errno;
        *f = nullptr;
        std::string why = strerror(savedErrno);
        if (failed) {
            if (fd >= 0) ::close(fd);
            unlinkat(directoryFd_, temporaries_[k].c_str(), 0);
        } else {
            failed = finishTemporaryFileAt(directoryFd_, fd, temporaries_[k], names_[k], &why) != RC_OK;
        }
        if (failed) {
            // Only the first failure is reported, but the loop goes on so that the remaining
            // streams are closed and finished too.
            if (ok) *error = "cannot write the CSV files in " + directory_ + ": " + why;
            ok = false;
        }
        ++k;
    }
    // The same steps as for the four tables, apart from them because this stream may never have
    // been made.
    if (processes_ != nullptr) {
        bool failed = fflush(processes_) != 0 || ferror(processes_) != 0;
        int savedErrno = errno;
        int fd = failed ? -1 : dup(fileno(processes_));
        if (!failed && fd < 0) failed = true, savedErrno = errno;
        if (fclose(processes_) != 0 && !failed) failed = true, savedErrno = errno;
        processes_ = nullptr;
        std::string why = strerror(savedErrno);
        if (failed) {
            if (fd >= 0) ::close(fd);
            unlinkat(directoryFd_, processesTemporary_.c_str(), 0);
        } else {
            failed = finishTemporaryFileAt(directoryFd_, fd, processesTemporary_, PROCESSES_NAME, &why) != RC_OK;
        }
        if (failed && ok) *error = "cannot write the CSV files in " + directory_ + ": " + why;
        ok = ok && !failed;
    }
    // Reached with ok still true only when the four tables are already in place; the result is
    // false all the same, because the process table is lacking.
    if (processesFailed_ && ok) {
        *error = processesError_;
        ok = false;
    }
    ::close(directoryFd_);
    directoryFd_ = -1;
    return ok;
}
