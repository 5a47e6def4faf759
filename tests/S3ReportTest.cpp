// quarl-report --storage s3://BUCKET over a bucket of the test store: the
// same index and pages as for the same files in a directory, written as
// objects beside the copies, made once per copy, and the store's refusals
// reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "report_test_support.h"
#include "objectstore/s3.h"
#include "s3_test_support.h"
#include "layout/storedmarker.h"
#include "logger/qlftext.h"
#include "testutil.h"

namespace {

using testutil::readFile;
using testutil::TempDir;

// Runs the generator and returns the bytes of the gzip file it wrote. The name carries machine,
// date and record count, so copies of one day with different counts stay apart in dir: node1 on
// 20240306 is made with 20 records and later with 25. A generator that fails marks the test failed
// but does not stop it.
std::string generatedCopy(const TempDir& dir, const std::string& machine, const std::string& date, int records) {
    std::string path = dir / (machine + "." + date + "." + std::to_string(records) + ".qlf.gz");
    auto result = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "2", "--disks", "1", "--interfaces", "1",
                                        "--period", "600", "--records", std::to_string(records), "--machine",
                                        machine, "--date", date, "--gzip", path});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return readFile(path);
}

// Splits each assignment at its first '=', so a value may hold more of them: A=b=c gives A and
// b=c. A string without '=' becomes both name and value, because npos + 1 wraps to 0.
std::vector<std::pair<std::string, std::string>> environmentOf(const std::vector<std::string>& assignments) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const std::string& a : assignments) env.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    return env;
}

// Endpoint and region go on the command line, while the keys come from env or from a credentials
// file named in extraArgs, so a test chooses where the program finds them.
testutil::ProcessResult reportOnBucket(const S3Settings& bucket, const std::vector<std::string>& extraArgs,
                                       const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv = {QUARL_REPORT_BINARY, "--storage", "s3://" + bucket.bucket, "--s3-endpoint",
                                     bucket.endpoint,     "--s3-region", bucket.region};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    testutil::RunOptions options;
    options.env = env;
    return testutil::runProcess(argv, options);
}

// Keyed by object key, so a test can look up a page or a copy's entity tag by name and compare the
// size with the number of objects it expects.
std::map<std::string, S3Object> objectsOf(const S3Client& client) {
    std::vector<S3Object> listed;
    S3Outcome outcome = client.list("", &listed);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    std::map<std::string, S3Object> byKey;
    for (const S3Object& o : listed) byKey[o.key] = o;
    return byKey;
}

// The object's bytes; a page's as a browser shows it (the report puts
// pages compressed, with Content-Encoding: gzip).
std::string objectText(const S3Client& client, const std::string& key) {
    std::string body;
    S3Outcome outcome = client.get(key, &body);
    EXPECT_TRUE(outcome.ok) << key << ": " << outcome.error;
    return reporttest::inflatedPage(body);
}

// A bucket's page as the directory's page of the same copy would read: its
// summary without the copy's entity tag, the copy named by its path in DIR.
std::string asDirectoryPage(std::string page, const std::string& bucket, const std::string& directory) {
    // The search for the closing quote and comma starts 8 characters on, just past "etag":"
    // itself, and the 2 added takes both along. In {"etag":"abc","x":1} the tag is at 1 and the
    // end at 12, so 13 characters go and {"x":1} is left. This relies on another field following
    // the tag.
    size_t tag = page.find("\"etag\":\"");
    if (tag != std::string::npos) page.erase(tag, page.find("\",", tag + 8) + 2 - tag);
    for (size_t at = page.find("s3://" + bucket + "/"); at != std::string::npos;
         at = page.find("s3://" + bucket + "/", at))
        page.replace(at, bucket.size() + 6, directory + "/");
    return page;
}

// Appended to stored pages between the two runs. A page that is made again is written whole and
// loses the mark, so finding it shows that the run left the page as it was.
const std::string KEPT_MARK = "<!-- left alone -->\n";

