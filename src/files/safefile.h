#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/config.h"

// Opening files in directories that others may be able to write: logs/ and
// the working directory of a daemon that runs as root. Nothing here follows a
// final symbolic link or opens anything but a regular file.

// Mode of every file quarld creates in logs/ (day's files, gzip copies, error
// log, acknowledgement records), whatever the umask it inherited.
constexpr mode_t QUARL_FILE_MODE = 0640;

// Paths below DIRECTORY (logs/) are resolved without following any link
// below it: every directory between DIRECTORY and the file is opened with
// O_NOFOLLOW|O_DIRECTORY, one after another, so a link planted at logs/sub
// cannot lead a write of logs/sub/rack7... elsewhere. DIRECTORY itself may be
// a link. Set once at start, before other threads exist; empty: no such rule.
void resolveWithoutLinksBelow(const std::string& directory);

// Opens PATH only when it is a regular file, without following a final
// symbolic link (O_NOFOLLOW|O_CLOEXEC added; opened O_NONBLOCK so a FIFO cannot
// block, the flag is cleared before returning; the type is checked with fstat
// on the open descriptor). With O_CREAT in FLAGS a file that this call creates
// gets MODE exactly, whatever the umask. Returns the descriptor, or -1 with
// *why (when given) set to "is a symbolic link", "lies below a symbolic link",
// "is not a regular file" or strerror(errno); errno stays meaningful (ENOENT for a missing file).
int openRegularFile(const std::string& path, int flags, mode_t mode = QUARL_FILE_MODE, std::string* why = nullptr);

// Writes all of DATA to FD, going on after short writes and EINTR; false
// with errno set.
bool writeAllBytes(int fd, std::string_view data);

// fsync of FD, then its close (FD is closed whatever the outcome): the bytes
// written are on disk. RC_ERROR with *why strerror of the first failure, and
// errno set to it.
RC syncAndClose(int fd, std::string* why = nullptr);

// Creates a new regular file in DIRECTORY named PREFIX + a random suffix, with
// MODE exactly (O_EXCL|O_NOFOLLOW|O_CLOEXEC), open for writing. Returns the
// descriptor and sets *path, or -1 with *why.
int createTemporaryFileIn(const std::string& directory, const std::string& prefix, std::string* path,
                          mode_t mode = QUARL_FILE_MODE, std::string* why = nullptr);

// Creates a new temporary file next to PATH, in its directory, named "." +
// PATH's base name + "." + a random suffix (as createTemporaryFileIn does), to
// be renamed over PATH once it is whole.
int createTemporaryFileBeside(const std::string& path, std::string* temporary, mode_t mode = QUARL_FILE_MODE,
                              std::string* why = nullptr);

// Replaces PATH with TEXT durably: a temporary file in the same directory,
// write, fsync, rename over PATH (a link at PATH is replaced, never followed),
// fsync of the directory. A crash leaves the old content or the new one, never
// a torn file.
RC replaceFileDurably(const std::string& path, const std::string& text, std::string* why = nullptr);

// A file that steers what a root daemon runs or trusts is used only when it is
// a regular file (not a link), owned by root or by the effective user, not
// writable by group or others, and its directory is owned by root or the
// effective user and not writable by group or others. With mustBePrivate the
// file must not be readable by group or others either (private keys). Returns
// false with *why set to the reason, a fragment that follows the path: "is
// writable by group or others", "is owned by uid 1000", "is in /x, which is
// writable by group or others", ...
bool isTrustedSteeringFile(const std::string& path, std::string* why, bool mustBePrivate = false);

// The same beneath a directory open as the descriptor DIRECTORY, for callers
// that resolved it themselves without following links: NAME is a single
// component. The new file gets MODE exactly and is open with ACCESS
// (O_WRONLY, or O_RDWR for a file read back before it is renamed).
int createTemporaryFileAt(int directory, const std::string& prefix, std::string* name, mode_t mode,
                          std::string* why = nullptr, int access = O_WRONLY);

// Makes the temporary file TEMPORARY (open as FD, written) in DIRECTORY the
// file NAME: fsync, close of FD, rename, fsync of the directory. FD is closed
// whatever the outcome; on failure TEMPORARY is removed.
RC finishTemporaryFileAt(int directory, int fd, const std::string& temporary, const std::string& name,
                         std::string* why = nullptr);

// replaceFileDurably beneath DIRECTORY: a temporary "." + NAME + "." + random
// suffix, written, then finishTemporaryFileAt.
RC replaceFileDurablyAt(int directory, const std::string& name, const std::string& text, mode_t mode,
                        std::string* why = nullptr);
