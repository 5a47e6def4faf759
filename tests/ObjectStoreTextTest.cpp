// What the S3 store answers, and the credentials file, taken apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "objectstore/credentials.h"
#include "objectstore/s3response.h"
#include "objectstore/s3storage.h"

namespace {

std::string fixture(const std::string& name) {
    // FIXTURES_DIR has to be defined as a string by the build. A file that cannot be opened yields
    // an empty string and no failure of its own, so a wrong name shows up only in the checks that
    // use the text.
    std::ifstream in(std::string(FIXTURES_DIR) + "/s3/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ObjectStoreTextTest, AListingPageGivesKeysSizesTagsAndTheNextToken) {
    S3ListPage page;
    ASSERT_TRUE(parseListPage(fixture("list-page-truncated.xml"), &page));
    // Fatal, because the lines below index both objects.
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].key, "node1/2026/node1.20261217.qlf.gz");
    EXPECT_EQ(page.objects[0].size, 21374);
    EXPECT_EQ(page.objects[0].etag, "0f343b0931126a20f133d67c2b018a3b");
    EXPECT_EQ(page.objects[0].lastModified, "2026-12-18T00:31:07.120Z");
    EXPECT_EQ(page.objects[1].key, "r&d <lab>/2026/x.qlf.gz");  // entities decoded
    EXPECT_TRUE(page.truncated);
    // The token is opaque and goes back to the store to ask for the next page, so its slash and
    // equals sign must survive unchanged.
    EXPECT_EQ(page.nextContinuationToken, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
}

TEST(ObjectStoreTextTest, WhatIsNotAListingIsRefused) {
    S3ListPage page;
    EXPECT_FALSE(parseListPage(fixture("error-signature.xml"), &page));
    EXPECT_FALSE(parseListPage("", &page));
    // Truncated without a token would list the same page for ever.
    EXPECT_FALSE(parseListPage("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", &page));
    // A listing without objects is still a valid answer, as an empty bucket gives. Success
    // therefore cannot be judged by the number of objects.
    EXPECT_TRUE(parseListPage("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", &page));
    EXPECT_TRUE(page.objects.empty());
}

TEST(ObjectStoreTextTest, ErrorAnswersAreDescribedByStatusCodeAndMessage) {
    EXPECT_EQ(describeErrorAnswer(403, fixture("error-signature.xml")),
              "HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match the signature you "
              "provided.");
    // With no body to take a code or message from, the status stands alone.
    EXPECT_EQ(describeErrorAnswer(411, ""), "HTTP 411");
    // Each of the two control bytes becomes a question mark, which keeps the description on one
    // line. Without a message the colon is left out as well.
    EXPECT_EQ(describeErrorAnswer(500, "<Error><Code>Bad\x01\nCode</Code></Error>"), "HTTP 500 Bad??Code");
}

TEST(ObjectStoreTextTest, CredentialsFilesAreReadFromTheirDefaultOrOnlySection) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        const char* id;
        const char* secret;
    } cases[] = {
        {"default among others",
         "[other]\naws_access_key_id = NO\naws_secret_access_key = no\n"
         "# the fleet's\n[default]\naws_access_key_id = AKID\naws_secret_access_key = s/e+c=r\n",
         true, "AKID", "s/e+c=r"},
        {"only section", "[fleet]\r\naws_access_key_id=AK2\r\n; note\r\naws_secret_access_key=x\r\n", true, "AK2", "x"},
        {"several without default", "[a]\naws_access_key_id=1\naws_secret_access_key=2\n[b]\n", false, "", ""},
        {"no secret", "[default]\naws_access_key_id=AKID\n", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3Credentials credentials;
        std::string error;
        // Fatal on a mismatch, since the checks below read either the error or the credentials
        // depending on the outcome.
        ASSERT_EQ(parseCredentialsText(c.text, &credentials, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error.find("s/e+c=r"), std::string::npos);
            continue;
        }
        EXPECT_EQ(credentials.accessKeyId, c.id);
        EXPECT_EQ(credentials.secretAccessKey, c.secret);
    }
}

