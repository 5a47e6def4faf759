#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct CollectorMetrics;

// The collector's metrics over plain HTTP: GET (or HEAD) /metrics answers
// with the text the renderer gives, other paths 404, other methods 405.
// Meant for loopback or a scrape network: it serves no secrets and no
// machine names, and takes no credentials.
//
// A scraper cannot tie anything up: one thread serves every scrape, each
// request (line and headers) is at most HTTP_REQUEST_MAX bytes and must
// arrive whole before a short deadline, an address holds at most a few
// connections, and at most maxScrapes are open at once. A new connection
// beyond a bound takes the place of the oldest one that has not asked yet
// (or has its answer and lingers) of its own address, or, when all places
// are taken, of the address holding the most: a scraper asks at once, so
// slow connections (a slow-loris) push out only each other. A connection
// that finds no such place is closed at once.

constexpr size_t HTTP_REQUEST_MAX = 4096;

// What the bytes received so far are.
enum class HttpParse { NeedMore, Ready, TooLarge, Malformed };

struct HttpRequest {
    std::string method;
    std::string path;  // the target without its query
};

// Parses the request line and headers of RECEIVED, which ends a request at
// its first empty line (CRLF CRLF). Ready fills *request; a body is ignored.
HttpParse parseHttpRequest(std::string_view received, HttpRequest* request);

// The whole HTTP/1.1 response (Connection: close) to the bytes received on a
// scrape connection, or "" while more may come before the deadline. The
// metrics text is made only for a GET of /metrics.
std::string scrapeReply(std::string_view received, bool deadlinePassed, const std::function<std::string()>& metrics);

// "ADDRESS:PORT": a numeric IPv4 address, or an IPv6 one in brackets
// ("[::1]:9464"); port 0 picks a free one. False with *error.
bool parseListenAddress(std::string_view text, std::string* host, int* port, std::string* error);
bool isValidListenAddress(std::string_view text, std::string* error);

struct MetricsListenerOptions {
    std::string host;  // numeric IPv4 or IPv6 address
    int port = 0;
    int requestDeadlineMilliseconds = 2000;  // to receive a request whole; also the linger after the answer
    int maxScrapes = 64;                     // connections open at once
    int maxPerAddress = 4;                   // of them from one address
};

// The listener and its thread, which serves until the server is destroyed.
class MetricsServer {
public:
    // Binds and starts serving; null with *error when it cannot listen.
    static std::unique_ptr<MetricsServer> start(const MetricsListenerOptions& options,
                                                std::function<std::string()> metrics, std::string* error);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The address bound, "127.0.0.1:PORT" or "[::1]:PORT".
    const std::string& address() const { return address_; }
    int port() const { return port_; }

private:
    struct State;
    explicit MetricsServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::string address_;
    int port_ = 0;
};

// The collector's metrics served at LISTEN ("ADDRESS:PORT"), read from
// METRICS, which must outlive the server. Null with *error.
std::unique_ptr<MetricsServer> serveCollectorMetrics(const std::string& listen, const CollectorMetrics& metrics,
                                                     std::string* error);
