#include "collector/collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "collector/clientrevocation.h"
#include "collector/collectorlog.h"
#include "collector/connectionslots.h"
#include "collector/framing.h"
#include "collector/listensocket.h"
#include "collector/metrics.h"
#include "collector/metricsserver.h"
#include "collector/peeridentity.h"
#include "collector/storagebackend.h"
#include "layout/uploadname.h"
#include "layout/uploadprotocol.h"
#include "layout/wholenumber.h"
#include "objectstore/s3.h"
#include "objectstore/s3storage.h"
#include "tls/tlsstep.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t NAME_READ_MAX = 1024;  // the name is the first record, read once
constexpr size_t DATA_READ_MAX = 16384;

// The store's and the reply's bounds after the end marker are the upload
// protocol's (layout/uploadprotocol.h), chosen against the sender's wait.
constexpr int STORE_SECONDS = COLLECTOR_STORE_SECONDS;
constexpr int REPLY_SECONDS = COLLECTOR_REPLY_SECONDS;

// Lines that anyone who reaches the port can cause: at most this many in
// full per interval, then one line of counts.
constexpr auto LIMITED_LINE_INTERVAL = std::chrono::seconds(10);
constexpr int LIMITED_LINES_PER_INTERVAL = 10;

// The TLS library's queued errors of this thread as one text.
std::string tlsErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "connection closed" : text;
}

// What every connection's thread shares; it outlives them all.
struct Server {
    const CollectorOptions& options;
    StorageBackend& storage;
    ConnectionSlots& slots;
    CollectorLog& log;
    CollectorMetrics& metrics;
};

// One TLS operation on the non-blocking socket (the one SSL is set on),
// waiting in poll for as long as the connection's deadline allows. Returns
// the operation's result, -1 when it failed; sets *timedOut when the
// deadline passed first.
template <typename Operation>
int withDeadline(SSL* ssl, int /* fd */, Clock::time_point deadline, bool* timedOut, Operation operation) {
    int result = 0;
    TlsStep step = runTlsStep(ssl, deadline, operation, &result);
    if (step == TlsStep::TimedOut) *timedOut = true;
    return step == TlsStep::Done ? result : -1;
}

