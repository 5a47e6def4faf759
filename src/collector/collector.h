#pragma once

#include "collector/collectoroptions.h"

// Listens, prints "Listening on ADDRESS:PORT" on standard output and serves
// uploads until the process is ended. Returns 1 when it cannot start.
int runCollector(const CollectorOptions& options);
