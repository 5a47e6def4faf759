#pragma once

#include <openssl/ssl.h>

#include <string>

// The key exchange groups both ends of an upload offer, in order of
// preference. X25519 first: its key share costs a fraction of P-384's, which
// some systems' OpenSSL configuration puts first. P-256 and P-384 after it,
// so that a peer without X25519 still agrees on a group (a TLS 1.3 client
// that offered a share of X25519 alone is then asked for another, one round
// trip more, and the handshake goes on).
inline constexpr const char* DEFAULT_TLS_GROUPS = "X25519:P-256:P-384";

// The longest list accepted: a list is a few names.
inline constexpr size_t TLS_GROUPS_TEXT_MAX = 256;

// Offers exactly the groups of LIST (OpenSSL's names, ':' between them, e.g.
// "X25519:P-256") on CTX, in its order, replacing whatever the system's
// OpenSSL configuration set. False with *why when the list is empty, too
// long, or names a group this OpenSSL does not know.
bool setTlsGroups(SSL_CTX* ctx, const std::string& list, std::string* why);

// Whether setTlsGroups would take LIST (tried on a context of its own), for
// checking an option before anything connects.
bool checkTlsGroups(const std::string& list, std::string* why);
