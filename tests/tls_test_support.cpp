/*
 * Sets up what tests of TLS uploads need: a throwaway CA with good, wrong and expired
 * certificates, a collector run as a child process, a client for it, and a server that takes an
 * upload and stays silent. makeCertificates comes first in a folder, since later calls that sign
 * or revoke use the CA key, config and database it leaves there. upload() sends the file name, the
 * data and the closing word QUARLTERMINATOR in separate writes. The collector is judged by its
 * reply and by its log, which CollectorProcess reads anew from the file at each look.
 */
#include "tls_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testutil.h"

namespace tlstest {

namespace {

const char* const OPENSSL = "/usr/bin/openssl";

void openssl(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), OPENSSL);
    testutil::RunOptions options;
    // Run inside DIR, so that the bare file names in the arguments and the "dir = ." of the CA
    // config mean files there.
    options.workingDirectory = dir;
    testutil::ProcessResult result = testutil::runProcess(args, options);
    if (result.exitStatus != 0) {
        std::string command;
        for (const auto& a : args) command += a + " ";
        throw std::runtime_error("failed: " + command + "\n" + result.err);
    }
}

// An EC key and a signing request for CN=localhost (or the given CN).
void request(const std::string& dir, const std::string& base, const std::string& cn) {
    openssl(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
}

// Settings for openssl ca, with paths relative to the folder it runs in. unique_subject = no lets
// the CA sign a second certificate for CN=localhost, as makeCertificates does for the expired one;
// with yes that request would be turned down. The names a server certificate is valid for come
// from the extension sections.
const char* const CA_CONFIG = R"([ca]
default_ca = testca
[testca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
[localhost_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1
[other_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:other.example
)";

// A write to a connection the collector has dropped raises SIGPIPE; it is
// blocked for the scope and taken back, so the test sees a failed write
// instead. (The process-wide action stays untouched: the sender's own
// protection against SIGPIPE is tested in this process too.)
class PipeSignalBlocked {
public:
    PipeSignalBlocked() {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &old_);
    }
    ~PipeSignalBlocked() {
        timespec noWait{0, 0};
        // Pending signals are taken before the old mask returns; otherwise unblocking would
        // deliver SIGPIPE at once and, under the default action, end the program. The zero timeout
        // makes the call return immediately when there is none.
        while (sigtimedwait(&pipeSignal_, nullptr, &noWait) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipeSignal_, old_;
};

}  // namespace

Certificates makeCertificates(const std::string& dir) {
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Quarl Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // openssl ca needs all three files before it can sign: the settings, an empty database and the
    // next serial number. Localhost, other and expired thus get 01, 02 and 03.
    testutil::writeFile(dir + "/ca.cnf", CA_CONFIG);
    testutil::writeFile(dir + "/index.txt", "");
    testutil::writeFile(dir + "/serial", "01\n");
    request(dir, "localhost", "localhost");
    openssl(dir, {"ca", "-batch", "-config", "ca.cnf", "-notext", "-days", "2", "-extensions", "localhost_ext", "-in",
                  "localhost.csr", "-out", "localhost.pem"});
    request(dir, "other", "other.example");
    openssl(dir, {"ca", "-batch", "-config", "ca.cnf", "-notext", "-days", "2", "-extensions", "other_ext", "-in",
                  "other.csr", "-out", "other.pem"});
    // Carries the right name and a signature of the test CA, so that its dates in 2020 are the one
    // thing wrong with it.
    request(dir, "expired", "localhost");
    openssl(dir, {"ca", "-batch", "-config", "ca.cnf", "-notext", "-startdate", "20200101000000Z", "-enddate",
                  "20200102000000Z", "-extensions", "localhost_ext", "-in", "expired.csr", "-out", "expired.pem"});
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  "selfsigned.key", "-out", "selfsigned.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    Certificates c;
    c.ca = dir + "/ca.pem";
    c.localhostCert = dir + "/localhost.pem";
    c.localhostKey = dir + "/localhost.key";
    c.otherCert = dir + "/other.pem";
    c.otherKey = dir + "/other.key";
    c.expiredCert = dir + "/expired.pem";
    c.expiredKey = dir + "/expired.key";
    c.selfSignedCert = dir + "/selfsigned.pem";
    c.selfSignedKey = dir + "/selfsigned.key";
    return c;
}

ClientCertificate makeClientCertificate(const std::string& dir, const std::string& base, const std::string& commonName,
                                        const std::vector<std::string>& dnsNames, bool selfSigned) {
    std::string extensions = "basicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n";
    for (size_t i = 0; i < dnsNames.size(); ++i)
        extensions += (i == 0 ? "subjectAltName = DNS:" : ", DNS:") + dnsNames[i] + (i + 1 == dnsNames.size() ? "\n" : "");
    testutil::writeFile(dir + "/" + base + ".ext", extensions);
    if (selfSigned) {
        openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + commonName});
    } else {
        request(dir, base, commonName);
        openssl(dir, {"ca", "-batch", "-config", "ca.cnf", "-notext", "-days", "2", "-extfile", base + ".ext", "-in",
                      base + ".csr", "-out", base + ".pem"});
    }
    return {dir + "/" + base + ".pem", dir + "/" + base + ".key"};
}

namespace {

struct PemFile {
    BIO* bio = BIO_new(BIO_s_mem());
    ~PemFile() { BIO_free(bio); }
    std::string text() const {
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<size_t>(size));
    }
};

// The CA that makeCertificates made in DIR: its certificate and key.
void loadTestAuthority(const std::string& dir, X509** ca, EVP_PKEY** caKey) {
    // BIO_new_mem_buf reads from the string without copying it, so both texts must live until the
    // BIOs are freed. The caller owns the certificate and key it receives and frees them.
    std::string certText = testutil::readFile(dir + "/ca.pem");
    std::string keyText = testutil::readFile(dir + "/ca.key");
    BIO* certBio = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
    BIO* keyBio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    *ca = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    *caKey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!*ca || !*caKey) throw std::runtime_error("cannot read the test CA in " + dir);
}

