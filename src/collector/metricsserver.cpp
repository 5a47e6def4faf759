/*
 * Serves the metrics text over HTTP from one thread that polls a stop pipe, the listening socket
 * and the open connections. What a connection sends is gathered until scrapeReply() has an answer;
 * the reply is then sent, the write side shut and the connection read until the scraper closes it
 * or a deadline passes. The connections live in a vector local to the serving loop and so need no
 * lock; the destructor ends the loop with a byte on the pipe. The callback that makes the metrics
 * text runs on the serving thread, so other scrapes wait for it.
 */
#include "collector/metricsserver.h"

#include "collector/listensocket.h"
#include "collector/metrics.h"
#include "collector/peeraddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view END_OF_HEADERS = "\r\n\r\n";

bool isTokenChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// "GET /metrics HTTP/1.1"
bool parseRequestLine(std::string_view line, HttpRequest* request) {
    // The first two spaces part method, target and version. A third space stays in the version,
    // which then matches neither accepted string.
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    std::string_view method = line.substr(0, space);
    for (char c : method)
        if (!isTokenChar(c)) return false;
    std::string_view rest = line.substr(space + 1);
    space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view target = rest.substr(0, space);
    std::string_view version = rest.substr(space + 1);
    if (target.empty() || target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and be
    // refused along with the space and the controls.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    request->method = std::string(method);
    request->path = std::string(target.substr(0, target.find('?')));
    return true;
}

// EXTRAHEADER is empty or whole header lines with their CRLF, as the Connection line follows it
// directly. Without a body, Content-Length still gives the size of BODY, as a HEAD answer should.
std::string response(const char* status, std::string_view contentType, std::string_view body, bool withBody,
                     std::string_view extraHeader = "") {
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\nContent-Type: ";
    text += contentType;
    text += "\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\n";
    text += extraHeader;
    text += "Connection: close\r\n\r\n";
    if (withBody) text += body;
    return text;
}

std::string errorResponse(const char* status, std::string_view extraHeader = "") {
    std::string body(std::string_view(status).substr(4));  // "404 Not Found": "Not Found"
    body += '\n';
    return response(status, "text/plain; charset=utf-8", body, true, extraHeader);
}

// A connection is reading while reply is empty, replying until sendSome() has sent it whole, then
// draining. Destroying a Scrape does not close fd: serve() must do so before it drops the entry.
struct Scrape {
    int fd;
    std::string host;  // the scraper's address
    // First the limit for the request to arrive whole; set anew once there is a reply, for sending
    // and draining together.
    Clock::time_point deadline;
    std::string received;
    std::string reply;  // empty until the request is answered
    size_t sent = 0;
    bool draining = false;  // the reply sent: what the scraper still sends is read and dropped
    // Not in the middle of its reply: its place may go to a new connection.
    bool yieldable() const { return reply.empty() || draining; }
};

// The scrape whose place a new connection from HOST takes: the oldest
// yieldable one of HOST when it holds PER_ADDRESS already; else, when all
// MAX places are taken, the oldest yieldable one of the address holding the
// most. scrapes.size() when there is none to take, or no need.
size_t placeFor(const std::vector<Scrape>& scrapes, const std::string& host, int perAddress, int max) {
    std::map<std::string, int> held;
    for (const Scrape& scrape : scrapes) ++held[scrape.host];
    bool addressFull = held[host] >= perAddress;
    if (!addressFull && static_cast<int>(scrapes.size()) < max) return scrapes.size();
    size_t chosen = scrapes.size();
    int most = 0;
    for (size_t i = 0; i < scrapes.size(); ++i) {  // the oldest first
        const Scrape& scrape = scrapes[i];
        if (!scrape.yieldable() || (addressFull && scrape.host != host)) continue;
        // Strictly greater, so the oldest wins among equal counts. With all places taken by
        // yieldable scrapes of A, B, A, B, B, the counts are 2 and 3: index 0 is chosen, index 1
        // replaces it, and the later ones of B do not.
        if (held[scrape.host] > most) {
            most = held[scrape.host];
            chosen = i;
        }
    }
    return chosen;
}

}  // namespace

