#include "collector/clientrevocation.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "collector/collectorlog.h"
#include "collector/peeridentity.h"
#include "files/boundedread.h"

namespace {

// An authority file or a revocation list is the operator's, yet read whole:
// bounded all the same (a list of a million revoked certificates is ~40 MB).
constexpr size_t LIST_FILE_MAX = size_t{256} << 20;

// Takes the newest queued error and empties the queue, so that a later failure is not explained by
// this one.
std::string tlsReason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "not PEM";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Reads PEM objects of one type from TEXT with READ until the text ends.
// False with *why when an object does not parse.
template <typename Object, typename Read>
bool readPemObjects(std::string_view text, Read read, std::vector<Object*>* objects, std::string* why) {
    // The BIO reads TEXT in place without copying it. Text from readWholeFile has at most
    // 268435456 bytes, which fits the int.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) {
        *why = tlsReason();
        return false;
    }
    ERR_clear_error();
    for (;;) {
        Object* object = read(bio, nullptr, nullptr, nullptr);
        if (object) {
            // Objects read before a damaged one stay in *objects when this fails; freeing them is
            // left to the caller.
            objects->push_back(object);
            continue;
        }
        // Text without a single matching object ends the same way as text after the last one, so
        // this returns true with nothing added. Both callers therefore test for an empty result.
        unsigned long code = ERR_peek_last_error();
        // The end of the text is "no start line"; anything else is damage.
        bool ended = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
        if (ended) ERR_clear_error();
        else *why = tlsReason();
        BIO_free(bio);
        return ended;
    }
}

// The serial in hexadecimal, as certificate tools show it: the number 4099 becomes "1003". A
// failed conversion gives "?".
std::string serialText(const ASN1_INTEGER* serial) {
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    std::string text = hex ? hex : "?";
    // Both free functions accept null, so the failure cases need no branch of their own.
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// The whole file, through a link the operator chose, never blocking on a
// FIFO; *why in the words of the lines that name the file.
bool readWholeFile(const std::string& path, std::string* text, std::string* why) {
    FileFault fault;
    if (readRegularFileBounded(path, LIST_FILE_MAX, text, &fault, true)) return true;
    switch (fault.kind) {
    case FileFault::NOT_REGULAR:
        *why = "not a regular file";
        break;
    case FileFault::TOO_LARGE:
        *why = "larger than " + std::to_string(LIST_FILE_MAX >> 20) + " MiB";
        break;
    case FileFault::GREW:
        *why = "grew while it was read";
        break;
    default:
        *why = fault.text();  // strerror
    }
    return false;
}

// An ASN.1 time as "2030-01-02T00:00:00Z"; "?" when it cannot be read.
std::string timeText(const ASN1_TIME* when) {
    tm parts{};
    if (!when || ASN1_TIME_to_tm(when, &parts) != 1) return "?";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool parseCertificates(std::string_view pem, std::vector<X509*>* certificates, std::string* why) {
    if (!readPemObjects<X509>(pem, PEM_read_bio_X509, certificates, why)) return false;
    if (certificates->empty()) {
        *why = "no certificate in it";
        return false;
    }
    return true;
}

bool parseRevocationLists(std::string_view pem, const std::vector<X509*>& issuers, std::vector<X509_CRL*>* crls,
                          std::string* why) {
    if (!readPemObjects<X509_CRL>(pem, PEM_read_bio_X509_CRL, crls, why)) return false;
    if (crls->empty()) {
        *why = "no revocation list (X509 CRL) in it";
        return false;
    }
    for (size_t i = 0; i < crls->size(); ++i) {
        X509_CRL* crl = (*crls)[i];
        bool signedByIssuer = false;
        // A matching name is not enough, since two authorities can share a subject name and differ
        // in their key. One issuer that fits both name and signature suffices.
        for (X509* issuer : issuers)
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
                X509_CRL_verify(crl, X509_get0_pubkey(issuer)) == 1)
                signedByIssuer = true;
        // Signature checks against the wrong key leave errors in the thread's queue, even when
        // another issuer matched.
        ERR_clear_error();
        if (!signedByIssuer) {
            *why = "list " + std::to_string(i + 1) + " is not signed by an authority of the client CA file";
            return false;
        }
    }
    return true;
}

std::string revocationListWarning(const std::vector<X509_CRL*>& crls, time_t now) {
    // The handshake checks a list's times as the standard says, without
    // leeway: a list past its next update, or one whose last update is
    // still ahead of this host's clock (a clock behind, or a list made on
    // a host whose clock is ahead), refuses every certificate it covers.
    // That fails closed, and is said here, with the time it begins.
    for (X509_CRL* crl : crls) {
        const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
        if (last && X509_cmp_time(last, &now) > 0)
            return "; a list is not yet valid (from " + timeText(last) +
                   " by this host's clock): every certificate of its authority is refused until then; check the "
                   "clocks of this host and of the one that made it";
    }
    for (X509_CRL* crl : crls) {
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        if (next && X509_cmp_time(next, &now) < 0)
            return "; a list is past its next update: every certificate of its authority is refused until a "
                   "newer one is in place";
    }
    return "";
}

// The change time also shows a rewrite that kept the size and set the modification time back; the
// inode shows a file renamed into place.
bool FileVersion::operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

namespace {

FileVersion versionOf(const struct stat& st) {
    FileVersion version;
    version.device = st.st_dev;
    version.inode = st.st_ino;
    version.size = st.st_size;
    version.modified = st.st_mtim;
    version.changed = st.st_ctim;
    return version;
}

// Clears the vector too, because readLists frees on failure and its callers then free once more.
void freeLists(std::vector<X509_CRL*>* crls) {
    for (X509_CRL* crl : *crls) X509_CRL_free(crl);
    crls->clear();
}

// "2 lists, 5 revoked certificates", and the warning for a list not in force.
std::string describeLists(const std::vector<X509_CRL*>& crls) {
    long long revoked = 0;
    for (X509_CRL* crl : crls)
        if (STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl)) revoked += sk_X509_REVOKED_num(entries);
    return std::to_string(crls.size()) + (crls.size() == 1 ? " list, " : " lists, ") + std::to_string(revoked) +
           " revoked certificates" + revocationListWarning(crls, time(nullptr));
}

}  // namespace

