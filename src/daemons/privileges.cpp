// Giving up the rights quarld was started with once its BPF programs are
// loaded.

#include "daemons/privileges.h"

#include <grp.h>
#include <linux/capability.h>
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

// Becomes the user QUARLD_USER names, when started as root and it names
// another user than root.
RC becomeTheServiceUser() {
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
    // Groups first: changing them needs the rights the user change ends.
    if (initgroups(entry.pw_name, entry.pw_gid) != 0 || setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0 ||
        setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) != 0) {
        ERROR_LINE(formatText("Couldn't become the user %s: %s", name, std::strerror(errno)));
        return RC_ERROR;
    }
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

}  // namespace

RC dropPrivilegesAfterStartUp() {
    if (becomeTheServiceUser() != RC_OK) return RC_ERROR;
    // Asked only now: the answer is kept, and -rr asks it later.
    if (isProgramRunningWithRootPermissions()) return RC_OK;
    return dropEveryCapability();
}
