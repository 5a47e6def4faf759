#pragma once

#include <string>

#include "config/config.h"
#include "daemons/shipping.h"

// The whole run: start-up, scheduler, shut-down, with SHIPPING's bounds (the
// daemon keeps the defaults; a test program lowers them). Returns the exit status.
int runDaemon(int argc, char** argv, const ShippingSettings& shipping = ShippingSettings{});
// The day's file prefix given with -f (nothing when empty).
RC setManualLogFileName(std::string* manualQLFFilename);
