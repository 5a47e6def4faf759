// quarl-report --storage s3://BUCKET against a store that answers as a
// hostile or broken one would: a small HTTP server on loopback in the test
// itself (fake_store_support.h), scripted per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "fake_store_support.h"
#include "report_test_support.h"
#include "layout/storedmarker.h"
#include "testutil.h"

namespace {

using faketest::Answer;
using faketest::FakeStore;
using faketest::Request;
using testutil::readFile;
using testutil::TempDir;

const std::string BUCKET = "fleet";
const std::string COPY_KEY = "node1/2024/daemon.log.20240305.qlf.gz";
const std::string PAGE_KEY = "node1/2024/daemon.log.20240305.qlf.html";

struct Listed {
    std::string key, etagXml;  // the ETag element's text as the store sends it
    long long size;
};

// Keys and entity tags go in without escaping, so a case decides the exact bytes the client has to
// parse, entities and invalid UTF-8 included.
std::string listingXml(const std::vector<Listed>& objects, const std::string& nextToken) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>fleet</Name>";
    for (const Listed& o : objects)
        xml += "<Contents><Key>" + o.key + "</Key><Size>" + std::to_string(o.size) + "</Size><ETag>" + o.etagXml +
               "</ETag><LastModified>2024-03-06T00:00:00.000Z</LastModified></Contents>";
    // With a token every page claims to be truncated and names the same continuation, so a client
    // that simply followed it would never finish.
    xml += nextToken.empty() ? "<IsTruncated>false</IsTruncated>"
                             : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + nextToken +
                                   "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
}

struct StoreCase {
    std::string name;
    std::vector<Listed> listing;
    std::string nextToken;  // every listing page names this continuation
    std::function<Answer(const Request&, const std::string& copy)> get;  // a GET of an object
    std::vector<std::string> extraArgs;
    bool throughProxy = false;  // http_proxy names a proxy that must see nothing
    int exitStatus;
    std::string err;  // standard error, "LOCATION" standing for s3://fleet
    bool pagePut;     // the day's page was put
    std::vector<Listed> markers = {};  // the listing of .quarl-stored/
};

// The default handler for object GETs: the copy's key gets the real copy, and every other key, the
// day's page included, is answered as absent.
Answer objectOrPage(const Request& request, const std::string& copy) {
    if (request.target == "/fleet/" + COPY_KEY) return {200, copy};
    return {404, "<Error><Code>NoSuchKey</Code></Error>"};
}

// Writes node1's day of 2024-03-05 as qlf_generate makes it (one CPU, disk
// and interface; RECORDS records PERIOD seconds apart) at PATH, gzipped
// when GZIP.
testutil::ProcessResult generateDay(const std::string& path, int period, int records, bool gzip = true) {
    std::vector<std::string> args = {QLF_GENERATE_BINARY, "--cpus", "1", "--disks", "1", "--interfaces", "1",
                                     "--period", std::to_string(period), "--records", std::to_string(records),
                                     "--machine", "node1", "--date", "20240305"};
    if (gzip) args.push_back("--gzip");
    args.push_back(path);
    return testutil::runProcess(args);
}

