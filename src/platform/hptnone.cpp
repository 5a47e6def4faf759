// The RocketRAID platform layer of a program built without HighPoint's
// library: a machine without controllers. No event is ever pending and no
// device id names a device; the two commands are taken and change nothing.
// These are the answers of the simulated layer (hptsim.cpp, in the test
// programs only) when it is given no controllers.

#include "hptintf.h"

extern "C" {

int hpt_get_event(HPT_EVENT*) { return -1; }

int hpt_get_device_info_v4(DEVICEID, LOGICAL_DEVICE_INFO_V4*) { return -1; }

int scsi_proc_write(const char* command) { return command ? 0 : -1; }

int hpt_reenumerate_device(DEVICEID) { return 0; }

}  // extern "C"
