#include "daemons/gzipcopy.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "files/safefile.h"
#include "utilities/errorline.h"

namespace {

constexpr size_t COMPRESS_BLOCK = 8192;  // bytes read from the log per gzip write

// The reason of the last failed gzip write; call at once after it.
const char* gzErrorText(gzFile gz) {
    int saved = errno;
    int code = 0;
    const char* text = gzerror(gz, &code);
    return code == Z_ERRNO ? strerror(saved) : text;
}

// Copies the log into the open gzip stream; false (with *why) when the copy
// is not whole.
bool copyIntoGzip(int in, const char* path, gzFile gz, const std::string& gzPath, std::string* why) {
    char block[COMPRESS_BLOCK];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = formatText("fread: %s: %s", path, strerror(errno));
            return false;
        }
        if (n == 0) break;
        if (gzwrite(gz, block, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            *why = formatText("gzwrite: %s: %s", gzPath.c_str(), gzErrorText(gz));
            return false;
        }
    }
    // Finishing the stream here, not in gzclose, keeps its error readable.
    if (gzflush(gz, Z_FINISH) != Z_OK) {
        *why = formatText("gzwrite: %s: %s", gzPath.c_str(), gzErrorText(gz));
        return false;
    }
    return true;
}

}  // namespace

FILE* compressLogFile(const char* path, const std::string& gzPath, std::string* why) {
    std::string reason;
    int in = openRegularFile(path, O_RDONLY, QUARL_FILE_MODE, &reason);
    if (in < 0) {
        *why = formatText("fopen: %s: %s", path, reason.c_str());
        return nullptr;
    }
    std::string temporary;
    int out = createTemporaryFileBeside(gzPath, &temporary, QUARL_FILE_MODE, &reason);
    if (out < 0) {
        *why = formatText("gzopen: %s: %s", gzPath.c_str(), reason.c_str());
        close(in);
        return nullptr;
    }
    // A second descriptor on the same file, for sending it.
    int reader = open(("/proc/self/fd/" + std::to_string(out)).c_str(), O_RDONLY | O_CLOEXEC);
    gzFile gz = reader >= 0 ? gzdopen(out, "wb") : nullptr;
    if (!gz) {
        *why = formatText("gzopen: %s: %s", gzPath.c_str(), strerror(errno));
        if (reader >= 0) close(reader);
        close(out);
        close(in);
        unlink(temporary.c_str());
        return nullptr;
    }
    bool whole = copyIntoGzip(in, path, gz, gzPath, why);
    close(in);
    if (gzclose(gz) != Z_OK && whole) {
        *why = formatText("gzclose: %s: %s", gzPath.c_str(), strerror(errno));
        whole = false;
    }
    if (whole && rename(temporary.c_str(), gzPath.c_str()) != 0) {
        *why = formatText("Couldn't put the compressed copy in place: %s: %s", gzPath.c_str(), strerror(errno));
        whole = false;
    }
    if (!whole) {
        unlink(temporary.c_str());
        close(reader);
        return nullptr;
    }
    FILE* copy = fdopen(reader, "rb");
    if (!copy) {
        *why = formatText("File filetosend: '%s' could not be opened", gzPath.c_str());
        close(reader);
    }
    return copy;
}

