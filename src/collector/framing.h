#pragma once

#include <string>
#include <string_view>

#include "layout/uploadprotocol.h"


// Separates the data of an upload from its end marker. The marker may arrive
// split over several reads or in one read together with data, so the last
// bytes received are held back until they cannot be the marker any more.
// The sender writes nothing after the marker and then waits for the reply,
// so a stream that ends in the marker after a read is complete.
class TerminatorScanner {
public:
    // Takes the bytes of one read; appends to *data the bytes now known to
    // be data. Returns true when everything received so far ends with the
    // marker (which is then not part of the data).
    bool feed(std::string_view received, std::string* data);
    // Data bytes passed on so far.
    long long dataBytes() const { return dataBytes_; }

private:
    std::string tail_;  // at most UPLOAD_TERMINATOR.size() held-back bytes
    long long dataBytes_ = 0;
};
