#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>

// A client's TLS sessions with its servers, kept in memory only (never
// written anywhere), so that the next connection to the same server resumes
// the session instead of a full handshake: no certificate sent or checked on
// either side, no signature made. take() hands a session out and forgets it;
// the connection keeps it again (or the newer one the server sent) only once
// it went through, so a failed connection leaves no session behind and the
// next one is a full handshake.
//
// A session is kept under a key that names everything the handshake it
// stands for depended on: the server's name and port, the client
// certificate presented, and what the server was verified against
// (sessionKey). A change of any of them finds no session, so the next
// connection is a full handshake with the new certificate or trust.
class TlsSessionCache {
public:
    // At most MAX_ENTRIES keys; keeping one more forgets the one kept longest ago.
    explicit TlsSessionCache(size_t maxEntries = 8) : maxEntries_(maxEntries) {}
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // The session kept under KEY, forgotten here: the caller owns it (and
    // frees it with SSL_SESSION_free). Null when there is none or it is past
    // its lifetime at NOW.
    SSL_SESSION* take(const std::string& key, time_t now);
    // Keeps SESSION under KEY (replacing what was there), taking over the
    // caller's reference; a session that cannot be resumed, or whose
    // lifetime is over at NOW, is freed instead.
    void keep(const std::string& key, SSL_SESSION* session, time_t now);
    // Forgets every session.
    void clear();
    size_t size() const;

private:
    struct Entry {
        SSL_SESSION* session = nullptr;
        unsigned long long order = 0;  // when it was kept, in keep() calls
    };
    static bool usable(const SSL_SESSION* session, time_t now);

    size_t maxEntries_;
    unsigned long long kept_ = 0;
    std::map<std::string, Entry> entries_;
    mutable std::mutex mutex_;
};

// The key of the sessions with HOST:PORT made with CTX: the names, the
// SHA-256 of the client certificate CTX presents ("none" without one), and
// TRUST, a text the caller makes of what the server is verified against
// (e.g. the identity of the authority file it loaded). Empty when the
// certificate's digest cannot be made: such a connection keeps no session.
std::string sessionKey(const std::string& host, const std::string& port, SSL_CTX* ctx, const std::string& trust);
