#include "daemons/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemons/gzipcopy.h"
#include "daemons/partialcopy.h"
#include "daemons/settings.h"
#include "files/safefile.h"
#include "layout/qlfvocabulary.h"
#include "layout/uploadname.h"
#include "layout/uploadprotocol.h"
#include "tls/groups.h"
#include "tls/sessioncache.h"
#include "tls/tlsstep.h"
#include "utilities/errorline.h"
#include "utilities/utils.h"


const char* const QUARL_COLLECTOR_CA_FILE = "quarl-collector-ca.pem";
const char* const QUARL_CLIENT_CERT_FILE = "quarl-client-cert.pem";
const char* const QUARL_CLIENT_KEY_FILE = "quarl-client-key.pem";


// The thread's steps report as the thread function they belong to.
#define SENDER_THREAD_ERROR(message) ERROR_LINE_AS("file_sender_thread", (message))
namespace {

constexpr int RANDOM_SLEEP_RANGE = 3500;    // seconds
constexpr size_t SEND_CHUNK = 1024;         // bytes of the gzip file per TLS write
constexpr size_t REPLY_MAX = 1024;          // the server's reply is read once, up to this
constexpr long long UPLOAD_FLOOR_RATE = 64 * 1024;  // bytes per second the upload's deadline allows for

// The texts a sender_struct points to, owned together with it.
struct SenderRecord {
    std::string hostname;
    std::string portnum;
    std::string filetosend;
    std::string filenametoreceive;
    sender_struct args{};
};

bool isIpLiteral(const char* host) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

using Deadline = std::chrono::steady_clock::time_point;

// The sessions with collectors, kept in this process's memory for the next
// upload to resume (never written anywhere): a day's uploads make one full
// handshake and resume from then on. Gone when the daemon ends.
TlsSessionCache& collectorSessions() {
    static TlsSessionCache sessions;
    return sessions;
}

// What the collector's certificate is verified against, besides the name:
// the system's store as the environment names it and the identity of the
// collector's authority file (device, inode, size, times). A session made
// under other trust is not resumed.
std::string trustStamp() {
    std::string stamp;
    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        const char* value = getenv(variable);
        stamp += std::string(variable) + "=" + (value ? value : "") + ";";
    }
    struct stat st;
    if (stat(QUARL_COLLECTOR_CA_FILE, &st) == 0)
        stamp += formatText("%s=%llu:%llu:%lld:%lld.%09ld:%lld.%09ld", QUARL_COLLECTOR_CA_FILE,
                            static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                            static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                            st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return stamp;
}

Deadline deadlineIn(long long seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); }

