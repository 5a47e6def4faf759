#pragma once

#include <map>
#include <mutex>
#include <string>

// Who gets in, and how far. Every accepted connection counts against its
// address (perPeer at any stage). Until its TLS handshake is done it holds
// one of the handshake places; only a finished handshake takes one of the
// serving slots, and a machine (its certificate) holds at most perMachine of
// them whatever the addresses it comes from.
//
// Unfinished handshakes are bounded per source, so that a distant sender,
// whose handshake takes a few round trips, is not pushed out by a flood of
// connections that never finish theirs:
// - an address's network (its /24 for IPv4, its /64 for IPv6) holds at most
//   perNetwork handshake places; a new connection from a network at its
//   bound takes the place of an unfinished handshake of that network (the
//   oldest of the address there that holds the most);
// - when every place is taken, the new connection takes the place of the
//   oldest unfinished handshake of the address that holds the most, in the
//   network that holds the most;
// - the only unfinished handshake of an address is never dropped for another
//   address: when every place is held by addresses with one each, the new
//   connection is refused.
// So a sender with one connection keeps its place against any flood from
// fewer than `handshakes` addresses, or from any number of addresses in
// fewer than handshakes/perNetwork networks.
struct SlotLimits {
    int serving = 256;    // --max-clients
    int handshakes = 64;  // --max-handshakes
    int perPeer = 4;      // --max-per-peer
    int perNetwork = 16;  // a quarter of the handshake places (networkLimitFor)
    int perMachine = 2;   // serving slots of one client certificate
};

// The handshake places one network may hold: a quarter of them, at least one.
int networkLimitFor(int handshakes);

// What admit() did besides taking the connection in.
struct Admission {
    long long ticket = 0;  // 0: refused, with why
    std::string why;
    std::string dropped;   // the peer whose handshake was dropped for it, or empty
};

// Where a connection comes from: its address (HOST), the network it belongs
// to (NETWORK) and the address with its port (PEER), as the log shows it.
struct ConnectionSource {
    std::string host, network, peer;
};

class ConnectionSlots {
public:
    explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Takes in the new connection FD from SOURCE for its handshake. Refused
    // when its address has perPeer connections already, or when no place can
    // be made for it (see above). A handshake dropped to make room has its
    // socket shut down (not closed: its owner still closes it), which ends
    // that handshake at once.
    Admission admit(const ConnectionSource& source, int fd);
    // The handshake of TICKET is done, for MACHINE (the client certificate's
    // fingerprint; empty without one): it takes a serving slot. False with
    // *why when none is free or the machine holds perMachine already, or with
    // *why empty when the handshake had been dropped meanwhile (that was
    // logged when it was dropped).
    bool startServing(long long ticket, const std::string& machine, std::string* why);
    // TICKET ends, at whatever stage: its places are given back. Called before
    // its socket is closed. True when its handshake had been dropped.
    bool release(long long ticket);

private:
    enum class Stage { Handshake, Dropped, Serving };
    struct Entry {
        ConnectionSource source;
        int fd;
        Stage stage;
        std::string machine;  // while serving
    };

    // The unfinished handshake to drop for NEWCOMER, among those of NETWORK
    // (or of every network when empty); entries_.end() when every address
    // there holds only one (the newcomer's own counted with it).
    std::map<long long, Entry>::iterator victim(const ConnectionSource& newcomer, const std::string& network);
    void drop(Entry& entry);

    std::mutex mutex_;
    const SlotLimits limits_;
    long long nextTicket_ = 1;
    int handshaking_ = 0;
    int serving_ = 0;
    std::map<long long, Entry> entries_;  // by ticket: the oldest first
    std::map<std::string, int> perHost_;             // connections at any stage
    std::map<std::string, int> handshakesOfHost_;    // unfinished handshakes
    std::map<std::string, int> handshakesOfNetwork_;
    std::map<std::string, int> servingOfMachine_;
};
