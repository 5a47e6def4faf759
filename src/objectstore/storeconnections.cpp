#include "objectstore/storeconnections.h"

#include <curl/curl.h>

StoreConnections::StoreConnections(size_t capacity) : capacity_(capacity) {}

StoreConnections::~StoreConnections() {
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* StoreConnections::take() {
    CURL* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            handle = static_cast<CURL*>(idle_.back());  // the most recently used: its connection likeliest alive
            idle_.pop_back();
        }
    }
    return handle ? handle : curl_easy_init();
}

void StoreConnections::give(void* handle) {
    if (!handle) return;
    CURL* curl = static_cast<CURL*>(handle);
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    // Its options point into the request that is over (its buffers, its
    // headers): none may outlive it, whether it is kept or closed.
    curl_easy_reset(curl);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ += connects;
        if (idle_.size() < capacity_) {
            idle_.push_back(curl);
            return;
        }
    }
    curl_easy_cleanup(curl);
}

long long StoreConnections::connectionsOpened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

size_t StoreConnections::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}
