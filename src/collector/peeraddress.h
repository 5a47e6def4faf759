#pragma once

#include <sys/socket.h>

#include <string>

// A socket address (IPv4 or IPv6) as the collector's lines and its metrics
// listener print it.

// The address without its port: "127.0.0.1", "::1"; "?" for another family.
// Connections are counted per host.
std::string hostText(const sockaddr_storage& address);

// The address and its port: "127.0.0.1:9464", "[::1]:9464" (any family but
// IPv4 is taken as IPv6).
std::string addressText(const sockaddr_storage& address);

// The port of the address (any family but IPv4 is taken as IPv6).
int portOf(const sockaddr_storage& address);