// Milliseconds left until the deadline, at least 0.
int millisecondsLeft(Deadline deadline) {
    long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True when the reply is a decimal byte count, as it should be.
bool isByteCount(const char* reply, size_t length) {
    if (length == 0 || length > 19) return false;
    for (size_t i = 0; i < length; ++i)
        if (reply[i] < '0' || reply[i] > '9') return false;
    return true;
}

// The reply is printed only when it is a byte count: anything else the peer
// sent could carry terminal control sequences or forged lines.
void reportReply(long long sent, const char* reply, size_t length, sender_struct* s) {
    s->bytesSent = sent;
    if (length == 0 || isByteCount(reply, length)) {
        fprintf(stderr, "Client sends: %lld bytes; Server reports receiving: %s bytes\n", sent, reply);
        s->acknowledged = length > 0 && std::strtoll(reply, nullptr, 10) == sent;
        return;
    }
    fprintf(stderr, "Client sends: %lld bytes; Server sent a reply that is not a byte count (%zu bytes)\n", sent,
            length);
}

// Writes one TLS record within the deadline; the error line of a failure is
// the caller's. Returns the step's outcome.
TlsStep writeRecord(SSL* ssl, const void* data, size_t size, Deadline deadline) {
    int written = 0;
    return runTlsStep(ssl, deadline, [&] { return SSL_write(ssl, data, static_cast<int>(size)); }, &written);
}

// Handshake, then name, data, terminator and the reply read. The socket and
// the TLS objects stay with the caller. Each phase has a deadline of its own:
// the handshake and the reply the sender's timeoutSeconds, the upload that plus one
// second per UPLOAD_FLOOR_RATE bytes of the copy.
void uploadOverTls(SSL* ssl, FILE* gzFile, sender_struct* s, const std::string& gzPath) {
    int connected = 0;
    TlsStep handshake = runTlsStep(ssl, deadlineIn(s->timeoutSeconds), [&] { return SSL_connect(ssl); },
                                   &connected);
    if (handshake != TlsStep::Done) {
        ERR_print_errors_fp(stderr);
        long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK)
            fprintf(stderr, "Server certificate not accepted: %s\n", X509_verify_cert_error_string(verdict));
        if (handshake == TlsStep::TimedOut)
            SENDER_THREAD_ERROR(formatText("Timed out in the TLS handshake with %s after %d s", s->hostname,
                                           s->timeoutSeconds));
        SENDER_THREAD_ERROR("SSL CONNECT Failed");
        return;
    }
    s->reached = true;
    fprintf(stderr, "Connected with %s encryption%s\n", SSL_get_cipher(ssl),
            SSL_session_reused(ssl) ? " (session resumed)" : "");
    ShowCerts(ssl);

    struct stat copy;
    long long copySize = fstat(fileno(gzFile), &copy) == 0 ? static_cast<long long>(copy.st_size) : 0;
    long long uploadSeconds = s->timeoutSeconds + copySize / UPLOAD_FLOOR_RATE;
    Deadline uploadDeadline = deadlineIn(uploadSeconds);
    auto reportTimeout = [&](const std::string& wireName) {
        SENDER_THREAD_ERROR(formatText("Timed out sending %s to %s after %lld s", wireName.c_str(), s->hostname,
                                       uploadSeconds));
    };

    std::string wireName = qlfCopyName(s->filenametoreceive);
    TlsStep step = writeRecord(ssl, wireName.data(), wireName.size(), uploadDeadline);
    if (step == TlsStep::TimedOut) return reportTimeout(wireName);
    if (step == TlsStep::Failed) {
        fprintf(stderr, "There was an error in sending filename: %s\n", wireName.c_str());
        return;
    }

    // Once a write fails the connection is gone: one line, and this upload
    // ends (the shipper tries the file again later).
    long long sent = 0;
    char chunk[SEND_CHUNK];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, gzFile);
        if (n > 0) {
            step = writeRecord(ssl, chunk, n, uploadDeadline);
            sent += static_cast<long long>(n);
            if (step == TlsStep::TimedOut) return reportTimeout(wireName);
            if (step == TlsStep::Failed) {
                SENDER_THREAD_ERROR(formatText("There was an error in writing a packet of %s", wireName.c_str()));
                return;
            }
        }
        if (n < sizeof chunk) {
            if (ferror(gzFile)) {
                SENDER_THREAD_ERROR(formatText("Error reading compressed log file: %s", gzPath.c_str()));
                s->fileUnreadable = true;
            }
            break;
        }
    }

    step = writeRecord(ssl, UPLOAD_TERMINATOR.data(), UPLOAD_TERMINATOR.size(), uploadDeadline);
    if (step == TlsStep::TimedOut) return reportTimeout(wireName);
    if (step == TlsStep::Failed) {
        fputs("There was an error in sending terminator\n", stderr);
        return;
    }

    char reply[REPLY_MAX + 1];
    int got = 0;
    TlsStep read = runTlsStep(ssl, deadlineIn(s->timeoutSeconds),
                              [&] { return SSL_read(ssl, reply, static_cast<int>(REPLY_MAX)); }, &got);
    if (read == TlsStep::TimedOut)
        SENDER_THREAD_ERROR(formatText("Timed out waiting for the reply of %s after %d s", s->hostname,
                                       s->timeoutSeconds));
    size_t length = read == TlsStep::Done ? static_cast<size_t>(got) : 0;
    reply[length] = '\0';
    // A copy that could not be read to its end is never acknowledged as whole.
    if (s->fileUnreadable) length = 0;
    reportReply(sent, reply, length, s);
}

