#pragma once

#include <string_view>

// The one reading of a whole number that an option or a stored text gives
// (ports, counts, byte sizes, shard numbers): decimal digits only (no sign, no
// space, leading zeros allowed), at least one. Returns false, leaving *value
// alone, for any other text or for a value outside [min, max] (a value too
// large for long long is outside too).
bool parseWholeNumber(std::string_view text, long long min, long long max, long long* value);
