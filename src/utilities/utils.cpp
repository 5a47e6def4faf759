#include "utilities/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/safefile.h"
#include "layout/localdate.h"
#include "layout/qlfvocabulary.h"
#include "utilities/errorline.h"

const char* const DEFAULT_PROGRAM_ROOT = "/opt/quarlane/monivue/";

std::string programRoot;
std::string logFileRoot;
std::string executableName;
std::string logFilename;
std::string errorLogFilename = "daemon.error.log";
std::string quarlaneMachineID;

static const char* const DEFAULT_LOG_PREFIX = "daemon.log.";
// The identity used when the host name cannot be read, so that records and
// uploads still carry a name and never an empty one.
static const char* const UNKNOWN_MACHINE_ID = "unknown";

RC setExecutableName(const char* binExecutableName) {
    std::string invoked = binExecutableName ? binExecutableName : "";
    size_t slash = invoked.rfind('/');
    executableName = slash == std::string::npos ? invoked : invoked.substr(slash + 1);
    return RC_OK;
}

std::string getQuarlaneMachineHostname() {
    char name[254];
    if (gethostname(name, sizeof name) != 0) {
        ERROR_LINE(std::string("Couldn't read the host name: ") + std::strerror(errno));
        return UNKNOWN_MACHINE_ID;
    }
    name[sizeof name - 1] = '\0';  // a truncated name is not terminated
    if (name[0] == '\0') return UNKNOWN_MACHINE_ID;
    return name;
}

std::string getQuarlaneMachineID() {
    if (quarlaneMachineID.empty()) quarlaneMachineID = getQuarlaneMachineHostname();
    return quarlaneMachineID;
}

std::string quarlaneLogFileDateStringAt(time_t moment) { return localDateText(moment); }

std::string getCurrentQuarlaneLogFileDateString() { return quarlaneLogFileDateStringAt(time(nullptr)); }

long long getCurrentQuarlaneLogFileDate() { return localDateNumber(time(nullptr)); }

long long getCurrentTimestamp() { return static_cast<long long>(time(nullptr)); }

static void useDefaultRoots() {
    ERROR_LINE_AS("getQuarlaneLogFileName", "Couldn't dynamically get program and log root paths. Setting to defaults");
    programRoot = DEFAULT_PROGRAM_ROOT;
    logFileRoot = programRoot + "logs/";
}

void resolveProgramRoots(const char* exeLink) {
    char target[1024];
    ssize_t length = readlink(exeLink, target, sizeof target - 1);
    if (length < 0) {
        useDefaultRoots();
        return;
    }
    // The root is the parent of the directory (bin/) that holds the executable.
    // The link names the resolved file, so the name the daemon was started
    // under (a link of another name, exec -a) plays no part.
    const std::string executable(target, static_cast<size_t>(length));
    size_t nameStart = executable.rfind('/');
    size_t directoryStart =
        nameStart == std::string::npos || nameStart == 0 ? std::string::npos : executable.rfind('/', nameStart - 1);
    // An executable right in "/" has no such parent: the defaults are the only
    // sound place then.
    if (directoryStart == std::string::npos) {
        useDefaultRoots();
        return;
    }
    programRoot = executable.substr(0, directoryStart + 1);
    logFileRoot = programRoot + "logs/";
}

std::string quarlaneLogFileNameShortAt(time_t moment) {
    const std::string& prefix = logFilename.empty() ? std::string(DEFAULT_LOG_PREFIX) : logFilename;
    return qlfDayFileName(prefix, quarlaneLogFileDateStringAt(moment));
}

std::string getQuarlaneLogFileNameShort() { return quarlaneLogFileNameShortAt(time(nullptr)); }

bool isQuarlaneLogFileNameShortAt(const std::string& name, time_t moment) {
    // The date's eight characters fit the string's own buffer: nothing is allocated.
    std::string_view prefix = logFilename.empty() ? std::string_view(DEFAULT_LOG_PREFIX) : logFilename;
    return isQlfDayFileName(name, prefix, localDateText(moment));
}

bool isCurrentQuarlaneLogFileNameShort(const std::string& name) {
    return isQuarlaneLogFileNameShortAt(name, time(nullptr));
}

std::string getQuarlaneLogFileName() {
    if (programRoot.empty() || logFileRoot.empty()) resolveProgramRoots();
    return logFileRoot + getQuarlaneLogFileNameShort();
}

// The name is a path below logs/ (sub/rack7 writes logs/sub/rack7.YYYYMMDD.qlf);
// an absolute one, or one with a ".." component, could leave logs/.
static bool staysInsideLogDirectory(const std::string& name) {
    if (name.starts_with('/')) return false;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

RC setQuarlaneLogFileName(std::string filename) {
    if (!staysInsideLogDirectory(filename)) {
        ERROR_LINE("The log file name must stay inside logs/ (no absolute path, no \"..\"): " + filename);
        return RC_ERROR;
    }
    const std::string extension(QLF_DAY_FILE_EXTENSION);
    bool endsWithExtension = filename.size() >= extension.size() &&
                             filename.compare(filename.size() - extension.size(), extension.size(), extension) == 0;
    if (endsWithExtension) filename.resize(filename.size() - extension.size());
    logFilename = filename + ".";
    return RC_OK;
}

// With O_APPEND every byte of this append lands at the end of the file, so the
// size before it is the size after a failed write less the bytes that did get
// written; the file is looked at only then, not before every record.
// logs/ may be writable by others: a link or a special file planted at the
// name is refused (and said so), never written through; a file made here gets
// QUARL_FILE_MODE whatever the umask.
RC appendWholeRecord(const std::string& fileName, const std::string& text) {
    std::string why;
    int fd = openRegularFile(fileName, O_WRONLY | O_APPEND | O_CREAT, QUARL_FILE_MODE, &why);
    if (fd < 0) {
        // A missing directory or a denied permission is the caller's to report,
        // as it always was; a refusal is news of its own.
        int failure = errno;
        if (why == "is a symbolic link" || why == "lies below a symbolic link" || why == "is not a regular file")
            ERROR_LINE("Refused to append to " + fileName + ", which " + why);
        errno = failure;  // the reason the caller reports
        return RC_ERROR;
    }
    const char* data = text.data();
    size_t left = text.size();
    size_t written = 0;
    while (left > 0) {
        ssize_t got = write(fd, data + written, left);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            int failure = got < 0 ? errno : ENOSPC;
            // Disk full or quota: take the part back so the file never holds a torn record.
            struct stat after;
            if (written > 0 && (fstat(fd, &after) != 0 || after.st_size < static_cast<off_t>(written) ||
                                ftruncate(fd, after.st_size - static_cast<off_t>(written)) != 0)) {
                ERROR_LINE(std::string("Couldn't take back a partial record from ") + fileName + ": " +
                           std::strerror(errno));
            }
            close(fd);
            errno = failure;  // the reason the caller reports
            return RC_ERROR;
        }
        written += static_cast<size_t>(got);
        left -= static_cast<size_t>(got);
    }
    return close(fd) == 0 ? RC_OK : RC_ERROR;
}

RC writeToQuarlaneLogFile(const std::string& fileName, const std::string& quarlaneLogFileOutput) {
    return appendWholeRecord(fileName, quarlaneLogFileOutput);
}

RC writeToQuarlaneLogFile(const std::string& quarlaneLogFileOutput) {
    return appendWholeRecord(getQuarlaneLogFileName(), quarlaneLogFileOutput);
}
