#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <string>

#include "config/config.h"
#include "layout/uploadprotocol.h"

// What one upload came to.
struct UploadOutcome {
    bool acknowledged = false;    // the server's reply is the byte count that was sent
    bool fileUnreadable = false;  // the log or its copy could not be read: not sent whole
    long long bytesSent = 0;      // bytes of the gzip copy sent
    bool reached = false;         // the TLS handshake with the collector was done
    long long dayFileBytes = -1;  // a partial copy: the bytes of the day's file it holds
};

// Compresses the finished log file at PATH next to itself and uploads it to
// the collection server under UPLOAD_NAME (without ".gz"), on a thread of its
// own, joined before returning; the thread first waits randomSleepInterval
// seconds (0: none). The daemon ships through shipping.h, which calls this.
// timeoutSeconds bounds each connect attempt, the whole handshake and the
// reply; the whole upload gets this plus a second per 64 KiB of the copy.
// The handshake offers the groups of --tls-groups (tlsGroups) and resumes
// the session of the last acknowledged upload to the same host and port with
// the same client certificate and trust (kept in this process's memory only,
// tls/sessioncache.h); the collector checks its certificate again.
UploadOutcome sendNamedQLFLogFile(const std::string& host, const std::string& port, const std::string& path,
                                  const std::string& uploadName, int randomSleepInterval,
                                  int timeoutSeconds = SENDER_TIMEOUT_SECONDS);

// A partial copy of a day's file still being written: the file as it stands,
// closed in memory with the continuation rules (closingTextAfterPlan), so
// that the copy is one JSON document while the file is not touched. Sent
// like a finished day under UPLOAD_NAME, its gzip header naming it a partial
// copy (QLF_PARTIAL_COPY_COMMENT); no copy is left on disk.
UploadOutcome sendPartialQLFLogFile(const std::string& host, const std::string& port, const std::string& path,
                                    const std::string& uploadName, int timeoutSeconds = SENDER_TIMEOUT_SECONDS);

// BYTES, already gzip, sent like a file under UPLOAD_NAME (without ".gz"):
// the notification copy (layout/notificationcopy.h), made in memory.
UploadOutcome sendUploadBytes(const std::string& host, const std::string& port, const std::string& bytes,
                              const std::string& uploadName, int timeoutSeconds = SENDER_TIMEOUT_SECONDS);

// The argument of the sender thread. The record and the texts it points to
// belong to the send function that started the thread and stay valid until
// the thread has been joined.
struct sender_struct {
    char* hostname;           // server host name or address
    char* portnum;            // server port as decimal text
    char* filetosend;         // full path of the log file
    char* filenametoreceive;  // upload name without ".gz"
    int randomSleepInterval;  // seconds to wait first; 0: none
    bool partialCopy;         // send a partial copy (sendPartialQLFLogFile) instead of the finished file
    int timeoutSeconds;       // the bound of each wait (sendNamedQLFLogFile)
    // Filled by the thread.
    bool acknowledged;        // the reply is the byte count sent
    bool fileUnreadable;      // nothing whole was sent: the log or its copy could not be read
    long long bytesSent;
    bool reached;             // the TLS handshake was done
    long long dayFileBytes;   // a partial copy: bytes of the log it holds
    const std::string* bytes = nullptr;  // when set: these bytes are sent instead of a file
};

// Compresses, connects, sends; the whole upload of one file. arg: sender_struct*.
void* file_sender_thread(void* arg);

// A TLS client context that verifies the server against the default trust
// anchors plus QUARL_COLLECTOR_CA_FILE when present and trusted
// (isTrustedSteeringFile), and presents QUARL_CLIENT_CERT_FILE with
// QUARL_CLIENT_KEY_FILE when both are present and trusted (the key private to
// its owner); nullptr (with the TLS library's errors printed) when it cannot
// be made. The caller frees it.
SSL_CTX* InitCTX();

// A non-blocking TCP socket connected to the first address of hostname (any
// family, in the resolver's order) that answers, each attempt bounded by
// timeoutSeconds; -1 (message printed) on failure. The caller closes it.
int OpenConnection(const char* hostname, int port, int timeoutSeconds = SENDER_TIMEOUT_SECONDS);

// Prints the subject and issuer of the server's certificate on standard output.
void ShowCerts(SSL* ssl);

// The certificate file the collection server's administrator hands out; read
// from the daemon's working directory when present.
extern const char* const QUARL_COLLECTOR_CA_FILE;  // "quarl-collector-ca.pem"
// The machine's own certificate and key for the collector, from the working
// directory; presented only when both are there.
extern const char* const QUARL_CLIENT_CERT_FILE;  // "quarl-client-cert.pem"
extern const char* const QUARL_CLIENT_KEY_FILE;   // "quarl-client-key.pem"

// The wait before a roll-over upload, from one pseudo-random value (>= 0):
// value % 3500 + 1, so 1 to 3500 seconds.
int randomSleepIntervalFrom(int value);
// The wait drawn from the process's own random source (getrandom), so hosts
// whose clocks agree still draw different waits.
int drawRandomSleepInterval();
// A value of the process's random source, for waits that must differ between hosts.
unsigned processRandomValue();

// machineID + "/" + the year (first four characters of dateString) + "/" + shortName.
std::string uploadNameFor(const std::string& machineID, const std::string& dateString, const std::string& shortName);

// The port text as the sender reads it: its leading decimal digits, 0 when
// there are none; values too large for a port come out above 65535.
int portFromText(const char* text);
