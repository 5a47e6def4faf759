/*
 * Runs an endless loop that polls the listening socket, accepts what arrives and passes it through
 * the slot check and the making of a TLS object to a pool of detached threads. The loop gives back
 * ticket and socket itself when a step fails; after the handover that falls to the serving
 * function. The loop and the pool's threads share a queue and an idle count, both touched only
 * under one mutex.
 */
#include "collector/acceptloop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "collector/collectorlog.h"
#include "collector/connectionslots.h"
#include "collector/metrics.h"
#include "collector/peeraddress.h"
#include "collector/servertls.h"

namespace {

// Milliseconds from now to DUE for poll, at most a second: connections'
// threads may hold lines back while the accepting thread waits, and their
// counts are due an interval after the first of them.
int pollWait(LogClock::time_point due) {
    if (due == LogClock::time_point::max()) return 1000;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - LogClock::now()).count();
    // The cast cuts fractions off, so 0.4 ms left would be 0 and poll would spin; one more makes
    // it 1. A time already past gives 0, and 1500 ms gives 1000.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

}  // namespace

ConnectionThreads::ConnectionThreads(ConnectionServer serve) : serve_(std::move(serve)) {}

void ConnectionThreads::serve(SSL* ssl, int fd, std::string peer, long long ticket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A notified thread stays counted in idle_ until it has the mutex again, so queued
        // connections are set against it: with one idle and one queued, the next needs a new
        // thread.
        if (idle_ > queued_.size()) {
            queued_.push_back({ssl, fd, std::move(peer), ticket});
            waiting_.notify_one();
            return;
        }
    }
    std::thread(&ConnectionThreads::work, this, Connection{ssl, fd, std::move(peer), ticket}).detach();
}

void ConnectionThreads::work(Connection first) {
    Connection connection = std::move(first);
    for (;;) {
        serve_(connection.ssl, connection.fd, std::move(connection.peer), connection.ticket);
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        // The condition is tested once more at the timeout, under the lock that serve() queues
        // with, so a connection queued at the last moment is still taken and none is stranded.
        bool given = waiting_.wait_for(lock, std::chrono::seconds(IDLE_SECONDS), [this] { return !queued_.empty(); });
        --idle_;
        if (!given) return;
        connection = std::move(queued_.front());
        queued_.pop_front();
    }
}

void acceptConnections(const AcceptContext& accepting, const ConnectionServer& serve) {
    ConnectionThreads threads(serve);
    CollectorLog& log = accepting.log;
    ConnectionSlots& slots = accepting.slots;
    CollectorMetrics& metrics = accepting.metrics;
    for (;;) {
        pollfd waiting = {accepting.listener, POLLIN, 0};
        if (poll(&waiting, 1, pollWait(log.flush())) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(accepting.listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            // These three pass by themselves. Others, such as running out of descriptors, can
            // leave the connection pending and poll returning at once, so the pause limits the
            // loop to about ten tries a second.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                log.limitedLine("-", "accept failed", std::string("accept failed: ") + strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        std::string shown = addressText(peer);
        Admission admission = slots.admit({hostText(peer), networkText(peer), shown}, fd);
        if (!admission.dropped.empty())
            log.limitedLine(admission.dropped, "handshake dropped",
                            "handshake dropped: unfinished, for a newer connection (its address and network held "
                            "the most)");
        if (admission.ticket == 0) {
            metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", "refused: " + admission.why);
            close(fd);
            continue;
        }
        SSL* ssl = SSL_new(accepting.ctx);
        if (!ssl) {
            metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", "refused: " + tlsErrors());
            // The slots were given this descriptor, so the ticket goes back before close() lets
            // the system reuse the number.
            slots.release(admission.ticket);
            close(fd);
            continue;
        }
        try {
            threads.serve(ssl, fd, shown, admission.ticket);
        } catch (const std::system_error& failure) {
            // Out of threads (RLIMIT_NPROC, memory): this connection is
            // refused, the ones being served go on.
            metrics.refuse(Refusal::Slots);
            log.limitedLine(shown, "refused", std::string("refused: cannot start a thread: ") + failure.what());
            SSL_free(ssl);
            slots.release(admission.ticket);
            close(fd);
        }
    }
}

