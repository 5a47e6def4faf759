#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tls/verifiedcertificates.h"

// Session resumption on a server that authenticates its clients by
// certificate, without a resumed session proving less than a full handshake.
//
// Tickets only: the server keeps no sessions. A ticket is the session
// (with the client certificate the full handshake verified) encrypted and
// authenticated with keys the TLS library draws at random when the context
// is made; they are never written anywhere, so a restart of the server makes
// every ticket useless. Only the client that did the full handshake holds
// the secret that resumes it, so a resumed connection comes from the holder
// of the certificate's key, as the full handshake had proved. Every
// resumption makes a new key exchange (the client's and the server's key
// shares): a ticket alone never decrypts a connection, and no early data
// (0-RTT) is accepted, since it could be replayed.
//
// What could have changed since is checked again on every resumption,
// against the store the connection would verify a presented certificate
// with (the client authority, and the revocation lists as they are now):
// - the certificate's serial is looked up in the revocation lists of its
//   issuer in force now, every time;
// - the whole verification (chain to the authority, signatures, purpose,
//   the lists' validity) is that of VerifiedCertificates when the same
//   certificate verified against the same store before, and its verdict
//   still holds (the narrowest of the certificates' and the lists'
//   validity); otherwise the certificate is verified again in full, as the
//   library verifies a presented one, for the same purpose, with the same
//   flags. A store read again (a new list) forgets every verdict;
// - the ticket's age against its lifetime.
// A ticket that fails is not used: the connection becomes a full handshake,
// in which the client must present its certificate and that is checked as
// ever (a revoked one is refused and logged as such). A session of a
// certificate whose authority is not in the store itself (an intermediate
// the client sent along) is never resumed.
//
// The cost, with OpenSSL 3.0: decoding the certificate held in a ticket
// decodes its public key too, through the library's decoders, which takes
// 80 us on one thread and over 400 us with four at once (their locks). A
// resumed connection never uses that key (the client proves the session's
// secret instead), so the ticket is decoded with a library context of its
// own as the thread's default, one without any algorithm (the "null"
// provider): the key is left undecoded, the rest of the certificate is read
// as ever. The TLS work itself always uses the server context's own library
// context (makeServerContext passes it explicitly). That context is this
// thread's again as soon as the ticket is decoded, and after each
// serverAccept() in any case.

// One day: a machine's uploads of a day resume the session of its first
// full handshake (a resumed connection gets no new ticket), so a machine
// proves the possession of its key at least once a day, and a ticket found
// later, or copied from the machine's memory, is refused by its age.
inline constexpr long SERVER_TICKET_LIFETIME_SECONDS = 24 * 60 * 60;

// The checked resumption of one server: its verdicts, the library context
// tickets are decoded with, the counts. Outlives every context it is enabled
// on and every connection of them. Thread-safe.
class CheckedResumption {
public:
    // At most VERIFIED_CAPACITY verdicts kept (VerifiedCertificates).
    explicit CheckedResumption(size_t verifiedCapacity = VERIFIED_CERTIFICATES_DEFAULT);
    ~CheckedResumption();
    CheckedResumption(const CheckedResumption&) = delete;
    CheckedResumption& operator=(const CheckedResumption&) = delete;

    // False when the library could not make what this needs (then nothing
    // else may be called but the destructor).
    bool usable() const;
    // The library context a server's TLS context must be made with
    // (SSL_CTX_new_ex): this thread's default when this was made, named
    // explicitly, so that the TLS work never depends on a thread's default.
    OSSL_LIB_CTX* libraryContext() const { return library_; }

    // Turns on resumption by ticket for CTX as above: one ticket per full
    // handshake, valid LIFETIME_SECONDS, the server's own session cache off
    // (so that no session is resumed but through the check), and the check
    // of each ticket's client certificate. SESSION_CONTEXT names the service
    // (the TLS library refuses resumption without it when clients are
    // verified). False when the library refused a setting.
    bool enable(SSL_CTX* ctx, const std::string& sessionContext,
                long lifetimeSeconds = SERVER_TICKET_LIFETIME_SECONDS);

    // The check of one ticket's session on the connection SSL at NOW: true
    // when SSL's context asks for no client certificate, or the session's
    // certificate is not revoked and verifies against SSL's verification
    // store now (VerifiedCertificates, else in full). *why says otherwise
    // why not.
    bool peerStillTrusted(SSL* ssl, SSL_SESSION* session, time_t now, std::string* why);

    // What the checks did since the start: verdicts taken from those kept,
    // certificates verified in full, tickets refused.
    uint64_t verdictsReused() const { return reused_.load(std::memory_order_relaxed); }
    uint64_t verifiedInFull() const { return verified_.load(std::memory_order_relaxed); }
    uint64_t ticketsRefused() const { return refused_.load(std::memory_order_relaxed); }

    // Called by the library's callbacks (no use elsewhere).
    void decodeTicketsLean(SSL* ssl);
    void decodeAsEver() const;

private:
    bool verifyInFull(SSL* ssl, X509* peer, const CertificateDigest& digest, X509_STORE* store, time_t now,
                      std::string* why);

    OSSL_LIB_CTX* library_ = nullptr;  // not owned: the default of the thread that made this
    OSSL_LIB_CTX* lean_ = nullptr;     // no algorithms: tickets' certificates decoded without their keys
    OSSL_PROVIDER* nothing_ = nullptr;
    EVP_MD* sha256_ = nullptr;
    VerifiedCertificates verdicts_;
    std::atomic<uint64_t> reused_{0}, verified_{0}, refused_{0};
};

// SSL_accept on a server connection of a context with checked resumption:
// the thread's default library context is its own again afterwards,
// whatever the handshake's ticket changed.
int serverAccept(SSL* ssl, const CheckedResumption& resumption);
