#pragma once

// A bucket of an S3 object store, reached over HTTPS (or plain HTTP, for a
// store on loopback) with every request signed by AWS Signature Version 4.
// Path-style addressing: ENDPOINT/BUCKET/KEY. One request per call, on a
// connection kept open from an earlier request when there is one
// (storeconnections.h); calls may be made from several threads at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "objectstore/credentials.h"
#include "objectstore/storeconnections.h"

struct S3Settings {
    std::string endpoint;            // "https://host[:port]", or "http://host[:port]" on loopback; no path
    std::string bucket;              // from "s3://BUCKET"
    std::string region = "us-east-1";
    std::string caFile;              // HTTPS: authorities to trust instead of the system's
    int connectTimeoutSeconds = 10;  // to have the connection
    int timeoutSeconds = 300;        // a whole request
};

// True when TEXT is "s3://BUCKET" with a valid bucket name (3 to 63 of
// a-z, 0-9, '.', '-'), which goes to *bucket.
bool parseS3Url(const std::string& text, std::string* bucket);
bool looksLikeS3Url(const std::string& text);  // begins with "s3://"

// True when ENDPOINT is an https:// URL with a host and no path, or an
// http:// one of a loopback host (127.x.x.x, ::1, localhost).
bool isValidS3Endpoint(const std::string& endpoint, std::string* error);

struct S3Object {
    std::string key;
    long long size = 0;
    std::string etag;          // as the store gives it, without quotes
    std::string lastModified;  // ISO 8601, as the store gives it
};

struct S3Outcome {
    bool ok = false;
    long httpStatus = 0;  // 0 when no HTTP answer came
    // Why it failed, for a log line: "HTTP 403 SignatureDoesNotMatch: ..." or
    // the transport's reason ("Couldn't connect to server", ...).
    std::string error;
    bool tooLarge = false;  // a successful answer passed the limit asked for
    // From a successful answer's headers: its ETag (without quotes; empty
    // when it sent none or one longer than 128 bytes) and its Content-Length
    // (-1 when none): for a PUT the stored object's tag, for a HEAD the
    // object's tag and size.
    std::string etag;
    long long contentLength = -1;
};

// TEXT for a log line: bytes that are not printable ASCII as \xNN, cut after
// a line's length.
std::string printableText(const std::string& text);

// SHA-256 of a payload taken in pieces, for the signature of a PUT whose
// bytes arrive over time (the store checks it against what it receives).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    std::string hexDigest();  // lower-case hex; ends the stream

private:
    void* context_;
};

class S3Client {
public:
    // The idle connections a client keeps of its own when it is given none.
    static constexpr size_t OWN_CONNECTIONS = 16;

    // Requests go out on CONNECTIONS' kept connections (shared with the
    // other clients given the same pool); without a pool, on one of the
    // client's own (OWN_CONNECTIONS), shared by its copies.
    S3Client(S3Settings settings, S3Credentials credentials, std::shared_ptr<StoreConnections> connections = nullptr);

    // Stores SIZE bytes read from FD (from offset 0, with pread) as KEY,
    // replacing an object of that name. PAYLOAD_SHA256 is their hex SHA-256
    // (Sha256Stream), sent and checked by the store; empty: computed here by
    // reading the file once more.
    S3Outcome putFile(const std::string& key, int fd, long long size, const std::string& payloadSha256) const;
    // CONTENT_ENCODING (e.g. "gzip"), when given, is stored with the object
    // and sent with it, so that a browser decodes the bytes.
    S3Outcome putBytes(const std::string& key, std::string_view bytes, const std::string& contentType,
                       const std::string& contentEncoding = "") const;
    // The whole object into *body.
    S3Outcome get(const std::string& key, std::string* body) const;
    // The object written to FD as it arrives (memory bounded whatever its
    // size); fails once more than MAX_BYTES (-1: no bound) came, with what
    // came so far written.
    S3Outcome getToFile(const std::string& key, int fd, long long maxBytes) const;
    // At most the first MAX_BYTES of the object (asked for as a range; an
    // answer of the whole object is cut there).
    S3Outcome getStart(const std::string& key, size_t maxBytes, std::string* body) const;
    // Every object whose key begins with PREFIX, in key order (all pages). A
    // listing whose continuation token comes again, a page longer than a
    // listing's can be, or one of more than some millions of objects, fails.
    // With START_AFTER, only the keys after it in key order.
    S3Outcome list(const std::string& prefix, std::vector<S3Object>* objects,
                   const std::string& startAfter = "") const;
    // The same a page (up to 1,000 objects) at a time, without a bound on
    // their number: PAGE is called with each page's objects, in key order,
    // and the listing stops (ok) when it returns false. Memory does not grow
    // with the listing. With TOP_ONLY, only the keys without a '/' (the
    // store groups the others, which are passed over). A page after the
    // first that fails on the way or with an HTTP 5xx is asked for twice more.
    struct ListQuery {
        std::string prefix, startAfter;
        bool topOnly = false;
    };
    S3Outcome listPages(const ListQuery& query, const std::function<bool(std::vector<S3Object>& page)>& page) const;
    // The object's entity tag and size as they are now (a HEAD request), in
    // outcome.etag and outcome.contentLength; 404 when there is none.
    S3Outcome head(const std::string& key) const;
    S3Outcome remove(const std::string& key) const;
    // Makes the bucket; a bucket that exists and is ours already is fine.
    S3Outcome createBucket() const;

    const S3Settings& settings() const { return settings_; }
    StoreConnections& connections() const { return *connections_; }

private:
    S3Settings settings_;
    S3Credentials credentials_;
    std::shared_ptr<StoreConnections> connections_;
};
