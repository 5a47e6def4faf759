/*
 * Opens a directory or a regular file by name relative to a parent descriptor, and tells the
 * caller why when it cannot. A regular file is judged after the open, by fstat on the descriptor,
 * so a later change of the name cannot alter the answer. A directory that would not open is looked
 * at again by name, to choose the fault. Failures come back as -1 or false with errno set.
 */
#include "files/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// FAULT may be null, for a caller that needs only errno. The limit is left alone, as no fault set
// here has a bound.
void setFault(FileFault* fault, FileFault::Kind kind, int error = 0) {
    if (!fault) return;
    fault->kind = kind;
    fault->error = error;
}

}  // namespace

std::string FileFault::text() const {
    switch (kind) {
    case NONE:
        return "";
    case SYMBOLIC_LINK:
        return "is a symbolic link";
    case NOT_A_DIRECTORY:
        return "is not a directory";
    case NOT_REGULAR:
        return "is not a regular file";
    case TOO_LARGE:
        return "is larger than " + std::to_string(limit) + " bytes";
    case GREW:
        return "grew past " + std::to_string(limit) + " bytes while it was read";
    case CANNOT_OPEN:
    case CANNOT_READ:
        break;
    }
    return std::strerror(error);
}

bool isOpenRegularFile(int fd, FileFault* fault) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        setFault(fault, FileFault::CANNOT_OPEN, errno);
        return false;
    }
    if (!S_ISREG(opened.st_mode)) {
        setFault(fault, FileFault::NOT_REGULAR);
        errno = EINVAL;
        return false;
    }
    return true;
}

int openDirectoryBeneath(int parent, const std::string& name, FileFault* fault) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Kept at once, since the fstatat below may overwrite errno.
    int error = errno;
    // O_NOFOLLOW|O_DIRECTORY on a link gives ELOOP or ENOTDIR, by kernel: the
    // entry itself tells.
    struct stat entry;
    if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(entry.st_mode)) {
            setFault(fault, FileFault::SYMBOLIC_LINK);
            error = ELOOP;
        } else if (!S_ISDIR(entry.st_mode)) {
            setFault(fault, FileFault::NOT_A_DIRECTORY);
            error = ENOTDIR;
        } else {
            // It is a directory, yet open refused it (no permission, say), so open's own error
            // stands.
            setFault(fault, FileFault::CANNOT_OPEN, error);
        }
    } else {
        setFault(fault, FileFault::CANNOT_OPEN, error);
    }
    errno = error;
    return -1;
}

int openRegularFileAt(int parent, const std::string& name, bool followLink, FileFault* fault) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        int error = errno;
        // With followLink, ELOOP means a chain of links that does not resolve, so it is reported
        // as a plain open failure.
        if (!followLink && error == ELOOP) setFault(fault, FileFault::SYMBOLIC_LINK);
        else setFault(fault, FileFault::CANNOT_OPEN, error);
        errno = error;
        return -1;
    }
    bool usable = isOpenRegularFile(fd, fault);
    if (usable && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        setFault(fault, FileFault::CANNOT_OPEN, errno);
        usable = false;
    }
    if (!usable) {
        // close may change errno, which must still name the first failure.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openRegularFileBeneath(int parent, const std::string& name, FileFault* fault) {
    return openRegularFileAt(parent, name, false, fault);
}
