#include "tls/serverresumption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>

namespace {

// The extensions that carry a ticket: TLS 1.3's pre-shared key (with the
// modes it may be used in), TLS 1.2's session ticket.
constexpr unsigned int PRE_SHARED_KEY_EXTENSION = 41;
constexpr unsigned int PSK_KEY_EXCHANGE_MODES_EXTENSION = 45;
constexpr unsigned int SESSION_TICKET_EXTENSION = 35;

bool hasExtension(SSL* ssl, unsigned int type) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    return SSL_client_hello_get0_ext(ssl, type, &data, &length) == 1 && length > 0;
}

int onClientHello(SSL* ssl, int*, void* arg) {
    static_cast<CheckedResumption*>(arg)->decodeTicketsLean(ssl);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Past the client's hello, before any certificate is used: the thread's own
// context again, also when no ticket was decoded after all.
int onCertificateChoice(SSL*, void* arg) {
    static_cast<CheckedResumption*>(arg)->decodeAsEver();
    return 1;
}

SSL_TICKET_RETURN checkTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                              void* arg) {
    auto* resumption = static_cast<CheckedResumption*>(arg);
    resumption->decodeAsEver();
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
        std::string why;
        if (!resumption->peerStillTrusted(ssl, session, time(nullptr), &why)) return SSL_TICKET_RETURN_IGNORE_RENEW;
        // No new ticket for a resumed session: the client presents this one
        // again until its lifetime ends, and then makes a full handshake.
        // Making a ticket encodes and decodes the client certificate again,
        // which costs as much as the rest of a resumed handshake with this
        // TLS library; and so a full handshake, the client's proof of its
        // key, is never older than a ticket's lifetime.
        SSL_set_num_tickets(ssl, 0);
        return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    }
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        // Not one of this server's (or of its run before a restart): a full
        // handshake, and a ticket for next time.
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
        return SSL_TICKET_RETURN_IGNORE;
    }
}

// An ASN.1 time as seconds since the epoch; false when it cannot be read.
bool secondsOf(const ASN1_TIME* when, time_t* seconds) {
    tm parts{};
    if (!when || ASN1_TIME_to_tm(when, &parts) != 1) return false;
    *seconds = timegm(&parts);
    return true;
}

// Narrows [*from, *until) to NOT_BEFORE .. NOT_AFTER (either may be absent).
void narrow(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, time_t* from, time_t* until) {
    time_t seconds;
    if (notBefore && secondsOf(notBefore, &seconds)) *from = std::max(*from, seconds);
    if (notAfter && secondsOf(notAfter, &seconds)) *until = std::min(*until, seconds);
}

// Whether a revocation list of STORE from the issuer of PEER lists PEER's serial.
bool listedAsRevoked(X509_STORE* store, X509* peer) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    const X509_NAME* issuer = X509_get_issuer_name(peer);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i));
        if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl), issuer) != 0) continue;
        X509_REVOKED* entry = nullptr;
        // 2 is an entry that takes a certificate off hold, not a revocation.
        if (X509_CRL_get0_by_serial(crl, &entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(peer))) == 1)
            return true;
    }
    return false;
}

}  // namespace

CheckedResumption::CheckedResumption(size_t verifiedCapacity) : verdicts_(verifiedCapacity) {
    library_ = OSSL_LIB_CTX_set0_default(nullptr);  // the current default, unchanged
    lean_ = OSSL_LIB_CTX_new();
    // A provider of nothing, loaded explicitly: a context without any would
    // load the default provider (and its decoders) when first asked.
    nothing_ = lean_ ? OSSL_PROVIDER_load(lean_, "null") : nullptr;
    sha256_ = EVP_MD_fetch(library_, "SHA2-256", nullptr);
}

CheckedResumption::~CheckedResumption() {
    EVP_MD_free(sha256_);
    OSSL_PROVIDER_unload(nothing_);
    OSSL_LIB_CTX_free(lean_);
}

bool CheckedResumption::usable() const { return library_ && lean_ && nothing_ && sha256_; }

void CheckedResumption::decodeTicketsLean(SSL* ssl) {
    bool ticket = (hasExtension(ssl, PRE_SHARED_KEY_EXTENSION) && hasExtension(ssl, PSK_KEY_EXCHANGE_MODES_EXTENSION)) ||
                  hasExtension(ssl, SESSION_TICKET_EXTENSION);
    if (ticket) OSSL_LIB_CTX_set0_default(lean_);
}