TEST(S3ReportTest, BucketGetsTheDirectorysIndexAndPagesAndEachPageIsMadeOnce) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    TempDir dir;
    const std::string tree = dir / "tree";

    const std::string cut = generatedCopy(dir, "db-2", "20231230", 400);
    struct Stored {
        std::string key, bytes;
    };
    const std::vector<Stored> files = {
        {"node1/2024/daemon.log.20240305.qlf.gz", generatedCopy(dir, "node1", "20240305", 10)},
        {"node1/2024/daemon.log.20240306.qlf.gz", generatedCopy(dir, "node1", "20240306", 20)},
        {"db-2/2023/daemon.log.20231231.qlf.gz", generatedCopy(dir, "db-2", "20231231", 30)},
        // Read up to its fault: a page is made, and made again on the next run.
        {"db-2/2023/daemon.log.20231230.qlf.gz", cut.substr(0, cut.size() / 2)},
        {"db-2/2024/daemon.log.20240101.qlf.gz", "not gzip and not a day's file"},
        // Not day's copies of the tree: left out.
        {"node1/2024/notes.txt", "notes"},
        {"node1/.partial/daemon.log.20240307.qlf.gz", generatedCopy(dir, "node1", "20240307", 5)},
        {"top.qlf.gz", generatedCopy(dir, "top", "20240305", 5)},
        {"a/b/c/daemon.log.20240305.qlf.gz", generatedCopy(dir, "a", "20240305", 5)},
    };
    for (const Stored& f : files) {
        ASSERT_TRUE(client.putBytes(f.key, f.bytes, "application/gzip").ok) << f.key;
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + f.key).parent_path());
        testutil::writeFile(tree + "/" + f.key, f.bytes);
    }
    const auto env = environmentOf(s3CredentialEnvironment(store));

    auto fromDirectory = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", tree});
    auto fromBucket = reportOnBucket(bucket, {}, env);
    EXPECT_EQ(fromDirectory.exitStatus, 1);
    EXPECT_EQ(fromBucket.exitStatus, 1);
    const std::string location = "s3://" + bucket.bucket;
    EXPECT_EQ(fromBucket.err,
              "quarl-report: " + location + "/db-2/2023/daemon.log.20231230.qlf.gz: damaged gzip data: "
              "unexpected end of file\n"
              "quarl-report: " + location + "/db-2/2024/daemon.log.20240101.qlf.gz: not a QLF log (it does not "
              "begin with {\"log\":[)\n");
    EXPECT_EQ(asDirectoryPage(fromBucket.err, bucket.bucket, tree), fromDirectory.err);

    EXPECT_EQ(objectText(client, "index.html"), readFile(tree + "/index.html"));
    // The machines' pages list the days, as in the directory.
    auto machinePages = [&] { return objectText(client, "db-2/index.html") + objectText(client, "node1/index.html"); };
    const std::string index = machinePages();
    // The same but for the summary line, where the bucket's pages keep the copies' entity tags.
    auto withoutSummaries = [](std::string pages) {
        for (size_t at; (at = pages.find("<!-- quarl-summary ")) != std::string::npos;)
            pages.erase(at, pages.find('\n', at) + 1 - at);
        return pages;
    };
    EXPECT_EQ(withoutSummaries(index), withoutSummaries(reporttest::machinePages(tree)));
    EXPECT_NE(index.find("\"etag\":\""), std::string::npos);
    EXPECT_EQ(reporttest::count(index, "<tr class=\"day\">"), 5u);
    std::map<std::string, S3Object> objects = objectsOf(client);
    const std::vector<std::string> pages = {
        "node1/2024/daemon.log.20240305.qlf.html", "node1/2024/daemon.log.20240306.qlf.html",
        "db-2/2023/daemon.log.20231231.qlf.html", "db-2/2023/daemon.log.20231230.qlf.html"};
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(objects.count(page));
        const std::string text = objectText(client, page);
        EXPECT_EQ(asDirectoryPage(text, bucket.bucket, tree), readFile(tree + "/" + page));
        // The summary names the copy's entity tag, except for the copy read only in part.
        const std::string copy = page.substr(0, page.size() - 5) + ".gz";
        const std::string summary = testutil::linesOf(text).at(1);
        if (page.find("20231230") == std::string::npos)
            EXPECT_NE(summary.find("\"etag\":\"" + objects[copy].etag + "\""), std::string::npos) << summary;
        else
            EXPECT_EQ(summary.find("\"etag\""), std::string::npos) << summary;
    }
    // Pages, the machines' pages, the index and the run's state only, beside what was there.
    EXPECT_EQ(objects.size(), files.size() + pages.size() + 2 + 1 + 1);
    EXPECT_EQ(objects.count(".quarl-shard-1-of-1.json"), 1u);

    // A second run, with the keys from a credentials file: a page is made
    // again only for a copy stored again since and for the one read in part.
    for (const std::string& page : pages)
        ASSERT_TRUE(client.putBytes(page, objectText(client, page) + KEPT_MARK, "text/html").ok);
    const std::string replaced = generatedCopy(dir, "node1", "20240306", 25);
    ASSERT_TRUE(client.putBytes(files[1].key, replaced, "application/gzip").ok);
    // And its marker, as the collector's version before put it (size and
    // SHA-256, no entity tag): the report follows such markers too.
    Sha256Stream hash;
    hash.update(replaced);
    ASSERT_TRUE(client
                    .putBytes(storedMarkerKey(storedMarkerDate(static_cast<long long>(time(nullptr))),
                                              {"node1", "2024", "daemon.log.20240306.qlf.gz"}),
                              storedMarkerBody({static_cast<long long>(replaced.size()), "", hash.hexDigest()}),
                              "text/plain")
                    .ok);
    const std::string credentials = writeCredentialsFile(dir / "credentials", store.credentials.accessKeyId,
                                                         store.credentials.secretAccessKey);
    auto second = reportOnBucket(bucket, {"--s3-credentials", credentials}, {});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.err, fromBucket.err);
    const std::map<std::string, bool> madeAgain = {{pages[0], false}, {pages[1], true}, {pages[2], false},
                                                   {pages[3], true}};
    for (const auto& [page, made] : madeAgain) {
        SCOPED_TRACE(page);
        EXPECT_EQ(objectText(client, page).find(KEPT_MARK) == std::string::npos, made);
    }
    const std::string index2 = machinePages();
    EXPECT_EQ(reporttest::count(index2, "<tr class=\"day\">"), 5u);
    EXPECT_NE(index2.find("<td>25</td>"), std::string::npos);
    EXPECT_EQ(index2.find("<td>20</td>"), std::string::npos);
    EXPECT_NE(index2.find("<td>10</td>"), std::string::npos);  // from the page made before
}

