#include "collector/collector.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/acceptloop.h"
#include "collector/clientrevocation.h"
#include "collector/collectorlog.h"
#include "collector/connectionslots.h"
#include "collector/descriptorlimit.h"
#include "collector/framing.h"
#include "collector/listensocket.h"
#include "collector/machinemetrics.h"
#include "collector/metrics.h"
#include "collector/metricsserver.h"
#include "collector/namebounds.h"
#include "collector/peeraddress.h"
#include "collector/peeridentity.h"
#include "collector/servertls.h"
#include "collector/storagebackend.h"
#include "layout/notificationcopy.h"
#include "layout/uploadname.h"
#include "layout/uploadprotocol.h"
#include "objectstore/s3.h"
#include "objectstore/s3storage.h"
#include "tls/tlsstep.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t NAME_READ_MAX = 1024;  // the name is the first record, read once
constexpr size_t DATA_READ_MAX = 16384;
// Data bytes gathered before each write to the upload's file: 64 of a
// sender's 1 KiB records in one write call instead of 64.
constexpr size_t WRITE_CHUNK = 64 * 1024;

// The store's and the reply's bounds after the end marker are the upload
// protocol's (layout/uploadprotocol.h), chosen against the sender's wait.
constexpr int STORE_SECONDS = COLLECTOR_STORE_SECONDS;
constexpr int REPLY_SECONDS = COLLECTOR_REPLY_SECONDS;

// Lines that connections can cause: at most this many in full per
// interval, then one line of counts. Stored copies have a budget of their
// own, so that a flood of refusals does not hide them, nor they the
// refusals; more than 100 stored a second are counted, not logged one by one.
constexpr auto LIMITED_LINE_INTERVAL = std::chrono::seconds(10);
constexpr int LIMITED_LINES_PER_INTERVAL = 10;
constexpr int STORED_LINES_PER_INTERVAL = 1000;
const char* const STORED_KIND = "stored";
const char* const REFUSED_KIND = "refused";

// What every connection's thread shares; it outlives them all.
struct Server {
    const CollectorOptions& options;
    StorageBackend& storage;
    ConnectionSlots& slots;
    CollectorLog& log;
    CollectorMetrics& metrics;
    UploadNameBounds& names;
    ClientRevocation* revocation;  // null without --client-crl
    MachineMetrics* machines;  // null without --metrics-per-machine
    const CheckedResumption& resumption;
};

// One TLS operation on the non-blocking socket (the one SSL is set on),
// waiting in poll for as long as the connection's deadline allows. Returns
// the operation's result, -1 when it failed; sets *timedOut when the
// deadline passed first.
int withDeadline(SSL* ssl, Clock::time_point deadline, bool* timedOut, const std::function<int()>& operation) {
    int result = 0;
    TlsStep step = runTlsStep(ssl, deadline, operation, &result);
    if (step == TlsStep::TimedOut) *timedOut = true;
    return step == TlsStep::Done ? result : -1;
}