// Receives one upload after the handshake; it is stored under its name only
// when the terminator has arrived, and the reply follows only once it is
// stored.
void receiveUpload(SSL* ssl, int fd, const std::string& peer, Clock::time_point deadline, const Server& server) {
    const CollectorOptions& options = server.options;
    CollectorLog& log = server.log;
    CollectorMetrics& metrics = server.metrics;
    bool timedOut = false;
    char nameBuffer[NAME_READ_MAX];
    int n = withDeadline(ssl, fd, deadline, &timedOut,
                         [&] { return SSL_read(ssl, nameBuffer, static_cast<int>(sizeof nameBuffer)); });
    if (n <= 0) {
        log.line(peer, "refused: no upload name (" + (timedOut ? std::string("timed out") : tlsErrors()) + ")");
        metrics.refuse(timedOut ? Refusal::Timeout : Refusal::Incomplete);
        return;
    }
    std::string_view wireName(nameBuffer, static_cast<size_t>(n));
    UploadName name;
    std::string reason;
    if (!checkUploadName(wireName, &name, &reason)) {
        log.line(peer, "refused " + printable(wireName) + ": " + reason);
        metrics.refuse(Refusal::Name);
        return;
    }
    std::string shownName = std::string(wireName);
    if (options.clientAuth && !certificateSpeaksFor(SSL_get0_peer_certificate(ssl), name.machine)) {
        std::string identities;
        for (const std::string& identity : certificateIdentities(SSL_get0_peer_certificate(ssl)))
            identities += (identities.empty() ? "" : ", ") + printable(identity);
        log.line(peer, "refused " + shownName + ": the client certificate is for " +
                           (identities.empty() ? std::string("no machine") : identities) + ", not " + name.machine);
        metrics.refuse(Refusal::Identity);
        return;
    }

    std::string why;
    std::unique_ptr<PendingUpload> pending = server.storage.begin(name, &why);
    if (!pending) {
        log.line(peer, "refused " + shownName + ": " + why);
        metrics.refuse(Refusal::Store);
        return;
    }

    TerminatorScanner scanner;
    std::string failure;
    char buffer[DATA_READ_MAX];
    std::string data;
    Refusal refusal = Refusal::Store;  // a write or the store failed, unless set below
    for (;;) {
        n = withDeadline(ssl, fd, deadline, &timedOut,
                         [&] { return SSL_read(ssl, buffer, static_cast<int>(sizeof buffer)); });
        if (n <= 0) {
            failure = timedOut ? "timed out after " + std::to_string(options.timeoutSeconds) + " s"
                               : "connection ended before the terminator (" + tlsErrors() + ")";
            refusal = timedOut ? Refusal::Timeout : Refusal::Incomplete;
            break;
        }
        metrics.received(n);
        data.clear();
        bool ended = scanner.feed(std::string_view(buffer, static_cast<size_t>(n)), &data);
        if (scanner.dataBytes() > options.maxBytes) {
            failure = "more than " + std::to_string(options.maxBytes) + " bytes";
            refusal = Refusal::Size;
            break;
        }
        if (!pending->write(data, &failure)) break;
        if (ended) break;
    }
    Clock::time_point ended = Clock::now();
    Clock::time_point senderWaitsUntil = ended + std::chrono::seconds(REPLY_SECONDS);
    if (failure.empty()) {
        bool stored = pending->commit(std::min(deadline, ended + std::chrono::seconds(STORE_SECONDS)), &failure);
        metrics.storeRequest(Clock::now() - ended, stored);
    }
    pending.reset();  // what was kept aside goes, stored or not
    if (!failure.empty()) {
        log.line(peer, "refused " + shownName + ": " + failure + "; nothing stored");
        metrics.refuse(refusal);
        return;
    }
    if (Clock::now() >= senderWaitsUntil) {
        // Only when this host itself stalled the thread past the store's
        // bound: the sender has stopped waiting and sends the day again,
        // which then replaces what is stored now.
        log.line(peer, "no reply for " + shownName + ": storing it ended after the sender stopped waiting");
        metrics.refuse(Refusal::Timeout);  // for the sender it failed: it sends the day again
        return;
    }

    long long received = scanner.dataBytes();
    log.line(peer, "stored " + shownName + " (" + std::to_string(received) + " bytes)");
    metrics.stored();
    std::string reply = std::to_string(received);
    if (withDeadline(ssl, fd, std::min(deadline, senderWaitsUntil), &timedOut,
                     [&] { return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())); }) <= 0)
        log.line(peer, "reply for " + shownName + " not sent: " + (timedOut ? std::string("timed out") : tlsErrors()));
    else
        SSL_shutdown(ssl);  // close_notify, without waiting for the client's
}

// The TLS handshake, then the upload. The connection holds a handshake place
// until its handshake is done and a serving slot from then on; lines that a
// client without a finished handshake causes go through the limiter.
void serveConnection(SSL* ssl, int fd, std::string peer, long long ticket, const Server* server) {
    const CollectorOptions& options = server->options;
    CollectorLog& log = server->log;
    CollectorMetrics& metrics = server->metrics;
    GaugeHold connection(metrics.inHandshake);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    ClientRefusal refusal;
    SSL_set_app_data(ssl, &refusal);
    auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    auto handshakeDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(options.handshakeTimeoutSeconds));
    bool timedOut = false;
    bool handshaken = withDeadline(ssl, fd, handshakeDeadline, &timedOut, [&] { return SSL_accept(ssl); }) == 1;
    std::string why;
    if (!handshaken) {
        metrics.refuse(Refusal::Handshake);
        std::string errors = tlsErrors();
        // A dropped handshake was logged when it was dropped.
        if (!server->slots.release(ticket)) {
            if (timedOut) log.limitedLine(peer, "handshake failed", "handshake failed: timed out");
            else if (refusal.revoked)
                log.limitedLine(peer, "refused", "refused: " + refusal.reason);
            else
                log.limitedLine(peer, "handshake failed",
                                "handshake failed: " + (refusal.reason.empty() ? errors : refusal.reason));
        }
    } else if (!server->slots.startServing(ticket, &why)) {
        metrics.refuse(why.empty() ? Refusal::Handshake : Refusal::Slots);
        if (!why.empty()) log.limitedLine(peer, "refused", "refused: " + why);
        server->slots.release(ticket);
    } else {
        connection.moveTo(metrics.beingServed);
        receiveUpload(ssl, fd, peer, deadline, *server);
        server->slots.release(ticket);
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

// The peer's address without its port: connections are counted per host.
std::string hostText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, host, sizeof host);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, host, sizeof host);
    return host;
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    std::string text = "[";  // appends: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + ...
    text += host;
    text += "]:";
    text += std::to_string(port);
    return text;
}