// Every page of the bucket (the HTML objects), without the line that says
// when it was made.
std::map<std::string, std::string> bucketPages(const S3Client& client) {
    std::map<std::string, std::string> pages;
    for (const auto& [key, object] : objectsOf(client)) {
        if (!key.ends_with(".html")) continue;
        std::string text = objectText(client, key);
        size_t at = text.find("<p class=\"made\">");
        if (at != std::string::npos) text.erase(at, text.find("</p>", at) + 4 - at);
        pages[key] = text;
    }
    return pages;
}

// A fleet's pages made one request at a time and eight at a time, by one
// job and by three: byte for byte the same, with the same lines.
TEST(S3ReportTest, PagesAreTheSameForOneStoreRequestAtATimeAndForEight) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    TempDir dir;
    for (const char* machine : {"a", "b", "c", "d", "e", "f"})
        for (const char* date : {"20240305", "20240306"})
            ASSERT_TRUE(client
                            .putBytes(std::string(machine) + "/2024/daemon.log." + date + ".qlf.gz",
                                      generatedCopy(dir, machine, date, 20), "application/gzip")
                            .ok);
    ASSERT_TRUE(client.putBytes("g/2024/daemon.log.20240306.qlf.gz", "not gzip", "application/gzip").ok);
    const auto env = environmentOf(s3CredentialEnvironment(store));
    auto one = reportOnBucket(bucket, {"--store-requests", "1", "--jobs", "1"}, env);
    EXPECT_EQ(one.exitStatus, 1);
    EXPECT_EQ(one.err, "quarl-report: s3://" + bucket.bucket +
                           "/g/2024/daemon.log.20240306.qlf.gz: not a QLF log (it does not begin with {\"log\":[)\n");
    const std::map<std::string, std::string> pages = bucketPages(client);
    EXPECT_EQ(pages.size(), 12u + 7u + 1u);  // the days', the machines' and the overview
    for (const auto& [key, text] : pages) ASSERT_TRUE(client.remove(key).ok);
    ASSERT_TRUE(client.remove(".quarl-shard-1-of-1.json").ok);
    auto eight = reportOnBucket(bucket, {"--store-requests", "8", "--jobs", "3"}, env);
    EXPECT_EQ(eight.exitStatus, one.exitStatus);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_EQ(bucketPages(client), pages);
}

