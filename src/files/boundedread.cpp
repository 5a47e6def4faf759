/*
 * Reads a descriptor into memory up to a bound, checking first the size fstat gives and then the
 * bytes that really arrive. The second check is needed because a file can grow, or report a size
 * of 0 as files in /proc do.
 */
#include "files/boundedread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

void setFault(FileFault* fault, FileFault::Kind kind, int error, size_t limit) {
    if (!fault) return;
    fault->kind = kind;
    fault->error = error;
    fault->limit = limit;
}

}  // namespace

bool readOpenFileBounded(int fd, size_t maxBytes, std::string* text, FileFault* fault) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        setFault(fault, FileFault::CANNOT_READ, errno, 0);
        return false;
    }
    // The size is the whole file's, whatever the offset: with maxBytes 100, a file of 200 bytes is
    // refused even at offset 150.
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        setFault(fault, FileFault::TOO_LARGE, 0, maxBytes);
        return false;
    }
    // Collected apart from *text, which a failure therefore leaves as it was.
    std::string read;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            setFault(fault, FileFault::CANNOT_READ, errno, 0);
            return false;
        }
        if (got == 0) break;
        // With maxBytes 100 and 90 bytes held, 10 more are accepted and 11 give GREW; the excess
        // is never appended.
        if (read.size() + static_cast<size_t>(got) > maxBytes) {
            setFault(fault, FileFault::GREW, 0, maxBytes);
            return false;
        }
        read.append(buffer, static_cast<size_t>(got));
    }
    *text = std::move(read);
    return true;
}

bool readRegularFileBounded(const std::string& path, size_t maxBytes, std::string* text, FileFault* fault,
                            bool followLink) {
    int fd = openRegularFileAt(AT_FDCWD, path, followLink, fault);
    if (fd < 0) return false;
    bool read = readOpenFileBounded(fd, maxBytes, text, fault);
    close(fd);
    return read;
}

std::string readFileStart(int fd, size_t maxBytes) {
    std::string start(maxBytes, '\0');
    size_t have = 0;
    while (have < start.size()) {
        ssize_t got = ::read(fd, start.data() + have, start.size() - have);
        if (got < 0 && errno == EINTR) continue;
        // An error ends the loop as the end of the file does, and what came before it is returned.
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    start.resize(have);
    return start;
}
