// Request signatures against the worked examples that AWS publishes for S3
// (the example account's keys, bucket "examplebucket", 24 May 2013).
#include <gtest/gtest.h>

#include "objectstore/sigv4.h"

namespace {

const std::string SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const SigV4Scope SCOPE{"20130524T000000Z", "us-east-1", "s3"};

struct Example {
    const char* name;
    SigV4Request request;
    const char* signature;
};

SigV4Request request(const char* method, const char* uri, std::string query,
                     std::vector<std::pair<std::string, std::string>> extra, std::string payloadHash) {
    SigV4Request r;
    r.method = method;
    r.canonicalUri = uri;
    r.canonicalQuery = std::move(query);
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"x-amz-date", SCOPE.amzDate},
                 {"x-amz-content-sha256", payloadHash}};
    for (auto& header : extra) r.headers.push_back(header);
    r.payloadHash = std::move(payloadHash);
    return r;
}

const std::vector<Example>& examples() {
    static const std::vector<Example> all = {
        {"GetObjectWithRange", request("GET", "/test.txt", "", {{"Range", "bytes=0-9"}}, EMPTY_HASH),
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PutObject",
         request("PUT", "/test%24file.text", "",
                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                 sha256Hex("Welcome to Amazon S3.")),
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GetBucketLifecycle", request("GET", "/", canonicalQueryString({{"lifecycle", ""}}), {}, EMPTY_HASH),
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"ListObjects",
         request("GET", "/", canonicalQueryString({{"prefix", "J"}, {"max-keys", "2"}}), {}, EMPTY_HASH),
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    return all;
}

TEST(SigV4Test, PublishedExamplesAreSignedAlike) {
    for (const Example& example : examples()) {
        SCOPED_TRACE(example.name);
        std::string toSign = stringToSign(canonicalRequest(example.request), SCOPE);
        EXPECT_EQ(signature(SECRET, SCOPE, toSign), example.signature);
    }
}

TEST(SigV4Test, CanonicalRequestOfTheRangeExample) {
    EXPECT_EQ(canonicalRequest(examples()[0].request),
              "GET\n/test.txt\n\n"
              "host:examplebucket.s3.amazonaws.com\n"
              "range:bytes=0-9\n"
              "x-amz-content-sha256:" + EMPTY_HASH + "\n"
              "x-amz-date:20130524T000000Z\n\n"
              "host;range;x-amz-content-sha256;x-amz-date\n" + EMPTY_HASH);
}

TEST(SigV4Test, AuthorizationHeaderNamesKeyScopeAndSignedHeaders) {
    EXPECT_EQ(authorizationHeader(examples()[0].request, SCOPE, "AKIAIOSFODNN7EXAMPLE", SECRET),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, EncodingOfKeysAndQueryValues) {
    struct Case {
        const char* text;
        bool keepSlash;
        const char* encoded;
    } cases[] = {
        {"node1/2026/node1.20261218.qlf.gz", true, "node1/2026/node1.20261218.qlf.gz"},
        {"a/b", false, "a%2Fb"},
        {"a b+c=d&e", true, "a%20b%2Bc%3Dd%26e"},
        {"~_-.", false, "~_-."},
        {"\xc3\xa9", true, "%C3%A9"},
    };
    for (const Case& c : cases) EXPECT_EQ(uriEncode(c.text, c.keepSlash), c.encoded) << c.text;
    EXPECT_EQ(canonicalQueryString({{"prefix", "a/b"}, {"list-type", "2"}, {"continuation-token", "x=y"}}),
              "continuation-token=x%3Dy&list-type=2&prefix=a%2Fb");
}

TEST(SigV4Test, HeaderValuesAreSignedTrimmed) {
    SigV4Request spaced = examples()[0].request;
    spaced.headers[3].second = "  bytes=0-9  ";
    EXPECT_EQ(canonicalRequest(spaced), canonicalRequest(examples()[0].request));
}

}  // namespace
