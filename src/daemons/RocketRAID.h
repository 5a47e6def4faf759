#pragma once

#include <pthread.h>

#include <string>

#include "config/config.h"
#include "hptintf.h"

// One translated controller event. Only szDescription is read afterwards.
struct HPT_LOG_EVENT {
    HPT_U8 byEventType;   // ET_ERROR, ET_WARNING or ET_INFORMATION
    HPT_U8 byEventFlags;  // always 0
    HPT_U8 controllerID;  // 0-based controller of the device + 1; 0 when none is found
    HPT_U8 reserved;
    HPT_EVENT EventInfo;  // copy of the controller's event
    char szDescription[512];
};

// The texts of one poll. The batch owns its texts.
struct RocketRAIDEvent {
    static constexpr int MAX_ROCKETRAID_EVENTS = 64;
    std::string eventMessages[MAX_ROCKETRAID_EVENTS];
    int maxEvents;
    int numEvents;
    RocketRAIDEvent() : maxEvents(MAX_ROCKETRAID_EVENTS), numEvents(0) {}
};

// Argument of the monitor thread; it belongs to the thread for its whole life.
struct rocketraid_struct {
    int sleepDuration;  // milliseconds between polls
};

// Sizes of the texts the translation builds (with their terminating zero).
constexpr int ROCKETRAID_ARRAY_NAME_SIZE = 64;
constexpr int ROCKETRAID_LOCATION_SIZE = 256;

extern pthread_t my_rocketraidmonitor;

// Starts the RAID event monitor thread when -rr was given and the daemon runs
// as root. Always RC_OK.
RC monitorRocketRAID();
// True once the monitor thread was started; it runs until the process ends.
bool isRocketRAIDMonitorRunning();
// The polling loop: one poll every sleepDuration milliseconds, for ever.
// arg points to a rocketraid_struct.
[[noreturn]] void* monitorRocketRAIDThread(void* arg);

// One cycle of the loop without its sleep: drains the pending events and, when
// any text came of them, sends one "Disk Alert" notification and appends its
// error log record. Returns the number of texts reported.
int reportRocketRAIDEvents();
// The message of a "Disk Alert" notification for a batch.
std::string diskAlertMessage(const RocketRAIDEvent& batch);

// Drains the library's pending events into a new batch of at most 64 texts;
// the caller owns and deletes it. Events beyond the 64th and events that are
// dropped are consumed all the same.
RocketRAIDEvent* PollingEvents();
// 0 when pLogEvent holds the event's translation, -1 when the event is dropped.
int TranslateHptEvent(HPT_EVENT* pEvent, HPT_LOG_EVENT* pLogEvent);
// Writes the array's name (own name, or "Member <n> of <parent>" inside a
// RAID 0 parent), or an empty text, into arrayName (ROCKETRAID_ARRAY_NAME_SIZE
// bytes).
void GetArrayName(DEVICEID id, char* arrayName);
// 0-based controller of a disk, or of an array's first member that has one;
// (DEVICEID)-1 when none is found.
DEVICEID GetControllerID(DEVICEID id);
// Writes the disk's "'<model>-<serial>' at Controller<c>-Channel<p>[-Device<t>]"
// into buf (ROCKETRAID_LOCATION_SIZE bytes); empty when the device is no disk.
void GetModelAndLocation(DEVICEID id, char* buf);
// Removes leading and trailing blanks, carriage returns and line feeds in place.
void trim(char* str);
// Keeps only the printable ASCII characters of the first strlen characters and
// zeroes the rest of them and the one after them (str holds strlen + 1 bytes).
void filter(char* str, int strlen);
