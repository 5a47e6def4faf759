#pragma once

#include <ctime>
#include <string>

#include "config/config.h"

// Installation root and its directories; filled lazily, then fixed.
extern std::string programRoot;     // always ends with "/"
extern std::string logFileRoot;     // programRoot + "logs/"
extern std::string executableName;  // argv[0] after its last "/"
extern std::string logFilename;     // user prefix with its trailing "."; empty: "daemon.log."
extern std::string errorLogFilename;             // "daemon.error.log"
extern std::string quarlaneMachineID;            // host name, cached

extern const char* const DEFAULT_PROGRAM_ROOT;  // "/opt/quarlane/monivue/"

RC setExecutableName(const char* binExecutableName);

std::string getQuarlaneMachineHostname();
std::string getQuarlaneMachineID();

// Dates in local time. The *At variants take the moment, for tests.
std::string getCurrentQuarlaneLogFileDateString();
std::string quarlaneLogFileDateStringAt(time_t moment);
long long getCurrentQuarlaneLogFileDate();
long long getCurrentTimestamp();

// Resolves programRoot/logFileRoot from the target of the executable link
// (normally /proc/self/exe) when either is still empty.
void resolveProgramRoots(const char* exeLink = "/proc/self/exe");

std::string getQuarlaneLogFileName();
std::string getQuarlaneLogFileNameShort();
std::string quarlaneLogFileNameShortAt(time_t moment);
// name == getQuarlaneLogFileNameShort() (or quarlaneLogFileNameShortAt(moment)),
// without building the name: the pass asks this once per pass.
bool isCurrentQuarlaneLogFileNameShort(const std::string& name);
bool isQuarlaneLogFileNameShortAt(const std::string& name, time_t moment);

RC setQuarlaneLogFileName(std::string filename);

// Appends the text to the file in one open, write and close, creating the file
// when missing. A record is appended whole or not at all: after a short write
// the file is cut back to its size before the append.
RC writeToQuarlaneLogFile(const std::string& fileName, const std::string& quarlaneLogFileOutput);
// The append behind both log writers: one open (O_APPEND|O_CREAT), write, close;
// on a short or failed write the file is cut back to its size before the append.
RC appendWholeRecord(const std::string& fileName, const std::string& text);
RC writeToQuarlaneLogFile(const std::string& quarlaneLogFileOutput);
