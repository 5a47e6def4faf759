#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

// The pieces behind sendNotification, separate so that tests can drive them.

// The "$TIMESTAMP" value: the local wall-clock time of `now` as HH:MM:SS, a
// blank, and the timestamp in parentheses, e.g. "09:05:07 (1709625907)".
std::string notificationTimestampValue(time_t now, long long timestamp);

// The child's environment: every "NAME=value" entry of baseEnvironment (a
// null-terminated array such as environ) whose name is not one of the given
// names, followed by the given names with their values.
std::vector<std::string> buildNotificationEnvironment(
    char** baseEnvironment, const std::vector<std::pair<std::string, std::string>>& values);

// Runs `shellPath -c commandText` with exactly the given environment and waits
// for it to end. The child's standard streams are the daemon's own. Returns
// false, after an error line, when no process could be started.
bool runNotificationCommand(const std::string& commandText, const std::vector<std::string>& environment,
                            const char* shellPath = "/bin/sh");
