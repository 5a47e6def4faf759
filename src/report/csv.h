#pragma once

#include <cstdio>
#include <string>

#include "report/qlfreader.h"

// cpu.csv, memory.csv, disk.csv and network.csv in a directory: one row per
// record and CPU, disk or interface, the values exactly as recorded, the time
// as epoch seconds and as local ISO 8601. Rows of several files follow each
// other; the machine column tells them apart. Records that name their
// processes (--top-processes) also give processes.csv, a row per record and
// process (disk_bytes empty where the record left it out); without such
// records there is no such file.
class CsvWriter {
public:
    CsvWriter() = default;
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Creates the four files with their header lines, as new temporary files
    // that replace the files of those names when closed, making the directory
    // first when it is missing.
    bool open(const std::string& directory, std::string* error);
    void header(const QLFHeaderFacts& facts) { machine_ = csvField(facts.machine); }
    void measurement(const QLFMeasurement& m);
    // Closes the files and puts them in place; false with *error set when a
    // write failed (the files of those names are then left as they were).
    bool close(std::string* error);

    // A field quoted when it holds a comma, a quote or a line break; one that
    // begins with '=', '+', '-', '@', a tab or a carriage return (a formula,
    // to a spreadsheet) quoted with an apostrophe before it, as text.
    static std::string csvField(const std::string& text);

private:
    FILE* cpu_ = nullptr;
    FILE* memory_ = nullptr;
    FILE* disk_ = nullptr;
    FILE* network_ = nullptr;
    FILE* processes_ = nullptr;  // made at the first record with processes
    std::string processesTemporary_;
    bool processesFailed_ = false;
    std::string processesError_;
    void processes(const QLFMeasurement& m, const std::string& stamp);
    // Closes and removes the temporary files.
    void discard();

    int directoryFd_ = -1;
    std::string temporaries_[4];
    const char* names_[4] = {};
    std::string directory_;
    std::string machine_;
    std::string row_;
};
