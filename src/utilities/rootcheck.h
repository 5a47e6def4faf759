#pragma once

// Cached root test: effective or real user id 0.
extern bool runningWithRootPermissions;
extern bool runningWithRootPermissionsChecked;
bool isProgramRunningWithRootPermissions();
