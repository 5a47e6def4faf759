/*
 * Writes one error line to standard error, first turning control bytes and bytes that begin no
 * UTF-8 sequence into \xNN, so that a newline inside either argument cannot split the line.
 */
#include "report/reportline.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at TEXT[AT], or 0 when none begins there.
size_t utf8SequenceAt(const std::string& text, size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // A sequence cut off by the end of the text counts as none, so the caller escapes its bytes
    // one by one.
    if (length == 0 || at + length > text.size()) return 0;
    if (length == 2 && c < 0xc2) return 0;  // an overlong form
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
    return length;
}

std::string printableForLine(const std::string& text) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // Unsigned, because c >> 4 indexes HEX and a negative char would index before it.
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = utf8SequenceAt(text, i);
        if (length == 0 || c < 0x20 || c == 0x7f) {
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

void reportError(const std::string& what, const std::string& message) {
    fprintf(stderr, "quarl-report: %s: %s\n", printableForLine(what).c_str(), printableForLine(message).c_str());
    fflush(stderr);
}
