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
// The handshake as a machine makes it: --client-certs DIR presents
// DIR/PREFIX-NN.pem with DIR/PREFIX-NN.key for client NN (one certificate per
// machine); --groups LIST offers those key exchange groups (default: what the
// system's OpenSSL configuration says, as a program that sets none gets);
// --resume resumes each client's previous session, as quarld does (the first
// upload of each client is a full handshake). --hold-ms N holds each upload
// N ms between its name and its data, as a slow link does, so that the
// collector keeps the connection that long. --first-day K shifts the days'
// names, so that runs into one storage store files of their own. The
// group the first handshake agreed on is printed with the figures.
//
// --rate R makes the arrivals a fleet's instead of one upload after another:
// R uploads a second in all, at random moments (each client's a Poisson
// process of R/CLIENTS a second, so their sum is one of R), each client
// starting its next upload at its moment or, when its last one took longer,
// at once. With enough clients (CLIENTS/R well above an upload's time) the
// arrivals do not wait for the collector, as a fleet's do not; the failed
// uploads are then those the collector refused. --seconds S (with --rate)
// keeps the arrivals coming for S seconds instead of a number of uploads, so
// that the rate holds to the end (a fixed number per client would thin out
// as the last clients' moments straggle).
//
// Usage: uploadload --port PORT --ca FILE --file COPY.gz [--clients 16]
//                   [--uploads 20] [--machine-prefix bench] [--server-name localhost]
//                   [--machines N --date YYYYMMDD] [--client-certs DIR] [--groups LIST]
//                   [--resume] [--hold-ms N] [--first-day K] [--rate R [--seconds S]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <random>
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
    std::string clientCerts;      // directory of PREFIX-NN.pem and .key; empty: no client certificate
    std::string groups;           // empty: the system's configuration
    bool resume = false;          // resume each client's previous session
    int holdMilliseconds = 0;     // between the name and the data of each upload
    int firstDay = 0;             // added to each upload's day number
    double rate = 0;              // > 0: uploads a second in all, at random moments
    double seconds = 0;           // > 0 with rate: arrivals for this long, whatever their number
};

constexpr size_t RECORD_BYTES = 1024;  // as quarld writes them
constexpr int IO_TIMEOUT_SECONDS = 120;

