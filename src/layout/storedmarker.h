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

// The marker's body names the stored object it marks:
//
//   size 340112
//   etag 9b2cf535f27731c974343645a3985328
//   sha256 5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfc3e4ba4be8e4
//
// the object's size, its entity tag as the store gave it (for the PUT, or
// for the HEAD that found another collector's copy there instead), and the
// SHA-256 (lower-case hex) of the bytes when they are this collector's own.
// A copy stored again with other bytes has another entity tag, so its
// marker other bytes and another entity tag of its own even under the same
// key, which is what the report compares. Markers of the version before
// have size and sha256 only. An empty etag or sha256 leaves its line out.
struct StoredMarkerBody {
    long long size = 0;
    std::string etag;
    std::string sha256;
};
std::string storedMarkerBody(const StoredMarkerBody& body);

// The longest body a marker can have; a longer one is no marker's.
constexpr size_t MAX_STORED_MARKER_BODY_LENGTH = 512;

// A marker's body read back (from the store: not trusted): "size" first,
// then "etag" and "sha256" in that order, each at most once ("etag" absent
// in the version before's). False with *reason otherwise.
bool parseStoredMarkerBody(std::string_view text, StoredMarkerBody* body, std::string* reason);

// DATE (YYYY-MM-DD) moved by DAYS days; empty when DATE is no date.
std::string storedMarkerDateAdd(const std::string& date, int days);
