/*
 * Finds or makes the MACHINE/YEAR directory of an upload, creates its temporary file there, and
 * clears such files after a crash. Every step works from an open directory descriptor and a single
 * name, so a path is never resolved again from the top. The cleanup walks the same two levels and
 * recognises its files by the prefix that creation gives them.
 */
#include "collector/storagepath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/beneath.h"
#include "files/safefile.h"

namespace {

// Opens the directory NAME in PARENT, not through a link; *why names it.
int openNamedDirectory(int parent, const std::string& name, std::string* why) {
    FileFault fault;
    int fd = openDirectoryBeneath(parent, name, &fault);
    if (fd < 0) *why = name + (fault.kind == FileFault::CANNOT_OPEN ? ": " : " ") + fault.text();
    return fd;
}

int openOrMakeDirectoryBeneath(int parent, const std::string& name, std::string* why) {
    // EEXIST is the usual case, and also covers another upload making the directory at the same
    // moment. Whatever stands there is judged by the open that follows.
    if (mkdirat(parent, name.c_str(), STORAGE_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        *why = "cannot create " + name + ": " + strerror(errno);
        return -1;
    }
    return openNamedDirectory(parent, name, why);
}

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Calls VISIT with the descriptor and name of every subdirectory of DIRECTORY
// (not through links), skipping "." and "..".
template <typename Visit>
void forEachSubdirectory(int directory, Visit visit) {
    // closedir closes the descriptor given to fdopendir, so it gets a duplicate and DIRECTORY
    // stays open for the lookups below. The two share one read position: the listing starts where
    // DIRECTORY's stands.
    int listing = dup(directory);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (!entries) {
        close(listing);
        return;
    }
    while (dirent* entry = readdir(entries)) {
        if (entry->d_name[0] == '.') continue;  // ".", ".." and nothing an upload makes
        int child = openDirectoryBeneath(directory, entry->d_name);
        if (child < 0) continue;
        visit(child, std::string(entry->d_name));
        // The child is open only during the visit; a visitor must not keep its descriptor.
        close(child);
    }
    closedir(entries);
}

}  // namespace

int openUploadDirectory(int storage, const UploadName& name, std::string* why) {
    int machine = openOrMakeDirectoryBeneath(storage, name.machine, why);
    if (machine < 0) return -1;
    int year = openOrMakeDirectoryBeneath(machine, name.year, why);
    // The inner text names only the year, so the machine is put in front, as in "node1/2024 is a
    // symbolic link".
    if (year < 0) *why = name.machine + "/" + *why;
    close(machine);
    return year;
}

int createIncomingFile(int directory, std::string* name, std::string* why, int access) {
    return createTemporaryFileAt(directory, INCOMING_PREFIX, name, STORED_FILE_MODE, why, access);
}

std::vector<std::string> removeIncomingFiles(int directory) {
    std::vector<std::string> removed;
    int listing = dup(directory);
    DIR* entries = listing < 0 ? nullptr : fdopendir(listing);
    if (!entries) {
        if (listing >= 0) close(listing);
        return removed;
    }
    // Names are gathered first and removed after the listing is closed, so the directory does not
    // change while it is read.
    std::vector<std::string> leftovers;
    while (dirent* entry = readdir(entries)) {
        struct stat file;
        if (startsWith(entry->d_name, INCOMING_PREFIX) &&
            fstatat(directory, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
            file.st_uid == geteuid())
            leftovers.push_back(entry->d_name);
    }
    closedir(entries);
    for (const std::string& leftover : leftovers)
        if (unlinkat(directory, leftover.c_str(), 0) == 0) removed.push_back(leftover);
    return removed;
}

std::vector<std::string> removeLeftoverIncomingFiles(int storage) {
    std::vector<std::string> removed;
    // Nothing here tells a leftover from an upload still being written, so this must run before
    // uploads begin.
    forEachSubdirectory(storage, [&](int machine, const std::string& machineName) {
        forEachSubdirectory(machine, [&](int year, const std::string& yearName) {
            for (const std::string& leftover : removeIncomingFiles(year))
                removed.push_back(machineName + "/" + yearName + "/" + leftover);
        });
    });
    return removed;
}
