/*
 * Alternates between trying the call and polling the socket for what the last try lacked. The
 * first try happens even when the deadline has already passed, since the clock is read only before
 * a wait.
 */
#include "tls/tlsstep.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

TlsStep runTlsStep(SSL* ssl, std::chrono::steady_clock::time_point deadline, const std::function<int()>& call,
                   int* result) {
    int fd = SSL_get_fd(ssl);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
        // could turn a plain wait into a failure.
        ERR_clear_error();
        *result = call();
        if (*result > 0) return TlsStep::Done;
        int error = SSL_get_error(ssl, *result);
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) return TlsStep::Failed;
        // Waits again after a signal; each wait ends at the deadline.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            // Less than a millisecond left truncates to 0 and counts as passed.
            if (left <= 0) return TlsStep::TimedOut;
            pollfd waiting = {fd, events, 0};
            int ready = poll(&waiting, 1, static_cast<int>(left));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return TlsStep::Failed;
        }
    }
}
