// Giving up the capabilities a daemon that is not root was started with.

#include "privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errorline.h"
#include "utils.h"

namespace {

// The raw calls: glibc has no wrapper, and the daemon does not link libcap.
bool setSets(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

RC dropCapabilitiesAfterStartUp() {
    if (isProgramRunningWithRootPermissions()) return RC_OK;
    // The ambient set goes with the permitted one below; cleared first all
    // the same, so that a kernel that refuses the rest still starts no child
    // with it. EINVAL: a kernel without ambient capabilities.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        ERROR_LINE(formatText("Couldn't clear the ambient capabilities: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (!setSets(none)) {
        ERROR_LINE(formatText("Couldn't drop the capabilities: %s", std::strerror(errno)));
        return RC_ERROR;
    }
    return RC_OK;
}
