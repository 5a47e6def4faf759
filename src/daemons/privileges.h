#pragma once

#include "config/config.h"

// The rights quarld starts with are needed only to load the BPF programs:
// once they are loaded, reading them takes no capability. Called on the main
// thread at start-up, after the load and before any other thread is started
// (capabilities and ids belong to each thread, and a new thread starts with
// its creator's):
//   - a root quarld whose environment names another user in QUARLD_USER
//     (quarld.service starts it so, as root under the unit's whole sandbox)
//     becomes that user, with its group and supplementary groups;
//   - a quarld that is not root (then or from the start) drops every
//     capability, permitted, effective, inheritable and ambient, so that
//     nothing it starts (the notification command and what that starts) has
//     any.
// Root otherwise keeps its rights: -rr needs them and its notification
// command runs as root; the service's bounding set is what limits it.
RC dropPrivilegesAfterStartUp();
