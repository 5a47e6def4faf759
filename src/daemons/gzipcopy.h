#pragma once

#include <cstdio>
#include <string>

// The gzip copy of the finished day's file PATH beside it, written to a new
// temporary file in the log's directory and renamed over GZPATH once whole:
// a link planted at the copy's name is replaced, never followed, and a
// truncated copy is never in place. Returns a stream reading the copy (the
// same file, whatever happens to the name afterwards), which the caller
// closes; or nullptr with *why (the line to report) and the temporary file
// removed.
FILE* compressLogFile(const char* path, const std::string& gzPath, std::string* why);