SSL_CTX* makeServerContext(const CollectorOptions& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Asks every client for a certificate signed by the client CA and refuses the
// handshake without one; why a certificate was refused is recorded for the
// log line.
bool requireClientCertificates(SSL_CTX* ctx, const std::string& caFile, bool checkRevocation) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
        return false;
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, recordClientRefusal);
    // Each connection gets the store with the lists in force; the flag here
    // too, so that no handshake can be verified without them.
    if (checkRevocation) X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK);
    return true;
}

}  // namespace

std::string collectorUsage() {
    return "Usage: quarl-collector --cert FILE --key FILE --port N --storage DIR (--client-ca FILE | --no-client-auth)\n"
           "                       [--listen ADDRESS] [--timeout SECONDS] [--handshake-timeout SECONDS]\n"
           "                       [--max-bytes N] [--max-clients N] [--max-handshakes N] [--max-per-peer N]\n"
           "                       [--client-crl FILE] [--metrics-listen ADDRESS:PORT]\n"
           "       quarl-collector ... --storage s3://BUCKET --s3-endpoint URL --spool DIR\n"
           "                       [--s3-region REGION] [--s3-credentials FILE] [--s3-ca FILE]\n"
           "  --cert FILE        server certificate (PEM, may include the chain)\n"
           "  --key FILE         private key of the certificate (PEM)\n"
           "  --client-ca FILE   CA (PEM) that signs the machines' client certificates; a machine\n"
           "                     may upload only under the name its certificate is for\n"
           "  --client-crl FILE  revocation lists (PEM) of the client CA: a revoked machine is refused;\n"
           "                     read again when the file changes\n"
           "  --no-client-auth   take uploads from any TLS client for any machine (warned about)\n"
           "  --listen ADDRESS   numeric IPv4 or IPv6 address to listen on (default 0.0.0.0)\n"
           "  --port N           TCP port; 0 picks a free one (printed on start)\n"
           "  --storage DIR      existing directory; uploads are stored as DIR/MACHINE/YEAR/FILE.gz\n"
           "  --storage s3://BUCKET  an S3 bucket instead; uploads are stored as objects MACHINE/YEAR/FILE.gz\n"
           "  --s3-endpoint URL  the store, https://HOST[:PORT] (http:// for a store on loopback)\n"
           "  --s3-region REGION  the region the requests are signed for (default us-east-1)\n"
           "  --s3-credentials FILE  credentials file (mode 0600); default: the environment's\n"
           "                     AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY\n"
           "  --s3-ca FILE       CAs (PEM) of the store's certificate instead of the system's\n"
           "  --spool DIR        existing directory of this collector alone (never shared), for uploads on\n"
           "                     their way to the bucket: at most --max-bytes per connection; leftovers\n"
           "                     of a crash removed at start\n"
           "  --timeout SECONDS  limit of one connection, handshake to reply (default 120)\n"
           "  --handshake-timeout SECONDS  limit of the TLS handshake (default 10)\n"
           "  --max-bytes N      largest upload accepted, in bytes (default 1073741824)\n"
           "  --max-clients N    connections served at once after their TLS handshake (default 16)\n"
           "  --max-handshakes N  TLS handshakes at once (default 64); when all are taken the oldest\n"
           "                     unfinished one is dropped for the new connection\n"
           "  --max-per-peer N   connections at once from one address, handshakes included (default 4)\n"
           "  --metrics-listen ADDRESS:PORT  serve metrics for Prometheus over plain HTTP at\n"
           "                     http://ADDRESS:PORT/metrics (IPv6 as [ADDRESS]:PORT; port 0 picks a free\n"
           "                     one, printed on start); for loopback or a scrape network\n";
}

namespace {

// The storage options checked against each other: a bucket's options only
// with a bucket, and those it needs.
bool checkStorageOptions(const std::string& storage, CollectorOptions* options, std::string* error) {
    std::string why;
    S3StorageFault fault =
        checkS3Storage(storage, options->s3, !options->spoolDir.empty(), &options->bucket, &why);
    // The spool is as needed as the endpoint, and missed before a bad endpoint.
    if (looksLikeS3Url(storage) && options->spoolDir.empty() &&
        (fault == S3StorageFault::NONE || fault == S3StorageFault::INVALID_ENDPOINT))
        fault = S3StorageFault::NO_ENDPOINT;
    switch (fault) {
    case S3StorageFault::NONE:
        break;
    case S3StorageFault::STRAY_OPTION:
        *error = "--s3-endpoint, --s3-region, --s3-credentials, --s3-ca and --spool go only with --storage "
                 "s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_BUCKET:
        *error = "invalid bucket in --storage " + storage + " (3 to 63 of a-z, 0-9, '.' and '-')";
        return false;
    case S3StorageFault::NO_ENDPOINT:
        *error = "--s3-endpoint and --spool are required with --storage s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_ENDPOINT:
        *error = "invalid value for --s3-endpoint: " + why;
        return false;
    }
    if (!looksLikeS3Url(storage)) options->storageDir = storage;
    return true;
}

}  // namespace

