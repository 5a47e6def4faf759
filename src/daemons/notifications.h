#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

// Runs the operator's notification command (when notifications are enabled)
// with the five values in the child shell's environment. Always RC_OK.
RC sendNotification(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                    std::string* resourceType, std::string* notificationMessage);
// Appends the notification's record to the error log (errorLogRecordText of
// layout/errorlogrecord.h).
RC writeNotificationDetailsToErrorLog(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                                      std::string* resourceType, std::string* notificationMessage);
