#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Revocation of machine certificates (--client-crl): the certificate
// revocation lists of the client authority, checked in every handshake. The
// file is looked at (device, inode, size, modification and change times)
// before each handshake and read again when it changed, so a list replaced
// while the collector runs counts from the next connection on without a
// restart. That is done on the connection's own thread, never on the one
// that accepts: a list slow to read (a million entries, a slow file system)
// holds up the handshakes that wait for it, not the taking in of
// connections. The file is opened without blocking and refused unless it is
// a regular file (a FIFO put there is not waited on); a link to it is
// followed, the path being the operator's own choice.

// The line's words for lists not in force at NOW (Unix seconds): "; a list
// is past its next update: ..." or "; a list is not yet valid (from
// 2030-01-02T00:00:00Z by this host's clock): ..."; empty when every list is
// in force.
std::string revocationListWarning(const std::vector<X509_CRL*>& crls, time_t now);

// The revocation lists of PEM text, each checked against the authorities
// in ISSUERS: its issuer must be one of them and its signature theirs. False
// with *why when the text holds no list, one does not parse, or one is not
// signed by an authority of ISSUERS. The caller frees what *crls holds (also
// on failure).
bool parseRevocationLists(std::string_view pem, const std::vector<X509*>& issuers, std::vector<X509_CRL*>* crls,
                          std::string* why);

// The certificates of PEM text (an authority file); false with *why when
// there is none. The caller frees them.
bool parseCertificates(std::string_view pem, std::vector<X509*>* certificates, std::string* why);

// What identifies a version of a file without reading it.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{}, changed{};
    bool operator==(const FileVersion& other) const;
};

// The client authority and its revocation lists as the store each handshake
// verifies against. load() before the connections' threads start; refresh()
// and applyTo() from any of them.
class ClientRevocation {
public:
    ClientRevocation() = default;
    ~ClientRevocation();
    ClientRevocation(const ClientRevocation&) = delete;
    ClientRevocation& operator=(const ClientRevocation&) = delete;

    // Reads the authority file and the revocation list file; sets *summary
    // ("1 list, 3 revoked certificates", with a warning for a list past its
    // next update or not yet valid). False with *error, a text for "quarl-collector: ERROR".
    bool load(const std::string& caFile, const std::string& crlFile, std::string* summary, std::string* error);
    // Re-reads the list file when it changed since it was last looked at.
    // Returns a line for the log when something happened ("re-read", or why
    // the new version cannot be used: the previous lists then stay in force),
    // else empty.
    std::string refresh();
    // Gives SSL the lists in force for its handshake (the SSL object holds
    // the store it is given). False when the TLS library cannot.
    bool applyTo(SSL* ssl);

private:
    bool readLists(std::vector<X509_CRL*>* crls, std::string* why);
    bool makeStore(const std::vector<X509_CRL*>& crls, std::string* why);

    std::mutex mutex_;  // held while the file is looked at, read, and the store swapped or given out
    std::string caFile_, crlFile_;
    std::vector<X509*> authorities_;
    X509_STORE* store_ = nullptr;
    FileVersion seen_;  // the version last looked at, used or not
};

// The reason a handshake refused a client's certificate: for a revoked one,
// a line naming the machine ("the client certificate of \"node1\" (serial
// 1003) is revoked"); otherwise the verifier's reason. Set by the verify
// callback below into the SSL object's application data.
struct ClientRefusal {
    std::string reason;
    bool revoked = false;
};

// A verify callback (SSL_CTX_set_verify) that records in the ClientRefusal the
// SSL object's app data points to why the client's chain was refused.
int recordClientRefusal(int preverified, X509_STORE_CTX* context);
