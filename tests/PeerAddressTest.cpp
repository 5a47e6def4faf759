/*
 * Checks the texts and the port derived from a socket address, for IPv4, IPv6 and an unsupported
 * family. Each table row is turned into a sockaddr_storage by addressOf, and that one value goes
 * through hostText, addressText, portOf and networkText.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "collector/peeraddress.h"

namespace {

// Any family other than AF_INET is built as IPv6. The host must be a numeric address of that
// family, since inet_pton resolves no names, and the port must fit in 16 bits.
sockaddr_storage addressOf(int family, const char* host, int port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &v4.sin_addr);
        std::memcpy(&address, &v4, sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &v6.sin6_addr);
        std::memcpy(&address, &v6, sizeof v6);
    }
    return address;
}

}  // namespace

// The texts the collector's lines and its "Listening on" and "Serving
// metrics on" lines show: IPv6 in brackets, so that its port stands apart.
TEST(PeerAddressTest, ShowsTheHostAloneAndWithItsPort) {
    struct Row {
        const char* name;
        int family;
        const char* host;
        int port;
        const char* hostText;
        const char* addressText;
        const char* networkText;  // the group whose connections are bounded together
    } rows[] = {
        {"IPv4", AF_INET, "192.0.2.7", 47001, "192.0.2.7", "192.0.2.7:47001", "192.0.2.0/24"},
        {"IPv4 any, port 0", AF_INET, "0.0.0.0", 0, "0.0.0.0", "0.0.0.0:0", "0.0.0.0/24"},
        {"IPv4 last of its /24", AF_INET, "10.1.2.255", 1, "10.1.2.255", "10.1.2.255:1", "10.1.2.0/24"},
        {"IPv6 loopback", AF_INET6, "::1", 9464, "::1", "[::1]:9464", "::/64"},
        {"IPv6 in its /64", AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 80, "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
         "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:80", "2001:db8:1:2::/64"},
        {"IPv4 mapped into IPv6", AF_INET6, "::ffff:192.0.2.7", 65535, "::ffff:192.0.2.7", "[::ffff:192.0.2.7]:65535",
         "192.0.2.0/24"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sockaddr_storage address = addressOf(row.family, row.host, row.port);
        EXPECT_EQ(hostText(address), row.hostText);
        EXPECT_EQ(addressText(address), row.addressText);
        EXPECT_EQ(portOf(address), row.port);
        EXPECT_EQ(networkText(address), row.networkText);
    }
    // A family that is neither IPv4 nor IPv6 gives a placeholder text.
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_EQ(hostText(unknown), "?");
}
