#pragma once

// A store that answers as a test scripts it: a small HTTP server on
// loopback, one connection at a time, each request answered by a function
// of the test and kept for it to look at. For what a real store never says
// (hostile answers) or is hard to make it say (one request failing).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faketest {

struct Request {
    std::string method, target, body;
};
struct Answer {
    Answer(int status, std::string body, std::string repeated = "", int repeats = 0)
        : status(status), body(std::move(body)), repeated(std::move(repeated)), repeats(repeats) {}
    int status;
    std::string body;
    std::string repeated;  // sent REPEATS times after the body
    int repeats;
    std::string headers;  // more header lines, each ending in \r\n
};

// Answers every request with what HANDLE says, one connection at a time:
// each closed after its answer, or with KEEP_ALIVE kept for the client's
// next requests until it closes it (the next connection waits meanwhile).
class FakeStore {
public:
    explicit FakeStore(std::function<Answer(const Request&)> handle, bool keepAlive = false)
        : handle_(std::move(handle)), keepAlive_(keepAlive) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStore() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return accepted_; }  // accepted so far

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            Request request;
            while (!stop_ && readRequest(fd, &request)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                Answer answer = handle_(request);
                size_t length = answer.body.size() + answer.repeated.size() * static_cast<size_t>(answer.repeats);
                std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                                   std::to_string(length) + (keepAlive_ ? "\r\n" : "\r\nConnection: close\r\n") +
                                   answer.headers + "\r\n";
                // A HEAD's answer says the length of a body it does not send.
                if (request.method != "HEAD") text += answer.body;
                bool sent = sendAll(fd, text);
                for (int i = 0; sent && request.method != "HEAD" && i < answer.repeats; ++i) sent = sendAll(fd, answer.repeated);
                if (!sent || !keepAlive_) break;
                request = Request{};
            }
            close(fd);
        }
    }
    static bool sendAll(int fd, const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;  // the client stopped reading
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool readRequest(int fd, Request* request) {
        std::string data;
        char buffer[65536];
        size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            // A kept connection waits for the next request until the store stops.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 0) {
                if (stop_) return false;
                continue;
            }
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<size_t>(n));
        }
        size_t space = data.find(' '), second = data.find(' ', space + 1);
        request->method = data.substr(0, space);
        request->target = data.substr(space + 1, second - space - 1);
        size_t length = 0, at = data.find("Content-Length: ");
        if (at == std::string::npos) at = data.find("content-length: ");
        if (at != std::string::npos && at < headerEnd) length = std::stoul(data.substr(at + 16));
        request->body = data.substr(headerEnd + 4);
        while (request->body.size() < length) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            request->body.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    std::function<Answer(const Request&)> handle_;
    const bool keepAlive_;
    std::atomic<int> accepted_{0};
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace faketest
