#include "daemons/RocketRAID.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "daemons/notifications.h"
#include "daemons/settings.h"
#include "layout/notificationkinds.h"
#include "utilities/errorline.h"
#include "utilities/rootcheck.h"
#include "utilities/utils.h"

// Filled in by pthread_create, so it holds a usable handle only once isRocketRAIDMonitorRunning()
// returns true.
pthread_t my_rocketraidmonitor;

namespace {

// The thread's argument is never freed: the thread runs until the process
// ends. Kept here so that it stays reachable.
rocketraid_struct* rocketRAIDThreadArgument = nullptr;

// Two values mean "no device": 0 and INVALID_DEVICEID. Test parent ids with this rather than
// against one of them.
bool noDevice(DEVICEID id) { return id == 0 || id == INVALID_DEVICEID; }

// Member entries of an array that may be read: nDisk, but never more than the
// record holds.
int memberCount(const LOGICAL_DEVICE_INFO_V4& info) {
    return info.u.array.nDisk < MAX_ARRAY_MEMBERS_V4 ? info.u.array.nDisk : MAX_ARRAY_MEMBERS_V4;
}

// Copies a fixed field of up to size bytes, not necessarily terminated, as text.
void copyField(char* out, const char* field, size_t size) {
    // The output needs room for size + 1 bytes, unless the field is known to hold a zero within
    // its size bytes.
    size_t length = strnlen(field, size);
    memcpy(out, field, length);
    out[length] = '\0';
}

// Checks Type before a caller reads u.array, since the union holds disk data for other types. On
// false, info must not be used.
bool lookUpArray(DEVICEID id, LOGICAL_DEVICE_INFO_V4& info) {
    return hpt_get_device_info_v4(id, &info) == 0 && info.Type == LDT_ARRAY;
}

// Arrays are nested at most a few levels deep; the bound only keeps a member
// list that names its own array from recursing without end.
constexpr int MAX_ARRAY_NESTING = 8;

// Depth-first search: a disk answers with its own controller, an array with the first member that
// leads to one. Every failure comes back as (DEVICEID)-1, which the caller one level up recognises
// as negative and skips.
DEVICEID controllerOf(DEVICEID id, int depth) {
    LOGICAL_DEVICE_INFO_V4 info;
    if (hpt_get_device_info_v4(id, &info) != 0) return static_cast<DEVICEID>(-1);
    if (info.Type == LDT_DEVICE) return info.u.device.ControllerId;
    if (info.Type != LDT_ARRAY || depth >= MAX_ARRAY_NESTING) return static_cast<DEVICEID>(-1);
    for (int i = 0; i < MAX_ARRAY_MEMBERS_V4; ++i) {
        DEVICEID controller = controllerOf(info.u.array.Members[i], depth + 1);
        if (static_cast<int>(controller) >= 0) return controller;
    }
    return static_cast<DEVICEID>(-1);
}

// Asks the SCSI layer to add the array (or the parent it belongs to) as a
// disk once its foreground initialization has ended. False: drop the event.
bool registerArrayWithSCSI(const LOGICAL_DEVICE_INFO_V4& array) {
    char command[64];
    // A member array is not registered itself; its parent is the disk to add. True means the event
    // may be reported, even when no command was written because a member is still initializing or
    // an id is 255.
    if (!noDevice(array.ParentArray)) {
        LOGICAL_DEVICE_INFO_V4 parent;
        if (hpt_get_device_info_v4(array.ParentArray, &parent) != 0) return false;
        bool memberInitializing = false;
        for (int i = 0; i < memberCount(parent); ++i) {
            LOGICAL_DEVICE_INFO_V4 member;
            // An empty slot or an unreadable member leaves the parent's state unknown, so the
            // event is dropped instead of registering the parent.
            if (parent.u.array.Members[i] == 0 || hpt_get_device_info_v4(parent.u.array.Members[i], &member) != 0)
                return false;
            if (member.u.array.Flags & ARRAY_FLAG_INITIALIZING) {
                memberInitializing = true;
                break;
            }
        }
        if (!memberInitializing && parent.VBusId != 255 && parent.TargetId != 255) {
            // For VBusId 1 and TargetId 3 the command is "scsi add-single-device 1 0 3 0"; the
            // second and fourth numbers are fixed at 0.
            snprintf(command, sizeof command, "scsi add-single-device %d 0 %d 0", parent.VBusId, parent.TargetId);
            scsi_proc_write(command);
        }
    } else if (array.VBusId != 255 && array.TargetId != 255) {
        snprintf(command, sizeof command, "scsi add-single-device %d 0 %d 0", array.VBusId, array.TargetId);
        scsi_proc_write(command);
    }
    return true;
}

// Starts at the highest byte and shifts it up as lower ones follow: bytes 10 02 (hex) give 0x0210,
// or 528. A count above 8 would push the top bytes out of the result.
unsigned long long littleEndian(const HPT_U8* bytes, int count) {
    unsigned long long value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The events that only name an array: severity and text, with the
// background-initialization wording used when Data byte 0 is not 0.
struct ArrayEventText {
    int code;
    HPT_U8 severity;
    // A printf format that must hold exactly one %s, for the array name; the same goes for
    // backgroundText.
    const char* text;
    const char* backgroundText;  // null: the same text whatever Data says
};

const ArrayEventText arrayEventTexts[] = {
    {ET_REBUILD_STARTED, ET_INFORMATION, "Array '%s' rebuilding started.",
     "Array '%s' initializing (background) started."},
    {ET_REBUILD_ABORTED, ET_WARNING, "Array '%s' rebuilding aborted.",
     "Array '%s' initializing (background) aborted."},
    {ET_REBUILD_FINISHED, ET_INFORMATION, "Array '%s' rebuilding completed.",
     "Array '%s' initializing (background) completed."},
    {ET_REBUILD_FAILED, ET_WARNING, "Array '%s' rebuilding failed.", "Array '%s' initializing (background) failed."},
    {ET_VERIFY_STARTED, ET_INFORMATION, "Array '%s' verifying started.", nullptr},
    {ET_VERIFY_ABORTED, ET_WARNING, "Array '%s' verifying aborted.", nullptr},
    {ET_VERIFY_FAILED, ET_WARNING, "Array '%s' verifying failed.", nullptr},
    {ET_VERIFY_FINISHED, ET_INFORMATION, "Array '%s' verifying completed.", nullptr},
    {ET_INITIALIZE_STARTED, ET_INFORMATION, "Array '%s' initializing (foreground) started.", nullptr},
    {ET_VERIFY_DATA_ERROR, ET_WARNING, "Array '%s' data is not consistent.", nullptr},
    {ET_TRANSFORM_STARTED, ET_INFORMATION, "Array '%s' expanding/migrating started.", nullptr},
    {ET_TRANSFORM_ABORTED, ET_INFORMATION, "Array '%s' expanding/migrating paused.", nullptr},
    {ET_TRANSFORM_FAILED, ET_ERROR, "Array '%s' expanding/migrating failed.", nullptr},
};

// The events that name a disk by its location.
struct DiskEventText {
    int code;
    HPT_U8 severity;
    // A printf format whose arguments depend on the table: one %s for the location in
    // diskEventTexts, and %s, %llx and %x in that order in sectorEventTexts.
    const char* text;
};

const DiskEventText diskEventTexts[] = {
    {ET_DEVICE_REMOVED, ET_ERROR, "Disk %s failed."},
    {ET_DEVICE_PLUGGED, ET_WARNING, "Plugging device detected.(%s)"},
    {ET_DEVICE_ERROR, ET_ERROR, "An error occurred on the disk at %s."},
    {ET_SMART_FAILED, ET_ERROR, "Device %s SMART test result: FAILED!"},
    {ET_SMART_PASSED, ET_INFORMATION, "Device %s SMART test result: PASSED!"},
    {ET_ERASE_FAIL, ET_ERROR, "Failed to erase device '%s'."},
    {ET_ERASE_SUCCESS, ET_INFORMATION, "Device '%s' erased successfully."},
};

// The events about a bad sector, with its LBA and sector count.
const DiskEventText sectorEventTexts[] = {
    {ET_SECTOR_REPAIR_FAIL, ET_ERROR, "Failed to repaired bad sector on disk %s: LBA 0x%llx sectors 0x%x ."},
    {ET_SECTOR_REPAIR_SUCCESS, ET_INFORMATION,
     "Successfully repaired bad sector on disk %s: LBA 0x%llx sectors 0x%x ."},
    {ET_CONTINUE_REBUILD_ON_ERROR, ET_ERROR,
     "An error occurred in rebuilding progress on disk %s: LBA 0x%llx sectors 0x%x, continued."},
};

}  // namespace

void trim(char* str) {
    if (!str) return;
    auto isBlank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    size_t length = strlen(str);
    size_t start = 0;
    while (start < length && isBlank(str[start])) ++start;
    size_t end = length;
    while (end > start && isBlank(str[end - 1])) --end;
    // Source and target overlap, hence memmove. For "  AB " start is 2 and end is 4, so "AB" moves
    // to the front and the remaining 4 bytes, old terminator included, become zero.
    memmove(str, str + start, end - start);
    // Zero everything vacated, so that no old character is left behind the text.
    memset(str + (end - start), 0, length - (end - start) + 1);
}

void filter(char* str, int strlen) {
    if (!str || strlen < 0) return;
    int kept = 0;
    for (int i = 0; i < strlen; ++i)
        if (str[i] >= 0x20 && str[i] <= 0x7E) str[kept++] = str[i];
    // With strlen 5 and 3 characters kept, this clears indexes 3 to 5; the last is the
    // terminator's place, so the text ends properly even when nothing was dropped.
    memset(str + kept, 0, static_cast<size_t>(strlen - kept) + 1);
}

// The result is empty when the id is no array, when its parent cannot be read or is not RAID 0, or
// when the parent does not list it. Callers must cope with an empty name.
void GetArrayName(DEVICEID id, char* arrayName) {
    arrayName[0] = '\0';
    LOGICAL_DEVICE_INFO_V4 info;
    if (!lookUpArray(id, info)) return;
    if (noDevice(info.ParentArray)) {
        copyField(arrayName, info.u.array.Name, MAX_ARRAYNAME_LEN);
        return;
    }
    LOGICAL_DEVICE_INFO_V4 parent;
    if (hpt_get_device_info_v4(info.ParentArray, &parent) != 0 || parent.u.array.ArrayType != AT_RAID0) return;
    for (int i = 0; i < memberCount(parent); ++i) {
        if (parent.u.array.Members[i] == id) {
            char parentName[MAX_ARRAYNAME_LEN + 1];
            copyField(parentName, parent.u.array.Name, MAX_ARRAYNAME_LEN);
            // Members count from 1 in the text: an id found in Members[1] of "DATA" becomes
            // "Member 2 of DATA".
            snprintf(arrayName, ROCKETRAID_ARRAY_NAME_SIZE, "Member %d of %s", i + 1, parentName);
            return;
        }
    }
}

DEVICEID GetControllerID(DEVICEID id) { return controllerOf(id, 0); }

void GetModelAndLocation(DEVICEID id, char* buf) {
    LOGICAL_DEVICE_INFO_V4 info;
    // Returns without touching buf, so the caller must pass it already zeroed, as
    // TranslateHptEvent does, to get an empty text.
    if (hpt_get_device_info_v4(id, &info) != 0 || info.Type != LDT_DEVICE) return;
    const DEVICE_INFO_V3& device = info.u.device;

    char model[sizeof device.IdentifyData.ModelNumber + 1];
    copyField(model, device.IdentifyData.ModelNumber, sizeof device.IdentifyData.ModelNumber);
    trim(model);

    // The drive stores the serial with the two bytes of every pair exchanged.
    constexpr size_t serialSize = sizeof device.IdentifyData.SerialNumber;
    char swapped[serialSize];
    // i ^ 1 swaps each even index with the odd one after it, so "BA21" reads "AB12". The field's
    // size must be even, or the last index would run past it.
    for (size_t i = 0; i < serialSize; ++i) swapped[i] = device.IdentifyData.SerialNumber[i ^ 1];
    char serial[serialSize + 1];
    copyField(serial, swapped, serialSize);
    trim(serial);
    filter(serial, static_cast<int>(strlen(serial)));

    // Ids are shown counting from 1: ControllerId 0 and PathId 2 give "Controller1-Channel3". The
    // device number is left out only for a SATA disk that is not on a PM port.
    if ((device.Flags & DEVICE_FLAG_SATA) && !(device.Flags & DEVICE_FLAG_ON_PM_PORT))
        snprintf(buf, ROCKETRAID_LOCATION_SIZE, "'%s-%s' at Controller%d-Channel%d", model, serial,
                 device.ControllerId + 1, device.PathId + 1);
    else
        snprintf(buf, ROCKETRAID_LOCATION_SIZE, "'%s-%s' at Controller%d-Channel%d-Device%d", model, serial,
                 device.ControllerId + 1, device.PathId + 1, device.TargetId + 1);
}

// The tables are searched first and a match returns at once, so the switch sees only codes that no
// table lists. After -1 the record may be partly filled and must not be read.
int TranslateHptEvent(HPT_EVENT* pEvent, HPT_LOG_EVENT* pLogEvent) {
    if (!pEvent || !pLogEvent) return -1;
    const DEVICEID id = pEvent->DeviceID;
    const HPT_U8* data = pEvent->Data;

    char arrayName[ROCKETRAID_ARRAY_NAME_SIZE] = {};
    GetArrayName(id, arrayName);

    memset(pLogEvent, 0, sizeof *pLogEvent);
    // A controller that was not found is (DEVICEID)-1, which the + 1 turns into 0; real
    // controllers therefore start at 1.
    pLogEvent->controllerID = static_cast<HPT_U8>(GetControllerID(id) + 1);
    pLogEvent->EventInfo = *pEvent;
    char location[ROCKETRAID_LOCATION_SIZE] = {};
    char* description = pLogEvent->szDescription;
    const size_t descriptionSize = sizeof pLogEvent->szDescription;
    const int code = pEvent->EventType;
    LOGICAL_DEVICE_INFO_V4 info;

    for (const DiskEventText& row : diskEventTexts) {
        if (row.code != code) continue;
        // A device that is no longer readable as a disk leaves location empty, but the event is
        // still reported.
        GetModelAndLocation(id, location);
        pLogEvent->byEventType = row.severity;
        snprintf(description, descriptionSize, row.text, location);
        return 0;
    }
    for (const DiskEventText& row : sectorEventTexts) {
        if (row.code != code) continue;
        GetModelAndLocation(id, location);
        pLogEvent->byEventType = row.severity;
        // Data holds the LBA in bytes 0 to 7 and the sector count in bytes 8 and 9, both lowest
        // byte first.
        snprintf(description, descriptionSize, row.text, location, littleEndian(data, 8),
                 static_cast<unsigned>(littleEndian(data + 8, 2)));
        return 0;
    }
    for (const ArrayEventText& row : arrayEventTexts) {
        if (row.code != code) continue;
        // Only the check matters here, as the name was fetched above: an event whose id is not a
        // readable array is dropped.
        if (!lookUpArray(id, info)) return -1;
        pLogEvent->byEventType = row.severity;
        snprintf(description, descriptionSize, row.backgroundText && data[0] != 0 ? row.backgroundText : row.text,
                 arrayName);
        return 0;
    }

    switch (code) {
    case ET_SPARE_TOOK_OVER: {
        GetModelAndLocation(id, location);
        LOGICAL_DEVICE_INFO_V4 array;
        // DeviceID is the spare disk here; the array it joined is named by an id in the first 4
        // bytes of Data.
        if (hpt_get_device_info_v4(static_cast<DEVICEID>(littleEndian(data, 4)), &array) != 0) return -1;
        char name[MAX_ARRAYNAME_LEN + 1];
        copyField(name, array.u.array.Name, MAX_ARRAYNAME_LEN);
        pLogEvent->byEventType = ET_WARNING;
        snprintf(description, descriptionSize, "Spare disk %s took over.(Array: %s)", location, name);
        return 0;
    }
    case ET_INITIALIZE_ABORTED:
    case ET_INITIALIZE_FAILED: {
        // Data may carry the array's name, up to its first zero byte.
        char name[ROCKETRAID_ARRAY_NAME_SIZE];
        // The name in Data is preferred, since GetArrayName may have found none. Without either
        // name the event is dropped.
        if (data[0] != 0)
            copyField(name, reinterpret_cast<const char*>(data), HPT_EVENT_DATA_LEN);
        else if (arrayName[0] != '\0')
            copyField(name, arrayName, sizeof arrayName);
        else
            return -1;
        // Only an aborted initialization needs a readable array and tries the SCSI registration. A
        // failed one skips both, so it can be reported from the name in Data alone.
        if (code == ET_INITIALIZE_ABORTED && (!lookUpArray(id, info) || !registerArrayWithSCSI(info))) return -1;
        pLogEvent->byEventType = ET_WARNING;
        snprintf(description, descriptionSize,
                 code == ET_INITIALIZE_ABORTED ? "Array '%s' initializing (foreground) aborted."
                                               : "Array '%s' initializing (foreground) failed.",
                 name);
        return 0;
    }
    case ET_INITIALIZE_FINISHED:
        if (!lookUpArray(id, info) || !registerArrayWithSCSI(info)) return -1;
        pLogEvent->byEventType = ET_INFORMATION;
        snprintf(description, descriptionSize, "Array '%s' initializing (foreground) completed.", arrayName);
        return 0;
    case ET_TRANSFORM_FINISHED:
        if (hpt_get_device_info_v4(id, &info) != 0) return -1;
        // Runs for any readable device, before the type check that may drop the event. The name
        // and info were both read before this call and are not refreshed after it.
        hpt_reenumerate_device(id);
        if (info.Type != LDT_ARRAY) return -1;
        pLogEvent->byEventType = ET_INFORMATION;
        snprintf(description, descriptionSize, "Array '%s' expanding/migrating completed.", arrayName);
        return 0;
    default:
        return -1;  // 0 and codes above 28 are no events the monitor knows
    }
}

RocketRAIDEvent* PollingEvents() {
    RocketRAIDEvent* batch = new RocketRAIDEvent();
    HPT_EVENT event;
    HPT_LOG_EVENT logEvent;
    while (hpt_get_event(&event) == 0) {
        // Translation comes first in the condition, so events past the 64th still get their SCSI
        // registration or re-enumeration; only their texts are lost.
        if (TranslateHptEvent(&event, &logEvent) == 0 && batch->numEvents < batch->maxEvents)
            batch->eventMessages[batch->numEvents++] = logEvent.szDescription;
    }
    return batch;
}

std::string diskAlertMessage(const RocketRAIDEvent& batch) {
    // Two texts give "Disk Events: 2", then lines numbered "Disk Event 0" and "Disk Event 1".
    std::string message = "Disk Events: " + std::to_string(batch.numEvents) + "\n";
    for (int i = 0; i < batch.numEvents; ++i)
        message += "Disk Event " + std::to_string(i) + ": " + batch.eventMessages[i] + "\n";
    return message;
}

int reportRocketRAIDEvents() {
    RocketRAIDEvent* batch = PollingEvents();
    int reported = batch->numEvents;
    if (reported > 0) {
        long long currentDate = getCurrentQuarlaneLogFileDate();
        long long timestamp = getCurrentTimestamp();
        std::string machineID = getQuarlaneMachineID();
        std::string resourceType = NOTIFY_DISK_ALERT;
        std::string notificationMessage = diskAlertMessage(*batch);
        if (sendNotification(&currentDate, &timestamp, &machineID, &resourceType, &notificationMessage) != RC_OK)
            ERROR_LINE_AS("monitorRocketRAIDThread", "Couldn't Send Notification");
        if (writeNotificationDetailsToErrorLog(&currentDate, &timestamp, &machineID, &resourceType,
                                               &notificationMessage) != RC_OK)
            ERROR_LINE_AS("monitorRocketRAIDThread", "Couldn't write Notification Details to Error Log");
    }
    delete batch;
    return reported;
}

void* monitorRocketRAIDThread(void* arg) {
    // Read once before the loop, so changing the argument later has no effect. The time between
    // polls is this sleep plus the duration of the cycle itself.
    const int sleepDuration = static_cast<rocketraid_struct*>(arg)->sleepDuration;
    for (;;) {
        reportRocketRAIDEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepDuration));
    }
}

// The argument pointer doubles as the flag: it is set only after pthread_create succeeded and
// never cleared.
bool isRocketRAIDMonitorRunning() { return rocketRAIDThreadArgument != nullptr; }

RC monitorRocketRAID() {
    if (!rocketRAIDMoritoringEnabled) return RC_OK;
    if (!isProgramRunningWithRootPermissions()) {
        ERROR_LINE("Couldn't run Rocket RAID Thread. Needs to be run as 'root' or with 'sudo'");
        // Clears the flag so that a later call returns at once instead of repeating the error.
        rocketRAIDMoritoringEnabled = false;
        return RC_OK;
    }
    rocketraid_struct* argument = new rocketraid_struct{2000};
    // Ownership of the argument passes to the thread only if this succeeds; on failure it is still
    // ours to delete.
    int rc = pthread_create(&my_rocketraidmonitor, nullptr, monitorRocketRAIDThread, argument);
    if (rc != 0) {
        ERROR_LINE(formatText("Return code from pthread_create() is %d\n", rc));
        delete argument;  // no thread got it; the daemon goes on without monitoring
        return RC_OK;
    }
    rocketRAIDThreadArgument = argument;
    return RC_OK;
}