// The store has its own references to the certificates, so the order of freeing does not matter.
ClientRevocation::~ClientRevocation() {
    X509_STORE_free(store_);
    for (X509* authority : authorities_) X509_free(authority);
}

bool ClientRevocation::readLists(std::vector<X509_CRL*>* crls, std::string* why) {
    std::string text;
    if (!readWholeFile(crlFile_, &text, why)) return false;
    if (parseRevocationLists(text, authorities_, crls, why)) return true;
    freeLists(crls);
    return false;
}

bool ClientRevocation::makeStore(const std::vector<X509_CRL*>& crls, std::string* why) {
    // Starts from an empty store, since adding to the old one would keep superseded lists in it.
    // The store takes its own references, so the caller still frees crls.
    X509_STORE* store = X509_STORE_new();
    bool made = store != nullptr;
    for (X509* authority : authorities_) made = made && X509_STORE_add_cert(store, authority) == 1;
    for (X509_CRL* crl : crls) made = made && X509_STORE_add_crl(store, crl) == 1;
    // The machine's certificate is checked; the authority itself is the
    // operator's own and not listed.
    made = made && X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) == 1;
    if (!made) {
        *why = tlsReason();
        X509_STORE_free(store);
        return false;
    }
    // Drops only this object's reference: a handshake still under way keeps the old store alive
    // through its SSL object.
    X509_STORE_free(store_);
    store_ = store;
    return true;
}

bool ClientRevocation::load(const std::string& caFile, const std::string& crlFile, std::string* summary,
                            std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    caFile_ = caFile;
    crlFile_ = crlFile;
    std::string text, why;
    if (!readWholeFile(caFile_, &text, &why) || !parseCertificates(text, &authorities_, &why)) {
        *error = "cannot use the client CA " + caFile_ + ": " + why;
        return false;
    }
    struct stat st;
    if (stat(crlFile_.c_str(), &st) != 0) {
        *error = "cannot use the client CRL " + crlFile_ + ": " + strerror(errno);
        return false;
    }
    seen_ = versionOf(st);
    std::vector<X509_CRL*> crls;
    bool loaded = readLists(&crls, &why) && makeStore(crls, &why);
    if (loaded) *summary = describeLists(crls);
    freeLists(&crls);
    if (!loaded) *error = "cannot use the client CRL " + crlFile_ + ": " + why;
    return loaded;
}

std::string ClientRevocation::refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    FileVersion version;  // a version of its own for a file that is not there
    if (stat(crlFile_.c_str(), &st) == 0) version = versionOf(st);
    if (version == seen_) return "";
    seen_ = version;
    const std::string kept = "; the lists read before stay in force";
    if (version.size < 0) return "cannot look at the client CRL " + crlFile_ + ": " + strerror(errno) + kept;
    std::vector<X509_CRL*> crls;
    std::string why;
    bool loaded = readLists(&crls, &why) && makeStore(crls, &why);
    std::string line = loaded ? "read the client CRL " + crlFile_ + " again: " + describeLists(crls)
                              : "cannot use the changed client CRL " + crlFile_ + ": " + why + kept;
    freeLists(&crls);
    return line;
}

bool ClientRevocation::applyTo(SSL* ssl) {
    std::lock_guard<std::mutex> lock(mutex_);
    return SSL_set1_verify_cert_store(ssl, store_) == 1;
}

int recordClientRefusal(int preverified, X509_STORE_CTX* context) {
    if (preverified) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* refusal = ssl ? static_cast<ClientRefusal*>(SSL_get_app_data(ssl)) : nullptr;
    // The first reason recorded is kept. Returning 0 refuses the chain whether or not there is a
    // place to record why.
    if (!refusal || !refusal->reason.empty()) return 0;
    int error = X509_STORE_CTX_get_error(context);
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (error == X509_V_ERR_CERT_REVOKED && certificate) {
        std::string names;
        for (const std::string& identity : certificateIdentities(certificate))
            names += (names.empty() ? "" : ", ") + printable(identity);
        refusal->revoked = true;
        refusal->reason = "the client certificate of " + (names.empty() ? std::string("no machine") : names) +
                          " (serial " + serialText(X509_get0_serialNumber(certificate)) + ") is revoked";
    } else {
        refusal->reason = std::string("the client certificate is not accepted: ") +
                          X509_verify_cert_error_string(error);
    }
    return 0;
}
