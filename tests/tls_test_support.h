#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Certificates, a collector child process, a raw upload client and a few
// scoped process settings for the tests of the sender and the collector.
namespace tlstest {

// Certificates made with the openssl command line. All server certificates
// are for CN=localhost with subjectAltName DNS:localhost and IP:127.0.0.1,
// except `other` (DNS:other.example only).
struct Certificates {
    std::string ca;  // the test authority (the only one signing below)
    std::string localhostCert, localhostKey;
    std::string otherCert, otherKey;
    std::string expiredCert, expiredKey;        // valid 1 to 2 January 2020 only
    std::string selfSignedCert, selfSignedKey;  // signed by itself, not by the CA
};

// Makes the certificates in dir (which must exist). Throws when openssl fails.
Certificates makeCertificates(const std::string& dir);

// A client certificate of a machine and its key.
struct ClientCertificate {
    std::string cert, key;  // empty: the client presents none
};

// Signs a client certificate for CN=commonName with the DNS subjectAltNames
// given (none: no subjectAltName at all) by the CA that makeCertificates made
// in dir, or, with selfSigned, by itself. Files are named after base.
ClientCertificate makeClientCertificate(const std::string& dir, const std::string& base, const std::string& commonName,
                                        const std::vector<std::string>& dnsNames, bool selfSigned = false);

// Client certificates for many machines at once, as makeClientCertificate
// makes one for CN=NAME with the one DNS subjectAltName NAME (signed by the
// CA that makeCertificates made in dir), each with a key of its own, made
// in this process: the two openssl runs of makeClientCertificate cost some
// 30 ms of CPU each, a whole fleet's seconds. Files are named after the
// names; serial numbers are unique within one call.
std::vector<ClientCertificate> makeClientCertificates(const std::string& dir, const std::vector<std::string>& names);

// A revocation list (PEM) at dir/base.crl from the CA that makeCertificates
// made in dir, valid for two days, after revoking each certificate of
// REVOKE (the CA's database keeps earlier revocations). With expired, its
// next update was due on 2 January 2020; with notYetValid, it is valid from
// 1 January 2099 only. Returns its path.
std::string makeRevocationList(const std::string& dir, const std::string& base,
                               const std::vector<std::string>& revoke = {}, bool expired = false,
                               bool notYetValid = false);

// How a CollectorProcess is started besides its arguments.
struct CollectorLaunch {
    std::string clientCa;               // --client-ca; empty: --no-client-auth
    std::vector<std::string> launcher;  // a command the collector is run under (setpriv, prlimit, ...)
    std::string program = {};           // the collector's binary (a copy in ROOT/bin); empty: the built one
    unsigned long long openFilesLimit = 0;  // > 0: its RLIMIT_NOFILE, soft and hard (as a unit's LimitNOFILE=)
};

// quarl-collector running as a child process with its output in logPath.
class CollectorProcess {
public:
    // Starts the collector with --listen 127.0.0.1 --port 0 --storage DIR
    // (and --max-day-age 10000 unless EXTRA_ARGS give it) and
    // the given certificate, key and further arguments, without client
    // authentication unless launch names a client CA; waits until it prints
    // its port. Throws when it does not start.
    CollectorProcess(const std::string& cert, const std::string& key, const std::string& storageDir,
                     const std::string& logPath, const std::vector<std::string>& extraArgs = {},
                     const CollectorLaunch& launch = {});
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Standard output and error; without the warning about --no-client-auth
    // that the collector prints at start when it was started that way.
    std::string log() const;
    // True once TEXT is in the log at or after byte FROM (waits up to 30 s).
    bool waitForLog(const std::string& text, size_t from = 0) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logPath_;
    std::string hiddenWarning_;
};

// A TLS client that speaks the upload protocol piece by piece, trusting caFile,
// presenting the client certificate when one is given, connecting from
// sourceAddress when one is given (any of 127.0.0.0/8 is a loopback address).
// A read waits at most 60 s.
class UploadClient {
public:
    UploadClient(int port, const std::string& caFile, const ClientCertificate& identity = {},
                 const std::string& sourceAddress = "");
    ~UploadClient();
    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    bool connected() const { return ssl_ != nullptr; }
    // One TLS record per call.
    bool write(std::string_view bytes);
    // One read of up to 1024 bytes; empty on end or error.
    std::string read();
    // How long a read waits from now on (60 s from the start).
    void setReadWait(int seconds);
    // Closes the socket without a TLS closure.
    void close();
    // Ends the connection the way a sender that gives up mid-upload does,
    // without a reset: no more bytes (TCP FIN), then whatever the collector
    // still sends is read until it closes (the closing of a socket with
    // unread bytes would reset it, and a reset may discard bytes written
    // last before the collector read them).
    void closeAfterWriting();

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// Uploads name, data and the terminator in one go; returns the reply.
std::string upload(int port, const std::string& caFile, const std::string& name, const std::string& data,
                   const ClientCertificate& identity = {});

// Every regular file below dir, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& dir);

// gunzip of a file's bytes with zlib; throws when it is not whole gzip data.
std::string gunzip(const std::string& gzBytes);

// Sets (or, with unset, removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value, bool unset = false);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Changes the working directory for the scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

private:
    std::string old_;
};

// A TLS server on 127.0.0.1 for one connection: it completes the handshake,
// reads the whole upload up to the terminator, record by record, and then
// never answers.
class SilentTlsServer {
public:
    SilentTlsServer(const std::string& cert, const std::string& key);
    ~SilentTlsServer();
    SilentTlsServer(const SilentTlsServer&) = delete;
    SilentTlsServer& operator=(const SilentTlsServer&) = delete;
    int port() const { return port_; }
    // True once the terminator has arrived.
    bool sawTerminator() const;
    // The application data of each TLS record received, in order; filled
    // until the terminator, so read it only after sawTerminator().
    std::vector<std::string> records() const;

private:
    struct State;
    State* state_;
    int port_ = 0;
};

// A listening TCP socket on 127.0.0.1 with a free port.
int listenLoopback(int backlog, int* port);

// Uploads that must store nothing, for a collector started with
// "--timeout 1 --max-bytes 100": each sends its name and data, then closes
// its connection or goes silent, and the collector logs LOGGED.
struct BrokenUpload {
    const char* name;
    std::string file;
    bool closesEarly;
    std::string data;
    std::string logged;
};
const std::vector<BrokenUpload>& brokenUploads();
// Sends one and waits for its log line; false (with the test's failure
// added) when the collector did not log it.
bool sendBrokenUpload(const CollectorProcess& collector, const std::string& caFile, const BrokenUpload& upload);

// A plain TCP connection to 127.0.0.1:PORT from the loopback address SOURCE
// (no TLS), whose reads wait at most WAIT_SECONDS; a failed bind or connect
// is a test failure.
int plainConnection(int port, const char* source, int waitSeconds);

}  // namespace tlstest
