#pragma once

#include <cstdio>
#include <string>

#include "qlfreader.h"

// cpu.csv, memory.csv, disk.csv and network.csv in a directory: one row per
// record and CPU, disk or interface, the values exactly as recorded, the time
// as epoch seconds and as local ISO 8601. Rows of several files follow each
// other; the machine column tells them apart.
class CsvWriter {
public:
    CsvWriter() = default;
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Creates (or replaces) the four files with their header lines, making
    // the directory first when it is missing.
    bool open(const std::string& directory, std::string* error);
    void header(const QLFHeaderFacts& facts) { machine_ = csvField(facts.machine); }
    void measurement(const QLFMeasurement& m);
    // Closes the files; false with *error set when a write failed.
    bool close(std::string* error);

    // A field quoted when it holds a comma, a quote or a line break.
    static std::string csvField(const std::string& text);

private:
    FILE* cpu_ = nullptr;
    FILE* memory_ = nullptr;
    FILE* disk_ = nullptr;
    FILE* network_ = nullptr;
    std::string directory_;
    std::string machine_;
    std::string row_;
};