bool addExtension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is freed in either case; freeing
    // null, after a value that did not parse, does nothing.
    bool added = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

}  // namespace

std::vector<ClientCertificate> makeClientCertificates(const std::string& dir, const std::vector<std::string>& names) {
    X509* ca = nullptr;
    EVP_PKEY* caKey = nullptr;
    loadTestAuthority(dir, &ca, &caKey);
    std::vector<ClientCertificate> made;
    // Serials apart from the few that openssl ca numbers from 01.
    long serial = 0x100000;
    for (const std::string& name : names) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The chain stops at the first failure, and ok carries it through the later steps to one
        // clean-up place. Validity runs from an hour ago to two days ahead, so it holds at once.
        bool ok = key && cert && X509_set_version(cert, X509_VERSION_3) == 1 &&
                  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
                  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400) &&
                  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1 && X509_set_pubkey(cert, key) == 1;
        X509V3_CTX context;
        X509V3_set_ctx(&context, ca, cert, nullptr, nullptr, 0);
        // Signing comes last because the signature covers the extensions; X509_sign returns the
        // signature's size, hence the > 0.
        ok = ok && addExtension(cert, &context, NID_basic_constraints, "CA:FALSE") &&
             addExtension(cert, &context, NID_ext_key_usage, "clientAuth") &&
             addExtension(cert, &context, NID_subject_alt_name, "DNS:" + name) &&
             X509_sign(cert, caKey, EVP_sha256()) > 0;
        PemFile certPem, keyPem;
        ok = ok && PEM_write_bio_X509(certPem.bio, cert) == 1 &&
             PEM_write_bio_PrivateKey(keyPem.bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) {
            X509_free(ca);
            EVP_PKEY_free(caKey);
            ERR_clear_error();
            throw std::runtime_error("cannot make the client certificate of " + name);
        }
        ClientCertificate files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
        testutil::writeFile(files.cert, certPem.text());
        testutil::writeFile(files.key, keyPem.text());
        chmod(files.key.c_str(), 0600);
        made.push_back(files);
    }
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return made;
}

