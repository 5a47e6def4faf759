/*
 * Runs child programs for tests and supplies what surrounds them: throwaway folders, files,
 * clocks, dates and texts made comparable. A child is either run to its end with its output
 * collected in memory (runProcess) or left running with its output in a log (spawnLogged), which a
 * test can follow with readFile and waitFor. TempDir owns the folder that makeInstallRoot fills,
 * so it must outlive the programs started from there. Failed set-up throws std::runtime_error,
 * while a child that cannot start shows as exit status 125 to 127.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
    char pattern[] = "/tmp/quarld-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

static std::vector<std::string> childEnvironment(const RunOptions& options) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The comparison takes in the '=', so an option named PATH replaces PATH=/bin but leaves
        // PATH_INFO=x alone. The old entry is dropped because a child that finds a name twice may
        // use either.
        for (const auto& [name, value] : options.env)
            if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) result.push_back(entry);
    }
    for (const auto& [name, value] : options.env) result.push_back(name + "=" + value);
    return result;
}

// Collects both streams in one poll loop until each has ended, then reaps the child. Reading them
// together prevents a standstill: a child blocked on a full stderr pipe would never finish the
// stdout that a one-by-one reader waits for.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    // All strings and pointer arrays are built before fork, so the child makes only plain system
    // calls up to execve, as a fork in a program with threads requires.
    std::vector<std::string> envStrings = childEnvironment(options);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leads a process group of its own, so that kill(-pid) at the timeout also
        // reaches the programs it started.
        setpgid(0, 0);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // With the parent's own write ends left open, read would never report the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, left);
        if (ready < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the finished stream is ignored while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the timeout gives 128 + 9 = 137, with timedOut set.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string makeInstallRoot(const TempDir& root, const std::string& program) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "config");
    fs::create_directories(root / "logs");
    std::string binary = root / "bin/quarld";
    fs::copy_file(program, binary, fs::copy_options::overwrite_existing);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return binary;
}

std::string withoutLineNumbers(const std::string& text) {
    const std::string prefix = "ERROR: ";
    std::string result;
    size_t at = 0;
    for (size_t found; (found = text.find(prefix, at)) != std::string::npos;) {
        // In "ERROR: unit.cpp:123 f" the unit ends at the colon (index 15) and the last digit is
        // at 18: the text up to the colon is copied, then N, and the search goes on at 19. Without
        // a colon and a digit after the unit, only the prefix is copied and the rest follows
        // unchanged.
        size_t unitEnd = text.find_first_of(" \n:", found + prefix.size());
        size_t digitsEnd = unitEnd;
        if (unitEnd != std::string::npos && text[unitEnd] == ':')
            while (digitsEnd + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[digitsEnd + 1])))
                ++digitsEnd;
        if (unitEnd == std::string::npos || digitsEnd == unitEnd) {
            result.append(text, at, found + prefix.size() - at);
            at = found + prefix.size();
            continue;
        }
        result.append(text, at, unitEnd + 1 - at);
        result += 'N';
        at = digitsEnd + 1;
    }
    result.append(text, at, std::string::npos);
    return result;
}

const char* const FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::vector<std::pair<std::string, std::string>> fakeClockEnvironment(const std::string& moment) {
    return {{"LD_PRELOAD", FAKETIME_LIBRARY},
            {"FAKETIME", moment},
            {"TZ", "UTC"},
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    // "a\n\nb\n" gives a, an empty line and b: a newline at the very end starts no further line,
    // and an empty text has none.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so that a condition met during the final sleep counts and
    // a wait of 0 seconds still asks once.
    return condition();
}

std::string withoutThreadIds(const std::string& text) {
    const std::string prefix = "Thread ";
    const std::string suffix = " is DEAD";
    std::string result;
    size_t at = 0;
    for (size_t found; (found = text.find(prefix, at)) != std::string::npos;) {
        size_t digits = found + prefix.size();
        size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        result.append(text, at, digits - at);
        if (end > digits && text.compare(end, suffix.size(), suffix) == 0) {
            result += 'N';
            at = end;
        } else {
            at = digits;
        }
    }
    result.append(text, at, std::string::npos);
    return result;
}

std::string todaysLogFile(const TempDir& root) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[64];
    strftime(name, sizeof name, "logs/daemon.log.%Y%m%d.qlf", &local);
    return root / name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // For an empty file this insertion sets the failbit of text, which str() ignores, so the
    // result is an empty string.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << text;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string fixturePath(const std::string& relative) { return std::string(FIXTURES_DIR) + "/" + relative; }

std::string readFixture(const std::string& relative) { return readFile(fixturePath(relative)); }

std::string utcDate(int days) {
    // Unix time counts 86400 seconds to each day, so whole days can be added; a negative number
    // goes back.
    time_t moment = time(nullptr) + days * 86400;
    tm utc;
    gmtime_r(&moment, &utc);
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", &utc);
    return text;
}

std::string urlEncoded(const std::string& text) {
    std::string encoded;
    // Taken as unsigned char, a byte such as 0xC3 prints as %C3; a negative char would widen to
    // FFFFFFC3 and be cut off.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return encoded;
}

pid_t spawnLogged(std::vector<std::string> args, const std::string& log, const SpawnOptions& options) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both streams share this one open file and so one write position, and neither overwrites the
    // other. O_CLOEXEC drops only this descriptor at execv; the copies made by dup2 stay open.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND) | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create " + log);
    pid_t pid = fork();
    if (pid < 0) {
        close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Kept across execv. Linux sends the signal when the thread that forked ends, so the
        // calling thread should last as long as the child is needed.
        if (options.dieWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.openFilesLimit > 0) {
            rlimit limit{static_cast<rlim_t>(options.openFilesLimit), static_cast<rlim_t>(options.openFilesLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
        }
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out);
    // The child is not waited for here: the caller must reap it with waitpid.
    return pid;
}

}  // namespace testutil
