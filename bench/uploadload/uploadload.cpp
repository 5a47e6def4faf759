// Load for a collector: CLIENTS connections at once, each from a loopback
// address of its own in a /24 of its own (as machines have addresses of their
// own, and a fleet's are spread over networks), each making
// UPLOADS uploads of one file one after another, speaking the upload
// protocol as quarld does (the name, the data in 1 KiB records, the end
// marker, then the reply). Prints the uploads and bytes per second of the
// whole run and the spread of one upload's time.
//
// With --machines N --date YYYYMMDD it stores one day of a fleet instead:
// the file as PREFIX-00000/YYYY/daemon.log.YYYYMMDD.qlf.gz ... for N
// machines, shared among the clients.
//
// Usage: uploadload --port PORT --ca FILE --file COPY.gz [--clients 16]
//                   [--uploads 20] [--machine-prefix bench] [--server-name localhost]
//                   [--machines N --date YYYYMMDD]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LoadOptions {
    int port = 0;
    std::string caFile;           // authority of the collector's certificate
    std::string file;             // the bytes each upload sends
    int clients = 16;
    int uploadsPerClient = 20;
    std::string machinePrefix = "bench";  // machine names PREFIX-00, PREFIX-01, ...
    std::string serverName = "localhost";  // name the collector's certificate must carry
    int machines = 0;             // > 0: one upload per machine of the fleet, of DATE
    std::string date;             // YYYYMMDD
};

constexpr size_t RECORD_BYTES = 1024;  // as quarld writes them
constexpr int IO_TIMEOUT_SECONDS = 120;

bool parseLoadOptions(const std::vector<std::string>& args, LoadOptions* options, std::string* error) {
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            *error = option + " needs a value";
            return false;
        }
        const std::string& value = args[i + 1];
        if (option == "--port") options->port = std::stoi(value);
        else if (option == "--ca") options->caFile = value;
        else if (option == "--file") options->file = value;
        else if (option == "--clients") options->clients = std::stoi(value);
        else if (option == "--uploads") options->uploadsPerClient = std::stoi(value);
        else if (option == "--machine-prefix") options->machinePrefix = value;
        else if (option == "--server-name") options->serverName = value;
        else if (option == "--machines") options->machines = std::stoi(value);
        else if (option == "--date") options->date = value;
        else {
            *error = "unknown option " + option;
            return false;
        }
    }
    if (options->port <= 0 || options->caFile.empty() || options->file.empty()) {
        *error = "--port, --ca and --file are required";
        return false;
    }
    if (options->clients < 1 || options->clients > 250 || options->uploadsPerClient < 1) {
        *error = "--clients must be 1 to 250 and --uploads at least 1";
        return false;
    }
    return true;
}

// MACHINE/YEAR/FILE.gz of upload K of client C: every upload its own day, so
// every upload stores an object of its own.
std::string uploadName(const LoadOptions& options, int client, int k) {
    char name[160];
    if (options.machines > 0) {
        snprintf(name, sizeof name, "%s-%05d/%.4s/daemon.log.%s.qlf.gz", options.machinePrefix.c_str(),
                 k * options.clients + client, options.date.c_str(), options.date.c_str());
        return name;
    }
    snprintf(name, sizeof name, "%s-%02d/%d/daemon.log.%04d%02d%02d.qlf.gz", options.machinePrefix.c_str(), client,
             2026 - k / 336, 2026 - k / 336, 1 + k % 336 / 28, 1 + k % 28);
    return name;
}