HttpParse parseHttpRequest(std::string_view received, HttpRequest* request) {
    size_t end = received.find(END_OF_HEADERS);
    // With no end found, 4096 bytes still give NeedMore and 4097 give TooLarge, so the readers
    // take in at most one byte past the limit. A whole request of exactly 4096 bytes is accepted.
    if (end == std::string_view::npos) return received.size() > HTTP_REQUEST_MAX ? HttpParse::TooLarge : HttpParse::NeedMore;
    if (end + END_OF_HEADERS.size() > HTTP_REQUEST_MAX) return HttpParse::TooLarge;
    std::string_view head = received.substr(0, end + 2);  // each line with its CRLF
    size_t lineEnd = head.find("\r\n");
    if (!parseRequestLine(head.substr(0, lineEnd), request)) return HttpParse::Malformed;
    // head ends with the last line's CRLF, so find() succeeds for each header. Without headers,
    // head stops right after the request line and the loop does not run.
    for (size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
        lineEnd = head.find("\r\n", at);
        std::string_view line = head.substr(at, lineEnd - at);
        size_t colon = line.find(':');
        // A line that starts with a space or tab, the old way to continue a header, fails on its
        // first character.
        if (colon == std::string_view::npos || colon == 0 || !isTokenChar(line[0])) return HttpParse::Malformed;
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return HttpParse::Malformed;
    }
    return HttpParse::Ready;
}

// Only NeedMore before the deadline may give an empty string: serve() takes an empty reply as a
// request still being read.
std::string scrapeReply(std::string_view received, bool deadlinePassed, const std::function<std::string()>& metrics) {
    HttpRequest request;
    switch (parseHttpRequest(received, &request)) {
    case HttpParse::NeedMore:
        return deadlinePassed ? errorResponse("408 Request Timeout") : "";
    case HttpParse::TooLarge:
        return errorResponse("431 Request Header Fields Too Large");
    case HttpParse::Malformed:
        return errorResponse("400 Bad Request");
    case HttpParse::Ready:
        break;
    }
    bool head = request.method == "HEAD";
    // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
    if (request.method != "GET" && !head) return errorResponse("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    if (request.path != "/metrics") return errorResponse("404 Not Found");
    // HEAD makes the metrics text too, because Content-Length needs its size.
    return response("200 OK", "text/plain; version=0.0.4", metrics(), !head);
}

bool parseListenAddress(std::string_view text, std::string* host, int* port, std::string* error) {
    // The last colon parts off the port, as an IPv6 address has colons of its own. "[::1]:9464"
    // gives "[::1]" and "9464"; "::1:9464" gives "::1", which without brackets is tried as IPv4
    // and refused.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        *error = "not ADDRESS:PORT";
        return false;
    }
    std::string_view address = text.substr(0, colon), portText = text.substr(colon + 1);
    bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    std::string numeric(bracketed ? address.substr(1, address.size() - 2) : address);
    unsigned char binary[sizeof(in6_addr)];
    bool valid = bracketed ? inet_pton(AF_INET6, numeric.c_str(), binary) == 1
                           : inet_pton(AF_INET, numeric.c_str(), binary) == 1;
    if (!valid) {
        *error = "not a numeric IPv4 address or an IPv6 address in brackets: " + std::string(address);
        return false;
    }
    int value = 0;
    // Five digits at most keep value within 99999, so it cannot overflow before the check against
    // 65535. Once digits is false it stays false and value stops growing.
    bool digits = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) value = value * 10 + (c - '0');
    }
    if (!digits || value > 65535) {
        *error = "not a port: " + std::string(portText);
        return false;
    }
    *host = numeric;
    *port = value;
    return true;
}

// Lives on the heap so that its address, which the thread holds, stays the same when the owning
// pointer moves. Its descriptors are closed by ~MetricsServer(), not by State itself.
struct MetricsServer::State {
    MetricsListenerOptions options;
    std::function<std::string()> metrics;
    int listener = -1;
    int stopRead = -1, stopWrite = -1;
    std::thread thread;

    void serve();
    // Sends what the socket takes of the reply; true once it is all sent.
    static bool sendSome(Scrape& scrape);
    // Reads what has come on a connection that has not asked yet and, when
    // that is a whole request, answers it: before a place is taken from one,
    // so that a scrape whose request is already there is not the one pushed
    // out.
    void answerWhatCame(Scrape& scrape, Clock::time_point now);
};

