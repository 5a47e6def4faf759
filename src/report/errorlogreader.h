#pragma once

#include <string>
#include <vector>

#include "layout/errorlogrecord.h"

// The records of the daemon's error log (layout/errorlogrecord.h) that a
// day's page shows beside its charts.
using Notification = ErrorLogRecord;

// Records of the error log's text, in order. Lines that begin no record and
// follow none are skipped.
std::vector<Notification> parseErrorLogText(const std::string& text);

// The records of the error log at path whose date is in dates. False with
// *error set when the file cannot be read.
bool readErrorLog(const std::string& path, const std::vector<long long>& dates, std::vector<Notification>* out,
                  std::string* error);
