/*
 * Opens, creates and replaces files by path or beneath a directory descriptor, and checks the
 * owner and mode of files and their directories. openRegularFile and createTemporaryFileIn find
 * the directory through parentBeneath, which depends on the one string set by
 * resolveWithoutLinksBelow; it is shared without a lock, so it must be set before other threads
 * start. A replacement is made as a temporary file in the target's own directory, written, synced,
 * closed and renamed over the target, after which the directory is synced. Each of these steps
 * relies on the one before it.
 */
#include "files/safefile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/beneath.h"

namespace {

// See resolveWithoutLinksBelow; ends with '/' when set.
std::string directoryWithoutLinksBelow;

void setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// The reason for an entry that open refused or that is not a regular file.
std::string reasonForEntry(const std::string& path, int error) {
    // Looks at the entry only after the failure, to find better words than strerror. The caller
    // passes the saved errno, as lstat may change it.
    struct stat entry;
    if (lstat(path.c_str(), &entry) == 0) {
        if (S_ISLNK(entry.st_mode)) return "is a symbolic link";
        if (!S_ISREG(entry.st_mode)) return "is not a regular file";
    }
    return std::strerror(error);
}

// "logs/a" gives "logs", "/a" gives "/" and "a" gives ".", so the result can always be opened or
// examined as a directory.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where PATH's last component is to be opened: *directory is a descriptor of
// the directory that holds it (AT_FDCWD for a path outside the directory of
// resolveWithoutLinksBelow) and *name the component, or the whole path. -1
// with errno set (ELOOP for a link on the way) when a directory below that
// one cannot be opened without following a link.
int parentBeneath(const std::string& path, int* directory, std::string* name) {
    *directory = AT_FDCWD;
    *name = path;
    // The comparison is of text, and top ends with '/', so "logs/" does not match "logs2/a".
    const std::string& top = directoryWithoutLinksBelow;
    if (top.empty() || path.compare(0, top.size(), top) != 0) return 0;
    size_t last = path.rfind('/');
    // For top "logs/" (5 bytes) and path "logs/a", the last slash is at 4, so there is no
    // directory in between to walk and the whole path is kept as the name.
    if (last < top.size()) return 0;  // directly in it: O_NOFOLLOW covers the name
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // For "logs/sub/a" the last slash is at 8: the one turn takes "sub" from 5 to 8 and moves
    // start to 9, which ends the loop with fd on logs/sub and "a" left as the name. A failed open
    // ends it too, as fd is then -1.
    for (size_t start = top.size(); fd >= 0 && start < last;) {
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end - start);
        start = end + 1;
        // A doubled slash gives an empty component, which openat would refuse with ENOENT.
        if (component.empty() || component == ".") continue;
        int next = openDirectoryBeneath(fd, component);  // ELOOP for a link
        // The parent is no longer needed once its child is open or refused, but its close must not
        // hide the errno that the caller tells ELOOP by.
        int error = errno;
        close(fd);
        errno = error;
        fd = next;
    }
    if (fd < 0) return -1;
    *directory = fd;
    *name = path.substr(last + 1);
    return 0;
}

void closeParent(int directory) {
    // AT_FDCWD is a marker and not an open descriptor, so there is nothing to close.
    if (directory != AT_FDCWD) close(directory);
}

int openExistingOrCreate(int directory, const std::string& name, int flags, mode_t mode, bool* created) {
    *created = false;
    if (!(flags & O_CREAT)) return openat(directory, name.c_str(), flags);
    // Created with O_EXCL, so a file made here is known to be new and its mode
    // can be set exactly; one that already exists keeps its own.
    int fd = openat(directory, name.c_str(), flags & ~O_CREAT);
    // Only a missing file leads on to creating one; any other failure, such as ELOOP for a link,
    // is returned as it is.
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openat(directory, name.c_str(), flags | O_EXCL, mode);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    // EEXIST means that the name appeared between the two opens. It is then opened as an existing
    // file, with created still false, so that its mode is left alone.
    if (errno != EEXIST) return -1;
    return openat(directory, name.c_str(), flags & ~O_CREAT);  // made by someone else meanwhile
}

bool isTrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

}  // namespace

