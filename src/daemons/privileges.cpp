// Giving up the rights quarld was started with once its BPF programs are
// loaded.

#include "daemons/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utilities/errorline.h"
#include "utilities/rootcheck.h"

namespace {

bool holdsEffectiveCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

// What a program started from here could gain on exec, taken away while
// CAP_SETPCAP is held: the bounding set (which limits what a set-user-id-root
// program or a file's capabilities grant) emptied, and root's exec rule
// turned off for good. The other securebits are locked where they are safe:
// the user-change fixup stays on (leaving root clears the capabilities),
// capabilities are not kept across a user change, and no ambient capability
// can be raised again.
RC closeTheWayBackToRoot() {
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            ERROR_LINE(formatText("Couldn't empty the capability bounding set: %s", std::strerror(errno)));
            return RC_ERROR;
        }
    }
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
                               SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                               SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) {
        ERROR_LINE(formatText("Couldn't lock the securebits: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    return RC_OK;
}

// Becomes the user QUARLD_USER names, when started as root and it names
// another user than root (*changed says whether it did). The way back to
// root is closed first, while the rights to close it are held.
RC becomeTheServiceUser(bool* changed) {
    *changed = false;
    const char* name = std::getenv("QUARLD_USER");
    if (name == nullptr || *name == '\0' || getuid() != 0 || geteuid() != 0) return RC_OK;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    int error = getpwnam_r(name, &entry, text.data(), text.size(), &found);
    if (found == nullptr) {
        ERROR_LINE(formatText("Couldn't find the user QUARLD_USER names (%s): %s", name,
                              error != 0 ? std::strerror(error) : "no such user"));
        return RC_ERROR;
    }
    if (entry.pw_uid == 0) return RC_OK;
    if (holdsEffectiveCapability(CAP_SETPCAP)) {
        if (closeTheWayBackToRoot() != RC_OK) return RC_ERROR;
    } else {
        ERROR_LINE(formatText("Without CAP_SETPCAP the bounding set stays: a set-user-id program that the "
                              "notification command starts as %s may gain capabilities",
                              name));
    }
    // Groups first: changing them needs the rights the user change ends.
    if (initgroups(entry.pw_name, entry.pw_gid) != 0 || setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0 ||
        setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) != 0) {
        ERROR_LINE(formatText("Couldn't become the user %s: %s", name, std::strerror(errno)));
        return RC_ERROR;
    }
    *changed = true;
    return RC_OK;
}

RC dropEveryCapability() {
    // The ambient set goes with the permitted one below; cleared first all
    // the same, so that a kernel that refused the rest would still start no
    // child with it. EINVAL: a kernel without ambient capabilities.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        ERROR_LINE(formatText("Couldn't clear the ambient capabilities: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    // The raw call: glibc has no wrapper, and the daemon does not link libcap.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        ERROR_LINE(formatText("Couldn't drop the capabilities: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    return RC_OK;
}

// A user change makes the kernel clear the flag by itself; giving up
// capabilities under the same user (a quarld started with ambient ones) does
// not, so it is cleared on every path.
RC becomeNonDumpable() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        ERROR_LINE(formatText("Couldn't make the process non-dumpable: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    return RC_OK;
}

}  // namespace

RC dropPrivilegesAfterStartUp() {
    bool changed = false;
    if (becomeTheServiceUser(&changed) != RC_OK) return RC_ERROR;
    // Asked only now: the answer is kept, and -rr asks it later.
    if (!isProgramRunningWithRootPermissions()) {
        // A quarld started as another user with CAP_SETPCAP among its
        // capabilities closes the way too.
        if (!changed && holdsEffectiveCapability(CAP_SETPCAP) && closeTheWayBackToRoot() != RC_OK) return RC_ERROR;
        if (dropEveryCapability() != RC_OK) return RC_ERROR;
    }
    return becomeNonDumpable();
}
