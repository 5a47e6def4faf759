#pragma once

// Extra calls of the simulated RocketRAID platform layer (hptsim.cpp), for
// tests that set up controllers in-process. The layer is linked only into the
// test programs; HighPoint's library and the layer without controllers have
// no such calls, and the daemon's own units must not use them.

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the simulated controllers with those of the fixture file (format at
// the top of hptsim.cpp). 0 when the file was read; -1 when it could not be
// opened or has a faulty line (one line on standard error), and then the layer
// has no devices and no events. After this call the environment variable
// QUARLD_HPT_FIXTURE is no longer looked at.
int hptsim_load(const char* path);
// Leaves the layer with no devices, no events and no call log.
void hptsim_reset(void);

#ifdef __cplusplus
}
#endif
