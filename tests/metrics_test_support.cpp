/*
 * Talks plain HTTP to a metrics server on loopback and picks single samples out of its reply.
 * scrape takes the port from the collector's log, httpGet builds the request and strips the
 * headers, and httpExchange carries the bytes over a fresh socket. A failed connection or a status
 * other than 200 yields an empty string.
 */
#include "metrics_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace metricstest {

std::string httpExchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // Bounds each recv: after 10 silent seconds it fails and the loop ends with what has arrived.
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

std::string httpGet(int port, const std::string& path) {
    std::string answer = httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return "";
    return answer.substr(body + 4);
}

int metricsPort(const tlstest::CollectorProcess& collector) {
    const std::string log = collector.log();
    const std::string prefix = "Serving metrics on http://127.0.0.1:";
    size_t at = log.find(prefix);
    if (at == std::string::npos) return 0;
    return std::stoi(log.substr(at + prefix.size()));
}

std::string scrape(const tlstest::CollectorProcess& collector) { return httpGet(metricsPort(collector), "/metrics"); }

std::string sampleValue(const std::string& text, const std::string& series) {
    const std::string line = "\n" + series + " ";
    // The added newline lets a sample on the first line match, and shifts offsets by one: for "up
    // 1" and series "up", at is 0, line has 4 characters and the value starts at 3.
    size_t at = ("\n" + text).find(line);
    if (at == std::string::npos) return "";
    size_t start = at + line.size() - 1;
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace metricstest
