#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

// Runs the operator's notification command (when notifications are enabled)
// with the five values in the child shell's environment. Always RC_OK.
RC sendNotification(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                    std::string* resourceType, std::string* notificationMessage);
// TEXT as it is written into a record of the error log, where a record is
// whatever begins with "[" at the start of a line. A backslash becomes "\\",
// tab, carriage return and newline "\t", "\r" and "\n", every other control
// byte (below 0x20, and 0x7f) "\xNN" in lower-case hex; other bytes, UTF-8
// included, stay. With keepLineBreaks (the message, whose lines end in
// newlines) a newline stays as it is and a "[" that begins a following line
// becomes "\x5b", so no value can start a record of its own.
std::string errorLogField(std::string_view text, bool keepLineBreaks);
// Appends the notification's record to the error log, its values written with
// errorLogField.
RC writeNotificationDetailsToErrorLog(long long* currentDate, long long* timestamp, std::string* quarlaneMachineID,
                                      std::string* resourceType, std::string* notificationMessage);
