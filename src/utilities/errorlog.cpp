#include "utilities/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "files/boundedread.h"
#include "files/safefile.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"

std::string configFileRoot;
std::string notificationCommandFilename;

namespace {

// Guards the one-time setting of configFileRoot and notificationCommandFilename
// (and the fallback for logFileRoot): the measurement thread and the RAID
// monitor may both get there first at the same moment.
std::mutex rootsMutex;

// Serialises every append to the error log, held for the open, write and close
// of one record, so the records of two threads never interleave.
std::mutex errorLogMutex;

// Reads the whole file into text. False when it cannot be opened or read
// (a directory or anything else that is not a regular file is refused). The
// file is a trusted one of root's (see getQuarlaneNotificationCommand) and
// has no bound of its own.
bool readWholeFile(const std::string& path, std::string& text) {
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool read = readOpenFileBounded(fd, SIZE_MAX, &text, nullptr);
    ::close(fd);
    return read;
}

}  // namespace

std::string getQuarlaneNotificationCommand() {
    std::string commandFile;
    {
        std::lock_guard<std::mutex> lock(rootsMutex);
        // Runs once in practice: afterwards both strings are non-empty. Tests
        // that set both themselves skip it.
        if (configFileRoot.empty() || notificationCommandFilename.empty()) {
            if (programRoot.empty()) {
                programRoot = DEFAULT_PROGRAM_ROOT;
                configFileRoot = std::string(DEFAULT_PROGRAM_ROOT) + "config/";
            } else {
                configFileRoot = programRoot + "config/";
            }
            notificationCommandFilename = "notification_command";
        }
        commandFile = configFileRoot + notificationCommandFilename;
    }

    // The file is read afresh at every notification, so an edit takes effect
    // at the next one.
    // The file decides what a daemon running as root runs: whoever could
    // change it (or its directory) could run anything.
    std::string command;
    struct stat entry;
    std::string why;
    // (What is neither a file nor a link cannot be read and is reported so.)
    if (lstat(commandFile.c_str(), &entry) == 0 && (S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode)) &&
        !isTrustedSteeringFile(commandFile, &why)) {
        ERROR_LINE("Not running the notification command: " + commandFile + " " + why);
        return std::string();
    }
    if (!readWholeFile(commandFile, command)) {
        ERROR_LINE(formatText("Couldn't open quarlaneNotificationCommandFile: %s", commandFile.c_str()));
        return std::string();
    }
    return command;
}

std::string getErrorLogFileName() {
    std::lock_guard<std::mutex> lock(rootsMutex);
    // Start-up has set logFileRoot already; this is the fallback for callers
    // that run without it.
    if (logFileRoot.empty()) {
        logFileRoot = std::string(DEFAULT_PROGRAM_ROOT) + "logs/";
    }
    return logFileRoot + errorLogFilename;
}

RC writeToErrorLog(std::string* errorLogMessage) {
    return writeToErrorLog(getErrorLogFileName(), errorLogMessage);
}

RC writeToErrorLog(std::string fileName, std::string* errorLogMessage) {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    return appendWholeRecord(fileName, *errorLogMessage);
}
