#pragma once

#include <sys/socket.h>

#include <string>

// A socket address (IPv4 or IPv6) as the collector's lines and its metrics
// listener print it.

// The address without its port: "127.0.0.1", "::1"; "?" for another family.
// Connections are counted per host.
std::string hostText(const sockaddr_storage& address);

// The network an address belongs to, as connections are grouped by it: the
// /24 of an IPv4 address ("192.0.2.0/24"), the /64 of an IPv6 one
// ("2001:db8:1:2::/64"); an IPv4 address mapped into IPv6 counts as IPv4.
std::string networkText(const sockaddr_storage& address);

// The address and its port: "127.0.0.1:9464", "[::1]:9464" (any family but
// IPv4 is taken as IPv6).
std::string addressText(const sockaddr_storage& address);

// The port of the address (any family but IPv4 is taken as IPv6).
int portOf(const sockaddr_storage& address);
