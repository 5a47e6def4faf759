#pragma once

// AWS Signature Version 4 for one request: plain functions over its parts,
// so that they can be checked against published examples.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objectstore/uriencode.h"

struct SigV4Request {
    std::string method;          // "PUT"
    std::string canonicalUri;    // the path, percent-encoded (uriEncode with keepSlash)
    std::string canonicalQuery;  // canonicalQueryString of the parameters
    // Every header to sign, the Host header among them; names in any case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payloadHash;     // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SigV4Scope {
    std::string amzDate;  // "20130524T000000Z", also sent as x-amz-date
    std::string region;
    std::string service;  // "s3"
};

// "a=1&b=2": names and values encoded, sorted by name, then value.
std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> parameters);

std::string canonicalRequest(const SigV4Request& request);
std::string signedHeaderNames(const SigV4Request& request);  // "host;x-amz-date"
std::string stringToSign(const std::string& canonical, const SigV4Scope& scope);
// The signing key's bytes, derived from the secret for the scope's day.
std::string signingKey(const std::string& secret, const SigV4Scope& scope);
std::string signature(const std::string& secret, const SigV4Scope& scope, const std::string& toSign);

// The value of the Authorization header.
std::string authorizationHeader(const SigV4Request& request, const SigV4Scope& scope, const std::string& accessKeyId,
                                const std::string& secret);

// Lower-case hex of the bytes.
std::string hexOf(const std::string& bytes);
// Lower-case hex of the SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
