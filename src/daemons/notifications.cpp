// The two effects of a notification: the operator's command and the error log
// record.

#include "daemons/notifications.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daemons/notificationcommand.h"
#include "daemons/settings.h"
#include "layout/errorlogrecord.h"
#include "utilities/errorline.h"
#include "utilities/errorlog.h"
#include "utilities/utils.h"

namespace {

std::atomic<NotificationObserver> notificationObserver{nullptr};

}  // namespace

void observeNotifications(NotificationObserver observer) { notificationObserver.store(observer); }

std::string notificationTimestampValue(time_t now, long long timestamp) {
    struct tm local;
    // Caller-owned result: the measurement thread and the RAID monitor may
    // convert at the same moment.
    if (localtime_r(&now, &local) == nullptr) {
        std::memset(&local, 0, sizeof local);
    }
    return formatText("%02d:%02d:%02d (%lld)", local.tm_hour, local.tm_min, local.tm_sec, timestamp);
}

std::vector<std::string> buildNotificationEnvironment(
    char** baseEnvironment, const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::string> environment;
    for (char** entry = baseEnvironment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& value : values) {
            if (value.first == name) {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            environment.push_back(std::move(text));
        }
    }
    for (const auto& value : values) {
        environment.push_back(value.first + "=" + value.second);
    }
    return environment;
}

bool runNotificationCommand(const std::string& commandText, const std::vector<std::string>& environment,
                            const char* shellPath) {
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    // The command text is the shell's script, passed unchanged; the values
    // reach it only through the environment, so nothing in a value is ever
    // read as shell syntax.
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commandText.c_str()),
                    nullptr};

    // The command writes to the daemon's own standard output and error, as a
    // plain shell run would; lines printed before it come first.
    std::fflush(stdout);

    // The child starts with no blocked signals and the default SIGPIPE action,
    // whatever the calling thread has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The command gets standard input, output and error and no other
    // descriptor of the daemon's: not its BPF programs' (which would let it
    // read what they read), nor a log file, socket or directory it holds.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The environment is built for the child alone: the daemon's own is never
    // changed, as two threads may notify at once.
    pid_t child = 0;
    int error = posix_spawn(&child, shellPath, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // No process could be made: say so and go on; the caller still writes
        // the error log record.
        ERROR_LINE(formatText("Couldn't start the notification command: %s", std::strerror(error)));
        return false;
    }

    // The shell's exit status is not examined.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

RC sendNotification(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                    std::string* resourceType, std::string* notificationMessage) {
    if (!notificationsEnabled) {
        return RC_OK;
    }

    std::string timestampValue = notificationTimestampValue(time(nullptr), *timestamp);

    std::string command = getQuarlaneNotificationCommand();
    if (command.empty()) {
        return RC_OK;
    }

    std::vector<std::string> environment = buildNotificationEnvironment(environ, {
                                                                                     {"MACHINEID", *quarlaneMachineID},
                                                                                     {"DATE", std::to_string(*currentDate)},
                                                                                     {"TIMESTAMP", timestampValue},
                                                                                     {"RESOURCETYPE", *resourceType},
                                                                                     {"NOTIFICATIONMESSAGE", *notificationMessage},
                                                                                 });
    // A command that cannot be started has been reported; the notification
    // still counts as sent, so the error log gets its record.
    runNotificationCommand(command, environment);
    return RC_OK;
}

RC writeNotificationDetailsToErrorLog(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                                      std::string* resourceType, std::string* notificationMessage) {
    std::string record = errorLogRecordText(
        ErrorLogRecord{*currentDate, *timestamp, *quarlaneMachineID, *resourceType, *notificationMessage});
    if (writeToErrorLog(&record) != RC_OK) {
        ERROR_LINE("Couldn't Write To Error Log");
        return RC_ERROR;
    }
    // On to the collector when uploads are on: only noted here, sent by a thread of its own.
    if (NotificationObserver observer = notificationObserver.load()) observer(record);
    return RC_OK;
}