// A page in the bucket is stored compressed, and a GET of it (as a
// browser makes one, here curl's) says so: Content-Encoding: gzip and
// text/html, so that the bytes are shown as the page. The state stays plain.
TEST(S3ReportTest, APageIsServedCompressedWithItsEncodingSoThatABrowserDecodesIt) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    TempDir dir;
    const std::string tree = dir / "tree", key = "node1/2024/daemon.log.20240305.qlf.gz";
    const std::string copy = generatedCopy(dir, "node1", "20240305", 1440 / 10);
    ASSERT_TRUE(client.putBytes(key, copy, "application/gzip").ok);
    std::filesystem::create_directories(tree + "/node1/2024");
    testutil::writeFile(tree + "/" + key, copy);
    auto fromBucket = reportOnBucket(bucket, {}, environmentOf(s3CredentialEnvironment(store)));
    ASSERT_EQ(fromBucket.exitStatus, 0) << fromBucket.err;
    // The directory's pages stay as they were: plain HTML.
    ASSERT_EQ(testutil::runProcess({QUARL_REPORT_BINARY, "--storage", tree}).exitStatus, 0);
    const std::string page = "node1/2024/daemon.log.20240305.qlf.html";
    EXPECT_EQ(readFile(tree + "/" + page).rfind("<!DOCTYPE html>", 0), 0u);
    for (const std::string& object : {page, std::string("node1/index.html"), std::string("index.html")}) {
        SCOPED_TRACE(object);
        auto got = testutil::runProcess({"/usr/bin/curl", "-s", "-S", "--fail", "-D", "-", "-o", dir / "body", "-H",
                                         "x-amz-content-sha256: "
                                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                                         "--aws-sigv4",
                                         "aws:amz:" + bucket.region + ":s3", "--user",
                                         store.credentials.accessKeyId + ":" + store.credentials.secretAccessKey,
                                         bucket.endpoint + "/" + bucket.bucket + "/" + object});
        ASSERT_EQ(got.exitStatus, 0) << got.err;
        std::string headers = got.out;
        std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(headers.find("\ncontent-encoding: gzip\r\n"), std::string::npos) << got.out;
        EXPECT_NE(headers.find("\ncontent-type: text/html; charset=utf-8\r\n"), std::string::npos) << got.out;
        const std::string body = readFile(dir / "body");
        ASSERT_EQ(body.substr(0, 2), "\x1f\x8b");
        const std::string text = reporttest::inflatedPage(body);
        EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
        // The same page as the directory's, but for where the copy is and its tag.
        if (object == page) {
            EXPECT_EQ(asDirectoryPage(text, bucket.bucket, tree), readFile(tree + "/" + page));
            EXPECT_LT(body.size(), text.size() / 3);
        }
    }
    std::string state;
    ASSERT_TRUE(client.get(".quarl-shard-1-of-1.json", &state).ok);
    EXPECT_EQ(state.substr(0, 1), "{");
}

