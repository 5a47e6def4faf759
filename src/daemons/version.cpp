// Kernel version code from the release text of /proc/sys/kernel/osrelease.

#include "daemons/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int parseLinuxVersion(const char* text) {
    unsigned int x = 0, y = 0, z = 0;
    int numbers = sscanf(text, "%u.%u.%u", &x, &y, &z);
    // "2.6" is no usable release; "4.18" stands for 4.18.0.
    if (numbers < 2 || (numbers == 2 && x <= 2)) return -ERANGE;
    return static_cast<int>((x * 256u + y) * 256u + z);  // LINUX_VERSION(x, y, z) in 32 bits
}

int linuxVersionFromFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char line[256];
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) return -EIO;
    line[got] = '\0';
    if (char* newline = strchr(line, '\n')) *newline = '\0';
    return parseLinuxVersion(line);
}

int procps_linux_version() { return linuxVersionFromFile("/proc/sys/kernel/osrelease"); }
