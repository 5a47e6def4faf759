/*
 * Formats a socket address as text: the host alone, its network, or host and port. The address
 * family picks how the generic storage is viewed, and inet_ntop writes into a local buffer sized
 * for the longest IPv6 text. Masking is done on copies, so the caller's address stays unchanged.
 */
#include "collector/peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

const sockaddr_in& asIpv4(const sockaddr_storage& address) { return *reinterpret_cast<const sockaddr_in*>(&address); }

const sockaddr_in6& asIpv6(const sockaddr_storage& address) {
    return *reinterpret_cast<const sockaddr_in6*>(&address);
}

}  // namespace

std::string hostText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &asIpv4(address).sin_addr, host, sizeof host);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &asIpv6(address).sin6_addr, host, sizeof host);
    return host;
}

std::string networkText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        in_addr network = asIpv4(address).sin_addr;
        network.s_addr &= htonl(0xffffff00u);
        inet_ntop(AF_INET, &network, host, sizeof host);
        return std::string(host) + "/24";
    }
    if (address.ss_family != AF_INET6) return host;
    in6_addr network = asIpv6(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&network)) {
        in_addr ipv4;
        memcpy(&ipv4, &network.s6_addr[12], sizeof ipv4);
        ipv4.s_addr &= htonl(0xffffff00u);
        inet_ntop(AF_INET, &ipv4, host, sizeof host);
        return std::string(host) + "/24";
    }
    memset(&network.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &network, host, sizeof host);
    return std::string(host) + "/64";
}

int portOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? asIpv4(address).sin_port : asIpv6(address).sin6_port);
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    bool ipv4 = address.ss_family == AF_INET;
    if (ipv4) inet_ntop(AF_INET, &asIpv4(address).sin_addr, host, sizeof host);
    else inet_ntop(AF_INET6, &asIpv6(address).sin6_addr, host, sizeof host);
    std::string port = std::to_string(portOf(address));
    // An IPv6 address has colons of its own, so brackets mark where the port starts.
    return ipv4 ? std::string(host) + ":" + port : "[" + std::string(host) + "]:" + port;
}