bool writeAllBytes(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t got = write(fd, data.data() + done, data.size() - done);
        // A signal before any byte was written is no failure; the same rest is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

RC syncAndClose(int fd, std::string* why) {
    bool done = fsync(fd) == 0;
    int error = errno;
    // close runs even after a failed fsync, so that FD is released, but its error counts only when
    // fsync succeeded.
    if (close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done) return RC_OK;
    setWhy(why, std::strerror(error));
    errno = error;
    return RC_ERROR;
}

void resolveWithoutLinksBelow(const std::string& directory) {
    directoryWithoutLinksBelow = directory;
    // The slash makes the prefix test in parentBeneath end at a whole component. An empty
    // DIRECTORY stays empty, which turns the rule off.
    if (!directory.empty() && !directory.ends_with("/")) directoryWithoutLinksBelow.push_back('/');
}

int openRegularFile(const std::string& path, int flags, mode_t mode, std::string* why) {
    // A caller that asked for O_NONBLOCK itself keeps it; otherwise it serves only the open and is
    // cleared below.
    bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
    bool created = false;
    int directory = AT_FDCWD;
    std::string name;
    if (parentBeneath(path, &directory, &name) != 0) {
        int error = errno;
        setWhy(why, error == ELOOP ? "lies below a symbolic link" : std::strerror(error));
        errno = error;
        return -1;
    }
    int fd = openExistingOrCreate(directory, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode, &created);
    closeParent(directory);
    if (fd < 0) {
        int error = errno;
        setWhy(why, reasonForEntry(path, error));
        errno = error;
        return -1;
    }
    if (FileFault fault; !isOpenRegularFile(fd, &fault)) {
        int error = errno;
        close(fd);
        setWhy(why, fault.text());  // strerror, or "is not a regular file"
        errno = error;
        return -1;
    }
    // The mode given to open is reduced by the umask: 0640 under umask 077 would become 0600.
    // fchmod sets it exactly, and only on a file made here, so an existing one keeps its mode.
    if ((created && fchmod(fd, mode) != 0) ||
        (!keepNonBlocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        int error = errno;
        close(fd);
        setWhy(why, std::strerror(error));
        errno = error;
        return -1;
    }
    return fd;
}

int createTemporaryFileIn(const std::string& directory, const std::string& prefix, std::string* path, mode_t mode,
                          std::string* why) {
    // The directory is resolved once (below logs/ without links), then the
    // name is made in it; the resolution names a stand-in for the random part.
    const std::string pathPrefix = directory + "/" + prefix;
    int parent = AT_FDCWD;
    std::string stand;
    if (parentBeneath(pathPrefix + "0", &parent, &stand) != 0) {
        setWhy(why, errno == ELOOP ? "lies below a symbolic link" : std::strerror(errno));
        return -1;
    }
    const std::string namePrefix = stand.substr(0, stand.size() - 1);
    std::string name;
    int fd = createTemporaryFileAt(parent, namePrefix, &name, mode, why);
    closeParent(parent);
    // What precedes namePrefix in pathPrefix is put back before the new name: "logs/sub/" in the
    // example, nothing when namePrefix is the whole path.
    if (fd >= 0) *path = pathPrefix.substr(0, pathPrefix.size() - namePrefix.size()) + name;
    return fd;
}

int createTemporaryFileBeside(const std::string& path, std::string* temporary, mode_t mode, std::string* why) {
    // The same directory means the same file system in the usual case, which rename needs. The
    // leading dot makes the temporary a hidden file.
    return createTemporaryFileIn(directoryOf(path), "." + baseNameOf(path) + ".", temporary, mode, why);
}

RC replaceFileDurably(const std::string& path, const std::string& text, std::string* why) {
    std::string directory = directoryOf(path);
    std::string temporary;
    int fd = createTemporaryFileBeside(path, &temporary, QUARL_FILE_MODE, why);
    if (fd < 0) return RC_ERROR;
    // The data is synced before the rename, or a crash could leave the new name on incomplete
    // content.
    bool written = writeAllBytes(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // The write went well, so it was rename that failed and errno is its own; otherwise the
        // error saved earlier stands.
        if (written) error = errno;
        unlink(temporary.c_str());
        setWhy(why, std::strerror(error));
        return RC_ERROR;
    }
    // The rename is durable only once the directory is.
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure from here on returns RC_ERROR although PATH already holds the new text.
    if (dirFd < 0 || fsync(dirFd) != 0) {
        setWhy(why, std::strerror(errno));
        if (dirFd >= 0) close(dirFd);
        return RC_ERROR;
    }
    close(dirFd);
    return RC_OK;
}

bool isTrustedSteeringFile(const std::string& path, std::string* why, bool mustBePrivate) {
    struct stat file;
    // lstat, so that a link is seen as itself and not as the file it leads to.
    if (lstat(path.c_str(), &file) != 0) {
        setWhy(why, std::strerror(errno));
        return false;
    }
    if (S_ISLNK(file.st_mode)) {
        setWhy(why, "is a symbolic link");
        return false;
    }
    if (!S_ISREG(file.st_mode)) {
        setWhy(why, "is not a regular file");
        return false;
    }
    if (!isTrustedOwner(file.st_uid)) {
        setWhy(why, "is owned by uid " + std::to_string(file.st_uid));
        return false;
    }
    if (file.st_mode & (S_IWGRP | S_IWOTH)) {
        setWhy(why, "is writable by group or others");
        return false;
    }
    // Mode 0640 passes without mustBePrivate and fails with it; 0600 passes both.
    if (mustBePrivate && (file.st_mode & (S_IRGRP | S_IROTH))) {
        setWhy(why, "is readable by group or others");
        return false;
    }
    std::string directory = directoryOf(path);
    struct stat dir;
    // stat follows a link here, so the owner and mode checked are those of the directory the file
    // is really in.
    if (stat(directory.c_str(), &dir) != 0) {
        setWhy(why, "is in " + directory + ", which cannot be examined: " + std::strerror(errno));
        return false;
    }
    if (!isTrustedOwner(dir.st_uid)) {
        setWhy(why, "is in " + directory + ", which is owned by uid " + std::to_string(dir.st_uid));
        return false;
    }
    // The sticky bit makes no exception: a directory of mode 1777, such as /tmp usually is, is
    // refused.
    if (dir.st_mode & (S_IWGRP | S_IWOTH)) {
        setWhy(why, "is in " + directory + ", which is writable by group or others");
        return false;
    }
    return true;
}

int createTemporaryFileAt(int directory, const std::string& prefix, std::string* name, mode_t mode, std::string* why,
                          int access) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            setWhy(why, std::strerror(errno));
            return -1;
        }
        std::string candidate = prefix;
        // Each random byte gives one character, so the suffix is 8 characters long.
        for (unsigned char byte : random) candidate += digits[byte % 36];
        int fd = openat(directory, candidate.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // O_EXCL refuses a name already taken, whatever it is, and another is drawn, up to 100
            // times.
            if (errno == EEXIST) continue;
            setWhy(why, std::strerror(errno));
            return -1;
        }
        if (fchmod(fd, mode) != 0) {
            setWhy(why, std::strerror(errno));
            close(fd);
            // The file was made by this call and is of no use without its mode, so it is not left
            // behind.
            unlinkat(directory, candidate.c_str(), 0);
            return -1;
        }
        *name = candidate;
        return fd;
    }
    setWhy(why, "no unused temporary name");
    return -1;
}

