#pragma once

// The notification command file and the error log.

#include <string>

#include "config/config.h"

extern std::string configFileRoot;               // programRoot + "config/", set on first use of the command file
extern std::string notificationCommandFilename;  // "notification_command" once first used

// The one-time setting of configFileRoot is guarded; error log appends are
// serialised by one process-wide lock.
std::string getQuarlaneNotificationCommand();
std::string getErrorLogFileName();
RC writeToErrorLog(std::string* errorLogMessage);
RC writeToErrorLog(std::string fileName, std::string* errorLogMessage);
