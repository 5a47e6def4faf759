#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>

// How one TLS call bounded by a deadline ended.
enum class TlsStep {
    Done,      // the call returned more than 0
    TimedOut,  // the deadline passed first
    Failed,    // the library gave up, or poll failed; the thread's TLS error queue says why
};

// Runs CALL (SSL_connect, SSL_accept, SSL_read or SSL_write on SSL) on the
// non-blocking socket SSL is set on until it succeeds, fails, or DEADLINE
// passes, waiting in poll for what the library asks for. A peer that
// trickles bytes cannot stretch the call past the deadline, since the
// deadline bounds the whole call, not each read. The thread's TLS error
// queue is cleared before each try of the call. *result is the call's last
// return value (0 or less unless Done).
TlsStep runTlsStep(SSL* ssl, std::chrono::steady_clock::time_point deadline, const std::function<int()>& call,
                   int* result);
