#pragma once

#include <map>
#include <mutex>
#include <string>

// Who gets in, and how far. Every accepted connection counts against its
// address (perPeer at any stage). Until its TLS handshake is done it holds
// one of the handshake places; when all of them are taken, the oldest
// unfinished handshake is dropped to make room for the new connection. Only a
// finished handshake takes one of the serving slots. So connections that
// never finish a handshake (idle TCP connections, port scanners) push only
// each other out and never keep a machine that authenticates from being
// served: its handshake takes milliseconds, theirs last until the handshake
// deadline or until they are dropped.
struct SlotLimits {
    int serving = 16;     // --max-clients
    int handshakes = 64;  // --max-handshakes
    int perPeer = 4;      // --max-per-peer
};

// What admit() did besides taking the connection in.
struct Admission {
    long long ticket = 0;  // 0: refused, with why
    std::string why;
    std::string dropped;   // the peer whose handshake was dropped for it, or empty
};

class ConnectionSlots {
public:
    explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Takes in the new connection FD from HOST (PEER: the address and port,
    // for the log) for its handshake. Refused when HOST has perPeer
    // connections already. When every handshake place is taken, the oldest
    // handshake's socket is shut down (not closed: its owner still closes it),
    // which ends that handshake at once.
    Admission admit(const std::string& host, const std::string& peer, int fd);
    // The handshake of TICKET is done: it takes a serving slot. False with
    // *why when none is free, or with *why empty when the handshake had been
    // dropped meanwhile (that was logged when it was dropped).
    bool startServing(long long ticket, std::string* why);
    // TICKET ends, at whatever stage: its places are given back. Called before
    // its socket is closed. True when its handshake had been dropped.
    bool release(long long ticket);

private:
    enum class Stage { Handshake, Dropped, Serving };
    struct Entry {
        std::string host, peer;
        int fd;
        Stage stage;
    };

    std::mutex mutex_;
    const SlotLimits limits_;
    long long nextTicket_ = 1;
    int handshaking_ = 0;
    int serving_ = 0;
    std::map<long long, Entry> entries_;  // by ticket: the oldest first
    std::map<std::string, int> perHost_;
};
