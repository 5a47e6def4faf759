/*
 * Builds each text completely in a string: an error line before its single write, a formatted text
 * after measuring its length.
 */
#include "utilities/errorline.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void printErrorLine(const char* sourceFile, int line, const char* function, const std::string& message) {
    const char* slash = std::strrchr(sourceFile, '/');
    const char* unitName = slash ? slash + 1 : sourceFile;
    std::string text = "ERROR: ";
    text += unitName;
    text += ':';
    text += std::to_string(line);
    text += ' ';
    text += function;
    text += " - ";
    text += message;
    text += '\n';
    // One write per line, so lines of two threads never interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures on a copy, because a va_list cannot be used again once vsnprintf has consumed it. A
    // negative length, meaning a formatting error, leaves the text empty.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}