RC finishTemporaryFileAt(int directory, int fd, const std::string& temporary, const std::string& name,
                         std::string* why) {
    // Synced and closed before the rename, so that NAME never stands for content that has not
    // reached the disk.
    bool done = syncAndClose(fd) == RC_OK;
    int error = errno;
    if (done && renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        unlinkat(directory, temporary.c_str(), 0);
        setWhy(why, std::strerror(error));
        return RC_ERROR;
    }
    // The rename is durable only once the directory is.
    if (fsync(directory) != 0) {
        setWhy(why, std::strerror(errno));
        return RC_ERROR;
    }
    return RC_OK;
}

RC replaceFileDurablyAt(int directory, const std::string& name, const std::string& text, mode_t mode,
                        std::string* why) {
    std::string temporary;
    int fd = createTemporaryFileAt(directory, "." + name + ".", &temporary, mode, why);
    if (fd < 0) return RC_ERROR;
    if (!writeAllBytes(fd, text)) {
        setWhy(why, std::strerror(errno));
        close(fd);
        unlinkat(directory, temporary.c_str(), 0);
        return RC_ERROR;
    }
    // From here FD and the temporary belong to finishTemporaryFileAt, which closes the one and
    // renames or removes the other.
    return finishTemporaryFileAt(directory, fd, temporary, name, why);
}
