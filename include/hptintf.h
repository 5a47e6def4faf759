#pragma once

// Interface of the RocketRAID management library as the RAID event monitor
// uses it: the records it reads, the constants it tests, and the four calls it
// makes. Only the fields the monitor reads are declared; reserved bytes keep
// the members naturally aligned. The program links either the layer without
// controllers (src/platform/hptnone.cpp) or, with -DQUARLD_VENDOR_HPT=ON,
// HighPoint's library; in the second case these records must match the layout
// that library was built with. The test programs link the simulated layer
// (src/platform/hptsim.cpp) instead of the first.

#include "datatype.h"

// Logical device types (LOGICAL_DEVICE_INFO_V4.Type).
#define LDT_ARRAY 1
#define LDT_DEVICE 2

// Array types (HPT_ARRAY_INFO_V4.ArrayType).
#define AT_RAID0 1
#define AT_RAID1 2

// Array flags (HPT_ARRAY_INFO_V4.Flags).
#define ARRAY_FLAG_INITIALIZING 0x00000200

// Disk flags (DEVICE_INFO_V3.Flags).
#define DEVICE_FLAG_SATA 0x00000010
#define DEVICE_FLAG_ON_PM_PORT 0x00000020  // behind a port multiplier

// Severity of a translated event.
#define ET_ERROR 'E'
#define ET_WARNING 'W'
#define ET_INFORMATION 'I'

// Controller event codes (HPT_EVENT.EventType).
#define ET_DEVICE_REMOVED 1
#define ET_DEVICE_PLUGGED 2
#define ET_DEVICE_ERROR 3
#define ET_REBUILD_STARTED 4
#define ET_REBUILD_ABORTED 5
#define ET_REBUILD_FINISHED 6
#define ET_SPARE_TOOK_OVER 7
#define ET_REBUILD_FAILED 8
#define ET_VERIFY_STARTED 9
#define ET_VERIFY_ABORTED 10
#define ET_VERIFY_FAILED 11
#define ET_VERIFY_FINISHED 12
#define ET_INITIALIZE_STARTED 13
#define ET_INITIALIZE_ABORTED 14
#define ET_INITIALIZE_FAILED 15
#define ET_INITIALIZE_FINISHED 16
#define ET_VERIFY_DATA_ERROR 17
#define ET_TRANSFORM_STARTED 18
#define ET_TRANSFORM_ABORTED 19
#define ET_TRANSFORM_FAILED 20
#define ET_TRANSFORM_FINISHED 21
#define ET_SMART_FAILED 22
#define ET_SMART_PASSED 23
#define ET_SECTOR_REPAIR_FAIL 24
#define ET_SECTOR_REPAIR_SUCCESS 25
#define ET_ERASE_FAIL 26
#define ET_ERASE_SUCCESS 27
#define ET_CONTINUE_REBUILD_ON_ERROR 28

#define MAX_ARRAYNAME_LEN 16
#define MAX_ARRAY_MEMBERS_V4 16
#define HPT_EVENT_DATA_LEN 32

// Moment of an event, packed into 32 bits; year counts from 2000.
typedef struct _TIME_RECORD {
    HPT_U32 seconds : 6;
    HPT_U32 minutes : 6;
    HPT_U32 hours : 5;
    HPT_U32 day : 5;
    HPT_U32 month : 4;
    HPT_U32 year : 6;
} TIME_RECORD;

// One controller event; the meaning of Data depends on EventType.
typedef struct _HPT_EVENT {
    TIME_RECORD Time;
    DEVICEID DeviceID;
    HPT_U8 EventType;
    HPT_U8 reserved[3];
    HPT_U8 Data[HPT_EVENT_DATA_LEN];
} HPT_EVENT;

// The drive's identification strings, as the drive reports them (not
// terminated; the serial number has the two bytes of each pair exchanged).
typedef struct _IDENTIFY_DATA2 {
    char SerialNumber[20];
    char ModelNumber[40];
} IDENTIFY_DATA2;

// A physical disk.
typedef struct _DEVICE_INFO_V3 {
    HPT_U8 ControllerId;  // 0-based
    HPT_U8 PathId;        // 0-based channel
    HPT_U8 TargetId;      // 0-based device on a port multiplier
    HPT_U8 reserved;
    HPT_U32 Flags;        // DEVICE_FLAG_*
    IDENTIFY_DATA2 IdentifyData;
} DEVICE_INFO_V3;

// An array.
typedef struct _HPT_ARRAY_INFO_V4 {
    char Name[MAX_ARRAYNAME_LEN];  // not necessarily terminated
    HPT_U8 ArrayType;              // AT_*
    HPT_U8 nDisk;                  // member count
    HPT_U8 reserved[2];
    HPT_U32 Flags;                 // ARRAY_FLAG_*
    DEVICEID Members[MAX_ARRAY_MEMBERS_V4];  // in member order
} HPT_ARRAY_INFO_V4;

// A logical device: a disk or an array.
typedef struct _LOGICAL_DEVICE_INFO_V4 {
    HPT_U8 Type;      // LDT_*
    HPT_U8 VBusId;    // SCSI host of the device; 255: none
    HPT_U8 TargetId;  // SCSI id of the device; 255: none
    HPT_U8 reserved;
    DEVICEID ParentArray;  // 0 or INVALID_DEVICEID: none
    union {
        HPT_ARRAY_INFO_V4 array;
        DEVICE_INFO_V3 device;
    } u;
} LOGICAL_DEVICE_INFO_V4;

#ifdef __cplusplus
extern "C" {
#endif

// Fills *pEvent with the next pending event and consumes it: 0. Any other
// value: no event is pending.
int hpt_get_event(HPT_EVENT* pEvent);
// Fills *pInfo for the device: 0. Any other value: *pInfo was not filled.
int hpt_get_device_info_v4(DEVICEID id, LOGICAL_DEVICE_INFO_V4* pInfo);
// Passes a command text (e.g. "scsi add-single-device 0 0 3 0") to the
// kernel's SCSI layer.
int scsi_proc_write(const char* command);
// Has the controller describe the device anew (after an array was migrated).
int hpt_reenumerate_device(DEVICEID id);

#ifdef __cplusplus
}
#endif
