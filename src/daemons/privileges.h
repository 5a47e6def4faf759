#pragma once

#include "config.h"

// The capabilities a daemon that is not root may have been started with
// (CAP_BPF and CAP_PERFMON from its service unit) are needed only to load the
// BPF programs: once they are loaded, reading them takes none. Called on the
// main thread at start-up, after the load and before any other thread is
// started (capabilities belong to each thread, and a new thread starts with
// its creator's): a daemon that is not root then drops every capability,
// permitted, effective, inheritable and ambient, so that nothing it starts
// (the notification command and what that starts) has any. Root keeps its
// rights: -rr needs them and its notification command runs as root; the
// service's bounding set is what limits it.
RC dropCapabilitiesAfterStartUp();

