/*
 * Looks digests up in a four-way table whose entries count only while their epoch equals the
 * table's. holds() and remember() first compare the caller's trust with the stored one under the
 * mutex, and a difference moves a table in use to a new epoch, which frees every place at once.
 * Only remember() then adopts the new trust; until it does, holds() answers false for it.
 */
#include "tls/verifiedcertificates.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Zeroed memory whose pages the kernel hands out as they are first written.
template <typename T>
T* zeroed(size_t count) {
    // All-zero bytes are the starting state: epoch_ starts at 1 and skips 0 when it wraps, so a
    // zeroed entry is a free place.
    void* memory = calloc(count, sizeof(T));
    if (!memory) throw std::bad_alloc();
    return static_cast<T*>(memory);
}

}  // namespace

// Rounds up to whole sets: a capacity of 5 gives (5 + 3) / 4 = 2 sets, 8 places.
VerifiedCertificates::VerifiedCertificates(size_t capacity)
    : sets_(capacity < WAYS ? 1 : (capacity + WAYS - 1) / WAYS),
      entries_(zeroed<Entry>(sets_ * WAYS), free),
      used_(zeroed<uint64_t>(sets_ * WAYS), free) {}

VerifiedCertificates::~VerifiedCertificates() { X509_STORE_free(trust_); }

VerifiedCertificates::Entry* VerifiedCertificates::setOf(const CertificateDigest& digest) {
    // The digest is a hash already: its first 8 bytes pick the set.
    uint64_t index;
    memcpy(&index, digest.data(), sizeof index);
    return &entries_[(index % sets_) * WAYS];
}

// The caller holds mutex_. With size_ at 0 no entry is current, so no epoch is spent.
void VerifiedCertificates::forgetAllUnlessTrustIs(const X509_STORE* trust) {
    if (trust == trust_ || size_ == 0) return;
    if (++epoch_ == 0) {  // after 4 billion trusts: every entry free, in fact
        memset(static_cast<void*>(entries_.get()), 0, sets_ * WAYS * sizeof(Entry));
        epoch_ = 1;
    }
    size_ = 0;
}

bool VerifiedCertificates::holds(const CertificateDigest& digest, const X509_STORE* trust, time_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetAllUnlessTrustIs(trust);
    if (trust != trust_) return false;
    Entry* set = setOf(digest);
    for (size_t way = 0; way < WAYS; ++way) {
        Entry& entry = set[way];
        if (!current(entry) || entry.digest != digest) continue;
        // An entry outside its window keeps its place and still counts in size_, but its last use
        // is not renewed.
        if (now < entry.from || now >= entry.until) return false;
        used_[static_cast<size_t>(&entry - entries_.get())] = ++clock_;
        return true;
    }
    return false;
}

void VerifiedCertificates::remember(const CertificateDigest& digest, X509_STORE* trust, time_t from, time_t until) {
    if (until <= from || until <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    forgetAllUnlessTrustIs(trust);
    if (trust != trust_) {
        // The new reference is taken before the old one is given up; if that fails, the table is
        // left empty with its old trust.
        if (X509_STORE_up_ref(trust) != 1) return;
        X509_STORE_free(trust_);
        trust_ = trust;
    }
    Entry* set = setOf(digest);
    auto usedOf = [&](size_t way) { return used_[static_cast<size_t>(&set[way] - entries_.get())]; };
    // The same digest wins, then the first free way, then the one used longest ago: with last uses
    // 9, 4, 7, 5 in a full set, place moves from 0 to 1 and stays there.
    size_t place = 0;
    for (size_t way = 0; way < WAYS; ++way) {
        if (current(set[way]) && set[way].digest == digest) {
            place = way;
            break;
        }
        if (!current(set[way])) {
            if (current(set[place])) place = way;
        } else if (current(set[place]) && usedOf(way) < usedOf(place)) {
            place = way;
        }
    }
    Entry& entry = set[place];
    if (!current(entry)) ++size_;
    entry.digest = digest;
    entry.epoch = epoch_;
    entry.from = from;
    entry.until = until;
    used_[static_cast<size_t>(&entry - entries_.get())] = ++clock_;
}

size_t VerifiedCertificates::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}