bool writeAll(SSL* ssl, std::string_view bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// One upload over a connection of its own from SOURCE; true when the reply is
// the number of data bytes sent.
bool uploadOnce(SSL_CTX* ctx, const LoadOptions& options, const std::string& source, const std::string& name,
                const std::string& data, std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot bind to " + source;
        close(fd);
        return false;
    }
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot connect";
        close(fd);
        return false;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, options.serverName.c_str());
    bool sent = SSL_connect(ssl) == 1 && writeAll(ssl, name);
    for (size_t at = 0; sent && at < data.size(); at += RECORD_BYTES)
        sent = writeAll(ssl, std::string_view(data).substr(at, RECORD_BYTES));
    sent = sent && writeAll(ssl, "QUARLTERMINATOR");
    std::string reply;
    char buffer[64];
    int n;
    while (sent && reply.size() < 32 && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    bool acknowledged = sent && reply == std::to_string(data.size());
    if (!acknowledged) *error = sent ? "reply \"" + reply + "\" is not the byte count" : "TLS failed";
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return acknowledged;
}

struct ClientResult {
    int acknowledged = 0, failed = 0;
    std::vector<double> seconds;  // of each acknowledged upload
    std::string firstError;
};

void runClient(SSL_CTX* ctx, const LoadOptions& options, const std::string& data, int client, std::latch* start,
               ClientResult* result) {
    // A network (/24) of its own too: the collector bounds a network's
    // handshakes at once to a quarter of its places.
    const std::string source = "127.0." + std::to_string(client + 1) + ".1";
    start->arrive_and_wait();
    const int uploads = options.machines > 0
                            ? (options.machines - client + options.clients - 1) / options.clients
                            : options.uploadsPerClient;
    for (int k = 0; k < uploads; ++k) {
        auto begin = std::chrono::steady_clock::now();
        std::string error;
        if (uploadOnce(ctx, options, source, uploadName(options, client, k), data, &error)) {
            ++result->acknowledged;
            result->seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        } else {
            ++result->failed;
            if (result->firstError.empty()) result->firstError = error;
        }
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

int runLoad(const LoadOptions& options) {
    std::ifstream in(options.file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    if (!in || data.empty()) {
        fprintf(stderr, "uploadload: cannot read %s\n", options.file.c_str());
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
        fprintf(stderr, "uploadload: cannot load %s\n", options.caFile.c_str());
        SSL_CTX_free(ctx);
        return 1;
    }
    std::vector<ClientResult> results(options.clients);
    std::latch start(options.clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < options.clients; ++c)
        threads.emplace_back(runClient, ctx, std::cref(options), std::cref(data), c, &start, &results[c]);
    start.arrive_and_wait();
    auto begin = std::chrono::steady_clock::now();
    for (std::thread& t : threads) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    SSL_CTX_free(ctx);

    int acknowledged = 0, failed = 0;
    std::vector<double> seconds;
    for (const ClientResult& r : results) {
        acknowledged += r.acknowledged;
        failed += r.failed;
        seconds.insert(seconds.end(), r.seconds.begin(), r.seconds.end());
        if (!r.firstError.empty()) fprintf(stderr, "uploadload: a failed upload: %s\n", r.firstError.c_str());
    }
    // One line of figures for the benchmark script.
    printf("clients=%d file_bytes=%zu acknowledged=%d failed=%d wall_s=%.3f uploads_per_s=%.2f bytes_per_s=%.0f "
           "upload_s_median=%.4f upload_s_p95=%.4f upload_s_max=%.4f\n",
           options.clients, data.size(), acknowledged, failed, wall, acknowledged / wall,
           static_cast<double>(acknowledged) * static_cast<double>(data.size()) / wall, percentile(seconds, 0.5),
           percentile(seconds, 0.95), percentile(seconds, 1.0));
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    std::string error;
    try {
        if (!parseLoadOptions(std::vector<std::string>(argv, argv + argc), &options, &error)) {
            fprintf(stderr, "uploadload: %s\n", error.c_str());
            return 2;
        }
    } catch (const std::exception&) {
        fprintf(stderr, "uploadload: a number option has no number\n");
        return 2;
    }
    // A collector that closes early must fail the upload, not end the program.
    signal(SIGPIPE, SIG_IGN);
    return runLoad(options);
}