// Every row spoils one thing, the keys, the bucket's name or the endpoint, and expects a single
// line on stderr, nothing on stdout and status 1.
TEST(S3ReportTest, StoreThatCannotBeUsedIsOneClearErrorAndStatus1) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    // The bucket's only object, so that the count of 1 at the end shows that no run wrote a page
    // or an index.
    ASSERT_TRUE(client.putBytes("node1/2024/daemon.log.20240305.qlf.gz", "x", "application/gzip").ok);
    const std::string secret = store.credentials.secretAccessKey;
    S3Settings closed = bucket;
    // No HTTP reply is expected from this port, so its row pins the message only up to the point
    // where a status would follow.
    closed.endpoint = "http://127.0.0.1:1";
    S3Settings missing = bucket;
    missing.bucket += "-none";
    struct Row {
        std::string name;
        S3Settings settings;
        std::vector<std::pair<std::string, std::string>> env;
        std::string errorBegins;
    };
    const std::string location = "quarl-report: s3://" + bucket.bucket + ": ";
    // The row without credentials sets both variables to empty strings, which has to count as
    // having none. The row for the missing bucket spells out its own prefix, since location names
    // the existing one.
    const std::vector<Row> rows = {
        {"wrong secret", bucket,
         {{"AWS_ACCESS_KEY_ID", store.credentials.accessKeyId}, {"AWS_SECRET_ACCESS_KEY", "wrong" + secret}},
         location + "cannot list the bucket: HTTP 403"},
        {"unknown key", bucket,
         {{"AWS_ACCESS_KEY_ID", "NOSUCHKEY0000000"}, {"AWS_SECRET_ACCESS_KEY", secret}},
         location + "cannot list the bucket: HTTP 403"},
        {"no credentials", bucket, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
         location + "no credentials"},
        {"no such bucket", missing, environmentOf(s3CredentialEnvironment(store)),
         "quarl-report: s3://" + missing.bucket + ": cannot list the bucket: HTTP 404"},
        {"no store there", closed, environmentOf(s3CredentialEnvironment(store)),
         location + "cannot list the bucket: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = reportOnBucket(row.settings, {}, row.env);
        EXPECT_EQ(result.exitStatus, 1);
        // rfind with position 0 can match only at the start, so this tests a prefix without
        // searching the rest of the text.
        EXPECT_EQ(result.err.rfind(row.errorBegins, 0), 0u) << result.err;
        EXPECT_EQ(testutil::linesOf(result.err).size(), 1u) << result.err;
        // The wrong key of the first row is the real one with a word in front, so this also
        // catches a message that repeats the key it was given.
        EXPECT_EQ(result.err.find(secret), std::string::npos);
        EXPECT_EQ(result.out, "");
    }
    // Nothing was written.
    EXPECT_EQ(objectsOf(client).size(), 1u);
}

// As in a directory: the overview's pages beyond the last are removed, a
// machine named as one of them is left out with a line.
TEST(S3ReportTest, OverviewPagesBeyondTheLastAreRemovedAndAMachineNamedAsOneIsLeftOut) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    TempDir dir;
    const std::string copy = generatedCopy(dir, "web", "20240305", 10);
    for (const char* key : {"web/2024/daemon.log.20240305.qlf.gz", "index.html/2024/daemon.log.20240305.qlf.gz"})
        ASSERT_TRUE(client.putBytes(key, copy, "application/gzip").ok) << key;
    for (const char* key : {"index-2.html", "index-3.html", "index-notes.html"})
        ASSERT_TRUE(client.putBytes(key, "left by an earlier run", "text/html").ok) << key;

    auto run = reportOnBucket(bucket, {}, environmentOf(s3CredentialEnvironment(store)));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "quarl-report: s3://" + bucket.bucket +
                           "/index.html: skipped: a machine named as a page of the overview\n");
    std::map<std::string, S3Object> objects = objectsOf(client);
    EXPECT_FALSE(objects.count("index-2.html"));
    EXPECT_FALSE(objects.count("index-3.html"));
    EXPECT_EQ(objectText(client, "index-notes.html"), "left by an earlier run");
    EXPECT_TRUE(objects.count("index.html/2024/daemon.log.20240305.qlf.gz"));
    EXPECT_FALSE(objects.count("index.html/index.html"));
    const std::string overview = objectText(client, "index.html");
    EXPECT_NE(overview.find("<a href=\"web/index.html\">"), std::string::npos);
    EXPECT_EQ(overview.find("index.html/index.html"), std::string::npos);
}

