#pragma once

// The words of a QLF day's file, in one place for the writer, shipping and
// the tools: the file's name PREFIX + YYYYMMDD + ".qlf" and the record keys
// that are spelt out once rather than written by each field.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view QLF_DAY_FILE_EXTENSION = ".qlf";
inline constexpr size_t QLF_DAY_DATE_LENGTH = 8;  // YYYYMMDD, the local date

// PREFIX + DATE + ".qlf"; DATE is YYYYMMDD.
inline std::string qlfDayFileName(std::string_view prefix, std::string_view date) {
    std::string name(prefix);
    name += date;
    name += QLF_DAY_FILE_EXTENSION;
    return name;
}

// True when NAME is PREFIX followed by eight digits and ".qlf". With DATE
// given, the digits must be that date.
inline bool isQlfDayFileName(std::string_view name, std::string_view prefix, std::string_view date = {}) {
    if (name.size() != prefix.size() + QLF_DAY_DATE_LENGTH + QLF_DAY_FILE_EXTENSION.size() ||
        !name.starts_with(prefix) || !name.ends_with(QLF_DAY_FILE_EXTENSION))
        return false;
    std::string_view digits = name.substr(prefix.size(), QLF_DAY_DATE_LENGTH);
    if (!date.empty()) return digits == date;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The keys of a memory record "r", in the order of its measurements.
inline constexpr size_t QLF_MEMORY_KEY_COUNT = 7;
inline constexpr std::string_view QLF_MEMORY_KEYS[QLF_MEMORY_KEY_COUNT] = {"u", "s", "b", "c", "st", "su", "p"};

// The suffixes of a disk's eleven counters in a record "d" (DEVICE_rds, ...),
// in the order of its measurements; each is four characters.
inline constexpr size_t QLF_DISK_KEY_SUFFIX_COUNT = 11;
inline constexpr size_t QLF_DISK_KEY_SUFFIX_LENGTH = 4;
inline constexpr char QLF_DISK_KEY_SUFFIXES[QLF_DISK_KEY_SUFFIX_COUNT][QLF_DISK_KEY_SUFFIX_LENGTH + 1] = {
    "_rds", "_wrs", "_rdi", "_rdm", "_rdt", "_wri", "_wrm", "_wrt", "_iop", "_tot", "_rqt"};
