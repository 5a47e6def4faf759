#pragma once

#include <string>

// A TCP socket listening on a numeric IPv4 or IPv6 address and a port (0: a
// free one). "::" takes IPv4 clients too, whatever the system's default
// (net.ipv6.bindv6only); a specific IPv6 address only its own. The socket is
// close-on-exec, and non-blocking when asked. -1 with *error ("ADDRESS:
// reason" or "ADDRESS port N: reason") when it cannot listen.
// The upload listener's backlog, fixed: connections whose TCP handshake is
// done and that the accepting thread has not taken yet. At the peak of a
// large fleet (2,500 uploads/s) a pause of the accepting thread of 0.4 s
// (a page fault storm, a CPU taken by handshakes) queues 1,000; the former 64
// overflowed at saturation, and a dropped SYN comes back only after 1 s. The
// kernel caps it at net.core.somaxconn (4096 since Linux 5.4). Queued
// connections hold no descriptor of the process until accepted.
constexpr int UPLOAD_LISTEN_BACKLOG = 1024;

int listenOnAddress(const std::string& address, int port, int backlog, bool nonBlocking, std::string* error);