std::string makeRevocationList(const std::string& dir, const std::string& base,
                               const std::vector<std::string>& revoke, bool expired, bool notYetValid) {
    // Each revocation is written to index.txt, and -gencrl lists all that are marked there, so a
    // later list in the same folder also holds what earlier calls revoked. The paths may be
    // absolute or relative to DIR.
    for (const std::string& certificate : revoke) openssl(dir, {"ca", "-config", "ca.cnf", "-revoke", certificate});
    std::vector<std::string> args = {"ca", "-config", "ca.cnf", "-gencrl", "-out", base + ".crl"};
    // Such a list is properly signed and differs from a good one only in its dates: over since
    // 2020, or not begun until 2099. expired wins when both flags are set.
    if (expired) args.insert(args.end(), {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate", "20200102000000Z"});
    else if (notYetValid)
        args.insert(args.end(), {"-crl_lastupdate", "20990101000000Z", "-crl_nextupdate", "20990103000000Z"});
    else args.insert(args.end(), {"-crldays", "2"});
    openssl(dir, args);
    return dir + "/" + base + ".crl";
}

CollectorProcess::CollectorProcess(const std::string& cert, const std::string& key, const std::string& storageDir,
                                   const std::string& logPath, const std::vector<std::string>& extraArgs,
                                   const CollectorLaunch& launch)
    : logPath_(logPath) {
    // A launcher and its arguments go before the program, so pid_ is then the launcher's process
    // and the destructor's SIGTERM goes to that one.
    std::vector<std::string> args = launch.launcher;
    const std::string program = launch.program.empty() ? std::string(QUARL_COLLECTOR_BINARY) : launch.program;
    // Port 0 lets the system choose a free port, so collectors of tests run side by side do not
    // collide; the real one is read from the log below.
    args.insert(args.end(), {program, "--cert", cert, "--key", key, "--listen", "127.0.0.1", "--port", "0",
                             "--storage", storageDir});
    if (launch.clientCa.empty()) {
        args.push_back("--no-client-auth");
        // Must match the collector's text to the letter: log() cuts it out, so that tests can
        // compare whole logs whether or not clients are authenticated.
        hiddenWarning_ = "quarl-collector: warning: client authentication is off (--no-client-auth): any TLS client "
                         "may store files for any machine\n";
    }
    else args.insert(args.end(), {"--client-ca", launch.clientCa});
    // The tests' copies are of days in 2024: taken whatever today is, unless
    // a test asks for the bound itself.
    if (std::find(extraArgs.begin(), extraArgs.end(), "--max-day-age") == extraArgs.end())
        args.insert(args.end(), {"--max-day-age", "10000"});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    testutil::SpawnOptions spawn;
    spawn.openFilesLimit = launch.openFilesLimit;
    pid_ = testutil::spawnLogged(std::move(args), logPath, spawn);
    for (int tries = 0; tries < 3000; ++tries) {
        std::string text = log();
        size_t at = text.find("Listening on ");
        size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            port_ = std::stoi(text.substr(text.rfind(':', end) + 1, end));
            return;
        }
        int status;
        // Without this check a collector that fails at once would cost the full wait. waitpid has
        // reaped it here, so pid_ no longer names a child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("quarl-collector did not start:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("quarl-collector printed no port:\n" + log());
}

CollectorProcess::~CollectorProcess() {
    // A pid_ of -1 must not reach kill, which would then signal every process the user may signal.
    // The wait has no limit: it returns when the child has ended, so the collector must obey
    // SIGTERM.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::string CollectorProcess::log() const {
    std::string text = testutil::readFile(logPath_);
    if (size_t at = hiddenWarning_.empty() ? std::string::npos : text.find(hiddenWarning_); at != std::string::npos)
        text.erase(at, hiddenWarning_.size());
    return text;
}

// from counts in the text that log() returns, with the warning cut out, so take it from
// log().size() and not from the size of the file.
bool CollectorProcess::waitForLog(const std::string& text, size_t from) const {
    for (int tries = 0; tries < 3000; ++tries) {
        if (log().find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

UploadClient::UploadClient(int port, const std::string& caFile, const ClientCertificate& identity,
                           const std::string& sourceAddress) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    if (!identity.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx_, identity.cert.c_str()) != 1 ||
                                   SSL_CTX_use_PrivateKey_file(ctx_, identity.key.c_str(), SSL_FILETYPE_PEM) != 1))
        throw std::runtime_error("cannot load " + identity.cert);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each receive at 60 s, in the handshake too, so a collector that never answers fails
    // the test instead of hanging it.
    timeval patience{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!sourceAddress.empty()) {
        inet_pton(AF_INET, sourceAddress.c_str(), &address.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind to " + sourceAddress);
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection or failed handshake is no exception: ssl_ stays or becomes null, and
    // write and read then report failure. With TLS 1.3 the client's handshake ends before the
    // server has judged its certificate, so a refusal may first show in read.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    PipeSignalBlocked blocked;  // the collector may close before answering
    if (SSL_connect(ssl_) != 1) {
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

UploadClient::~UploadClient() {
    close();
    SSL_CTX_free(ctx_);
}

bool UploadClient::write(std::string_view bytes) {
    if (!ssl_) return false;
    PipeSignalBlocked blocked;
    // The socket blocks, so SSL_write takes all the bytes or fails. True means handed to the
    // system, not that the collector has read or accepted them.
    bool written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    ERR_clear_error();
    return written;
}

std::string UploadClient::read() {
    if (!ssl_) return "";
    PipeSignalBlocked blocked;  // a failed read may send an alert to a peer that has gone
    char buffer[1024];
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    ERR_clear_error();
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

void UploadClient::setReadWait(int seconds) {
    // Zero would mean no limit at all, not an instant return.
    timeval patience{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

void UploadClient::closeAfterWriting() {
    if (fd_ >= 0) {
        // Ends the sending side alone, then reads raw bytes until the collector closes or the read
        // wait runs out. Closing with unread bytes would make the system send a reset, which can
        // destroy data the collector has not read yet.
        shutdown(fd_, SHUT_WR);
        char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }
    close();
}

// May be called twice, as the destructor does after a test's own close. SSL_free neither sends a
// TLS closing alert nor closes the descriptor given by SSL_set_fd, so the collector sees the
// connection just end, and fd_ is closed separately.
void UploadClient::close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string upload(int port, const std::string& caFile, const std::string& name, const std::string& data,
                   const ClientCertificate& identity) {
    UploadClient client(port, caFile, identity);
    if (!client.connected()) return "";
    client.write(name);
    // 2500 bytes go out as writes of 1024, 1024 and 452. Results are ignored, because a refusal
    // midway shows in the reply read at the end.
    for (size_t at = 0; at < data.size(); at += 1024) client.write(std::string_view(data).substr(at, 1024));
    client.write("QUARLTERMINATOR");
    return client.read();
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string gunzip(const std::string& gzBytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzBytes.data()));
    stream.avail_in = static_cast<uInt>(gzBytes.size());
    std::string text;
    int rc;
    do {
        char buffer[16384];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc == Z_OK);
    // Data cut short makes inflate stop without progress (Z_BUF_ERROR), which ends the loop; bytes
    // after the stream, a second gzip member included, also count as not whole.
    bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("not whole gzip data");
    return text;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value, bool unset) : name_(name) {
    // had_ keeps an empty value apart from a missing variable. The value is copied before setenv,
    // which may invalidate getenv's pointer.
    if (const char* old = getenv(name.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (unset) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() { std::filesystem::current_path(old_); }

// Shared by the test and the server thread, which holds a plain pointer, so it may go only after
// the join. records has no lock: the thread fills it before setting terminator and not after, so a
// test may read it once sawTerminator() is true.
struct SilentTlsServer::State {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::vector<std::string> records;
    std::atomic<bool> terminator{false};
    std::thread thread;
};

SilentTlsServer::SilentTlsServer(const std::string& cert, const std::string& key) : state_(new State) {
    state_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(state_->ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load " + cert);
    state_->listener = listenLoopback(4, &port_);
    if (pipe(state_->stopPipe) != 0) throw std::runtime_error("pipe failed");
    state_->thread = std::thread([state = state_] {
        int fd = accept(state->listener, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(state->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string received;
            char buffer[4096];
            int n;
            // A read returns the data of one record at most.
            while (!state->terminator && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                state->records.emplace_back(buffer, static_cast<size_t>(n));
                received.append(buffer, static_cast<size_t>(n));
                // 15 is the length of QUARLTERMINATOR. Comparing the end of all bytes so far finds
                // it even when it is split over two records.
                if (received.size() >= 15 && received.compare(received.size() - 15, 15, "QUARLTERMINATOR") == 0)
                    state->terminator = true;
            }
            // Silent from here until the test ends.
            char stop;
            while (::read(state->stopPipe[0], &stop, 1) < 0 && errno == EINTR) {
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    });
}

SilentTlsServer::~SilentTlsServer() {
    // Wakes the thread whether it waits in accept or for the stop byte.
    shutdown(state_->listener, SHUT_RDWR);
    char stop = 1;
    if (::write(state_->stopPipe[1], &stop, 1) != 1) {
    }
    // What is freed below is in use by the thread until it ends. A thread still in SSL_read is
    // woken by its client only, so the client must close or send the terminator first.
    state_->thread.join();
    ::close(state_->listener);
    ::close(state_->stopPipe[0]);
    ::close(state_->stopPipe[1]);
    SSL_CTX_free(state_->ctx);
    delete state_;
}

bool SilentTlsServer::sawTerminator() const { return state_->terminator; }

std::vector<std::string> SilentTlsServer::records() const { return state_->records; }

int listenLoopback(int backlog, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    // The bind was to port 0, so the system has picked a free port and this call tells which. The
    // caller closes the descriptor.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// The expected log texts fix how the collector must be started: with a timeout of 1 s and a size
// limit of 100 bytes. The first entry ends in 11 of the terminator's 15 bytes.
const std::vector<BrokenUpload>& brokenUploads() {
    // The last 15 bytes received are held back as a possible terminator, so
    // 116 bytes without one are 101 bytes of data.
    static const std::vector<BrokenUpload> uploads = {
        {"cut off before the terminator", "node1/2024/daemon.log.20240301.qlf.gz", true, "gzip bytes QUARLTERMIN",
         "refused node1/2024/daemon.log.20240301.qlf.gz: connection ended before the terminator"},
        {"silent before the terminator", "node1/2024/daemon.log.20240302.qlf.gz", false, "gzip bytes",
         "refused node1/2024/daemon.log.20240302.qlf.gz: timed out after 1 s; nothing stored\n"},
        {"over the size limit", "node1/2024/daemon.log.20240303.qlf.gz", false, std::string(116, 'x'),
         "refused node1/2024/daemon.log.20240303.qlf.gz: more than 100 bytes; nothing stored\n"},
    };
    return uploads;
}

bool sendBrokenUpload(const CollectorProcess& collector, const std::string& caFile, const BrokenUpload& upload) {
    // No client certificate is shown, so the collector must run without client authentication. The
    // client lives until the return, which keeps the connection open and silent for the entries
    // that do not close early.
    UploadClient client(collector.port(), caFile);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.write(upload.file));
    EXPECT_TRUE(client.write(upload.data));
    if (upload.closesEarly) client.close();
    bool logged = collector.waitForLog(upload.logged);
    EXPECT_TRUE(logged) << collector.log();
    return logged;
}

// A bare TCP connection without TLS. The caller closes the descriptor, which is returned even
// after a failure was added to the test.
int plainConnection(int port, const char* source, int waitSeconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{waitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << source;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
}

}  // namespace tlstest
