#include "report/pagegzip.h"

#include <zlib.h>

#include <cstring>

namespace {

// zlib's level 5 rather than its default 6: a 60-s day's page of 16 CPUs
// (870 KB of HTML, mostly chart paths) compresses in 16 ms instead of 35 ms
// of CPU, which was half the report's CPU per machine in a night, and comes
// out 3 % larger (227 KB instead of 219 KB), still below its copy's 233 KB;
// level 4 would be 9 ms but larger than the copy.
constexpr int PAGE_GZIP_LEVEL = 5;

}  // namespace

std::string gzipPage(const std::string& text) {
    z_stream z;
    memset(&z, 0, sizeof z);
    // 15 window bits and 16 for the gzip wrapper.
    if (deflateInit2(&z, PAGE_GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

bool looksGzipped(const std::string& bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

bool gunzipPage(const std::string& bytes, size_t maxBytes, bool whole, std::string* text, bool* tooLarge) {
    *tooLarge = false;
    text->clear();
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buffer[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof buffer - z.avail_out;
        if (text->size() + got > maxBytes) {
            text->append(buffer, maxBytes - text->size());
            *tooLarge = true;
            break;
        }
        text->append(buffer, got);
        if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // the input ends here
    }
    inflateEnd(&z);
    if (whole) return rc == Z_STREAM_END && !*tooLarge;
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR || *tooLarge;
}
