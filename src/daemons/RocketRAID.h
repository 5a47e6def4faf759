#pragma once

#include "config.h"

// Starts the RAID event monitor thread when -rr was given and the daemon runs
// as root. Always RC_OK.
RC monitorRocketRAID();