bool parseCollectorOptions(const std::vector<std::string>& args, CollectorOptions* options, std::string* error) {
    std::string storage;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--no-client-auth") {
            options->clientAuth = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected argument " + option;
            return false;
        }
        const std::string& value = args[++i];
        long long number = 0;
        if (option == "--cert") {
            options->certFile = value;
        } else if (option == "--key") {
            options->keyFile = value;
        } else if (option == "--listen") {
            options->listenAddress = value;
        } else if (option == "--storage") {
            storage = value;
        } else if (std::string* text = option == "--s3-endpoint"      ? &options->s3.endpoint
                                       : option == "--s3-region"      ? &options->s3.region
                                       : option == "--s3-credentials" ? &options->s3.credentialsFile
                                       : option == "--s3-ca"          ? &options->s3.caFile
                                       : option == "--spool"          ? &options->spoolDir
                                       : option == "--metrics-listen" ? &options->metricsListen
                                                                      : nullptr) {
            *text = value;
        } else if (option == "--client-ca") {
            options->clientCaFile = value;
        } else if (option == "--client-crl") {
            options->clientCrlFile = value;
        } else if (int* setting = option == "--port"                ? &options->port
                                  : option == "--timeout"           ? &options->timeoutSeconds
                                  : option == "--handshake-timeout" ? &options->handshakeTimeoutSeconds
                                  : option == "--max-clients"       ? &options->maxClients
                                  : option == "--max-handshakes"    ? &options->maxHandshakes
                                  : option == "--max-per-peer"      ? &options->maxPerPeer
                                                                    : nullptr) {
            long long min = option == "--port" ? 0 : 1;
            long long max = option == "--port" ? 65535 : option.find("timeout") != std::string::npos ? 86400 : 10000;
            if (!parseWholeNumber(value, min, max, &number)) {
                *error = "invalid value for " + option + ": " + value;
                return false;
            }
            *setting = static_cast<int>(number);
        } else if (option == "--max-bytes") {
            if (!parseWholeNumber(value, 1, 1LL << 50, &number)) {
                *error = "invalid value for " + option + ": " + value;
                return false;
            }
            options->maxBytes = number;
        } else {
            *error = "unknown option " + option;
            return false;
        }
    }
    if (options->certFile.empty() || options->keyFile.empty() || options->port < 0 || storage.empty()) {
        *error = "--cert, --key, --port and --storage are required";
        return false;
    }
    if (std::string why; !options->metricsListen.empty() && !isValidListenAddress(options->metricsListen, &why)) {
        *error = "invalid value for --metrics-listen: " + why;
        return false;
    }
    if (options->clientAuth == options->clientCaFile.empty()) {
        *error = options->clientAuth ? "--client-ca is required (or --no-client-auth to take uploads from anyone)"
                                     : "--client-ca and --no-client-auth exclude each other";
        return false;
    }
    if (!options->clientAuth && !options->clientCrlFile.empty()) {
        *error = "--client-crl goes only with --client-ca";
        return false;
    }
    return checkStorageOptions(storage, options, error);
}

