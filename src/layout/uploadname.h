#pragma once

#include <string>
#include <string_view>

// Longest upload name taken, and longest single component (a file name).
constexpr size_t MAX_UPLOAD_NAME_LENGTH = 512;
constexpr size_t MAX_UPLOAD_COMPONENT_LENGTH = 255;

// Where an upload is stored: MACHINE/YEAR/FILE.gz, the machine's id, the
// year of the day it was sent and the file's own name. The one place that
// joins the parts and takes a name apart again.

// The three parts of an accepted upload name MACHINE/YEAR/FILE.gz.
struct UploadName {
    std::string machine;
    std::string year;
    std::string file;
};

// True when name has exactly the shape MACHINE/YEAR/FILE.gz: three non-empty
// components of [A-Za-z0-9._-] only, none beginning with "." (which also
// rules out "." and ".." and the collector's own temporary files), YEAR four
// digits, FILE ending in ".gz" with something before it, at most
// MAX_UPLOAD_NAME_LENGTH bytes in all and MAX_UPLOAD_COMPONENT_LENGTH per
// component. Such a name cannot leave the storage directory. On true the
// parts are filled in (when parts is not null); on false *reason (when not
// null) says what is wrong. The name is arbitrary bytes from the network.
bool checkUploadName(std::string_view name, UploadName* parts, std::string* reason);

// The three components of a name shaped MACHINE/YEAR/FILE, whatever their
// bytes, without the checks of checkUploadName: for walking a tree that holds
// other files beside the uploads (a report's pages). False for any other
// number of components, an empty one or one beginning with ".".
bool splitUploadName(std::string_view name, UploadName* parts);

// The name MACHINE/YEAR/FILE of the parts (the key of its object in a bucket).
std::string uploadNameOf(const UploadName& parts);
