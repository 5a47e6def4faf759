/*
 * Joins each read to the bytes held back before, passes on what exceeds the marker's length and
 * compares the rest with the marker.
 */
#include "collector/framing.h"

bool TerminatorScanner::feed(std::string_view received, std::string* data) {
    const size_t keep = UPLOAD_TERMINATOR.size();
    std::string combined = tail_;
    combined.append(received);
    if (combined.size() > keep) {
        size_t ready = combined.size() - keep;
        data->append(combined, 0, ready);
        dataBytes_ += static_cast<long long>(ready);
        tail_ = combined.substr(ready);
    } else {
        tail_ = std::move(combined);
    }
    return tail_ == UPLOAD_TERMINATOR;
}