// Receives one upload after the handshake; it is stored under its name only
// when the terminator has arrived, and the reply follows only once it is
// stored.
void receiveUpload(SSL* ssl, const std::string& peer, Clock::time_point deadline, const Server& server) {
    const CollectorOptions& options = server.options;
    CollectorLog& log = server.log;
    CollectorMetrics& metrics = server.metrics;
    bool timedOut = false;
    char nameBuffer[NAME_READ_MAX];
    // The name follows the handshake at once: a client that holds its slot
    // without sending one is let go after the handshake's bound, not after
    // the whole connection's.
    auto nameDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(options.handshakeTimeoutSeconds));
    int n = withDeadline(ssl, nameDeadline, &timedOut,
                         [&] { return SSL_read(ssl, nameBuffer, static_cast<int>(sizeof nameBuffer)); });
    if (n <= 0) {
        log.limitedLine(peer, REFUSED_KIND,
                        "refused: no upload name (" + (timedOut ? std::string("timed out") : tlsErrors()) + ")");
        metrics.refuse(timedOut ? Refusal::Timeout : Refusal::Incomplete);
        return;
    }
    std::string_view wireName(nameBuffer, static_cast<size_t>(n));
    UploadName name;
    std::string reason;
    if (!checkUploadName(wireName, &name, &reason)) {
        log.limitedLine(peer, REFUSED_KIND, "refused " + printable(wireName) + ": " + reason);
        metrics.refuse(Refusal::Name);
        return;
    }
    std::string shownName = std::string(wireName);
    if (options.clientAuth && !certificateSpeaksFor(SSL_get0_peer_certificate(ssl), name.machine)) {
        std::string identities;
        for (const std::string& identity : certificateIdentities(SSL_get0_peer_certificate(ssl)))
            identities += (identities.empty() ? "" : ", ") + printable(identity);
        log.limitedLine(peer, REFUSED_KIND,
                        "refused " + shownName + ": the client certificate is for " +
                            (identities.empty() ? std::string("no machine") : identities) + ", not " + name.machine);
        metrics.refuse(Refusal::Identity);
        return;
    }
    if (!server.names.admit(name, utcDayOf(time(nullptr)), &reason)) {
        log.limitedLine(peer, REFUSED_KIND, "refused " + shownName + ": " + reason);
        metrics.refuse(Refusal::Name);
        return;
    }

    std::string why;
    std::unique_ptr<PendingUpload> pending = server.storage.begin(name, &why);
    if (!pending) {
        log.limitedLine(peer, REFUSED_KIND, "refused " + shownName + ": " + why);
        metrics.refuse(Refusal::Store);
        return;
    }

    // A notification copy's bytes, kept for the metrics per machine (bounded).
    const bool notificationCopy = server.machines && isNotificationCopyUpload(name);
    bool keepCopy = notificationCopy;
    std::string copyBytes;
    TerminatorScanner scanner;
    std::string failure;
    char buffer[DATA_READ_MAX];
    // The data received since the last write: a sender's 1 KiB records are
    // written WRITE_CHUNK at a time, not one write call each. Bounded, so a
    // slot holds at most the chunk and one read besides its stack.
    std::string data;
    data.reserve(WRITE_CHUNK + DATA_READ_MAX);
    Refusal refusal = Refusal::Store;  // a write or the store failed, unless set below
    for (;;) {
        n = withDeadline(ssl, deadline, &timedOut,
                         [&] { return SSL_read(ssl, buffer, static_cast<int>(sizeof buffer)); });
        if (n <= 0) {
            failure = timedOut ? "timed out after " + std::to_string(options.timeoutSeconds) + " s"
                               : "connection ended before the terminator (" + tlsErrors() + ")";
            refusal = timedOut ? Refusal::Timeout : Refusal::Incomplete;
            break;
        }
        metrics.received(n);
        const size_t before = data.size();
        bool ended = scanner.feed(std::string_view(buffer, static_cast<size_t>(n)), &data);
        if (scanner.dataBytes() > options.maxBytes) {
            failure = "more than " + std::to_string(options.maxBytes) + " bytes";
            refusal = Refusal::Size;
            break;
        }
        if (keepCopy) {
            keepCopy = copyBytes.size() + (data.size() - before) <= MAX_NOTIFICATION_COPY_GZIP_BYTES;
            if (keepCopy) copyBytes.append(data, before);
        }
        // Whatever is kept is written before the upload is stored; an upload
        // that fails before its end stores nothing, written or not.
        if (ended || data.size() >= WRITE_CHUNK) {
            if (!pending->write(data, &failure)) break;
            data.clear();
        }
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
        log.limitedLine(peer, REFUSED_KIND, "refused " + shownName + ": " + failure + "; nothing stored");
        metrics.refuse(refusal);
        return;
    }
    if (Clock::now() >= senderWaitsUntil) {
        // Only when this host itself stalled the thread past the store's
        // bound: the sender has stopped waiting and sends the day again,
        // which then replaces what is stored now.
        log.limitedLine(peer, REFUSED_KIND,
                        "no reply for " + shownName + ": storing it ended after the sender stopped waiting");
        metrics.refuse(Refusal::Timeout);  // for the sender it failed: it sends the day again
        return;
    }

    long long received = scanner.dataBytes();
    log.limitedLine(peer, STORED_KIND, "stored " + shownName + " (" + std::to_string(received) + " bytes)");
    metrics.stored();
    if (server.machines) {
        NotificationCopy copy;
        bool counted = keepCopy && parseNotificationCopyBytes(copyBytes, &copy, nullptr);
        server.machines->stored(name.machine, static_cast<long long>(time(nullptr)), notificationCopy,
                                counted ? &copy : nullptr);
    }
    std::string reply = std::to_string(received);
    if (withDeadline(ssl, std::min(deadline, senderWaitsUntil), &timedOut,
                     [&] { return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())); }) <= 0)
        log.limitedLine(peer, "reply not sent",
                        "reply for " + shownName + " not sent: " + (timedOut ? std::string("timed out") : tlsErrors()));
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
    if (ClientRevocation* revocation = server->revocation) {
        // The list file is looked at here, not on the accepting thread.
        std::string changed = revocation->refresh();
        if (!changed.empty()) log.line("-", changed);  // the operator's doing, once per change
        if (!revocation->applyTo(ssl)) {
            metrics.refuse(Refusal::Slots);
            log.limitedLine(peer, REFUSED_KIND, "refused: " + tlsErrors());
            server->slots.release(ticket);
            SSL_free(ssl);
            ERR_clear_error();
            close(fd);
            return;
        }
    }
    auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    auto handshakeDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(options.handshakeTimeoutSeconds));
    bool timedOut = false;
    bool handshaken = withDeadline(ssl, handshakeDeadline, &timedOut,
                                   [&] { return serverAccept(ssl, server->resumption); }) == 1;
    if (handshaken) metrics.handshaken(SSL_session_reused(ssl) == 1);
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
    } else if (!server->slots.startServing(ticket, certificateFingerprint(SSL_get0_peer_certificate(ssl)), &why)) {
        metrics.refuse(why.empty() ? Refusal::Handshake : Refusal::Slots);
        if (!why.empty()) log.limitedLine(peer, "refused", "refused: " + why);
        server->slots.release(ticket);
    } else {
        connection.moveTo(metrics.beingServed);
        receiveUpload(ssl, peer, deadline, *server);
        server->slots.release(ticket);
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

}  // namespace

