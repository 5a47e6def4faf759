#pragma once

#include <string>

void get_HZ();
// Chooses /proc/diskstats or /sys/block and sizes the registry (ends the
// process with status 2 or 4 when it cannot).
void io_sys_init();
// Newly allocated arrays owned by the caller (new[] / delete[]): 11 counters
// per reported disk, and the disk names through *dataBusMeasurementDeviceNames.
long long* getDataBusMeasurement(std::string** dataBusMeasurementDeviceNames, int* numDataBusMeasurements,
                                 bool print);
void io_sys_free();
void sfree_dev_list();
