#pragma once

// A page as a bucket keeps it: one gzip member, put with Content-Encoding:
// gzip so that a browser shows the HTML (the store serves the bytes as
// they are). Read back here, bounded, for the summaries a run reads; a page
// stored before (plain HTML) is read as it is.

#include <cstddef>
#include <string>

// TEXT as one gzip member (zlib's level 5: see pagegzip.cpp).
std::string gzipPage(const std::string& text);

// Whether BYTES begin as a gzip member does (no HTML page begins so).
bool looksGzipped(const std::string& bytes);

// The text of BYTES, one gzip member, at most MAX_BYTES of it into *text.
// With WHOLE, false when the member is cut short or damaged, and with
// *tooLarge set when it holds more than MAX_BYTES (a page that inflates
// past its bound, a bomb, is not inflated further); without, BYTES may be
// the start of a member (a ranged read) and *text what it gives, at most
// MAX_BYTES.
bool gunzipPage(const std::string& bytes, size_t maxBytes, bool whole, std::string* text, bool* tooLarge);
