#include "collector/peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

int portOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? asIpv4(address).sin_port : asIpv6(address).sin6_port);
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    bool ipv4 = address.ss_family == AF_INET;
    if (ipv4) inet_ntop(AF_INET, &asIpv4(address).sin_addr, host, sizeof host);
    else inet_ntop(AF_INET6, &asIpv6(address).sin6_addr, host, sizeof host);
    std::string port = std::to_string(portOf(address));
    return ipv4 ? std::string(host) + ":" + port : "[" + std::string(host) + "]:" + port;
}
