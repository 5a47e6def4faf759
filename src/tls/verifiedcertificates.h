#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

// The client certificates a server verified lately, so that a resumed
// session need not verify its certificate again in full (a signature checked
// against the authority, and the revocation list's own) each time.
//
// An entry says: the certificate with this SHA-256 verified against this
// trust (the X509_STORE of the authorities and revocation lists in force),
// and the verdict holds from FROM until UNTIL (the certificate's and its
// authority's validity, and the lists' last and next updates, whichever are
// narrowest). A new trust (a revocation list read again) forgets every
// entry at once, so that nothing verified against an older list counts.
//
// Bounded: a table of a fixed number of entries in sets of 4, each
// certificate in the set its digest names; a new entry in a full set takes
// the place of the one used longest ago. Memory is taken as the table fills
// (64 bytes an entry, with its last use), and forgetting them all touches none.
// Thread-safe.
inline constexpr size_t VERIFIED_CERTIFICATES_DEFAULT = size_t{1} << 20;

using CertificateDigest = std::array<unsigned char, 32>;

class VerifiedCertificates {
public:
    // At most CAPACITY entries (rounded up to a multiple of 4).
    explicit VerifiedCertificates(size_t capacity = VERIFIED_CERTIFICATES_DEFAULT);
    ~VerifiedCertificates();
    VerifiedCertificates(const VerifiedCertificates&) = delete;
    VerifiedCertificates& operator=(const VerifiedCertificates&) = delete;

    // Whether DIGEST verified against TRUST and its verdict holds at NOW.
    // A TRUST other than the one of the entries forgets them all first.
    bool holds(const CertificateDigest& digest, const X509_STORE* trust, time_t now);
    // Records that DIGEST verified against TRUST, its verdict holding from
    // FROM until UNTIL. TRUST is kept (a reference taken) while it is the
    // trust of the entries, so that its address names no other store.
    void remember(const CertificateDigest& digest, X509_STORE* trust, time_t from, time_t until);
    // Entries in use.
    size_t size();

private:
    struct Entry {
        CertificateDigest digest{};
        uint32_t epoch = 0;  // the trust's it was verified against; older ones are free places
        int64_t from = 0;
        int64_t until = 0;
    };
    static constexpr size_t WAYS = 4;
    void forgetAllUnlessTrustIs(const X509_STORE* trust);
    Entry* setOf(const CertificateDigest& digest);
    bool current(const Entry& entry) const { return entry.epoch == epoch_; }

    size_t sets_;
    std::unique_ptr<Entry[], void (*)(void*)> entries_;
    std::unique_ptr<uint64_t[], void (*)(void*)> used_;  // when each entry was last used, in calls
    uint64_t clock_ = 0;
    uint32_t epoch_ = 1;  // a new trust, a new epoch: forgetting touches no entry
    size_t size_ = 0;
    X509_STORE* trust_ = nullptr;
    std::mutex mutex_;
};