// Does a single read of at most 1024 bytes; a request still unfinished after it is left to
// serve(), and its place can be taken.
void MetricsServer::State::answerWhatCame(Scrape& scrape, Clock::time_point now) {
    if (!scrape.reply.empty() || scrape.draining) return;
    char buffer[1024];
    size_t room = HTTP_REQUEST_MAX + 1 - scrape.received.size();
    ssize_t n = recv(scrape.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
    if (n <= 0) return;  // the serving loop sees an end or an error
    scrape.received.append(buffer, static_cast<size_t>(n));
    scrape.reply = scrapeReply(scrape.received, false, metrics);
    if (scrape.reply.empty()) return;
    scrape.deadline = now + std::chrono::milliseconds(options.requestDeadlineMilliseconds);
    // A scrape whose reply went out whole is now draining, so placeFor() may still choose it; one
    // sent in part keeps its place.
    scrape.draining = sendSome(scrape);
    if (scrape.draining) shutdown(scrape.fd, SHUT_WR);
}

// False means either a full socket or a failed one. serve() then waits for POLLOUT, or drops the
// scrape on POLLHUP, POLLERR or the deadline; sent keeps the position between calls.
bool MetricsServer::State::sendSome(Scrape& scrape) {
    while (scrape.sent < scrape.reply.size()) {
        // MSG_NOSIGNAL makes writing to a closed connection an error, where SIGPIPE would by
        // default end the process.
        ssize_t n = send(scrape.fd, scrape.reply.data() + scrape.sent, scrape.reply.size() - scrape.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        scrape.sent += static_cast<size_t>(n);
    }
    return true;
}

void MetricsServer::State::serve() {
    std::vector<Scrape> scrapes;
    std::vector<pollfd> waiting;
    // How long a reply may take to be sent and the scraper to close.
    const auto lingering = std::chrono::milliseconds(options.requestDeadlineMilliseconds);
    for (;;) {
        // Entry 0 is the stop pipe, 1 the listener, and i + 2 belongs to scrapes[i]. New
        // connections are accepted only after the scrapes have been handled, as adding or erasing
        // one earlier would break that match.
        waiting.assign({{stopRead, POLLIN, 0}, {listener, POLLIN, 0}});
        auto now = Clock::now();
        int timeout = -1;
        for (const Scrape& scrape : scrapes) {
            bool reading = scrape.reply.empty() || scrape.draining;
            waiting.push_back({scrape.fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0});
            // The cast drops the fraction: 1.6 ms left gives 1, and the added 1 makes poll() wait
            // 2 ms, past the deadline. Without it the last part of a millisecond would become 0
            // and the loop would spin.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(scrape.deadline - now).count() + 1;
            int leftMs = left < 0 ? 0 : static_cast<int>(left);
            timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
        }
        // An interrupted poll() goes on with the pass, which still checks deadlines. Other
        // failures pause first, so that a lasting one does not keep the processor busy.
        if (poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (waiting[0].revents != 0) break;
        now = Clock::now();
        std::vector<Scrape> going;
        for (size_t i = 0; i < scrapes.size(); ++i) {
            Scrape& scrape = scrapes[i];
            short events = waiting[i + 2].revents;
            bool done = false;
            if (scrape.draining) {
                char buffer[1024];
                // Read whatever the events say: the socket does not block, and EAGAIN only means
                // that nothing has come.
                ssize_t n = recv(scrape.fd, buffer, sizeof buffer, 0);
                done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || now >= scrape.deadline;
            } else if (scrape.reply.empty() && (events & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[1024];
                // At 4097 bytes scrapeReply() always answers, so room is at least 1 here. With a
                // room of 0, recv() would return 0 and look like a closed connection.
                size_t room = HTTP_REQUEST_MAX + 1 - scrape.received.size();
                ssize_t n = recv(scrape.fd, buffer, std::min(room, sizeof buffer), 0);
                if (n > 0) {
                    scrape.received.append(buffer, static_cast<size_t>(n));
                    scrape.reply = scrapeReply(scrape.received, false, metrics);
                    // By default a connection has 2 s to ask and 2 s more from here; the change to
                    // draining does not renew the deadline.
                    if (!scrape.reply.empty()) scrape.deadline = now + lingering;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    done = true;  // the scraper went away before asking
                }
            }
            if (!done && scrape.reply.empty() && now >= scrape.deadline) {
                scrape.reply = scrapeReply(scrape.received, true, metrics);
                scrape.deadline = now + lingering;
            }
            // Also reached in the pass that made the reply, so a short one goes out without
            // another poll().
            if (!done && !scrape.draining && !scrape.reply.empty()) {
                // Once sent, the write side is closed and the connection
                // read until the scraper closes it: closing it with bytes
                // unread would reset it, and the reply could be lost.
                scrape.draining = sendSome(scrape);
                if (scrape.draining) shutdown(scrape.fd, SHUT_WR);
                done = now >= scrape.deadline || (!scrape.draining && (events & (POLLHUP | POLLERR)));
            }
            if (done)
                close(scrape.fd);
            else
                going.push_back(std::move(scrape));
        }
        // The survivors keep their order, which placeFor() relies on to meet the oldest first.
        scrapes = std::move(going);
        if (waiting[1].revents & POLLIN) {
            // Every waiting connection is taken off the queue; those past
            // the bound are closed at once rather than left to wait.
            for (;;) {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof peer;
                // On Linux an accepted socket does not inherit the listener's non-blocking flag,
                // so it is asked for here; a blocking one would let a slow scraper hold up the
                // thread.
                int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // Out of descriptors or memory: wait rather than spin.
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    break;
                }
                std::string host = hostText(peer);
                if (static_cast<int>(scrapes.size()) >= options.maxScrapes ||
                    std::count_if(scrapes.begin(), scrapes.end(),
                                  [&](const Scrape& scrape) { return scrape.host == host; }) >= options.maxPerAddress)
                    for (Scrape& scrape : scrapes) answerWhatCame(scrape, Clock::now());
                size_t place = placeFor(scrapes, host, options.maxPerAddress, options.maxScrapes);
                bool full = static_cast<int>(scrapes.size()) >= options.maxScrapes ||
                            std::count_if(scrapes.begin(), scrapes.end(),
                                          [&](const Scrape& scrape) { return scrape.host == host; }) >=
                                options.maxPerAddress;
                // placeFor() returns scrapes.size() both when no place is needed and when none can
                // be taken; full tells them apart. With 64 scrapes all in mid-reply it returns 64
                // and the new connection is closed.
                if (full && place == scrapes.size()) {
                    close(fd);
                    continue;
                }
                if (full) {
                    close(scrapes[place].fd);
                    scrapes.erase(scrapes.begin() + static_cast<long>(place));
                }
                // The deadline runs from the accept, so sending a byte now and then does not
                // extend it.
                scrapes.push_back({fd, host,
                                   Clock::now() + std::chrono::milliseconds(options.requestDeadlineMilliseconds), "",
                                   "", 0});
            }
        }
    }
    for (const Scrape& scrape : scrapes) close(scrape.fd);
}

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsListenerOptions& options,
                                                    std::function<std::string()> metrics, std::string* error) {
    auto state = std::make_unique<State>();
    state->options = options;
    state->metrics = std::move(metrics);
    state->listener = listenOnAddress(options.host, options.port, 16, true, error);
    if (state->listener < 0) return nullptr;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        close(state->listener);
        return nullptr;
    }
    state->stopRead = pipeFds[0];
    state->stopWrite = pipeFds[1];
    std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(state)));
    State* serving = server->state_.get();
    // The thread starts last, when the server already owns the descriptors. If that fails, the
    // destructor finds no thread to join and just closes them.
    try {
        serving->thread = std::thread([serving] { serving->serve(); });
    } catch (const std::system_error& failure) {
        *error = std::string("cannot start its thread: ") + failure.what();
        return nullptr;
    }
    return server;
}

// Asks the socket for its address, since with port 0 the system has picked the port.
MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(state_->listener, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = addressText(bound);
    port_ = portOf(bound);
}

MetricsServer::~MetricsServer() {
    if (state_->thread.joinable()) {
        char stop = 0;
        // The pipe is empty and ours: the byte always fits.
        while (write(state_->stopWrite, &stop, 1) < 0 && errno == EINTR) {
        }
        // Joined before the descriptors are closed, because serve() uses them until it returns.
        state_->thread.join();
    }
    close(state_->listener);
    close(state_->stopRead);
    close(state_->stopWrite);
}

bool isValidListenAddress(std::string_view text, std::string* error) {
    std::string host;
    int port = 0;
    return parseListenAddress(text, &host, &port, error);
}

std::unique_ptr<MetricsServer> serveCollectorMetrics(const std::string& listen, const CollectorMetrics& metrics,
                                                     std::string* error) {
    MetricsListenerOptions options;
    if (!parseListenAddress(listen, &options.host, &options.port, error)) return nullptr;
    // Each answered scrape takes a new snapshot, on the serving thread.
    return MetricsServer::start(
        options, [&metrics] { return renderMetrics(snapshotOf(metrics)); }, error);
}
