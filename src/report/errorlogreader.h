#pragma once

#include <string>
#include <vector>

// One record of the daemon's error log:
//   [20240305][1709625660][node1] Resource Type: 'CPU User %': Notification Message: TEXT
// where TEXT may run over several lines.
struct Notification {
    long long date = 0;
    long long timestamp = 0;
    std::string machine;
    std::string resourceType;
    std::string message;
};

// Records of the error log's text, in order. Lines that begin no record and
// follow none are skipped.
std::vector<Notification> parseErrorLogText(const std::string& text);

// The records of the error log at path whose date is in dates. False with
// *error set when the file cannot be read.
bool readErrorLog(const std::string& path, const std::vector<long long>& dates, std::vector<Notification>* out,
                  std::string* error);
