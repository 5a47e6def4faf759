/*
 * Sessions change hands by reference: keep() takes over the caller's, take() gives the stored one
 * away, and whatever is refused, replaced or evicted is released here. Both apply the same test of
 * age and resumability, so a session that expired while stored is dropped when asked for. One
 * mutex guards the map and the counter that orders its entries.
 */
#include "tls/sessioncache.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

TlsSessionCache::~TlsSessionCache() { clear(); }

// The end of the lifetime is exclusive: issued at 1000 with 300 seconds, a session passes at 1299
// and fails at 1300. A clock set back before the issue time fails it too.
bool TlsSessionCache::usable(const SSL_SESSION* session, time_t now) {
    if (!session || SSL_SESSION_is_resumable(session) != 1) return false;
    long issued = SSL_SESSION_get_time(session);
    long lifetime = SSL_SESSION_get_timeout(session);
    return now >= issued && now - issued < lifetime;
}

SSL_SESSION* TlsSessionCache::take(const std::string& key, time_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    SSL_SESSION* session = found->second.session;
    // The entry goes before the test, so the map holds no pointer to a session that is handed out
    // or freed below.
    entries_.erase(found);
    if (usable(session, now)) return session;
    SSL_SESSION_free(session);
    return nullptr;
}

void TlsSessionCache::keep(const std::string& key, SSL_SESSION* session, time_t now) {
    if (!usable(session, now)) {
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The old entry of this key goes first, so renewing a key in a full map evicts no other.
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        SSL_SESSION_free(found->second.session);
        entries_.erase(found);
    }
    while (!entries_.empty() && entries_.size() >= maxEntries_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.order < oldest->second.order) oldest = it;
        SSL_SESSION_free(oldest->second.session);
        entries_.erase(oldest);
    }
    // With a limit of 0 the loop above ends at an empty map, and the session is still ours to
    // free.
    if (maxEntries_ == 0) {
        SSL_SESSION_free(session);
        return;
    }
    entries_[key] = Entry{session, ++kept_};
}

void TlsSessionCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) SSL_SESSION_free(entry.second.session);
    entries_.clear();
}

size_t TlsSessionCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::string sessionKey(const std::string& host, const std::string& port, SSL_CTX* ctx, const std::string& trust) {
    std::string certificate = "none";
    // get0 lends the certificate without a reference, so it is not freed here.
    if (X509* presented = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(presented, EVP_sha256(), digest, &length) != 1) return "";
        static const char hex[] = "0123456789abcdef";
        certificate.clear();
        for (unsigned int i = 0; i < length; ++i) {
            certificate += hex[digest[i] >> 4];
            certificate += hex[digest[i] & 15];
        }
    }
    // Lengths first, so no name can run into the next.
    return std::to_string(host.size()) + ":" + host + " " + port + " " + certificate + " " + trust;
}
