#pragma once

// How quarl-report puts a page, an index or a table in place.

#include <sys/types.h>

#include <string>

// Mode of the pages, the index and the CSV files: for whoever serves them.
constexpr mode_t REPORT_FILE_MODE = 0644;

// Writes text to path through a new temporary file in the same directory
// (O_CREAT|O_EXCL|O_NOFOLLOW, fsync, rename), so a reader never sees half a
// page and a link planted beside it is never followed.
bool writeFileWhole(const std::string& path, const std::string& text, std::string* error);
