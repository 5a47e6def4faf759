#pragma once

#include <string>
#include <string_view>

#include "layout/uploadname.h"

// A bucket's record of what was stored when: after the collector stored
// MACHINE/YEAR/FILE.gz it puts a small object
//
//   .quarl-stored/YYYY-MM-DD/MACHINE/YEAR/FILE.gz
//
// under the UTC date of its own clock at that moment. A report lists the
// markers from a date on (one request per 1,000 markers) instead of every key
// of the whole history, and reads only the machines they name. The leading
// "." keeps the markers out of the tree's walk, as the collector's own
// temporary names are. The one place that builds and takes these keys apart.

// Every marker's key begins with this.
extern const std::string STORED_MARKER_PREFIX;

// The longest marker key there can be: the prefix, the date, '/' and the
// longest upload name. A longer key is no marker.
constexpr size_t MAX_STORED_MARKER_KEY_LENGTH = 14 + 10 + 1 + MAX_UPLOAD_NAME_LENGTH;

// The marker of NAME stored on DATE (YYYY-MM-DD).
std::string storedMarkerKey(const std::string& date, const UploadName& name);

// The UTC date (YYYY-MM-DD) of a moment, as the marker keys carry it.
std::string storedMarkerDate(long long unixSeconds);

// The key to list after (a listing's start-after) to have every marker of
// DATE (YYYY-MM-DD) and of the days after it, and none before.
std::string storedMarkerListStart(const std::string& date);

// True when KEY is a marker's key: the prefix, a real date YYYY-MM-DD, then
// a name checkUploadName takes. On true *date and *name are filled in; on
// false *reason says what is wrong. The key is from the store: not trusted.
bool parseStoredMarkerKey(std::string_view key, std::string* date, UploadName* name, std::string* reason);

// The marker's body: the stored copy's size and SHA-256 (lower-case hex),
// so that a copy stored again with other bytes makes a marker of other
// bytes, and so another entity tag, even under the same key.
std::string storedMarkerBody(long long size, const std::string& sha256);

// DATE (YYYY-MM-DD) moved by DAYS days; empty when DATE is no date.
std::string storedMarkerDateAdd(const std::string& date, int days);
