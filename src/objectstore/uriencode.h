#pragma once

// Percent-encoding as object keys in a request's path and links in pages
// need it: the one place both the store's requests and quarl-report's
// links encode a name.

#include <string>

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); '/' kept when
// KEEP_SLASH (object keys in a path), encoded otherwise (query values, a
// single path component).
std::string uriEncode(const std::string& text, bool keepSlash);