TEST(ObjectStoreTextTest, BucketUrlsAndEndpoints) {
    std::string bucket, error;
    EXPECT_TRUE(parseS3Url("s3://fleet-logs", &bucket));
    // The trailing slash is accepted but is not part of the bucket name.
    EXPECT_EQ(bucket, "fleet-logs");
    EXPECT_TRUE(parseS3Url("s3://fleet.logs/", &bucket));
    EXPECT_EQ(bucket, "fleet.logs");
    // In turn: no name, a name under three characters, a capital letter, a path after the bucket,
    // a leading hyphen, and a plain directory.
    for (const char* bad : {"s3://", "s3://ab", "s3://Fleet", "s3://fleet/logs", "s3://-fleet", "/srv/fleet"})
        EXPECT_FALSE(parseS3Url(bad, &bucket)) << bad;
    EXPECT_TRUE(isValidS3Endpoint("https://s3.example.net", &error));
    // Plain HTTP is accepted for loopback hosts only; any other host needs HTTPS. IPv6 addresses
    // stand in brackets, and a single slash may follow, but not a path.
    EXPECT_TRUE(isValidS3Endpoint("http://127.0.0.1:7480", &error));
    EXPECT_TRUE(isValidS3Endpoint("http://[::1]:7480/", &error));
    EXPECT_TRUE(isValidS3Endpoint("http://localhost:7480", &error));
    EXPECT_TRUE(isValidS3Endpoint("https://[2001:db8::1]:443", &error));
    // The last entry merely begins like the loopback address, so the whole host has to be compared
    // and not its start.
    for (const char* bad : {"s3.example.net", "ftp://x", "https://", "https://x/bucket", "https://user@x",
                            "http://s3.example.net", "http://10.0.0.7:7480", "http://[2001:db8::1]:80",
                            "http://127.0.0.1.example.net"})
        EXPECT_FALSE(isValidS3Endpoint(bad, &error)) << bad;
}

TEST(ObjectStoreTextTest, TheStorageOptionsAreCheckedTogetherInOrder) {
    S3StorageOptions none;
    S3StorageOptions endpoint;
    endpoint.endpoint = "http://127.0.0.1:7480";
    S3StorageOptions region;
    region.region = "eu-central-1";
    S3StorageOptions badEndpoint;
    badEndpoint.endpoint = "http://192.0.2.1:7480";
    // The field other says that an option of the calling program was given that makes sense only
    // with a bucket: it is stray beside a directory and accepted in the last row.
    struct Row {
        const char* name;
        std::string storage;
        S3StorageOptions options;
        bool other;
        S3StorageFault fault;
        std::string bucket;
    } rows[] = {
        {"a directory alone", "/srv/quarl", none, false, S3StorageFault::NONE, ""},
        {"a directory with a region", "/srv/quarl", region, false, S3StorageFault::STRAY_OPTION, ""},
        {"a directory with the program's own option", "/srv/quarl", none, true, S3StorageFault::STRAY_OPTION, ""},
        {"a bad bucket before a missing endpoint", "s3://A", none, false, S3StorageFault::INVALID_BUCKET, ""},
        {"a bucket without endpoint", "s3://quarl-days", none, false, S3StorageFault::NO_ENDPOINT, "quarl-days"},
        {"plain HTTP off loopback", "s3://quarl-days", badEndpoint, false, S3StorageFault::INVALID_ENDPOINT,
         "quarl-days"},
        {"a bucket and its endpoint", "s3://quarl-days", endpoint, true, S3StorageFault::NONE, "quarl-days"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bucket, why;
        EXPECT_EQ(checkS3Storage(row.storage, row.options, row.other, &bucket, &why), row.fault);
        // The bucket is filled in as soon as its name is accepted, even when the endpoint then
        // fails; a bad name leaves it empty.
        EXPECT_EQ(bucket, row.bucket);
        // Only an invalid endpoint comes with an explanation in why; the other faults are told by
        // their value alone.
        EXPECT_EQ(why.empty(), row.fault != S3StorageFault::INVALID_ENDPOINT);
    }
    S3Settings settings = s3SettingsFor("quarl-days", region);
    EXPECT_EQ(settings.bucket, "quarl-days");
    EXPECT_EQ(settings.region, "eu-central-1");
    EXPECT_EQ(settings.endpoint, "");
    // Compared with a default object rather than a number, so the default can change without
    // touching this test.
    EXPECT_EQ(settings.timeoutSeconds, S3Settings().timeoutSeconds);
}

}  // namespace
