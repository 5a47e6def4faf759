#pragma once

#include "config/config.h"

// The rights quarld starts with are needed only to load the BPF programs:
// once they are loaded, reading them takes no capability. Called on the main
// thread at start-up, after the load and before any other thread is started
// (capabilities, securebits and ids belong to each thread, and a new thread
// starts with its creator's):
//   - a root quarld whose environment names another user in QUARLD_USER
//     (quarld.service starts it so, as root under the unit's whole sandbox)
//     becomes that user, with its group and supplementary groups;
//   - a quarld that is not root (then or from the start) drops every
//     capability, permitted, effective, inheritable and ambient;
//   - and, before that, while CAP_SETPCAP is still held, it empties its
//     bounding set and sets and locks SECBIT_NOROOT (with the other
//     securebits locked in their safe positions), so that nothing it starts
//     (the notification command and what that starts) gains a capability,
//     not even through a set-user-id-root program or a file's capabilities:
//     such a program may change its effective user, never its capability
//     sets. Set-group-id programs (a mail submission program) still work: no
//     PR_SET_NO_NEW_PRIVS. A quarld that is not root and lacks CAP_SETPCAP
//     cannot do this; it starts nothing that its user could not start
//     itself, and says nothing. A root quarld becoming another user without
//     CAP_SETPCAP says once that it could not.
// Root otherwise keeps its rights and its bounding set: -rr needs them and
// its notification command runs as root (quarld(8), ROCKETRAID).
// On every path quarld ends non-dumpable (PR_SET_DUMPABLE 0): no process of
// its user (the notification command among them) may attach to it, read its
// memory or take its descriptors (pidfd_getfd), the BPF programs' included.
RC dropPrivilegesAfterStartUp();
