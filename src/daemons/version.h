#pragma once

// Version code of a kernel release: 0x10000 * major + 0x100 * minor + patch.
#define LINUX_VERSION(x, y, z) (0x10000 * (x) + 0x100 * (y) + (z))

// Version code of the running kernel from /proc/sys/kernel/osrelease, or a
// negated errno: the open's error, -EIO when nothing could be read, -ERANGE
// when the text is no usable release.
int procps_linux_version();
// The same for the file at path (tests).
int linuxVersionFromFile(const char* path);
// Version code of a release text such as "3.10.0-1160.el7.x86_64" (3, 10, 0);
// -ERANGE for fewer than two numbers or for two numbers with a major of 2 or less.
int parseLinuxVersion(const char* text);
