#include "csv.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "html.h"

namespace {

const char* const CPU_HEADER = "machine,epoch,time,cpu,user,system\n";
const char* const MEMORY_HEADER =
    "machine,epoch,time,used_kb,shared_kb,buffers_kb,cached_kb,swap_total_kb,swap_used_kb,major_page_faults\n";
const char* const DISK_HEADER =
    "machine,epoch,time,disk,read_sectors,written_sectors,read_ios,read_merges,read_ticks,write_ios,write_merges,"
    "write_ticks,ios_in_progress,total_ticks,request_ticks\n";
const char* const NETWORK_HEADER = "machine,epoch,time,interface,rx_bytes,tx_bytes\n";

}  // namespace

std::string CsvWriter::csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

CsvWriter::~CsvWriter() {
    std::string ignored;
    close(&ignored);
}

bool CsvWriter::open(const std::string& directory, std::string* error) {
    directory_ = directory;
    // A missing directory is made (with its missing parents), as mkdir -p would.
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    if (failure) {
        *error = "cannot create the directory: " + failure.message();
        return false;
    }
    struct Target {
        FILE** file;
        const char* name;
        const char* header;
    };
    for (const Target& t : {Target{&cpu_, "cpu.csv", CPU_HEADER}, Target{&memory_, "memory.csv", MEMORY_HEADER},
                            Target{&disk_, "disk.csv", DISK_HEADER}, Target{&network_, "network.csv", NETWORK_HEADER}}) {
        std::string path = directory + "/" + t.name;
        *t.file = fopen(path.c_str(), "w");
        if (*t.file == nullptr) {
            *error = "cannot write " + path + ": " + strerror(errno);
            close(error);
            return false;
        }
        fputs(t.header, *t.file);
    }
    return true;
}

void CsvWriter::measurement(const QLFMeasurement& m) {
    if (cpu_ == nullptr) return;
    const std::string stamp = machine_ + "," + std::to_string(m.timestamp) + "," + localISOTime(m.timestamp) + ",";
    row_.clear();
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
}

bool CsvWriter::close(std::string* error) {
    bool ok = true;
    for (FILE** f : {&cpu_, &memory_, &disk_, &network_}) {
        if (*f == nullptr) continue;
        bool failed = ferror(*f) != 0;
        if (fclose(*f) != 0) failed = true;
        if (failed) {
            if (ok) *error = "cannot write the CSV files in " + directory_ + ": " + strerror(errno);
            ok = false;
        }
        *f = nullptr;
    }
    return ok;
}
