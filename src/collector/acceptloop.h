#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class CollectorLog;
class ConnectionSlots;
struct CollectorMetrics;

// The collector's accepting thread: it admits each new connection to the
// slots (or refuses it with a line), gives it a TLS object and hands it to a
// thread of its own: one that served an earlier connection and waits for the
// next, or a new one when none waits. Nothing it does waits on a file: the
// revocation lists are looked at by the connection's thread.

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
// thread of its own (ConnectionThreads). Between connections, and at least
// once a second, the log's held-back counts are written when due.
void acceptConnections(const AcceptContext& accepting, const ConnectionServer& serve);

// The threads that serve connections, kept for the next ones. Starting a
// thread for every connection cost a good part of a resumed upload's CPU
// (0.49 ms an upload then, 0.36 ms with the threads kept): the stack
// mapped, and at the thread's end released with madvise, which has every
// CPU of the process flush its TLB. A connection goes to a thread
// waiting for one, or to a new thread when none waits, so each connection
// still has a thread of its own at once, as many as the slots admit; a
// thread that finds no connection for IDLE_SECONDS ends, so the threads of
// a burst do not stay. Thread-safe; lives for the process (its threads
// refer to it).
class ConnectionThreads {
public:
    static constexpr int IDLE_SECONDS = 10;
    explicit ConnectionThreads(ConnectionServer serve);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Serves the connection on a waiting thread or a new one. Throws
    // std::system_error when a new thread is needed and cannot start (then
    // nothing was taken over).
    void serve(SSL* ssl, int fd, std::string peer, long long ticket);

private:
    struct Connection {
        SSL* ssl;
        int fd;
        std::string peer;
        long long ticket;
    };
    void work(Connection first);

    ConnectionServer serve_;
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<Connection> queued_;
    size_t idle_ = 0;  // threads waiting for a connection
};
