/*
 * Builds the Authorization header of a request: canonicalRequest lays the request out as text,
 * stringToSign hashes that and adds date and scope, and signature signs the result with the key
 * from signingKey. authorizationHeader runs the whole chain. The functions share no state, but the
 * scope and the header names appear both in the signed text and in the header, so both must come
 * from the same request and scope.
 */
#include "objectstore/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace {

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is returned as raw bytes, not hex, because signingKey feeds it back in as the
    // next key.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Header values are signed with their outer blanks taken off and inner runs
// of blanks made one.
std::string trimmedValue(const std::string& value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted here and written before the next character, which drops
            // trailing ones; leading ones are never noted. "  a   b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Serves both the header lines and the list of names, so the two agree in order. Names are lowered
// before sorting, as "X-Amz-Date" would otherwise come before "host".
std::vector<std::pair<std::string, std::string>> sortedHeaders(const SigV4Request& request) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers) headers.emplace_back(lowerCase(name), trimmedValue(value));
    std::sort(headers.begin(), headers.end());
    return headers;
}

std::string credentialScope(const SigV4Scope& scope) {
    // The first eight characters are the day: 20130524T000000Z with us-east-1 and s3 gives
    // 20130524/us-east-1/s3/aws4_request.
    return scope.amzDate.substr(0, 8) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

}  // namespace

std::string hexOf(const std::string& bytes) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hexOf(std::string(reinterpret_cast<char*>(digest), length));
}

std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> parameters) {
    for (auto& [name, value] : parameters) {
        // Encoding comes before sorting because the order is that of the encoded text: '{' sorts
        // after 'z', but its encoded form %7B sorts before it.
        name = uriEncode(name, false);
        value = uriEncode(value, false);
    }
    std::sort(parameters.begin(), parameters.end());
    std::string out;
    for (const auto& [name, value] : parameters) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string signedHeaderNames(const SigV4Request& request) {
    std::string names;
    for (const auto& header : sortedHeaders(request)) {
        if (!names.empty()) names += ';';
        names += header.first;
    }
    return names;
}

std::string canonicalRequest(const SigV4Request& request) {
    std::string text = request.method;
    text += '\n';
    text += request.canonicalUri;
    text += '\n';
    text += request.canonicalQuery;
    text += '\n';
    for (const auto& [name, value] : sortedHeaders(request)) {
        text += name;
        text += ':';
        text += value;
        text += '\n';
    }
    // Each header line already ends in a newline, so this one makes the empty line before the
    // names.
    text += '\n';
    text += signedHeaderNames(request);
    text += '\n';
    text += request.payloadHash;
    return text;
}

std::string stringToSign(const std::string& canonical, const SigV4Scope& scope) {
    std::string text = "AWS4-HMAC-SHA256\n";
    text += scope.amzDate;
    text += '\n';
    text += credentialScope(scope);
    text += '\n';
    text += sha256Hex(canonical);
    return text;
}

std::string signingKey(const std::string& secret, const SigV4Scope& scope) {
    // Each HMAC result keys the next, so the key holds for one day, region and service only, and
    // the order of the steps matters.
    std::string key = hmacSha256("AWS4" + secret, scope.amzDate.substr(0, 8));
    key = hmacSha256(key, scope.region);
    key = hmacSha256(key, scope.service);
    return hmacSha256(key, "aws4_request");
}

std::string signature(const std::string& secret, const SigV4Scope& scope, const std::string& toSign) {
    return hexOf(hmacSha256(signingKey(secret, scope), toSign));
}

std::string authorizationHeader(const SigV4Request& request, const SigV4Scope& scope, const std::string& accessKeyId,
                                const std::string& secret) {
    std::string value = "AWS4-HMAC-SHA256 Credential=";
    value += accessKeyId;
    value += '/';
    value += credentialScope(scope);
    value += ", SignedHeaders=";
    value += signedHeaderNames(request);
    value += ", Signature=";
    value += signature(secret, scope, stringToSign(canonicalRequest(request), scope));
    return value;
}