// A partial copy (its gzip header's comment says so) in a bucket: the
// report tells it from the fetched copy's bytes, so its page, the machine's
// page and the overview say "today, as of" its last record and count its
// passes to then, as for the same copy in a directory.
TEST(S3ReportTest, APartialCopyInTheBucketIsTodayAsOfItsLastRecordAsInADirectory) {
    REQUIRE_S3_TEST_STORE(store);
    const S3Settings bucket = freshTestBucket(store);
    S3Client client(bucket, store.credentials);
    TempDir dir;
    const std::string tree = dir / "tree";
    const std::string text =
        "{\"log\":[\n\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":100.0,\"totalram\":980,"
        "\"databusdevices\":[],\"networkinterfaces\":[]}]},\n\t{\"threshold\":[{\"timestamp\":1709625600,"
        "\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,\"ramswaptotal\":0,\"ramswapused\":0,\"databusiospgr\":0,"
        "\"databustotticks\":0,\"networkrx\":0,\"networktx\":0}]}" +
        std::string(QLF_VALUES_BLOCK_OPEN) +
        "\t\t{\"m\":[{\"t\":1709625660,\"c\":[{\"u0\":3.5,\"s0\":1.0}],\"r\":[],\"d\":[],\"n\":[]}]},\n"
        "\t\t{\"m\":[{\"t\":1709625720,\"c\":[{\"u0\":1.0,\"s0\":0.5}],\"r\":[],\"d\":[],\"n\":[]}]}" +
        std::string(QLF_CLOSING_TEXT);
    // gzip with the header's comment of a partial copy, as quarld sends it.
    std::string partial(compressBound(static_cast<uLong>(text.size())) + 128, '\0');
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string comment = "quarld partial copy";
    gz_header header{};
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    deflateSetHeader(&z, &header);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(partial.data());
    z.avail_out = static_cast<uInt>(partial.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    partial.resize(z.total_out);
    deflateEnd(&z);

    const std::string key = "node1/2024/daemon.log.20240305.qlf.gz";
    ASSERT_TRUE(client.putBytes(key, partial, "application/gzip").ok);
    std::filesystem::create_directories(tree + "/node1/2024");
    testutil::writeFile(tree + "/" + key, partial);
    auto env = environmentOf(s3CredentialEnvironment(store));
    env.emplace_back("TZ", "UTC");
    testutil::RunOptions options;
    options.env = {{"TZ", "UTC"}};
    auto fromDirectory = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", tree}, options);
    auto fromBucket = reportOnBucket(bucket, {}, env);
    ASSERT_EQ(fromBucket.exitStatus, 0) << fromBucket.err;
    ASSERT_EQ(fromDirectory.exitStatus, 0) << fromDirectory.err;

    // 1709625720 is 08:02 UTC.
    const std::string page = objectText(client, "node1/2024/daemon.log.20240305.qlf.html");
    EXPECT_NE(page.find("<p class=\"partial\">today, as of 08:02</p>"), std::string::npos) << page;
    EXPECT_EQ(asDirectoryPage(page, bucket.bucket, tree), readFile(tree + "/node1/2024/daemon.log.20240305.qlf.html"));
    EXPECT_NE(objectText(client, "node1/index.html").find(">20240305 (today, as of 08:02)</a>"), std::string::npos);
    EXPECT_NE(objectText(client, "index.html").find("<span class=\"flag today\">today, as of 08:02</span>"),
              std::string::npos);
}

}  // namespace