// Connects one resolved address, bounded by TIMEOUTSECONDS. Returns the
// socket, or -1 with *timedOut or *failure (an errno value) set.
int connectAddress(const addrinfo* address, int timeoutSeconds, bool* timedOut, int* failure) {
    int sd = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0) {
        *failure = errno;
        return -1;
    }
    // The upload is small records (the name, 1 KiB of data each, the end
    // marker) and then a wait for the reply. Without this each record after
    // the first waits for the collector's acknowledgement of the one before,
    // which a collector with nothing to send delays (40 ms on Linux): the
    // case of a resumed handshake, after which it sends no new ticket. The
    // kernel still joins records that queue behind one in flight.
    int noDelay = 1;
    setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (connect(sd, address->ai_addr, address->ai_addrlen) == 0) return sd;
    if (errno != EINPROGRESS) {
        *failure = errno;
        close(sd);
        return -1;
    }
    Deadline deadline = deadlineIn(timeoutSeconds);
    pollfd waiting = {sd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, millisecondsLeft(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *timedOut = true;
        close(sd);
        return -1;
    }
    socklen_t length = sizeof *failure;
    if (ready < 0) *failure = errno;
    else if (getsockopt(sd, SOL_SOCKET, SO_ERROR, failure, &length) != 0) *failure = errno;
    if (*failure != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

// The client certificate and key from the working directory, when both are
// there and may be trusted. False when the context could not take them.
bool loadClientCertificate(SSL_CTX* ctx) {
    bool haveCert = access(QUARL_CLIENT_CERT_FILE, F_OK) == 0;
    bool haveKey = access(QUARL_CLIENT_KEY_FILE, F_OK) == 0;
    if (!haveCert && !haveKey) return true;
    if (haveCert != haveKey) {
        ERROR_LINE_AS("InitCTX", formatText("%s is there without %s; connecting without a client certificate",
                                            haveCert ? QUARL_CLIENT_CERT_FILE : QUARL_CLIENT_KEY_FILE,
                                            haveCert ? QUARL_CLIENT_KEY_FILE : QUARL_CLIENT_CERT_FILE));
        return true;
    }
    std::string why;
    for (const char* file : {QUARL_CLIENT_CERT_FILE, QUARL_CLIENT_KEY_FILE}) {
        if (!isTrustedSteeringFile(file, &why, file == QUARL_CLIENT_KEY_FILE)) {
            ERROR_LINE_AS("InitCTX", formatText("%s %s; connecting without a client certificate", file, why.c_str()));
            return true;
        }
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, QUARL_CLIENT_CERT_FILE) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, QUARL_CLIENT_KEY_FILE, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_print_errors_fp(stderr);
        ERROR_LINE_AS("InitCTX", formatText("Couldn't load the client certificate %s with its key %s; connecting "
                                            "without a client certificate",
                                            QUARL_CLIENT_CERT_FILE, QUARL_CLIENT_KEY_FILE));
        return false;
    }
    return true;
}

SSL_CTX* newClientContext(bool withClientCertificate) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The groups named, whatever the system's OpenSSL configuration prefers;
    // the option was checked at start, so this fails only without memory.
    if (std::string why; !setTlsGroups(ctx, tlsGroups, &why))
        ERROR_LINE_AS("InitCTX", formatText("Couldn't offer the groups %s: %s", tlsGroups.c_str(), why.c_str()));
    // The system's store (SSL_CERT_FILE and SSL_CERT_DIR when set) ...
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_print_errors_fp(stderr);
    // ... plus the collector's own authority, handed out by its administrator,
    // when no one but root or this user could have put it there. A file that
    // is there but unusable is reported; the handshake then still verifies
    // against the rest.
    if (access(QUARL_COLLECTOR_CA_FILE, F_OK) == 0) {
        std::string why;
        if (!isTrustedSteeringFile(QUARL_COLLECTOR_CA_FILE, &why)) {
            ERROR_LINE_AS("InitCTX", formatText("%s %s; it is not trusted", QUARL_COLLECTOR_CA_FILE, why.c_str()));
        } else if (SSL_CTX_load_verify_locations(ctx, QUARL_COLLECTOR_CA_FILE, nullptr) != 1) {
            ERR_print_errors_fp(stderr);
            ERROR_LINE_AS("InitCTX", formatText("Couldn't load the certificates of %s", QUARL_COLLECTOR_CA_FILE));
        }
    }
    if (withClientCertificate && !loadClientCertificate(ctx)) {
        SSL_CTX_free(ctx);
        return newClientContext(false);
    }
    return ctx;
}

}  // namespace

