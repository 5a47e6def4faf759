#include "collector/storagebackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int openExistingDirectory(const std::string& directory, const std::string& what, std::string* error) {
    // The path's own reason first: a path through a file is strerror's "Not
    // a directory", a file at the path itself "not a directory".
    struct stat st;
    const char* unusable = nullptr;
    if (stat(directory.c_str(), &st) != 0) unusable = strerror(errno);
    else if (!S_ISDIR(st.st_mode)) unusable = "not a directory";
    int fd = unusable ? -1 : open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!unusable && fd < 0) unusable = strerror(errno);
    if (unusable) *error = what + " " + directory + ": " + unusable;
    return fd;
}
