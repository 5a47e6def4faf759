/*
 * Keeps the books on who may hold a handshake place or a serving slot. admit() enters a connection
 * under a new ticket, startServing() moves it from handshake to serving, and release() removes it
 * at whatever stage it is. The counters mirror the stages in entries_, so a change of stage and
 * its counters belong in the same hold of mutex_. victim() and drop() take no lock and rely on
 * admit() holding it.
 */
#include "collector/connectionslots.h"

#include <sys/socket.h>

#include <algorithm>

namespace {

// Looks up with find(), since operator[] would leave a zero entry behind for every address asked
// about.
int countOf(const std::map<std::string, int>& counts, const std::string& key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// Erasing at zero keeps the maps to sources with something open, so they do not grow with every
// address ever seen.
void decrement(std::map<std::string, int>& counts, const std::string& key) {
    auto found = counts.find(key);
    if (found != counts.end() && --found->second <= 0) counts.erase(found);
}

}  // namespace

// 64 places give 16 per network; 3 places would give 0 by division, hence the floor of 1.
int networkLimitFor(int handshakes) { return std::max(1, handshakes / 4); }

std::map<long long, ConnectionSlots::Entry>::iterator ConnectionSlots::victim(const ConnectionSource& newcomer,
                                                                             const std::string& network) {
    auto chosen = entries_.end();
    int chosenNetwork = 0, chosenHost = 0;
    // The oldest first: among equals the first one found stays chosen.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.stage != Stage::Handshake) continue;
        if (!network.empty() && entry.source.network != network) continue;
        // The newcomer counts with its address and network: an address's
        // only handshake stays, unless the newcomer is of the same address.
        int ofHost = countOf(handshakesOfHost_, entry.source.host) + (entry.source.host == newcomer.host);
        if (ofHost < 2) continue;
        int ofNetwork = countOf(handshakesOfNetwork_, entry.source.network) + (entry.source.network == newcomer.network);
        // The network's count decides first and the address's count breaks ties. Entries come in
        // ticket order and equals do not replace the choice, so the oldest wins.
        if (ofNetwork > chosenNetwork || (ofNetwork == chosenNetwork && ofHost > chosenHost)) {
            chosen = it;
            chosenNetwork = ofNetwork;
            chosenHost = ofHost;
        }
    }
    return chosen;
}

// The entry stays in entries_ and in perHost_, because its owner still has the socket open and
// will call release(). Only the handshake counts go back now, which frees the place for the
// newcomer.
void ConnectionSlots::drop(Entry& entry) {
    shutdown(entry.fd, SHUT_RDWR);
    entry.stage = Stage::Dropped;
    --handshaking_;
    decrement(handshakesOfHost_, entry.source.host);
    decrement(handshakesOfNetwork_, entry.source.network);
}

Admission ConnectionSlots::admit(const ConnectionSource& source, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Admission admission;
    int used = countOf(perHost_, source.host);
    if (used >= limits_.perPeer) {
        admission.why = std::to_string(used) + " connections from " + source.host + " are being served already";
        return admission;
    }
    bool networkFull = countOf(handshakesOfNetwork_, source.network) >= limits_.perNetwork;
    if (networkFull || handshaking_ >= limits_.handshakes) {
        // A full network gives up one of its own handshakes, even when places are free elsewhere;
        // otherwise the whole table is searched.
        auto found = victim(source, networkFull ? source.network : std::string());
        if (found == entries_.end()) {
            admission.why = networkFull ? std::to_string(limits_.perNetwork) + " unfinished handshakes from " +
                                              source.network + " already, each of another address"
                                        : "all " + std::to_string(limits_.handshakes) +
                                              " handshake places are taken, each by an address with no other";
            return admission;
        }
        drop(found->second);
        admission.dropped = found->second.source.peer;
    }
    ++perHost_[source.host];
    ++handshakesOfHost_[source.host];
    ++handshakesOfNetwork_[source.network];
    ++handshaking_;
    admission.ticket = nextTicket_++;
    entries_.emplace(admission.ticket, Entry{source, fd, Stage::Handshake, ""});
    return admission;
}

bool ConnectionSlots::startServing(long long ticket, const std::string& machine, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for a ticket that is not in entries_, so this has to come before release().
    Entry& entry = entries_.at(ticket);
    if (entry.stage == Stage::Dropped) {
        why->clear();
        return false;
    }
    // A refusal here or below leaves the entry at the handshake stage, still holding its place
    // until release().
    if (serving_ >= limits_.serving) {
        *why = "all " + std::to_string(limits_.serving) + " connection slots are taken";
        return false;
    }
    if (!machine.empty() && countOf(servingOfMachine_, machine) >= limits_.perMachine) {
        *why = "its certificate holds " + std::to_string(limits_.perMachine) + " connection slots already";
        return false;
    }
    entry.stage = Stage::Serving;
    entry.machine = machine;
    --handshaking_;
    decrement(handshakesOfHost_, entry.source.host);
    decrement(handshakesOfNetwork_, entry.source.network);
    ++serving_;
    if (!machine.empty()) ++servingOfMachine_[machine];
    return true;
}

// TICKET must come from admit() and not have been released yet. Calling this before the socket is
// closed matters: drop() shuts down the stored descriptor number, which after a close could
// already belong to another connection.
bool ConnectionSlots::release(long long ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(ticket);
    Entry& entry = found->second;
    bool dropped = entry.stage == Stage::Dropped;
    // A dropped handshake matches neither this test nor the next: drop() has already given its
    // counts back, and only perHost_ is left to reduce.
    if (entry.stage == Stage::Handshake) {
        --handshaking_;
        decrement(handshakesOfHost_, entry.source.host);
        decrement(handshakesOfNetwork_, entry.source.network);
    }
    if (entry.stage == Stage::Serving) {
        --serving_;
        if (!entry.machine.empty()) decrement(servingOfMachine_, entry.machine);
    }
    decrement(perHost_, entry.source.host);
    entries_.erase(found);
    return dropped;
}