bool parseLoadOptions(const std::vector<std::string>& args, LoadOptions* options, std::string* error) {
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option == "--resume") {
            options->resume = true;
            --i;
            continue;
        }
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
        else if (option == "--client-certs") options->clientCerts = value;
        else if (option == "--groups") options->groups = value;
        else if (option == "--hold-ms") options->holdMilliseconds = std::stoi(value);
        else if (option == "--first-day") options->firstDay = std::stoi(value);
        else if (option == "--rate") options->rate = std::stod(value);
        else if (option == "--seconds") options->seconds = std::stod(value);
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
    k += options.firstDay;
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
// SESSION: the session to resume (null: a full handshake); replaced by the
// connection's newest one when the upload is acknowledged. *resumed says
// whether the handshake resumed it.
bool uploadOnce(SSL_CTX* ctx, const LoadOptions& options, const std::string& source, const std::string& name,
                const std::string& data, SSL_SESSION** session, bool* resumed, std::string* group,
                std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    int noDelay = 1;  // as quarld: its small records wait for no acknowledgement
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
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
    if (*session) SSL_set_session(ssl, *session);
    bool sent = SSL_connect(ssl) == 1 && writeAll(ssl, name);
    *resumed = sent && SSL_session_reused(ssl) == 1;
    if (sent && group->empty()) {
        const char* agreed = SSL_group_to_name(ssl, static_cast<int>(SSL_get_negotiated_group(ssl)));
        *group = agreed ? agreed : "?";
    }
    if (sent && options.holdMilliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMilliseconds));
    for (size_t at = 0; sent && at < data.size(); at += RECORD_BYTES)
        sent = writeAll(ssl, std::string_view(data).substr(at, RECORD_BYTES));
    sent = sent && writeAll(ssl, "QUARLTERMINATOR");
    std::string reply;
    char buffer[64];
    int n;
    while (sent && reply.size() < 32 && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    bool acknowledged = sent && reply == std::to_string(data.size());
    if (!acknowledged) *error = sent ? "reply \"" + reply + "\" is not the byte count" : "TLS failed";
    if (acknowledged && options.resume) {
        SSL_shutdown(ssl);  // a session stays resumable only after the closure is sent
        SSL_SESSION_free(*session);
        *session = SSL_get1_session(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return acknowledged;
}

struct ClientResult {
    int acknowledged = 0, failed = 0, resumed = 0;
    std::vector<double> seconds;  // of each acknowledged upload
    std::string firstError;
    std::string group;  // agreed in the first handshake
};

// A client context trusting CA_FILE, offering the groups of OPTIONS, with
// client NN's certificate when OPTIONS name a directory; null with a line
// on standard error when something cannot be used.
SSL_CTX* clientContext(const LoadOptions& options, int client) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    bool usable = SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) == 1;
    if (usable && !options.groups.empty()) usable = SSL_CTX_set1_groups_list(ctx, options.groups.c_str()) == 1;
    if (usable && !options.clientCerts.empty()) {
        char base[200];
        snprintf(base, sizeof base, "%s/%s-%02d", options.clientCerts.c_str(), options.machinePrefix.c_str(), client);
        usable = SSL_CTX_use_certificate_chain_file(ctx, (std::string(base) + ".pem").c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx, (std::string(base) + ".key").c_str(), SSL_FILETYPE_PEM) == 1;
    }
    if (!usable) {
        fprintf(stderr, "uploadload: cannot make the TLS context of client %d (CA, groups or certificate)\n", client);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void runClient(SSL_CTX* ctx, const LoadOptions& options, const std::string& data, int client, std::latch* start,
               ClientResult* result) {
    // A network (/24) of its own too: the collector bounds a network's
    // handshakes at once to a quarter of its places.
    const std::string source = "127.0." + std::to_string(client + 1) + ".1";
    SSL_SESSION* session = nullptr;
    start->arrive_and_wait();
    const int uploads = options.machines > 0
                            ? (options.machines - client + options.clients - 1) / options.clients
                            : options.uploadsPerClient;
    std::mt19937_64 random(static_cast<unsigned long long>(client) * 7919 + 1);
    std::exponential_distribution<double> gap(options.rate > 0 ? options.rate / options.clients : 1);
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(options.seconds));
    const bool timed = options.rate > 0 && options.seconds > 0;
    for (int k = 0; timed || k < uploads; ++k) {
        if (options.rate > 0) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(gap(random)));
            if (timed && next >= end) break;
            std::this_thread::sleep_until(next);
        }
        auto begin = std::chrono::steady_clock::now();
        std::string error;
        bool resumed = false;
        if (uploadOnce(ctx, options, source, uploadName(options, client, k), data, &session, &resumed, &result->group,
                       &error)) {
            ++result->acknowledged;
            result->resumed += resumed ? 1 : 0;
            result->seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        } else {
            ++result->failed;
            if (result->firstError.empty()) result->firstError = error;
        }
    }
    SSL_SESSION_free(session);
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
    std::vector<SSL_CTX*> contexts;
    for (int c = 0; c < options.clients; ++c) {
        contexts.push_back(clientContext(options, c));
        if (!contexts.back()) {
            for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);
            return 1;
        }
    }
    std::vector<ClientResult> results(options.clients);
    std::latch start(options.clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < options.clients; ++c)
        threads.emplace_back(runClient, contexts[c], std::cref(options), std::cref(data), c, &start, &results[c]);
    start.arrive_and_wait();
    auto begin = std::chrono::steady_clock::now();
    for (std::thread& t : threads) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);

    int acknowledged = 0, failed = 0, resumed = 0;
    std::string group = results.empty() || results[0].group.empty() ? "-" : results[0].group;
    std::vector<double> seconds;
    for (const ClientResult& r : results) {
        acknowledged += r.acknowledged;
        failed += r.failed;
        resumed += r.resumed;
        seconds.insert(seconds.end(), r.seconds.begin(), r.seconds.end());
        if (!r.firstError.empty()) fprintf(stderr, "uploadload: a failed upload: %s\n", r.firstError.c_str());
    }
    // One line of figures for the benchmark script.
    // The times run from the connect to the acknowledgement.
    printf("clients=%d file_bytes=%zu group=%s acknowledged=%d failed=%d resumed=%d wall_s=%.3f uploads_per_s=%.2f "
           "bytes_per_s=%.0f upload_s_median=%.4f upload_s_p95=%.4f upload_s_p99=%.4f upload_s_max=%.4f\n",
           options.clients, data.size(), group.c_str(), acknowledged, failed, resumed, wall, acknowledged / wall,
           static_cast<double>(acknowledged) * static_cast<double>(data.size()) / wall, percentile(seconds, 0.5),
           percentile(seconds, 0.95), percentile(seconds, 0.99), percentile(seconds, 1.0));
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
