#include "tls/serverresumption.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

SSL_TICKET_RETURN checkTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                              void*) {
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
        std::string why;
        if (!resumedPeerStillTrusted(ssl, session, &why)) return SSL_TICKET_RETURN_IGNORE_RENEW;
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

}  // namespace

bool resumedPeerStillTrusted(SSL* ssl, SSL_SESSION* session, std::string* why) {
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return true;
    X509* peer = SSL_SESSION_get0_peer(session);
    if (!peer) {
        if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) == 0) return true;
        *why = "the session holds no client certificate";
        return false;
    }
    X509_STORE* store = nullptr;
    SSL_get0_verify_cert_store(ssl, &store);
    if (!store) store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool trusted = false;
    // As the library verifies a certificate a client presents: a client's
    // purpose, the connection's parameters (the revocation flag among them).
    if (context && X509_STORE_CTX_init(context, store, peer, nullptr) == 1 &&
        X509_STORE_CTX_set_default(context, "ssl_client") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context), SSL_get0_param(ssl)) == 1) {
        trusted = X509_verify_cert(context) == 1;
        if (!trusted) *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    } else {
        *why = "cannot verify the session's certificate";
    }
    X509_STORE_CTX_free(context);
    ERR_clear_error();
    return trusted;
}

bool enableCheckedResumption(SSL_CTX* ctx, const std::string& sessionContext, long lifetimeSeconds) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, lifetimeSeconds);
    return SSL_CTX_set_max_early_data(ctx, 0) == 1 && SSL_CTX_set_num_tickets(ctx, 1) == 1 &&
           SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                          static_cast<unsigned int>(sessionContext.size())) == 1 &&
           SSL_CTX_set_session_ticket_cb(ctx, nullptr, checkTicket, nullptr) == 1;
}
