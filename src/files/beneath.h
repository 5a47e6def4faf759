#pragma once

#include <cstddef>
#include <string>

// Opening one entry of a directory that others may be able to write (a
// collector's storage tree, the report's pages beside it) beneath the
// descriptor of that directory, never through a symbolic link: a link
// planted at MACHINE or MACHINE/YEAR cannot lead a read or a write elsewhere.

// Why an entry was not opened or read. Callers word it themselves; text()
// gives the fragment that follows the entry's name in most messages.
struct FileFault {
    enum Kind {
        NONE,
        SYMBOLIC_LINK,    // the entry itself is a link
        NOT_A_DIRECTORY,  // a directory was asked for
        NOT_REGULAR,      // a regular file was asked for: a FIFO, a device, a directory...
        TOO_LARGE,        // its size is above the bound of the read
        GREW,             // its size was within the bound, yet more came while it was read
        CANNOT_OPEN,      // open or fstat failed with ERROR
        CANNOT_READ,      // read failed with ERROR
    };
    Kind kind = NONE;
    int error = 0;         // the errno of CANNOT_OPEN and CANNOT_READ
    size_t limit = 0;      // the bound of TOO_LARGE and GREW, in bytes

    // "is a symbolic link", "is not a directory", "is not a regular file",
    // "is larger than LIMIT bytes", "grew past LIMIT bytes while it was read",
    // or strerror(error).
    std::string text() const;
};

// Whether the open descriptor FD is of a regular file (fstat). False with
// *fault NOT_REGULAR and errno EINVAL, or CANNOT_OPEN with fstat's errno.
bool isOpenRegularFile(int fd, FileFault* fault);

// Opens the directory NAME (one component) in the directory PARENT, not
// through a link (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC). -1 with
// *fault set (SYMBOLIC_LINK, NOT_A_DIRECTORY or CANNOT_OPEN, as the entry is
// seen after the failure) and errno ELOOP for a link, ENOTDIR for what is no
// directory, else open's own.
int openDirectoryBeneath(int parent, const std::string& name, FileFault* fault = nullptr);

// Opens the regular file NAME in the directory PARENT for reading, not
// through a final link and without blocking on a FIFO (O_NONBLOCK while it is
// opened, cleared before returning). PARENT may be AT_FDCWD and NAME a path.
// -1 with *fault set: SYMBOLIC_LINK when open refused a link (ELOOP),
// CANNOT_OPEN for any other failure (of open, fstat or fcntl), NOT_REGULAR
// for what opened but is no regular file.
int openRegularFileBeneath(int parent, const std::string& name, FileFault* fault = nullptr);

// The same, following a final link when FOLLOW_LINK is set: for the
// operator's own files (a CA file reached through a link it chose).
int openRegularFileAt(int parent, const std::string& name, bool followLink, FileFault* fault = nullptr);