int randomSleepIntervalFrom(int value) {
    int r = value % RANDOM_SLEEP_RANGE;
    if (r < 0) r += RANDOM_SLEEP_RANGE;
    return r + 1;
}

unsigned processRandomValue() {
    unsigned value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    // Kernels before 3.17: no getrandom. The clock's nanoseconds and the
    // process id still differ between hosts that agree on the second.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
           static_cast<unsigned>(now.tv_sec);
}

int drawRandomSleepInterval() { return randomSleepIntervalFrom(static_cast<int>(processRandomValue() >> 1)); }

std::string uploadNameFor(const std::string& machineID, const std::string& dateString, const std::string& shortName) {
    // The file's own name: a directory below logs/ (-f sub/rack7) stays on this machine.
    return uploadNameOf({machineID, dateString.substr(0, 4), shortName.substr(shortName.rfind('/') + 1)});
}

int portFromText(const char* text) {
    int port = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        port = port * 10 + (*p - '0');
        if (port > 65535) return 65536;  // stays out of range, never overflows
    }
    return port;
}

namespace {

UploadOutcome runSender(const std::string& host, const std::string& port, const std::string& path,
                        const std::string& uploadName, int randomSleepInterval, bool partialCopy,
                        int timeoutSeconds, const std::string* bytes = nullptr) {
    UploadOutcome outcome;
    auto* record = new SenderRecord;
    record->hostname = host;
    record->portnum = port;
    record->filetosend = path;
    record->filenametoreceive = uploadName;
    record->args = {record->hostname.data(), record->portnum.data(), record->filetosend.data(),
                    record->filenametoreceive.data(), randomSleepInterval, partialCopy, timeoutSeconds,
                    false, false, 0, false, -1, bytes};

    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, file_sender_thread, &record->args);
    if (rc != 0) {
        ERROR_LINE(formatText("Return code from pthread_create() is %d\n", rc));
        delete record;
        return outcome;
    }
    rc = pthread_join(thread, nullptr);
    if (rc != 0) {
        ERROR_LINE(formatText("Return code from pthread_join() is %d\n", rc));
        // The thread may still be using the record: it is left to it rather
        // than freed under it.
        return outcome;
    }
    outcome.acknowledged = record->args.acknowledged;
    outcome.fileUnreadable = record->args.fileUnreadable;
    outcome.bytesSent = record->args.bytesSent;
    outcome.reached = record->args.reached;
    outcome.dayFileBytes = record->args.dayFileBytes;
    delete record;
    return outcome;
}

}  // namespace

UploadOutcome sendNamedQLFLogFile(const std::string& host, const std::string& port, const std::string& path,
                                  const std::string& uploadName, int randomSleepInterval, int timeoutSeconds) {
    return runSender(host, port, path, uploadName, randomSleepInterval, false, timeoutSeconds);
}

UploadOutcome sendPartialQLFLogFile(const std::string& host, const std::string& port, const std::string& path,
                                    const std::string& uploadName, int timeoutSeconds) {
    return runSender(host, port, path, uploadName, 0, true, timeoutSeconds);
}

UploadOutcome sendUploadBytes(const std::string& host, const std::string& port, const std::string& bytes,
                              const std::string& uploadName, int timeoutSeconds) {
    return runSender(host, port, "", uploadName, 0, false, timeoutSeconds, &bytes);
}

