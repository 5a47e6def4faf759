#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProcessResult {
    int exitStatus = -1;  // exit code, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
    bool timedOut = false;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::string workingDirectory;                          // empty: the current one
    int timeoutSeconds = 120;                              // the child is killed after this
};

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Lays out ROOT/bin/quarld (a copy of the built binary, or of another build
// of the daemon), ROOT/config and ROOT/logs, and returns the path of the
// copied binary.
std::string makeInstallRoot(const TempDir& root, const std::string& program = QUARLD_BINARY);

// Error lines ("ERROR: unit.cpp:123 function - ...") with their line numbers
// replaced by "N", for exact comparison of texts whose lines move with edits.
std::string withoutLineNumbers(const std::string& text);
// libfaketime as Debian installs it; tests that need it skip without it.
extern const char* const FAKETIME_LIBRARY;

// The environment of a run whose clock starts at MOMENT ("@2024-03-05
// 23:59:57") in UTC: libfaketime preloaded (ASan told it is not first).
std::vector<std::pair<std::string, std::string>> fakeClockEnvironment(const std::string& moment);

// The lines of the text, without their newlines.
std::vector<std::string> linesOf(const std::string& text);

// How often PART occurs in TEXT (overlapping occurrences counted).
size_t countOf(const std::string& text, const std::string& part);

// How spawnLogged starts a program.
struct SpawnOptions {
    bool truncate = true;                                   // the log made anew (false: appended to)
    std::vector<std::pair<std::string, std::string>> env;  // set in the child before it starts
    std::string cwd;                                        // the child's folder (empty: this one)
    bool dieWithParent = false;                             // SIGKILL when the test program dies
    unsigned long long openFilesLimit = 0;                  // > 0: the child's RLIMIT_NOFILE, soft and hard
};

// Starts ARGS[0] with ARGS, its input from /dev/null and its output and
// errors into LOG; its pid. Throws when LOG cannot be opened or fork fails.
pid_t spawnLogged(std::vector<std::string> args, const std::string& log, const SpawnOptions& options = {});

// TEXT for a URL's query: every byte but letters, digits and _ as %XX.
std::string urlEncoded(const std::string& text);

// Polls CONDITION every 50 ms until it holds or SECONDS have passed; its last value.
bool waitFor(const std::function<bool()>& condition, int seconds);

// "Thread 1234 is DEAD" as "Thread N is DEAD".
std::string withoutThreadIds(const std::string& text);

// ROOT/logs/daemon.log.YYYYMMDD.qlf for today's local date.
std::string todaysLogFile(const TempDir& root);

// YYYYMMDD of the day DAYS after today, in UTC (the tests run the daemon
// with TZ=UTC).
std::string utcDate(int days);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// Path of a file below tests/fixtures.
std::string fixturePath(const std::string& relative);
std::string readFixture(const std::string& relative);

}  // namespace testutil
