#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "errorline.h"
#include "utils.h"

pthread_t my_sender;

const char* const QUARL_COLLECTOR_CA_FILE = "quarl-collector-ca.pem";
int senderTimeoutSeconds = SENDER_TIMEOUT_SECONDS;


// The thread's steps report as the thread function they belong to.
#define SENDER_THREAD_ERROR(message) ERROR_LINE_AS("file_sender_thread", (message))
namespace {

constexpr int RANDOM_SLEEP_RANGE = 3500;    // seconds
constexpr size_t COMPRESS_BLOCK = 8192;     // bytes read from the log per gzip write
constexpr size_t SEND_CHUNK = 1024;         // bytes of the gzip file per TLS write
constexpr size_t REPLY_MAX = 1024;          // the server's reply is read once, up to this
const char TERMINATOR[] = "QUARLTERMINATOR";  // 15 bytes, sent without its NUL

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

// Milliseconds left until the deadline (CLOCK_MONOTONIC), at least 0.
int millisecondsLeft(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}

// With SO_SNDTIMEO/SO_RCVTIMEO on a blocking socket an expired timeout makes
// the socket call fail with EAGAIN, which the TLS library reports as "want
// read/write". Nothing else produces those results on a blocking socket.
bool isTimeout(SSL* ssl, int result) {
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// The reason of the last failed gzip write; call at once after it.
const char* gzErrorText(gzFile gz) {
    int saved = errno;
    int code = 0;
    const char* text = gzerror(gz, &code);
    return code == Z_ERRNO ? strerror(saved) : text;
}

// Gzip copy of the log next to it. False (message printed, broken copy
// removed) when the copy is not whole, so a truncated file is never sent.
bool compressLogFile(const char* path, const std::string& gzPath) {
    FILE* in = fopen(path, "rb");
    if (!in) {
        SENDER_THREAD_ERROR(formatText("fopen: %s: %s", path, strerror(errno)));
        return false;
    }
    gzFile gz = gzopen(gzPath.c_str(), "wb");
    if (!gz) {
        SENDER_THREAD_ERROR(formatText("gzopen: %s: %s", gzPath.c_str(), strerror(errno)));
        fclose(in);
        return false;
    }
    bool whole = true;
    char block[COMPRESS_BLOCK];
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0) {
        if (gzwrite(gz, block, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            SENDER_THREAD_ERROR(formatText("gzwrite: %s: %s", gzPath.c_str(), gzErrorText(gz)));
            whole = false;
            break;
        }
    }
    if (whole && ferror(in)) {
        SENDER_THREAD_ERROR(formatText("fread: %s: %s", path, strerror(errno)));
        whole = false;
    }
    // Finishing the stream here, not in gzclose, keeps its error readable.
    if (whole && gzflush(gz, Z_FINISH) != Z_OK) {
        SENDER_THREAD_ERROR(formatText("gzwrite: %s: %s", gzPath.c_str(), gzErrorText(gz)));
        whole = false;
    }
    fclose(in);
    if (gzclose(gz) != Z_OK && whole) {
        SENDER_THREAD_ERROR(formatText("gzclose: %s: %s", gzPath.c_str(), strerror(errno)));
        whole = false;
    }
    if (!whole) unlink(gzPath.c_str());
    return whole;
}

// Handshake, then name, data, terminator and the reply read. The socket and
// the TLS objects stay with the caller.
void uploadOverTls(SSL* ssl, FILE* gzFile, const sender_struct* s, const std::string& gzPath) {
    ERR_clear_error();
    int connected = SSL_connect(ssl);
    if (connected != 1) {
        bool timedOut = isTimeout(ssl, connected);
        ERR_print_errors_fp(stderr);
        long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK)
            fprintf(stderr, "Server certificate not accepted: %s\n", X509_verify_cert_error_string(verdict));
        if (timedOut)
            SENDER_THREAD_ERROR(formatText("Timed out in the TLS handshake with %s after %d s", s->hostname,
                                  senderTimeoutSeconds));
        SENDER_THREAD_ERROR("SSL CONNECT Failed");
        return;
    }
    fprintf(stderr, "Connected with %s encryption\n", SSL_get_cipher(ssl));
    ShowCerts(ssl);

    std::string wireName = std::string(s->filenametoreceive) + ".gz";
    int written = SSL_write(ssl, wireName.data(), static_cast<int>(wireName.size()));
    if (written <= 0) {
        if (isTimeout(ssl, written)) {
            SENDER_THREAD_ERROR(formatText("Timed out sending %s to %s after %d s", wireName.c_str(), s->hostname,
                                  senderTimeoutSeconds));
            return;
        }
        fprintf(stderr, "There was an error in sending filename: %s\n", wireName.c_str());
    }

    // Counted as sent whether or not the write succeeds.
    long long sent = 0;
    char chunk[SEND_CHUNK];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, gzFile);
        if (n > 0) {
            written = SSL_write(ssl, chunk, static_cast<int>(n));
            sent += static_cast<long long>(n);
            if (written <= 0) {
                if (isTimeout(ssl, written)) {
                    SENDER_THREAD_ERROR(formatText("Timed out sending %s to %s after %d s", wireName.c_str(), s->hostname,
                                          senderTimeoutSeconds));
                    return;
                }
                SENDER_THREAD_ERROR(formatText("There was an error in writing a packet of %s", wireName.c_str()));
            }
        }
        if (n < sizeof chunk) {
            if (ferror(gzFile)) SENDER_THREAD_ERROR(formatText("Error reading compressed log file: %s", gzPath.c_str()));
            break;
        }
    }

    written = SSL_write(ssl, TERMINATOR, static_cast<int>(sizeof TERMINATOR - 1));
    if (written <= 0) {
        if (isTimeout(ssl, written)) {
            SENDER_THREAD_ERROR(formatText("Timed out sending %s to %s after %d s", wireName.c_str(), s->hostname,
                                  senderTimeoutSeconds));
            return;
        }
        fputs("There was an error in sending terminator\n", stderr);
    }

    char reply[REPLY_MAX + 1];
    int got = SSL_read(ssl, reply, static_cast<int>(REPLY_MAX));
    if (got > 0) {
        reply[got] = '\0';
    } else {
        if (isTimeout(ssl, got))
            SENDER_THREAD_ERROR(formatText("Timed out waiting for the reply of %s after %d s", s->hostname,
                                  senderTimeoutSeconds));
        reply[0] = '\0';
    }
    fprintf(stderr, "Client sends: %lld bytes; Server reports receiving: %s bytes\n", sent, reply);
}

}  // namespace

