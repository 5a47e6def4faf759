#pragma once

#include <string>

// A TCP socket listening on a numeric IPv4 or IPv6 address and a port (0: a
// free one). "::" takes IPv4 clients too, whatever the system's default
// (net.ipv6.bindv6only); a specific IPv6 address only its own. The socket is
// close-on-exec, and non-blocking when asked. -1 with *error ("ADDRESS:
// reason" or "ADDRESS port N: reason") when it cannot listen.
int listenOnAddress(const std::string& address, int port, int backlog, bool nonBlocking, std::string* error);
