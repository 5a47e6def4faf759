/*
 * Reads decimal digits into a long long in one pass and checks the range at the end.
 */
#include "layout/wholenumber.h"

#include <limits>

bool parseWholeNumber(std::string_view text, long long min, long long max, long long* value) {
    if (text.empty()) return false;
    constexpr long long LIMIT = std::numeric_limits<long long>::max();
    long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // After 922337203685477580 a 7 still fits; an 8 is refused before the multiplication.
        if (result > (LIMIT - digit) / 10) return false;  // beyond long long: beyond any max
        result = result * 10 + digit;
    }
    if (result < min || result > max) return false;
    *value = result;
    return true;
}
