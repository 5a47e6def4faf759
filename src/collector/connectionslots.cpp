#include "collector/connectionslots.h"

#include <sys/socket.h>

Admission ConnectionSlots::admit(const std::string& host, const std::string& peer, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Admission admission;
    int& used = perHost_[host];
    if (used >= limits_.perPeer) {
        admission.why = std::to_string(used) + " connections from " + host + " are being served already";
        return admission;
    }
    if (handshaking_ >= limits_.handshakes) {
        for (auto& [ticket, entry] : entries_) {
            if (entry.stage != Stage::Handshake) continue;
            shutdown(entry.fd, SHUT_RDWR);
            entry.stage = Stage::Dropped;
            --handshaking_;
            admission.dropped = entry.peer;
            break;
        }
    }
    ++used;
    ++handshaking_;
    admission.ticket = nextTicket_++;
    entries_.emplace(admission.ticket, Entry{host, peer, fd, Stage::Handshake});
    return admission;
}

bool ConnectionSlots::startServing(long long ticket, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_.at(ticket);
    if (entry.stage == Stage::Dropped) {
        why->clear();
        return false;
    }
    if (serving_ >= limits_.serving) {
        *why = "all " + std::to_string(limits_.serving) + " connection slots are taken";
        return false;
    }
    entry.stage = Stage::Serving;
    --handshaking_;
    ++serving_;
    return true;
}

bool ConnectionSlots::release(long long ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(ticket);
    Entry& entry = found->second;
    bool dropped = entry.stage == Stage::Dropped;
    if (entry.stage == Stage::Handshake) --handshaking_;
    if (entry.stage == Stage::Serving) --serving_;
    if (--perHost_[entry.host] == 0) perHost_.erase(entry.host);
    entries_.erase(found);
    return dropped;
}
