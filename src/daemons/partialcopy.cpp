#include "daemons/partialcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/safefile.h"
#include "layout/qlfvocabulary.h"
#include "logger/qlfrepair.h"
#include "utilities/errorline.h"

namespace {

constexpr size_t COMPRESS_BLOCK = 8192;  // bytes of the log per deflate call

// Writes all of OUT's pending output to FD; false (errno set) when it cannot.
bool deflateInto(z_stream* z, int fd, const char* data, size_t size, int flush) {
    unsigned char out[COMPRESS_BLOCK];
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z->avail_in = static_cast<uInt>(size);
    do {
        z->next_out = out;
        z->avail_out = sizeof out;
        int result = deflate(z, flush);
        if (result == Z_STREAM_ERROR) {
            errno = EINVAL;
            return false;
        }
        size_t produced = sizeof out - z->avail_out;
        if (!writeAllBytes(fd, std::string_view(reinterpret_cast<const char*>(out), produced))) return false;
    } while (z->avail_out == 0 || (flush == Z_FINISH && z->avail_in > 0));
    return true;
}

// The partial copy of the log at PATH into the open file OUT: the bytes the
// continuation plan keeps, then its closing text, as gzip with the partial
// copy's comment in the header. *dayFileBytes: the bytes of the log it holds.
// False with *why (empty when the library gave no reason) when not whole.
bool writePartialCopy(const char* path, int out, long long* dayFileBytes, std::string* why) {
    std::string reason;
    int in = openRegularFile(path, O_RDONLY, QUARL_FILE_MODE, &reason);
    if (in < 0) {
        *why = formatText("fopen: %s: %s", path, reason.c_str());
        return false;
    }
    // The passes go on appending: the copy is of the size seen now, and a
    // record torn at that size is left out as the plan says.
    struct stat st;
    QLFRepairPlan plan;
    if (fstat(in, &st) != 0 || !planQLFContinuationOfFile(in, static_cast<size_t>(st.st_size), &plan)) {
        *why = formatText("fread: %s: %s", path, strerror(errno));
        close(in);
        return false;
    }
    if (!plan.isQLF || plan.state != QLF_READY_FOR_RECORD) {
        *why = formatText("%s does not end in a record that a copy can be closed after; no copy is sent", path);
        close(in);
        return false;
    }
    z_stream z{};
    gz_header header{};
    std::string comment = QLF_PARTIAL_COPY_COMMENT;
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.os = 3;  // Unix, as gzwrite writes it
    // The moment the copy was made, in the header's time (its QLF text is
    // the log's): the report counts the passes expected of the day until then.
    header.time = static_cast<uLong>(time(nullptr));
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *why = "deflateInit2: out of memory";
        close(in);
        return false;
    }
    bool whole = deflateSetHeader(&z, &header) == Z_OK;
    char block[COMPRESS_BLOCK];
    for (size_t offset = 0; whole && offset < plan.keepBytes;) {
        ssize_t n = pread(in, block, std::min(sizeof block, plan.keepBytes - offset), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = formatText("fread: %s: %s", path, n < 0 ? strerror(errno) : "the file shrank");
            whole = false;
            break;
        }
        offset += static_cast<size_t>(n);
        whole = deflateInto(&z, out, block, static_cast<size_t>(n), Z_NO_FLUSH);
        if (!whole) *why = formatText("gzwrite: partial copy of %s: %s", path, strerror(errno));
    }
    std::string closing = closingTextAfterPlan(plan);
    if (whole && !deflateInto(&z, out, closing.data(), closing.size(), Z_FINISH)) {
        *why = formatText("gzwrite: partial copy of %s: %s", path, strerror(errno));
        whole = false;
    }
    deflateEnd(&z);
    close(in);
    *dayFileBytes = static_cast<long long>(plan.keepBytes);
    return whole;
}

}  // namespace

FILE* makePartialCopy(const char* path, long long* dayFileBytes, std::string* why) {
    std::string reason, temporary;
    int out = createTemporaryFileBeside(std::string(path) + ".partial.gz", &temporary, QUARL_FILE_MODE, &reason);
    if (out < 0) {
        *why = formatText("gzopen: partial copy of %s: %s", path, reason.c_str());
        return nullptr;
    }
    int reader = open(("/proc/self/fd/" + std::to_string(out)).c_str(), O_RDONLY | O_CLOEXEC);
    unlink(temporary.c_str());
    bool whole = reader >= 0 && writePartialCopy(path, out, dayFileBytes, why);
    if (reader < 0) *why = formatText("gzopen: partial copy of %s: %s", path, strerror(errno));
    close(out);
    FILE* copy = whole ? fdopen(reader, "rb") : nullptr;
    if (!copy && reader >= 0) close(reader);
    return copy;
}

