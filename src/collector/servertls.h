#pragma once

#include <openssl/ssl.h>

#include <string>

#include "tls/groups.h"
#include "tls/serverresumption.h"

// The collector's TLS: its context (its own certificate and, with client
// authentication, the authority whose certificates the machines present) and
// the text of what the library refused.

// The TLS library's queued errors of this thread as one text, "; " between
// them (the queue is emptied); "connection closed" when there are none.
std::string tlsErrors();

// A server context of TLS 1.2 or later with the certificate chain CERT_FILE
// and its private key KEY_FILE (PEM), checked to match, offering the key
// exchange groups GROUPS (--tls-groups; tls/groups.h) and resuming sessions
// by ticket, each resumed client certificate checked again by RESUMPTION
// (tls/serverresumption.h), in RESUMPTION's library context. Null when they
// cannot be used; the TLS library's queued errors say why.
SSL_CTX* makeServerContext(const std::string& certFile, const std::string& keyFile, CheckedResumption& resumption,
                           const std::string& groups = DEFAULT_TLS_GROUPS);

// Asks every client for a certificate signed by the client CA and refuses the
// handshake without one; why a certificate was refused is recorded for the
// log line (recordClientRefusal). With CHECK_REVOCATION every handshake needs
// the revocation lists in the store it is given. False when CA_FILE cannot be
// used; the TLS library's queued errors say why.
bool requireClientCertificates(SSL_CTX* ctx, const std::string& caFile, bool checkRevocation);
