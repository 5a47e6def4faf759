#include "objectstore/s3.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "objectstore/s3response.h"
#include "objectstore/sigv4.h"

namespace {

constexpr const char* SERVICE = "s3";
constexpr size_t ERROR_BODY_MAX = 64 * 1024;
constexpr size_t HASH_READ_SIZE = 1 << 16;
// A page of a listing holds at most 1,000 keys of at most 1,024 bytes with
// their few fields: a page longer than this is no listing.
constexpr size_t LIST_PAGE_MAX = 16 << 20;
// A page of a listing that failed on the way is asked for again this often.
constexpr int LIST_PAGE_RETRIES = 2;
// A listing of more objects than this is refused rather than held.
constexpr size_t LISTED_OBJECTS_MAX = 4'000'000;

// libcurl's own set-up, once, before the first request of any thread.
void initialiseCurlOnce() {
    // call_once makes clients built at the same time in several threads wait until the one set-up
    // has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The time in UTC, in the form the signature needs: eight date digits, 'T', six time digits and
// 'Z', 16 characters that fit the buffer with their terminator.
std::string amzDateNow() {
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char text[20];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// "http://host:port" -> "host:port", the Host header's value.
std::string authorityOf(const std::string& endpoint) {
    size_t start = endpoint.find("://");
    std::string rest = start == std::string::npos ? endpoint : endpoint.substr(start + 3);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

// "host:port" or "[v6]:port" -> the host alone.
std::string hostOf(const std::string& authority) {
    // The brackets must be handled first, because an IPv6 address has colons of its own:
    // "[::1]:9000" gives "::1", where a cut at the first colon would leave "[".
    if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// Judges the text alone and looks up no name: an IPv4 address whose top byte is 127, the IPv6
// loopback address, or exactly "localhost". Another name that resolves to this host counts as
// remote.
bool isLoopbackHost(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return host == "localhost";
}

std::string withoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What one request sends and where its answer goes.
struct Exchange {
    std::string method;
    std::string key;  // empty: the bucket itself
    std::vector<std::pair<std::string, std::string>> query;
    std::string payloadHash;
    std::string contentType;
    std::string contentEncoding;  // a PUT's, stored with the object
    // The body, SIZE bytes: read from FD (pread from offset 0), or BYTES
    // when there is no FD.
    int fd = -1;
    // A view, not a copy: the caller's bytes must stay in place until perform returns.
    std::string_view bytes;
    long long size = 0;
    std::string* answer = nullptr;  // the body of a successful answer
    size_t answerLimit = static_cast<size_t>(-1);  // of *answer
    bool cutAnswer = false;         // past answerLimit: the answer ends there (else the request fails)
    int answerFd = -1;              // the body of a successful answer goes here instead (write)
    long long answerFdLimit = -1;   // of what goes to answerFd; -1: none
    std::string range;              // a Range header's value, if any
};

// How far the body has been handed to libcurl.
struct BodySource {
    // Stays separate from the Exchange, which perform takes as const; error keeps the errno that
    // libcurl's abort code would not show.
    const Exchange* exchange;
    long long offset = 0;
    int error = 0;
};

// libcurl's read callback: hands over at most the room offered and at most what is left of SIZE.
// For a body of 100,000 bytes and room for 65,536, it gives 65,536, then 34,464, then 0, which
// ends the body. A file that has grown since is still sent only up to SIZE.
size_t readBody(char* into, size_t itemSize, size_t items, void* userData) {
    auto* source = static_cast<BodySource*>(userData);
    const Exchange& exchange = *source->exchange;
    size_t wanted = itemSize * items;
    long long left = exchange.size - source->offset;
    if (left <= 0) return 0;
    if (static_cast<long long>(wanted) > left) wanted = static_cast<size_t>(left);
    if (exchange.fd < 0) {
        memcpy(into, exchange.bytes.data() + source->offset, wanted);
        source->offset += static_cast<long long>(wanted);
        return wanted;
    }
    for (;;) {
        // pread leaves the descriptor's own position alone, so hashing the file earlier does not
        // shift what is sent. A short read is fine, since libcurl asks again.
        ssize_t got = pread(exchange.fd, into, wanted, source->offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A file shorter than it was said to be: the request is abandoned.
            source->error = got < 0 ? errno : EIO;
            return CURL_READFUNC_ABORT;
        }
        source->offset += got;
        return static_cast<size_t>(got);
    }
}

int rewindBody(void* userData, curl_off_t offset, int origin) {
    auto* source = static_cast<BodySource*>(userData);
    if (origin != SEEK_SET || offset < 0 || offset > source->exchange->size) return CURL_SEEKFUNC_CANTSEEK;
    source->offset = static_cast<long long>(offset);
    return CURL_SEEKFUNC_OK;
}

// The answer's body: for a request that asks for it, into its string or its
// descriptor (up to its limit); otherwise, and for an answer that is no
// success, only its start, since then only the status matters and the body
// only says why.
struct AnswerSink {
    CURL* curl = nullptr;
    const Exchange* exchange = nullptr;
    std::string body;
    long long written = 0;  // to the descriptor
    bool overLimit = false;
    bool cut = false;  // ended on purpose at the limit of a start asked for
    int writeError = 0;
};

bool successStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return isSuccess(status);
}

// libcurl's write callback. Returning fewer bytes than it was given makes libcurl end the transfer
// with CURLE_WRITE_ERROR, so each early return of 0 first sets overLimit, cut or writeError to let
// perform tell the causes apart.
size_t keepAnswer(char* data, size_t itemSize, size_t items, void* userData) {
    auto* sink = static_cast<AnswerSink*>(userData);
    const Exchange& exchange = *sink->exchange;
    size_t size = itemSize * items;
    // The status line comes before the body, so the status is already known here. This keeps the
    // text of an error answer out of the caller's file.
    bool success = successStatus(sink->curl);
    if (success && exchange.answerFd >= 0) {
        // Checked before writing, so the descriptor never receives more than the limit, though
        // earlier pieces stay written when the request fails.
        if (exchange.answerFdLimit >= 0 && sink->written + static_cast<long long>(size) > exchange.answerFdLimit) {
            sink->overLimit = true;
            return 0;  // ends the transfer
        }
        size_t done = 0;
        while (done < size) {
            ssize_t got = write(exchange.answerFd, data + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                sink->writeError = got < 0 ? errno : EIO;
                return 0;
            }
            done += static_cast<size_t>(got);
        }
        sink->written += static_cast<long long>(size);
        return size;
    }
    size_t limit = success && exchange.answer ? exchange.answerLimit : ERROR_BODY_MAX;
    if (sink->body.size() + size > limit) {
        if (success && exchange.cutAnswer) {
            // Fills the string exactly to the limit: with a limit of 100 and 80 bytes held, a
            // piece of 50 adds 20 and ends the transfer. A body that ends right at the limit is
            // never cut.
            sink->body.append(data, limit - sink->body.size());
            sink->cut = true;
        } else {
            sink->overLimit = true;
        }
        return 0;  // ends the transfer
    }
    sink->body.append(data, size);
    return size;
}

// The answer's ETag and Content-Length, from its header lines (from the
// store: a tag longer than any store makes is taken as none).
struct AnswerHeaders {
    std::string etag;
    long long contentLength = -1;
};

constexpr size_t ETAG_MAX = 128;

size_t keepHeader(char* data, size_t itemSize, size_t items, void* userData) {
    auto* headers = static_cast<AnswerHeaders*>(userData);
    const size_t size = itemSize * items;
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line (a redirect, 100 Continue) begins another answer.
    if (line.substr(0, 5) == "HTTP/") *headers = AnswerHeaders{};
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "etag") {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        headers->etag = value.size() <= ETAG_MAX ? std::string(value) : std::string();
    } else if (name == "content-length") {
        long long length = 0;
        bool digits = !value.empty() && value.size() <= 18;
        for (char c : value) {
            if (c < '0' || c > '9') digits = false;
            else length = length * 10 + (c - '0');
        }
        headers->contentLength = digits ? length : -1;
    }
    return size;
}

// The hex SHA-256 of the first SIZE bytes of FD; false when they cannot be
// read.
bool fileHash(int fd, long long size, std::string* hex) {
    // Read in pieces of HASH_READ_SIZE, so memory use does not grow with the file. An end of file
    // before SIZE is a failure, because the hash would not cover the length announced for the
    // upload.
    Sha256Stream hash;
    std::string buffer(HASH_READ_SIZE, '\0');
    long long offset = 0;
    while (offset < size) {
        size_t wanted = static_cast<size_t>(std::min<long long>(size - offset, HASH_READ_SIZE));
        ssize_t got = pread(fd, buffer.data(), wanted, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
        offset += got;
    }
    *hex = hash.hexDigest();
    return true;
}

// Owns the header list. libcurl uses the list without copying it, so this object must outlive the
// transfer; curl_slist_append does copy each line, so the strings passed to add may be temporary.
class CurlHeaders {
public:
    void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }
    ~CurlHeaders() { curl_slist_free_all(list_); }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// Finishes the digest, so it is called once, after the last update.
std::string Sha256Stream::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
    return hexOf(std::string(reinterpret_cast<char*>(digest), length));
}

bool looksLikeS3Url(const std::string& text) { return hasPrefix(text, "s3://"); }

bool parseS3Url(const std::string& text, std::string* bucket) {
    if (!looksLikeS3Url(text)) return false;
    std::string name = withoutTrailingSlash(text.substr(5));
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    if (name.front() == '.' || name.front() == '-' || name.back() == '.' || name.back() == '-') return false;
    *bucket = name;
    return true;
}

bool isValidS3Endpoint(const std::string& endpoint, std::string* error) {
    if (!hasPrefix(endpoint, "http://") && !hasPrefix(endpoint, "https://")) {
        *error = "the S3 endpoint must begin with http:// or https://: " + endpoint;
        return false;
    }
    // Trailing slashes are already gone here, so an endpoint ending in '/' passes; a '/' that
    // remains means a path. '@' is refused because it would put a user name before the host.
    std::string authority = authorityOf(endpoint);
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) {
        *error = "the S3 endpoint must be a scheme and a host[:port], without a path: " + endpoint;
        return false;
    }
    // Plain HTTP would carry the uploads, and requests anyone on the way could
    // replay, in the clear: it is for a store on the same host only.
    if (hasPrefix(endpoint, "http://") && !isLoopbackHost(hostOf(authority))) {
        *error = "the S3 endpoint must be https:// unless the store is on loopback: " + endpoint;
        return false;
    }
    return true;
}

S3Client::S3Client(S3Settings settings, S3Credentials credentials, std::shared_ptr<StoreConnections> connections)
    : settings_(std::move(settings)),
      credentials_(std::move(credentials)),
      connections_(connections ? std::move(connections) : std::make_shared<StoreConnections>(OWN_CONNECTIONS)) {
    initialiseCurlOnce();
}

namespace {

// The headers the signature covers, and the Authorization header itself.
void addSignedHeaders(const S3Settings& settings, const S3Credentials& credentials, const Exchange& exchange,
                      const std::string& path, const std::string& query, CurlHeaders* headers) {
    // One scope serves both the x-amz-date header and the signature, so the two cannot fall on
    // different seconds.
    SigV4Scope scope{amzDateNow(), settings.region, SERVICE};
    SigV4Request request;
    request.method = exchange.method;
    request.canonicalUri = path;
    request.canonicalQuery = query;
    request.payloadHash = exchange.payloadHash;
    // These are both signed and sent, the host included, so that the store checks the same values.
    // Content-Type and Range are added by perform outside the signature.
    request.headers = {{"host", authorityOf(settings.endpoint)},
                       {"x-amz-content-sha256", exchange.payloadHash},
                       {"x-amz-date", scope.amzDate}};
    if (!credentials.sessionToken.empty())
        request.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
    for (const auto& [name, value] : request.headers) headers->add(name + ": " + value);
    headers->add("Authorization: " +
                 authorizationHeader(request, scope, credentials.accessKeyId, credentials.secretAccessKey));
}

// Signs and sends one request, on a handle of CONNECTIONS; a 2xx answer is
// success.
S3Outcome perform(const S3Settings& settings, const S3Credentials& credentials, StoreConnections& connections,
                  const Exchange& exchange) {
    std::string path = "/" + settings.bucket;
    if (!exchange.key.empty()) path += "/" + uriEncode(exchange.key, true);
    std::string query = canonicalQueryString(exchange.query);
    CurlHeaders headers;
    addSignedHeaders(settings, credentials, exchange, path, query, &headers);
    if (!exchange.contentType.empty()) headers.add("Content-Type: " + exchange.contentType);
    if (!exchange.contentEncoding.empty()) headers.add("Content-Encoding: " + exchange.contentEncoding);
    headers.add("Expect:");  // no wait for "100 Continue" before the body

    S3Outcome outcome;
    CURL* curl = connections.take();
    if (!curl) {
        outcome.error = "cannot start an HTTP request";
        return outcome;
    }
    std::string url = withoutTrailingSlash(settings.endpoint) + path + (query.empty() ? "" : "?" + query);
    char transportError[CURL_ERROR_SIZE] = "";
    AnswerSink sink;
    sink.curl = curl;
    sink.exchange = &exchange;
    BodySource source{&exchange};
    if (!exchange.range.empty()) headers.add("Range: " + exchange.range);
    // A store on this host is reached directly: a proxy set in the
    // environment (http_proxy, https_proxy) would see the requests and their
    // signatures. Others go the way the environment says.
    if (isLoopbackHost(hostOf(authorityOf(settings.endpoint)))) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transportError);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings.timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    AnswerHeaders answerHeaders;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answerHeaders);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    if (exchange.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        // A kept connection the store had closed is found only when the
        // request fails on it; libcurl then sends it again on a new one,
        // from the body's start.
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewindBody);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &source);
    } else if (exchange.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (exchange.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
    connections.give(curl);
    const bool success = isSuccess(outcome.httpStatus);
    if (source.error != 0) {
        outcome.error = std::string("cannot read the data to send: ") + strerror(source.error);
    } else if (sink.overLimit && success) {
        long long limit = exchange.answerFd >= 0 ? exchange.answerFdLimit
                          : exchange.answer      ? static_cast<long long>(exchange.answerLimit)
                                                 : static_cast<long long>(ERROR_BODY_MAX);
        outcome.error = "the answer is larger than " + std::to_string(limit) + " bytes";
        outcome.tooLarge = true;
    } else if (sink.writeError != 0) {
        outcome.error = std::string("cannot write what the store sent: ") + strerror(sink.writeError);
    } else if (outcome.httpStatus != 0 && !success && (rc == CURLE_OK || sink.overLimit)) {
        outcome.error = describeErrorAnswer(outcome.httpStatus, sink.body);
    } else if (rc != CURLE_OK && !(sink.cut && rc == CURLE_WRITE_ERROR)) {
        outcome.error = printableText(transportError[0] ? transportError : curl_easy_strerror(rc));
    } else if (!success) {
        outcome.error = describeErrorAnswer(outcome.httpStatus, sink.body);
    } else {
        outcome.ok = true;
        outcome.etag = std::move(answerHeaders.etag);
        outcome.contentLength = answerHeaders.contentLength;
        if (exchange.answer) *exchange.answer = std::move(sink.body);
    }
    return outcome;
}

const std::string EMPTY_PAYLOAD_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An exchange that sends no body (GET, HEAD, DELETE, ...) of KEY (empty:
// the bucket itself).
Exchange withoutBody(const char* method, const std::string& key = "") {
    Exchange exchange;
    exchange.method = method;
    exchange.key = key;
    exchange.payloadHash = EMPTY_PAYLOAD_HASH;
    return exchange;
}

}  // namespace

S3Outcome S3Client::putFile(const std::string& key, int fd, long long size, const std::string& payloadSha256) const {
    Exchange exchange;
    exchange.method = "PUT";
    exchange.key = key;
    exchange.fd = fd;
    exchange.size = size;
    exchange.payloadHash = payloadSha256;
    if (exchange.payloadHash.empty() && !fileHash(fd, size, &exchange.payloadHash)) {
        S3Outcome outcome;
        outcome.error = std::string("cannot read the data to send: ") + (errno ? strerror(errno) : "file too short");
        return outcome;
    }
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::putBytes(const std::string& key, std::string_view bytes, const std::string& contentType,
                             const std::string& contentEncoding) const {
    Exchange exchange;
    exchange.method = "PUT";
    exchange.key = key;
    exchange.bytes = bytes;
    exchange.size = static_cast<long long>(bytes.size());
    exchange.payloadHash = sha256Hex(bytes);
    exchange.contentType = contentType;
    exchange.contentEncoding = contentEncoding;
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::get(const std::string& key, std::string* body) const {
    Exchange exchange = withoutBody("GET", key);
    exchange.answer = body;
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::getToFile(const std::string& key, int fd, long long maxBytes) const {
    Exchange exchange = withoutBody("GET", key);
    exchange.answerFd = fd;
    exchange.answerFdLimit = maxBytes;
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::getStart(const std::string& key, size_t maxBytes, std::string* body) const {
    Exchange exchange = withoutBody("GET", key);
    exchange.answer = body;
    exchange.answerLimit = maxBytes;
    exchange.cutAnswer = true;
    if (maxBytes > 0) exchange.range = "bytes=0-" + std::to_string(maxBytes - 1);
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::list(const std::string& prefix, std::vector<S3Object>* objects,
                         const std::string& startAfter) const {
    std::vector<S3Object> all;
    bool tooMany = false;
    S3Outcome outcome = listPages({prefix, startAfter, false}, [&](std::vector<S3Object>& page) {
        if (all.size() + page.size() > LISTED_OBJECTS_MAX) {
            tooMany = true;
            return false;
        }
        for (S3Object& object : page) all.push_back(std::move(object));
        return true;
    });
    if (outcome.ok && tooMany) {
        outcome.ok = false;
        outcome.error = "the store's listing holds more than " + std::to_string(LISTED_OBJECTS_MAX) + " objects";
    }
    if (outcome.ok) *objects = std::move(all);
    return outcome;
}

S3Outcome S3Client::listPages(const ListQuery& query,
                              const std::function<bool(std::vector<S3Object>& page)>& onPage) const {
    std::string token;
    std::set<std::string> tokensSeen;
    for (;;) {
        Exchange exchange = withoutBody("GET");
        exchange.query = {{"list-type", "2"}, {"prefix", query.prefix}};
        if (query.topOnly) exchange.query.emplace_back("delimiter", "/");
        if (!token.empty()) exchange.query.emplace_back("continuation-token", token);
        else if (!query.startAfter.empty()) exchange.query.emplace_back("start-after", query.startAfter);
        std::string answer;
        exchange.answer = &answer;
        exchange.answerLimit = LIST_PAGE_MAX;
        S3Outcome outcome = perform(settings_, credentials_, *connections_, exchange);
        // A page after the first that fails on the way or with the store's
        // own fault is asked for again (twice at most): a listing of
        // thousands of pages would otherwise end at one passing failure. A
        // store that does not answer the first page is not asked again.
        for (int again = 0; again < LIST_PAGE_RETRIES && !outcome.ok && !token.empty() &&
                            (outcome.httpStatus == 0 || outcome.httpStatus >= 500);
             ++again) {
            answer.clear();
            outcome = perform(settings_, credentials_, *connections_, exchange);
        }
        if (!outcome.ok) return outcome;
        S3ListPage page;
        if (!parseListPage(answer, &page)) {
            outcome.ok = false;
            outcome.error = "the store's listing could not be read";
            return outcome;
        }
        answer.clear();
        answer.shrink_to_fit();
        if (!onPage(page.objects) || !page.truncated) return outcome;
        // A continuation that names a page already asked for would go round forever.
        if (!tokensSeen.insert(page.nextContinuationToken).second) {
            outcome.ok = false;
            outcome.error = "the store's listing does not advance (a continuation token came again)";
            return outcome;
        }
        token = page.nextContinuationToken;
    }
}

S3Outcome S3Client::head(const std::string& key) const {
    Exchange exchange = withoutBody("HEAD", key);
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::remove(const std::string& key) const {
    Exchange exchange = withoutBody("DELETE", key);
    return perform(settings_, credentials_, *connections_, exchange);
}

S3Outcome S3Client::createBucket() const {
    Exchange exchange = withoutBody("PUT");
    S3Outcome outcome = perform(settings_, credentials_, *connections_, exchange);
    if (!outcome.ok && outcome.httpStatus == 409 && outcome.error.find("BucketAlreadyOwnedByYou") != std::string::npos) {
        outcome = S3Outcome{};
        outcome.ok = true;
        outcome.httpStatus = 409;
    }
    return outcome;
}
