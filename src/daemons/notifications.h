#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

// Runs the operator's notification command (when notifications are enabled)
// with the five values in the child shell's environment. Always RC_OK.
RC sendNotification(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                    std::string* resourceType, std::string* notificationMessage);
// Appends the notification's record to the error log (errorLogRecordText of
// layout/errorlogrecord.h), then hands its text to the observer, if any.
RC writeNotificationDetailsToErrorLog(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                                      std::string* resourceType, std::string* notificationMessage);

// Called with each record's text once it is in the error log: the daemon's
// notification uploads (notificationupload.h) are set here at start-up, so
// that this unit knows nothing above it. It must return at once (it runs on
// the measurement thread or the RAID monitor). nullptr: none.
using NotificationObserver = void (*)(const std::string& recordText);
void observeNotifications(NotificationObserver observer);