TEST(ReportFakeStoreTest, WhatAHostileStoreSaysIsCheckedOrEscapedAndEachFailureIsOneLine) {
    TempDir dir;
    const std::string copyPath = dir / "copy.qlf.gz";
    auto generated = generateDay(copyPath, 600, 5);
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    const std::string copy = readFile(copyPath);
    const long long size = static_cast<long long>(copy.size());
    // A copy of 64 MiB as gzip members stored without compression (the bytes
    // of the object are that many): the day's opening, then 1 MiB of its
    // records again and again.
    const std::string plainPath = dir / "plain.qlf";
    ASSERT_EQ(generateDay(plainPath, 1, 100, false).exitStatus, 0);
    const std::string plain = readFile(plainPath);
    const size_t valuesEnd = plain.find("\t{\"values\":[\n") + 13;
    std::string recordLines;
    for (size_t at = valuesEnd; plain.compare(at, 4, "\t\t{\"") == 0;) {
        size_t end = plain.find('\n', at);
        std::string line = plain.substr(at, end - at);
        if (line.back() != ',') line += ',';
        recordLines += line + "\n";
        at = end + 1;
    }
    std::string repeatedRecords;
    while (repeatedRecords.size() < (1u << 20)) repeatedRecords += recordLines;
    const std::string bigHead = reporttest::gzipMember(plain.substr(0, valuesEnd)), bigPiece = reporttest::gzipMember(repeatedRecords, 0);
    const long long bigSize = static_cast<long long>(bigHead.size() + 64 * bigPiece.size());
    const std::string L = "quarl-report: s3://fleet";

    const std::vector<StoreCase> cases = {
        {"an ordinary store, reached directly though http_proxy is set",
         {{COPY_KEY, "&quot;0123456789abcdef0123456789abcdef&quot;", size}}, "", objectOrPage, {}, true, 0, "", true},
        {"a copy of 64 MiB is streamed to a file",
         {{COPY_KEY, "&quot;ab&quot;", bigSize}}, "",
         [&](const Request& request, const std::string&) {
             if (request.target != "/fleet/" + COPY_KEY) return Answer{404, ""};
             return Answer{200, bigHead, bigPiece, 64};
         },
         {}, false, 0, "", true},
        {"an entity tag that would end the page's summary comment",
         {{COPY_KEY, "&quot;--&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot;", size}}, "", objectOrPage, {}, false, 1,
         L + "/" + COPY_KEY + ": the store's entity tag is not one: --><script>alert(1)</script>\n", true},
        {"an entity tag that is not UTF-8",
         {{COPY_KEY, "\"\xff\xfe\"", size}}, "", objectOrPage, {}, false, 1,
         L + "/" + COPY_KEY + ": the store's entity tag is not one: \\xff\\xfe\n", true},
        {"a key that is not UTF-8 is skipped",
         {{"node\xff/2024/daemon.log.20240305.qlf.gz", "&quot;ab&quot;", size}}, "", objectOrPage, {}, false, 1,
         L + "/node\\xff/2024/daemon.log.20240305.qlf.gz: skipped: not a name of a storage tree\n", false},
        {"a listing that repeats its continuation token",
         {{COPY_KEY, "&quot;ab&quot;", size}}, "again", objectOrPage, {}, false, 1,
         L + ": cannot list the bucket: the store's listing does not advance (a continuation token came again)\n",
         false},
        {"an object larger than --max-bytes that the listing said was small",
         {{COPY_KEY, "&quot;ab&quot;", 100}}, "",
         [](const Request& request, const std::string& copy) {
             if (request.target != "/fleet/" + COPY_KEY) return Answer{404, ""};
             return Answer{200, copy + std::string(1 << 20, 'x')};
         },
         {"--max-bytes", "4096"}, false, 1, L + "/" + COPY_KEY + ": skipped: larger than --max-bytes (4096 bytes)\n",
         false},
        {"an object the listing says is larger than --max-bytes is not fetched",
         {{COPY_KEY, "&quot;ab&quot;", 1000000000}}, "", objectOrPage, {"--max-bytes", "4096"}, false, 1,
         L + "/" + COPY_KEY + ": skipped: larger than --max-bytes (1000000000 > 4096 bytes)\n", false},
        {"an error answer with control characters and markup",
         {{COPY_KEY, "&quot;ab&quot;", size}}, "",
         [](const Request&, const std::string&) {
             return Answer{500, "<Error><Code>Internal\x1b[2J</Code><Message>&lt;script&gt;x\xff</Message></Error>"};
         },
         {}, false, 1,
         L + "/" + COPY_KEY + ": cannot get the object: HTTP 500 Internal?[2J: <script>x?\n", false},
        {"markers that are none: one line each, and the rest reported",
         {{COPY_KEY, "&quot;ab&quot;", size}}, "", objectOrPage, {}, false, 1,
         L + "/.quarl-stored/2024-02-30/" + COPY_KEY + ": skipped: not a marker of a stored copy: no date YYYY-MM-DD "
         "after .quarl-stored/\n" +
         L + "/.quarl-stored/2024-03-05/../2024/x.gz: skipped: not a marker of a stored copy: no stored copy's name: "
         "component \"..\"\n" +
         L + "/.quarl-stored/2024-03-05/node1/2024/x.gz&lt;: skipped: not a marker of a stored copy: no stored copy's "
         "name: character 0x26 outside [A-Za-z0-9._-]\n" +
         L + "/.quarl-stored/2024-03-05/node\\xff/2024/x.gz: skipped: not a marker of a stored copy: no stored copy's "
         "name: character 0xff outside [A-Za-z0-9._-]\n" +
         L + "/.quarl-stored/2024-03-05/node1/2024/daemon.log.20240305.qlf.gz/x.gz: skipped: not a marker of a stored "
         "copy: no stored copy's name: 4 components instead of MACHINE/YEAR/FILE\n" +
         L + "/.quarl-stored/2024-03-05/" + COPY_KEY + ": the store's entity tag is not one: <script>\n" +
         L + "/.quarl-stored/" + std::string(186, 'a') + "...: skipped: not a marker of a stored copy: longer than " +
         std::to_string(MAX_STORED_MARKER_KEY_LENGTH) + " bytes\n",
         true,
         {{".quarl-stored/2024-02-30/" + COPY_KEY, "&quot;ab&quot;", 40},
          {".quarl-stored/2024-03-05/../2024/x.gz", "&quot;ab&quot;", 40},
          {".quarl-stored/2024-03-05/node1/2024/x.gz&amp;lt;", "&quot;ab&quot;", 40},
          {".quarl-stored/2024-03-05/node\xff/2024/x.gz", "&quot;ab&quot;", 40},
          {".quarl-stored/2024-03-05/" + COPY_KEY + "/x.gz", "&quot;ab&quot;", 40},
          {".quarl-stored/2024-03-05/" + COPY_KEY, "&quot;&lt;script&gt;&quot;", 40},
          {".quarl-stored/" + std::string(600, 'a'), "&quot;ab&quot;", 40}}},
    };
    long long ordinaryPeakKiB = 0;  // of the first case
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::map<std::string, std::string> put;
        FakeStore store([&](const Request& request) -> Answer {
            // A bucket of collectors that put no markers, and no state of a run.
            if (request.method == "GET" && request.target.rfind("/fleet?", 0) == 0 &&
                request.target.find("quarl-stored") != std::string::npos)
                return {200, listingXml(c.markers, "")};
            if (request.method == "GET" && request.target == "/fleet/.quarl-shard-1-of-1.json")
                return {404, "<Error><Code>NoSuchKey</Code></Error>"};
            if (request.method == "GET" && request.target.rfind("/fleet?", 0) == 0)
                return {200, listingXml(c.listing, c.nextToken)};
            if (request.method == "GET") return c.get(request, copy);
            if (request.method == "PUT") {
                std::lock_guard<std::mutex> lock(mutex);
                const std::string key = request.target.substr(BUCKET.size() + 2);
                // A page is put compressed; read as a browser decodes it.
                if (key.ends_with(".html")) {
                    EXPECT_EQ(request.body.substr(0, 2), "\x1f\x8b") << key;
                }
                put[key] = reporttest::inflatedPage(request.body);
                return {200, ""};
            }
            return {400, ""};
        });
        FakeStore proxy([](const Request&) { return Answer{502, ""}; });
        std::vector<std::string> argv = {QUARL_REPORT_BINARY, "--storage", "s3://" + BUCKET, "--s3-endpoint",
                                         store.endpoint()};
        argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
        struct {
            std::vector<std::pair<std::string, std::string>> env;
        } options;
        options.env = {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"}};
        if (c.throughProxy) {
            options.env.emplace_back("http_proxy", proxy.endpoint());
            options.env.emplace_back("HTTPS_PROXY", proxy.endpoint());
            options.env.emplace_back("ALL_PROXY", proxy.endpoint());
        }
        reporttest::MeasuredRun run = reporttest::runMeasured(argv, dir, options.env);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(proxy.requests().empty());
        EXPECT_LT(run.peakKiB, reporttest::PEAK_BOUND_KIB);
        // Streamed to a file: the copy of 64 MiB costs less than half its size.
        if (ordinaryPeakKiB == 0) ordinaryPeakKiB = run.peakKiB;
        if (c.listing.front().size == bigSize) {
            EXPECT_LT(run.peakKiB, ordinaryPeakKiB + 32 * 1024 * reporttest::MEMORY_FACTOR);
        }

        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(put.count(PAGE_KEY), c.pagePut ? 1u : 0u);
        for (const auto& [key, body] : put) {
            SCOPED_TRACE(key);
            // Nothing the store said became markup, nor a comment's end.
            EXPECT_EQ(body.find("<script"), std::string::npos);
            EXPECT_EQ(body.find("\xff"), std::string::npos);
            size_t summary = body.find("<!-- quarl-summary ");
            if (summary != std::string::npos) {
                std::string line = body.substr(summary, body.find('\n', summary) - summary);
                EXPECT_EQ(line.find("-->"), line.size() - 3) << line;
            }
        }
        // A page's summary names the copy's entity tag only when the tag is one.
        const bool copyTagged = c.err.find(L + "/" + COPY_KEY + ": the store's entity tag") == std::string::npos;
        if (c.pagePut && copyTagged) {
            std::string tag = c.listing.front().etagXml;
            for (size_t at; (at = tag.find("&quot;")) != std::string::npos;) tag.erase(at, 6);
            EXPECT_NE(put[PAGE_KEY].find("\"etag\":\"" + tag + "\""), std::string::npos);
        } else if (c.pagePut) {
            EXPECT_EQ(put[PAGE_KEY].find("\"etag\""), std::string::npos);
        }
        // The listing that went round was asked for twice, not forever.
        if (!c.nextToken.empty()) {
            size_t lists = 0;
            for (const Request& r : store.requests())
                lists += r.target.rfind("/fleet?", 0) == 0 && r.target.find("quarl-stored") == std::string::npos;
            EXPECT_EQ(lists, 2u);
        }
        // An object the listing says is too large is not asked for.
        if (!c.extraArgs.empty() && c.listing.front().size > 1000000) {
            for (const Request& r : store.requests()) EXPECT_NE(r.target, "/fleet/" + COPY_KEY);
        }
    }
}

