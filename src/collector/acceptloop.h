#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

class CollectorLog;
class ConnectionSlots;
struct CollectorMetrics;

// The collector's accepting thread: it admits each new connection to the
// slots (or refuses it with a line), gives it a TLS object and hands it to a
// thread of its own. Nothing it does waits on a file: the revocation lists
// are looked at by the connection's thread.

// What the accepting thread works with; all of it outlives the loop.
struct AcceptContext {
    int listener;                  // the listening socket
    SSL_CTX* ctx;                  // the server's TLS context
    ConnectionSlots& slots;
    CollectorLog& log;
    CollectorMetrics& metrics;
};

// Serves one admitted connection on its thread: its TLS object and socket,
// the peer as the lines show it, and its ticket of the slots. It frees the
// TLS object, closes the socket and releases the ticket.
using ConnectionServer = std::function<void(SSL* ssl, int fd, std::string peer, long long ticket)>;

// Accepts connections for ever: each admitted one is served by SERVE on a
// thread of its own. Between connections, and at least once a second, the
// log's held-back counts are written when due.
void acceptConnections(const AcceptContext& accepting, const ConnectionServer& serve);