int runCollector(const CollectorOptions& options) {
    // A client that drops its connection must not end the server.
    signal(SIGPIPE, SIG_IGN);
    if (!descriptorLimitHolds(options.maxClients, options.maxHandshakes, stderr)) return 1;

    std::string error;
    std::unique_ptr<StorageBackend> storage;
    if (options.bucket.empty()) {
        storage = openDirectoryStorage(options.storageDir, &error);
    } else {
        BucketStorageSettings bucket;
        bucket.store = s3SettingsFor(options.bucket, options.s3);
        bucket.credentialsFile = options.s3.credentialsFile;
        bucket.spoolDir = options.spoolDir;
        bucket.keptConnections = options.maxClients;
        storage = openBucketStorage(bucket, &error);
    }
    if (!storage) {
        fprintf(stderr, "quarl-collector: %s\n", error.c_str());
        return 1;
    }
    CheckedResumption resumption;
    SSL_CTX* ctx = makeServerContext(options.certFile, options.keyFile, resumption, options.tlsGroups);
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
    int listener = listenOnAddress(options.listenAddress, options.port, UPLOAD_LISTEN_BACKLOG, false, &error);
    if (listener < 0) {
        fprintf(stderr, "quarl-collector: cannot listen on %s\n", error.c_str());
        SSL_CTX_free(ctx);
        return 1;
    }
    CollectorLog log(stdout, LineLimiter(LIMITED_LINE_INTERVAL, LIMITED_LINES_PER_INTERVAL,
                                         {{STORED_KIND, STORED_LINES_PER_INTERVAL}}));
    CollectorMetrics metrics;
    std::unique_ptr<MachineMetrics> machines;
    if (options.metricsPerMachine) {
        machines = std::make_unique<MachineMetrics>();
        // What the storage holds, for ten seconds at most; a bucket's machines
        // appear as they upload.
        if (options.bucket.empty())
            readStoredMachines(options.storageDir, Clock::now() + std::chrono::seconds(10),
                               static_cast<long long>(time(nullptr)), *machines);
    }
    std::unique_ptr<MetricsServer> metricsServer;
    if (!options.metricsListen.empty() &&
        !(metricsServer = machines ? serveCollectorMetricsWithMachines(options.metricsListen, metrics, *machines, &error)
                                   : serveCollectorMetrics(options.metricsListen, metrics, &error))) {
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

    SlotLimits limits;
    limits.serving = options.maxClients;
    limits.handshakes = options.maxHandshakes;
    limits.perPeer = options.maxPerPeer;
    limits.perNetwork = networkLimitFor(options.maxHandshakes);
    ConnectionSlots slots(limits);
    NameBoundsLimits nameLimits;
    nameLimits.maxDayAge = options.maxDayAge;
    nameLimits.namesPerDay = options.maxNamesPerDay;
    UploadNameBounds names(nameLimits);
    Server server{options, *storage, slots, log, metrics, names, revocation.get(), machines.get(), resumption};
    AcceptContext accepting{listener, ctx, slots, log, metrics};
    acceptConnections(accepting, [&server](SSL* ssl, int fd, std::string peer, long long ticket) {
        serveConnection(ssl, fd, std::move(peer), ticket, &server);
    });
    return 1;  // not reached: the collector serves until it is ended
}