void CheckedResumption::decodeAsEver() const { OSSL_LIB_CTX_set0_default(library_); }

bool CheckedResumption::verifyInFull(SSL* ssl, X509* ticketPeer, const CertificateDigest& digest, X509_STORE* store,
                                     time_t now, std::string* why) {
    verified_.fetch_add(1, std::memory_order_relaxed);
    // The ticket's certificate again from its bytes, key and all, in the
    // server's own library context: verified as a presented one would be.
    unsigned char* der = nullptr;
    int length = i2d_X509(ticketPeer, &der);
    X509* peer = length > 0 ? X509_new_ex(library_, nullptr) : nullptr;
    const unsigned char* at = der;
    if (peer && !d2i_X509(&peer, &at, length)) {
        X509_free(peer);
        peer = nullptr;
    }
    OPENSSL_free(der);
    X509_STORE_CTX* context = peer ? X509_STORE_CTX_new_ex(library_, nullptr) : nullptr;
    bool trusted = false;
    // As the library verifies a certificate a client presents: a client's
    // purpose, the connection's parameters (the revocation flag among them).
    if (context && X509_STORE_CTX_init(context, store, peer, nullptr) == 1 &&
        X509_STORE_CTX_set_default(context, "ssl_client") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context), SSL_get0_param(ssl)) == 1) {
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context), now);
        trusted = X509_verify_cert(context) == 1;
        if (!trusted) *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    } else {
        *why = "cannot verify the session's certificate";
    }
    if (trusted) {
        // The verdict holds while every certificate of the chain and every
        // list of the store is valid.
        time_t from = 0, until = LLONG_MAX;
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        for (int i = 0; i < sk_X509_num(chain); ++i)
            narrow(X509_get0_notBefore(sk_X509_value(chain, i)), X509_get0_notAfter(sk_X509_value(chain, i)), &from,
                   &until);
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i)))
                narrow(X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl), &from, &until);
        verdicts_.remember(digest, store, from, until);
    }
    X509_STORE_CTX_free(context);
    X509_free(peer);
    ERR_clear_error();
    return trusted;
}

bool CheckedResumption::peerStillTrusted(SSL* ssl, SSL_SESSION* session, time_t now, std::string* why) {
    bool trusted = false;
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return true;
    X509* peer = SSL_SESSION_get0_peer(session);
    if (!peer) {
        if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) == 0) return true;
        *why = "the session holds no client certificate";
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    X509_STORE* store = nullptr;
    SSL_get0_verify_cert_store(ssl, &store);
    if (!store) store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    unsigned char* der = nullptr;
    int length = i2d_X509(peer, &der);
    CertificateDigest digest{};
    unsigned int digestLength = 0;
    bool digested = length > 0 && EVP_Digest(der, static_cast<size_t>(length), digest.data(), &digestLength, sha256_,
                                             nullptr) == 1 && digestLength == digest.size();
    OPENSSL_free(der);
    if (!digested) {
        *why = "cannot digest the session's certificate";
    } else if (listedAsRevoked(store, peer)) {
        *why = "certificate revoked";
    } else if (verdicts_.holds(digest, store, now)) {
        reused_.fetch_add(1, std::memory_order_relaxed);
        trusted = true;
    } else {
        trusted = verifyInFull(ssl, peer, digest, store, now, why);
    }
    ERR_clear_error();
    if (!trusted) refused_.fetch_add(1, std::memory_order_relaxed);
    return trusted;
}

bool CheckedResumption::enable(SSL_CTX* ctx, const std::string& sessionContext, long lifetimeSeconds) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // A resumption makes a key exchange of its own (psk_dhe_ke), never the
    // ticket's key alone (psk_ke), whatever a configuration file says.
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, lifetimeSeconds);
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, this);
    SSL_CTX_set_cert_cb(ctx, onCertificateChoice, this);
    return SSL_CTX_set_max_early_data(ctx, 0) == 1 && SSL_CTX_set_num_tickets(ctx, 1) == 1 &&
           SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                          static_cast<unsigned int>(sessionContext.size())) == 1 &&
           SSL_CTX_set_session_ticket_cb(ctx, nullptr, checkTicket, this) == 1;
}

int serverAccept(SSL* ssl, const CheckedResumption& resumption) {
    int result = SSL_accept(ssl);
    resumption.decodeAsEver();
    return result;
}
