#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "layout/uploadname.h"

// Where uploads are written, resolved beneath the storage directory one
// component at a time and never through a symbolic link, so that a link
// planted at MACHINE or MACHINE/YEAR (by whoever can write inside the
// storage) cannot carry an upload outside it. The storage directory itself is
// opened once at start and may be reached through links the operator chose.

// Temporary files of uploads in progress begin with this; no accepted upload
// name begins with ".".
constexpr const char* INCOMING_PREFIX = ".incoming-";

// Mode of the stored files and of the directories made for them.
constexpr mode_t STORED_FILE_MODE = 0600;
constexpr mode_t STORAGE_DIRECTORY_MODE = 0755;

// Opens (O_DIRECTORY) the directory MACHINE/YEAR beneath the descriptor
// STORAGE, making what is missing. Returns the descriptor, or -1 with *why
// naming the component and the reason ("node1 is a symbolic link", ...).
int openUploadDirectory(int storage, const UploadName& name, std::string* why);

// A new temporary file INCOMING_PREFIX + random suffix in DIRECTORY, open
// with ACCESS (O_WRONLY or O_RDWR), with STORED_FILE_MODE exactly. Returns
// the descriptor and sets *name, or -1 with *why.
int createIncomingFile(int directory, std::string* name, std::string* why, int access = O_WRONLY);

// Removes the regular files of this process's user whose names begin with
// INCOMING_PREFIX directly in DIRECTORY, without following links (another
// user's file of such a name is not one of ours). Returns their names.
std::vector<std::string> removeIncomingFiles(int directory);

// Removes the temporary files that uploads cut off by a crash left in
// STORAGE/MACHINE/YEAR, without following links. Returns their paths
// relative to the storage directory.
std::vector<std::string> removeLeftoverIncomingFiles(int storage);