// The query parameter NAME of a request's target, percent-decoded.
std::string queryValue(const std::string& target, const std::string& name) {
    size_t at = target.find(name + "=");
    while (at != std::string::npos && at > 0 && target[at - 1] != '?' && target[at - 1] != '&')
        at = target.find(name + "=", at + 1);
    if (at == std::string::npos) return "";
    size_t begin = at + name.size() + 1, end = target.find('&', begin);
    std::string raw = target.substr(begin, end == std::string::npos ? std::string::npos : end - begin), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// A bucket of a million keys, listed as a store lists them (pages of 1,000
// after start-after or the continuation token): a fleet of 1,000 machines
// with 999 other files each, one machine that stored 100,000 copies of one
// day and 10,000 markers of them, and one ordinary copy. The run lists the
// fleet a page at a time, passes over the flooding machine's keys past its
// bound with one line each for its copies and its markers, and makes the
// overview; its memory does not grow with the bucket.
TEST(ReportFakeStoreTest, AMillionKeysAreListedAPageAtATimeAndAFloodingMachineIsOneLine) {
    TempDir dir;
    const std::string copyPath = dir / "copy.qlf.gz";
    ASSERT_EQ(generateDay(copyPath, 600, 5).exitStatus, 0);
    const std::string copy = readFile(copyPath);
    const std::string today = storedMarkerDate(time(nullptr));
    // The keys in key order, made from their place: a vector of them in the
    // test would be counted in the measured child's peak (it is forked from here).
    const size_t markers = 10'000, flood = 100'000, fleet = 1000 * 999, total = markers + flood + fleet + 1;
    auto keyAt = [&](size_t i) -> std::string {
        char name[64];
        if (i < markers + flood) {
            snprintf(name, sizeof name, "flood/2024/g%07zu.20240305.qlf.gz", i < markers ? i : i - markers);
            return i < markers ? ".quarl-stored/" + today + "/" + name : std::string(name);
        }
        if (i == total - 1) return COPY_KEY;
        i -= markers + flood;
        snprintf(name, sizeof name, "m%04zu/2024/note%03zu.txt", i / 999, i % 999);
        return name;
    };
    // The first place whose key is not less than KEY (with AFTER: greater).
    auto firstFrom = [&](const std::string& key, bool after) {
        size_t low = 0, high = total;
        while (low < high) {
            size_t mid = (low + high) / 2;
            std::string at = keyAt(mid);
            if (after ? at <= key : at < key) low = mid + 1;
            else high = mid;
        }
        return low;
    };
    std::atomic<size_t> floodPages{0}, listings{0};
    FakeStore store([&](const Request& request) -> Answer {
        if (request.method == "GET" && request.target.rfind("/fleet?", 0) == 0) {
            ++listings;
            const std::string prefix = queryValue(request.target, "prefix");
            const bool topOnly = !queryValue(request.target, "delimiter").empty();
            std::string after = queryValue(request.target, "continuation-token");
            if (after.empty()) after = queryValue(request.target, "start-after");
            std::vector<Listed> page;
            bool more = false;
            for (size_t at = std::max(firstFrom(after, true), firstFrom(prefix, false)); at < total; ++at) {
                std::string key = keyAt(at);
                if (key.compare(0, prefix.size(), prefix) != 0) break;
                if (topOnly && key.find('/', prefix.size()) != std::string::npos) continue;
                if (page.size() == 1000) {
                    more = true;
                    break;
                }
                page.push_back({key, "&quot;ab&quot;", static_cast<long long>(copy.size())});
            }
            if (!page.empty() && page.front().key.rfind("flood/", 0) == 0) ++floodPages;
            return {200, listingXml(page, more ? page.back().key : "")};
        }
        if (request.method == "GET" && request.target.ends_with(".qlf.gz")) return {200, copy};
        if (request.method == "GET") return {404, "<Error><Code>NoSuchKey</Code></Error>"};
        if (request.method == "PUT") return {200, ""};
        return {400, ""};
    });
    // The first run (no state), and one with --full-listing: both list every
    // key, the same way (the second is left out under the sanitizers, where
    // each costs some 8 s of CPU).
    for (const bool full : {false, true}) {
        if (full && reporttest::MEMORY_FACTOR > 1) break;
        SCOPED_TRACE(full ? "--full-listing" : "first run");
        floodPages = 0;
        listings = 0;
        const size_t requestsBefore = store.requests().size();
        std::vector<std::string> argv = {QUARL_REPORT_BINARY, "--storage", "s3://" + BUCKET, "--s3-endpoint",
                                         store.endpoint(), "--jobs", "4"};
        if (full) argv.push_back("--full-listing");
        // A child's peak counts what it had of this process before its exec
        // (the fake store's churn, kept in quarantine under the sanitizers):
        // measured by a child that does nothing, and left out.
        const long long inheritedKiB = reporttest::runMeasured({"/bin/true"}, dir).peakKiB;
        reporttest::MeasuredRun run = reporttest::runMeasured(
            argv, dir, {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"}});
        const std::string L = "quarl-report: s3://fleet";
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, L + "/.quarl-stored/*/flood/: more than 4096 markers of the machine: the others are passed "
                               "over, and its copies are listed each run\n" +
                               L + "/flood/: skipped 65528 copies beyond 8 of one day or 4096 of one machine; listed up "
                                   "to 65536 keys, the others passed over\n");
        // The flood's first 65,536 keys and a page after the jump at most.
        EXPECT_LE(floodPages.load(), 67u);
        EXPECT_GT(listings.load(), 1000u);  // the fleet's keys, a page at a time
        bool overview = false;
        size_t gets = 0;
        const std::vector<Request> requests = store.requests();
        for (size_t r = requestsBefore; r < requests.size(); ++r) {
            overview |= requests[r].method == "PUT" && requests[r].target == "/fleet/index.html";
            gets += requests[r].method == "GET" && requests[r].target.ends_with(".qlf.gz");
        }
        EXPECT_TRUE(overview);
        EXPECT_EQ(gets, 9u);  // the flood's 8 of one day, and node1's
        // Every key held (as the listing was before it was taken a page at a
        // time) would be some 250 MiB; the days drawn take some 20.
        EXPECT_LT(run.peakKiB - inheritedKiB, 48 * 1024 * reporttest::MEMORY_FACTOR);
    }
}

// A listing of three pages whose second fails once (the store's fault, or
// the connection's) is asked for that page again and the run goes on; one
// that keeps failing ends the run with its one line.
TEST(ReportFakeStoreTest, APageOfTheListingThatFailsOnceIsAskedForAgain) {
    TempDir dir;
    const std::string copyPath = dir / "copy.qlf.gz";
    ASSERT_EQ(generateDay(copyPath, 600, 5).exitStatus, 0);
    const std::string copy = readFile(copyPath);
    for (const int failures : {1, 3}) {
        SCOPED_TRACE(failures);
        std::atomic<int> failed{0};
        FakeStore store([&](const Request& request) -> Answer {
            if (request.method == "GET" && request.target.rfind("/fleet?", 0) == 0) {
                if (request.target.find("quarl-stored") != std::string::npos) return {200, listingXml({}, "")};
                const std::string token = queryValue(request.target, "continuation-token");
                if (token.empty()) return {200, listingXml({{"m0/2024/note.txt", "&quot;ab&quot;", 1}}, "page2")};
                if (token == "page2" && failed < failures) {
                    ++failed;
                    return {503, "<Error><Code>SlowDown</Code></Error>"};
                }
                if (token == "page2") return {200, listingXml({{COPY_KEY, "&quot;ab&quot;", 1}}, "page3")};
                return {200, listingXml({{"z/2024/note.txt", "&quot;ab&quot;", 1}}, "")};
            }
            if (request.method == "GET" && request.target == "/fleet/" + COPY_KEY) return {200, copy};
            if (request.method == "GET") return {404, "<Error><Code>NoSuchKey</Code></Error>"};
            if (request.method == "PUT") return {200, ""};
            return {400, ""};
        });
        auto run = reporttest::runMeasured(
            {QUARL_REPORT_BINARY, "--storage", "s3://" + BUCKET, "--s3-endpoint", store.endpoint()}, dir,
            {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"}});
        EXPECT_EQ(run.exitStatus, failures == 1 ? 0 : 1);
        EXPECT_EQ(run.err, failures == 1 ? "" : "quarl-report: s3://fleet: cannot list the bucket: HTTP 503 SlowDown\n");
        bool page = false;
        for (const Request& r : store.requests()) page |= r.method == "PUT" && r.target == "/fleet/" + PAGE_KEY;
        EXPECT_EQ(page, failures == 1);
    }
}

}  // namespace