int randomSleepIntervalFrom(int value) {
    int r = value % RANDOM_SLEEP_RANGE;
    if (r < 0) r += RANDOM_SLEEP_RANGE;
    return r + 1;
}

std::string uploadNameFor(const std::string& machineID, const std::string& dateString, const std::string& shortName) {
    // The file's own name: a directory below logs/ (-f sub/rack7) stays on this machine.
    return machineID + "/" + dateString.substr(0, 4) + "/" + shortName.substr(shortName.rfind('/') + 1);
}

int portFromText(const char* text) {
    int port = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        port = port * 10 + (*p - '0');
        if (port > 65535) return 65536;  // stays out of range, never overflows
    }
    return port;
}

RC sendQLFLogFile(pthread_t* my_sender, std::string* serverhostname, std::string* serverportnum,
                  std::string* fileNameToSend, std::string* fileNameToSendShort, bool sendImmediately) {
    if (serverhostname->empty() || serverportnum->empty()) return RC_OK;

    auto* record = new SenderRecord;
    record->hostname = *serverhostname;
    record->portnum = *serverportnum;
    record->filetosend = *fileNameToSend;
    record->filenametoreceive =
        uploadNameFor(getQuarlaneMachineID(), getCurrentQuarlaneLogFileDateString(), *fileNameToSendShort);
    record->args = {record->hostname.data(), record->portnum.data(), record->filetosend.data(),
                    record->filenametoreceive.data(), 0};
    if (!sendImmediately) {
        srand(static_cast<unsigned>(time(nullptr)));
        record->args.randomSleepInterval = randomSleepIntervalFrom(rand());
    }

    int rc = pthread_create(my_sender, nullptr, file_sender_thread, &record->args);
    if (rc != 0) {
        ERROR_LINE(formatText("Return code from pthread_create() is %d\n", rc));
        delete record;
        return RC_OK;
    }
    rc = pthread_join(*my_sender, nullptr);
    if (rc != 0) {
        ERROR_LINE(formatText("Return code from pthread_join() is %d\n", rc));
        // The thread may still be using the record: it is left to it rather
        // than freed under it.
        return RC_OK;
    }
    delete record;
    return RC_OK;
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

    std::string gzPath = std::string(s->filetosend) + ".gz";
    if (!compressLogFile(s->filetosend, gzPath)) return nullptr;

    FILE* gzFile = fopen(gzPath.c_str(), "rb");
    if (!gzFile) {
        ERROR_LINE(formatText("File filetosend: '%s' could not be opened", gzPath.c_str()));
        return nullptr;
    }

    // A context, a name or a connection that fails gives up this upload only:
    // the files stay and the daemon goes on measuring; nothing is retried.
    SSL* ssl = nullptr;
    int server = -1;
    SSL_CTX* ctx = InitCTX();
    if (ctx) server = OpenConnection(s->hostname, portFromText(s->portnum));
    if (server >= 0) {
        ssl = SSL_new(ctx);
        if (!ssl) ERR_print_errors_fp(stderr);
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
        // The socket is closed without a TLS closure exchange.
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
    // The system's store (SSL_CERT_FILE and SSL_CERT_DIR when set) ...
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_print_errors_fp(stderr);
    // ... plus the collector's own authority, handed out by its administrator.
    // A file that is there but unusable is reported; the handshake then still
    // verifies against the rest.
    if (access(QUARL_COLLECTOR_CA_FILE, F_OK) == 0 &&
        SSL_CTX_load_verify_locations(ctx, QUARL_COLLECTOR_CA_FILE, nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        ERROR_LINE(formatText("Couldn't load the certificates of %s", QUARL_COLLECTOR_CA_FILE));
    }
    return ctx;
}

int OpenConnection(const char* hostname, int port) {
    if (port < 1 || port > 65535) {
        ERROR_LINE(formatText("Server port %d is out of range (1 to 65535)", port));
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(hostname, nullptr, &hints, &addresses);
    if (resolved != 0) {
        fprintf(stderr, "%s: %s\n", hostname, resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved));
        return -1;
    }
    sockaddr_in address;
    memcpy(&address, addresses->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(addresses);

    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0) {
        fprintf(stderr, "%s: %s\n", hostname, strerror(errno));
        return -1;
    }
    // Non-blocking connect, bounded by the timeout.
    if (connect(sd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            fprintf(stderr, "%s: %s\n", hostname, strerror(errno));
            close(sd);
            return -1;
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += senderTimeoutSeconds;
        pollfd waiting = {sd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&waiting, 1, millisecondsLeft(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            ERROR_LINE(formatText("Timed out connecting to %s port %d after %d s", hostname, port,
                                  senderTimeoutSeconds));
            close(sd);
            return -1;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        if (ready < 0) failure = errno;
        else if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
        if (failure != 0) {
            fprintf(stderr, "%s: %s\n", hostname, strerror(failure));
            close(sd);
            return -1;
        }
    }
    // Blocking again for the TLS library, every read and write bounded.
    fcntl(sd, F_SETFL, fcntl(sd, F_GETFL) & ~O_NONBLOCK);
    timeval bound{senderTimeoutSeconds, 0};
    setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return sd;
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