namespace {

// Milliseconds from now to DUE for poll, at most a second: connections'
// threads may hold lines back while the accepting thread waits, and their
// counts are due an interval after the first of them.
int pollWait(LogClock::time_point due) {
    if (due == LogClock::time_point::max()) return 1000;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - LogClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

// Accepts connections for ever: each admitted one is served on a thread of
// its own.
void acceptConnections(int listener, SSL_CTX* ctx, ClientRevocation* revocation, Server& server) {
    CollectorLog& log = server.log;
    for (;;) {
        pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, pollWait(log.flush())) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                log.limitedLine("-", "accept failed", std::string("accept failed: ") + strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        std::string shown = addressText(peer);
        Admission admission = server.slots.admit(hostText(peer), shown, fd);
        if (!admission.dropped.empty())
            log.limitedLine(admission.dropped, "handshake dropped",
                            "handshake dropped: the oldest of " + std::to_string(server.options.maxHandshakes) +
                                " unfinished handshakes, for a newer connection");
        if (admission.ticket == 0) {
            server.metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", "refused: " + admission.why);
            close(fd);
            continue;
        }
        if (revocation) {
            std::string changed = revocation->refresh();
            if (!changed.empty()) log.line("-", changed);
        }
        SSL* ssl = SSL_new(ctx);
        if (ssl && revocation && SSL_set1_verify_cert_store(ssl, revocation->store()) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (!ssl) {
            server.metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", "refused: " + tlsErrors());
            server.slots.release(admission.ticket);
            close(fd);
            continue;
        }
        try {
            std::thread(serveConnection, ssl, fd, shown, admission.ticket, &server).detach();
        } catch (const std::system_error& failure) {
            // Out of threads (RLIMIT_NPROC, memory): this connection is
            // refused, the ones being served go on.
            server.metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", std::string("refused: cannot start a thread: ") + failure.what());
            SSL_free(ssl);
            server.slots.release(admission.ticket);
            close(fd);
        }
    }
}

}  // namespace

int runCollector(const CollectorOptions& options) {
    // A client that drops its connection must not end the server.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<StorageBackend> storage;
    if (options.bucket.empty()) {
        storage = openDirectoryStorage(options.storageDir, &error);
    } else {
        BucketStorageSettings bucket;
        bucket.store = s3SettingsFor(options.bucket, options.s3);
        bucket.credentialsFile = options.s3.credentialsFile;
        bucket.spoolDir = options.spoolDir;
        storage = openBucketStorage(bucket, &error);
    }
    if (!storage) {
        fprintf(stderr, "quarl-collector: %s\n", error.c_str());
        return 1;
    }
    SSL_CTX* ctx = makeServerContext(options);
    if (!ctx) {
        fprintf(stderr, "quarl-collector: cannot use %s and %s: %s\n", options.certFile.c_str(),
                options.keyFile.c_str(), tlsErrors().c_str());
        return 1;
    }
    bool checkRevocation = !options.clientCrlFile.empty();
    if (options.clientAuth && !requireClientCertificates(ctx, options.clientCaFile, checkRevocation)) {
        fprintf(stderr, "quarl-collector: cannot use the client CA %s: %s\n", options.clientCaFile.c_str(),
                tlsErrors().c_str());
        SSL_CTX_free(ctx);
        return 1;
    }
    std::unique_ptr<ClientRevocation> revocation;
    std::string revocationSummary;
    if (checkRevocation) {
        revocation = std::make_unique<ClientRevocation>();
        if (!revocation->load(options.clientCaFile, options.clientCrlFile, &revocationSummary, &error)) {
            fprintf(stderr, "quarl-collector: %s\n", error.c_str());
            SSL_CTX_free(ctx);
            return 1;
        }
    }
    if (!options.clientAuth)
        fprintf(stderr,
                "quarl-collector: warning: client authentication is off (--no-client-auth): any TLS client may "
                "store files for any machine\n");
    int listener = listenOnAddress(options.listenAddress, options.port, 64, false, &error);
    if (listener < 0) {
        fprintf(stderr, "quarl-collector: cannot listen on %s\n", error.c_str());
        SSL_CTX_free(ctx);
        return 1;
    }
    CollectorLog log(stdout, LineLimiter(LIMITED_LINE_INTERVAL, LIMITED_LINES_PER_INTERVAL));
    CollectorMetrics metrics;
    std::unique_ptr<MetricsServer> metricsServer;
    if (!options.metricsListen.empty() &&
        !(metricsServer = serveCollectorMetrics(options.metricsListen, metrics, &error))) {
        fprintf(stderr, "quarl-collector: cannot serve metrics on %s\n", error.c_str());
        close(listener);
        SSL_CTX_free(ctx);
        return 1;
    }
    // No upload runs yet: every temporary file is one a crash cut off.
    for (const std::string& path : storage->removeLeftovers())
        log.line("-", "removed the leftover temporary file " + path);
    if (revocation) log.line("-", "client CRL " + options.clientCrlFile + ": " + revocationSummary);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    if (metricsServer) log.text("Serving metrics on http://" + metricsServer->address() + "/metrics");
    log.text("Listening on " + addressText(bound));

    ConnectionSlots slots({options.maxClients, options.maxHandshakes, options.maxPerPeer});
    Server server{options, *storage, slots, log, metrics};
    acceptConnections(listener, ctx, revocation.get(), server);
    return 1;  // not reached: the collector serves until it is ended
}
