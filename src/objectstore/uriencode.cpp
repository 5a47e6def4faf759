/*
 * Percent-encodes a name byte by byte, without regard to characters, so a non-ASCII character in
 * UTF-8 becomes several %XX groups.
 */
#include "objectstore/uriencode.h"

std::string uriEncode(const std::string& text, bool keepSlash) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: a blank, 0x20, becomes %20.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}