void* file_sender_thread(void* arg) {
    auto* s = static_cast<sender_struct*>(arg);

    // A server that drops the connection turns the next socket write into
    // SIGPIPE, whose default action would end the whole daemon. Blocked in
    // this thread, the write fails with EPIPE instead; a signal left pending
    // here is discarded when the thread ends.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    for (unsigned left = static_cast<unsigned>(s->randomSleepInterval); left > 0;) left = sleep(left);

    std::string gzPath = qlfCopyName(s->filetosend);
    std::string why;
    FILE* gzFile = nullptr;
    if (s->bytes) {
        // Read in place; the bytes outlive the thread (sender_struct).
        gzFile = s->bytes->empty() ? nullptr
                                   : fmemopen(const_cast<char*>(s->bytes->data()), s->bytes->size(), "r");
        gzPath = "copy of " + std::string(s->filenametoreceive);
        if (!gzFile) why = "Couldn't read the bytes of " + gzPath;
    } else {
        gzFile = s->partialCopy ? makePartialCopy(s->filetosend, &s->dayFileBytes, &why)
                                : compressLogFile(s->filetosend, gzPath, &why);
        if (s->partialCopy) gzPath = "partial copy of " + std::string(s->filetosend);
    }
    if (!gzFile) {
        if (!why.empty()) SENDER_THREAD_ERROR(why);
        s->fileUnreadable = true;
        return nullptr;
    }

    // A context, a name or a connection that fails gives up this upload only:
    // the files stay and the daemon goes on measuring; the shipper tries again.
    SSL* ssl = nullptr;
    int server = -1;
    SSL_CTX* ctx = InitCTX();
    if (ctx) server = OpenConnection(s->hostname, portFromText(s->portnum), s->timeoutSeconds);
    if (server >= 0) {
        ssl = SSL_new(ctx);
        if (!ssl) ERR_print_errors_fp(stderr);
    }
    // The session of the last upload to this collector with this certificate
    // and trust, when there is one; the collector checks the certificate in
    // it again (and makes this a full handshake when it no longer holds).
    const std::string sessionName = ssl ? sessionKey(s->hostname, s->portnum, ctx, trustStamp()) : "";
    if (ssl && !sessionName.empty()) {
        if (SSL_SESSION* kept = collectorSessions().take(sessionName, time(nullptr))) {
            SSL_set_session(ssl, kept);
            SSL_SESSION_free(kept);
        }
    }
    if (ssl) {
        SSL_set_fd(ssl, server);
        if (isIpLiteral(s->hostname)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), s->hostname);
        } else {
            SSL_set_tlsext_host_name(ssl, s->hostname);
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl, s->hostname);
        }
        uploadOverTls(ssl, gzFile, s, gzPath);
        // The newest session (the collector sends a ticket after each
        // handshake) for the next upload, once this one went through; the
        // TLS library keeps a session resumable only after the closure is
        // sent (close_notify, once, without waiting for the collector's).
        if (s->acknowledged && !sessionName.empty()) {
            SSL_shutdown(ssl);
            collectorSessions().keep(sessionName, SSL_get1_session(ssl), time(nullptr));
        }
        // The socket is closed without waiting for the collector's closure.
        SSL_free(ssl);
    }
    fclose(gzFile);
    if (server >= 0) close(server);
    SSL_CTX_free(ctx);
    // The kernel's thread id, as ps -L and /proc/<pid>/task show it.
    fprintf(stderr, "Thread %d is DEAD\n", static_cast<int>(gettid()));
    return nullptr;
}

SSL_CTX* InitCTX() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return newClientContext(true);
}

int OpenConnection(const char* hostname, int port, int timeoutSeconds) {
    if (port < 1 || port > 65535) {
        ERROR_LINE(formatText("Server port %d is out of range (1 to 65535)", port));
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(hostname, std::to_string(port).c_str(), &hints, &addresses);
    if (resolved != 0) {
        fprintf(stderr, "%s: %s\n", hostname, resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved));
        return -1;
    }
    // The addresses in the resolver's order, each bounded by the timeout; the
    // failure of the last one tried is the one reported.
    bool timedOut = false;
    int failure = 0;
    int sd = -1;
    for (const addrinfo* address = addresses; address && sd < 0; address = address->ai_next) {
        timedOut = false;
        failure = 0;
        sd = connectAddress(address, timeoutSeconds, &timedOut, &failure);
    }
    freeaddrinfo(addresses);
    if (sd >= 0) return sd;
    if (timedOut)
        ERROR_LINE(formatText("Timed out connecting to %s port %d after %d s", hostname, port, timeoutSeconds));
    else
        fprintf(stderr, "%s: %s\n", hostname, strerror(failure));
    return -1;
}

void ShowCerts(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        puts("No certificates.");
        return;
    }
    puts("Server certificates:");
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    printf("Subject: %s\n", subject ? subject : "");
    OPENSSL_free(subject);
    char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
    printf("Issuer: %s\n", issuer ? issuer : "");
    OPENSSL_free(issuer);
    X509_free(cert);
}
