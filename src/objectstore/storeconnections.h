#pragma once

#include <mutex>
#include <vector>

// The connections to a store kept open between requests. A request takes a
// libcurl handle from here and gives it back when it is done; the handle
// keeps its connection (and its TLS session) open, so the next request to
// the same store goes out on it without a new TCP and TLS handshake (over
// HTTPS 2-3 ms of CPU each at both ends). libcurl reuses a kept connection
// only for a request to the same host, port and TLS settings, and opens a
// new one when the store has closed it meanwhile.
//
// One pool per program's run, owned by whoever makes the requests (the
// collector's bucket storage, an S3Client), never process-wide. Safe from
// several threads at once: each handle is used by one request at a time.
// At most CAPACITY idle handles are kept; one given back past that is closed,
// so a burst of concurrent requests leaves no more open connections than the
// bound once it is over. Handles in use are bounded by the callers'
// concurrency (the collector's --max-clients), which its descriptor plan
// counts.
class StoreConnections {
public:
    explicit StoreConnections(size_t capacity);
    ~StoreConnections();
    StoreConnections(const StoreConnections&) = delete;
    StoreConnections& operator=(const StoreConnections&) = delete;

    // A handle for one request, with no options set (a kept one keeps its
    // connections and caches); null when libcurl cannot make one.
    void* take();
    // HANDLE's request is over (successful or not): kept for the next one
    // or closed. Adds the connections the request had to open to the count.
    void give(void* handle);

    // Connections opened by the requests given back so far (libcurl's
    // CURLINFO_NUM_CONNECTS summed), and the handles kept idle now.
    long long connectionsOpened() const;
    size_t idle() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<void*> idle_;
    long long opened_ = 0;
};
