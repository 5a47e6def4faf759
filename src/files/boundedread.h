#pragma once

#include <cstddef>
#include <string>

#include "files/beneath.h"

// Reading a file whole, or its start, with a bound on the bytes that comes
// before any of them is kept: a file from elsewhere, or one a mistake made
// huge, cannot grow the reader's memory past it.

// Reads the rest of the open regular file FD into *text, when its size is
// at most MAX_BYTES. False with *fault: TOO_LARGE when its size says so
// before reading, GREW when more than MAX_BYTES came all the same, CANNOT_READ
// with read's errno. FD stays open.
bool readOpenFileBounded(int fd, size_t maxBytes, std::string* text, FileFault* fault);

// Opens the regular file PATH (without following a final link unless
// FOLLOW_LINK, never blocking on a FIFO; see openRegularFileAt) and reads it
// whole as readOpenFileBounded does. *text is set only on success.
bool readRegularFileBounded(const std::string& path, size_t maxBytes, std::string* text, FileFault* fault,
                            bool followLink = false);

// The first MAX_BYTES bytes of the open file FD from its offset, or fewer
// when it ends (or a read fails) before them.
std::string readFileStart(int fd, size_t maxBytes);
