#pragma once

#include <openssl/ssl.h>

#include <string>

// Session resumption on a server that authenticates its clients by
// certificate, without a resumed session proving less than a full handshake.
//
// Tickets only: the server keeps no sessions. A ticket is the session
// (with the client certificate the full handshake verified) encrypted and
// authenticated with keys the TLS library draws at random when the context
// is made; they are never written anywhere, so a restart of the server makes
// every ticket useless. Only the client that did the full handshake holds
// the secret that resumes it, so a resumed connection comes from the holder
// of the certificate's key, as the full handshake had proved.
//
// What could have changed since is checked again on every resumption: the
// client certificate kept in the ticket is verified anew against the store
// the connection would verify a presented certificate with (the client
// authority, and the revocation lists as they are now), for the same
// purpose, with the same flags; and the ticket's age against its lifetime.
// A ticket that fails is not used: the connection becomes a full handshake,
// in which the client must present its certificate and that is checked as
// ever (a revoked one is refused and logged as such). A session of a
// certificate whose authority is not in the store itself (an intermediate
// the client sent along) is never resumed.
//
// No early data (0-RTT) is accepted: it could be replayed.

// One day: a machine's uploads of a day resume the session of its first
// full handshake (a resumed connection gets no new ticket), so a machine
// proves the possession of its key at least once a day, and a ticket found
// later, or copied from the machine's memory, is refused by its age.
inline constexpr long SERVER_TICKET_LIFETIME_SECONDS = 24 * 60 * 60;

// Turns on resumption by ticket for CTX as above: one ticket per full handshake,
// valid LIFETIME_SECONDS, the server's own session cache off (so that no
// session is resumed but through the check), and the check of each ticket's
// client certificate. SESSION_CONTEXT names the service (the TLS library
// refuses resumption without it when clients are verified). False when the
// library refused a setting.
bool enableCheckedResumption(SSL_CTX* ctx, const std::string& sessionContext,
                             long lifetimeSeconds = SERVER_TICKET_LIFETIME_SECONDS);

// The check of one ticket's session on the connection SSL: true when
// SSL's context asks for no client certificate, or the session's
// certificate verifies against SSL's verification store now. *why says
// otherwise why not.
bool resumedPeerStillTrusted(SSL* ssl, SSL_SESSION* session, std::string* why);
