#include "utilities/rootcheck.h"

#include <unistd.h>

bool runningWithRootPermissions = false;
bool runningWithRootPermissionsChecked = false;

// The answer of the first call is kept: the ids are read once, on the main
// thread at start-up.
bool isProgramRunningWithRootPermissions() {
    if (!runningWithRootPermissionsChecked) {
        runningWithRootPermissions = geteuid() == 0 || getuid() == 0;
        runningWithRootPermissionsChecked = true;
    }
    return runningWithRootPermissions;
}
