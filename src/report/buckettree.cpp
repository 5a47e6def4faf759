// The storage tree as a bucket of an S3 store: the object keys are the
// tree's paths, and the pages and the index are written as objects beside
// the copies. A page is up to date when its summary names the copy's entity
// tag (storagereport.cpp), which changes whenever the copy is stored again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "layout/storedmarker.h"
#include "layout/uploadname.h"
#include "objectstore/s3.h"
#include "layout/notificationcopy.h"
#include "layout/qlfvocabulary.h"
#include "report/listingbound.h"
#include "report/pagegzip.h"
#include "report/reportline.h"
#include "report/shardstate.h"
#include "report/storagetree.h"

namespace {

// The start of a page that holds its summary line.
constexpr size_t SUMMARY_READ_MAX = 64 * 1024;

// A component of a key as a storage tree's can be: printable ASCII without
// '\\', at most 255 bytes (a file name's length).
bool plainComponent(const std::string& part) {
    if (part.empty() || part.size() > 255 || part[0] == '.') return false;
    for (unsigned char c : part)
        if (c < 0x21 || c > 0x7e || c == '\\') return false;
    return true;
}

// An entity tag as stores make them: hex digits, maybe "-PARTS" after them.
bool plainEntityTag(const std::string& etag) {
    if (etag.empty() || etag.size() > 128) return false;
    for (unsigned char c : etag)
        if (!isalnum(c) && c != '-') return false;
    return true;
}

// The second line of a text.
bool secondLine(const std::string& text, std::string* line) {
    size_t first = text.find('\n');
    if (first == std::string::npos) return false;
    size_t end = text.find('\n', first + 1);
    if (end == std::string::npos) return false;
    *line = text.substr(first + 1, end - first - 1);
    return true;
}

class BucketTree : public StorageTree {
public:
    BucketTree(const S3Client& client, long long maxBytes) : client_(client), maxBytes_(maxBytes) {}
    ~BucketTree() override {
        if (scratchDir_.empty()) return;
        rmdir(scratchDir_.c_str());
    }

    std::string location(const std::string& path) const override {
        return "s3://" + client_.settings().bucket + (path.empty() ? "" : "/" + path);
    }

    bool list(std::vector<TreeFile>* files, std::string* error) override {
        return listTree("", files, error, "cannot list the bucket: ");
    }

    bool keepsMarkers() const override { return true; }

    // A page at a time; of one machine at most MAX_FOLLOWED_MARKERS_PER_MACHINE
    // + 1 markers (one more than a state keeps: the machine is then read each
    // run), the rest of its markers of a date passed over by listing on after them.
    bool listMarkers(const std::string& fromDate, std::vector<StoredMarker>* markers, std::string* error) override {
        KeyProblems problems;
        std::map<std::string, size_t> ofMachine;
        std::set<std::string> overflowing;
        std::string startAfter = storedMarkerListStart(fromDate);
        for (;;) {
            std::string jumpTo;
            S3Outcome listed = client_.listPages({STORED_MARKER_PREFIX, startAfter, false}, [&](std::vector<S3Object>& page) {
                std::lock_guard<std::mutex> held(listedLock_);
                for (const S3Object& object : page) {
                    // Not what was asked for: no marker, and not one of a hostile kind.
                    if (object.key.compare(0, STORED_MARKER_PREFIX.size(), STORED_MARKER_PREFIX) != 0) continue;
                    StoredMarker marker;
                    std::string why;
                    if (!parseStoredMarkerKey(object.key, &marker.date, &marker.copy, &why)) {
                        problem(problems, location(printableText(object.key)),
                                "skipped: not a marker of a stored copy: " + why);
                        continue;
                    }
                    size_t& count = ofMachine[marker.copy.machine];
                    if (count > MAX_FOLLOWED_MARKERS_PER_MACHINE) {
                        if (overflowing.insert(marker.copy.machine).second) {
                            reportError(location(STORED_MARKER_PREFIX + "*/" + marker.copy.machine + "/"),
                                        "more than " + std::to_string(MAX_FOLLOWED_MARKERS_PER_MACHINE) +
                                            " markers of the machine: the others are passed over, and its copies "
                                            "are listed each run");
                            ++problems_;
                        }
                        jumpTo = storedMarkerKey(marker.date, {marker.copy.machine, PAST_NAMES, ""});
                        return false;
                    }
                    ++count;
                    // Without a tag of its own the marker is taken as new each time.
                    if (!plainEntityTag(object.etag)) {
                        problem(problems, location(object.key),
                                "the store's entity tag is not one: " + printableText(object.etag));
                    } else {
                        marker.etag = object.etag;
                    }
                    markers->push_back(std::move(marker));
                }
                return true;
            });
            if (!listed.ok) {
                *error = "cannot list the bucket: " + listed.error;
                return false;
            }
            if (jumpTo.empty() || jumpTo <= startAfter) break;
            startAfter = jumpTo;
        }
        finishProblems(problems, STORED_MARKER_PREFIX);
        return true;
    }

    bool listMachine(const std::string& machine, std::vector<TreeFile>* files, std::string* error) override {
        return listTree(machine + "/", files, error, "cannot list the machine's copies: ");
    }

    int openCopy(const TreeFile& copy, std::string* error) override {
        auto size = sizes_.find(copy.path());
        if (maxBytes_ >= 0 && size != sizes_.end() && size->second > maxBytes_) {
            *error = "skipped: larger than --max-bytes (" + std::to_string(size->second) + " > " +
                     std::to_string(maxBytes_) + " bytes)";
            return -1;
        }
        int fd = fetched(copy.path(), maxBytes_, error);
        if (fd < 0 && error->rfind(LARGER, 0) == 0)
            *error = "skipped: larger than --max-bytes (" + std::to_string(maxBytes_) + " bytes)";
        return fd;
    }

    int openSmall(const std::string& path, long long maxBytes, std::string* error) override {
        int fd = fetched(path, maxBytes, error);
        if (fd < 0 && error->rfind(LARGER, 0) == 0) *error = "larger than " + std::to_string(maxBytes) + " bytes";
        return fd;
    }

    int listingProblems() const override { return problems_; }

    bool listed(const std::string& path) const override { return keys_.count(path) > 0; }

    // Without the copy's entity tag nothing tells whether the page is older.
    // The start of a compressed page is inflated up to the same bound.
    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        if (copy.etag.empty() || !keys_.count(pagePath)) return false;
        std::string page, text;
        if (!client_.getStart(pagePath, SUMMARY_READ_MAX, &page).ok) return false;
        bool tooLarge = false;
        if (looksGzipped(page) && !gunzipPage(page, SUMMARY_READ_MAX, false, &text, &tooLarge)) return false;
        return secondLine(looksGzipped(page) ? text : page, line);
    }

    // A page (NAME.html) is stored compressed, with Content-Encoding: gzip
    // and its type, so that the store serves it as a browser decodes it; the
    // shard's state, read only by the report, as it is.
    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        S3Outcome put;
        if (path.ends_with(".html")) {
            const std::string compressed = gzipPage(text);
            if (compressed.empty()) {
                *error = "cannot compress the page";
                return false;
            }
            put = client_.putBytes(path, compressed, "text/html; charset=utf-8", "gzip");
        } else {
            put = client_.putBytes(path, text, "application/json");
        }
        if (!put.ok) *error = "cannot put the object: " + put.error;
        return put.ok;
    }

    bool readSmall(const std::string& path, size_t maxBytes, std::string* text, std::string* error) override {
        std::string body;
        S3Outcome got = client_.getStart(path, maxBytes + 1, &body);
        if (!got.ok) {
            *error = "cannot get the object: " + got.error;
            return false;
        }
        if (body.size() > maxBytes) {
            *error = "larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        *text = std::move(body);
        return true;
    }

    bool readPage(const std::string& path, size_t maxBytes, std::string* text, std::string* error) override {
        std::string body;
        if (!readSmall(path, maxBytes, &body, error)) return false;
        // A compressed page is inflated up to the same bound, no further.
        if (looksGzipped(body)) {
            bool tooLarge = false;
            if (gunzipPage(body, maxBytes, true, text, &tooLarge)) return true;
            *error = tooLarge ? "larger than " + std::to_string(maxBytes) + " bytes" : "damaged gzip data";
            text->clear();
            return false;
        }
        *text = std::move(body);
        return true;
    }

    // The keys at the top that begin with PREFIX: the store groups the
    // tree's keys below them, so the listing is as long as the top.
    bool listTop(const std::string& prefix, std::vector<std::string>* names, std::string* error) override {
        S3Outcome listed = client_.listPages({prefix, "", true}, [&](std::vector<S3Object>& page) {
            for (const S3Object& object : page)
                if (!object.key.empty() && object.key.find('/') == std::string::npos && object.key[0] != '.' &&
                    names->size() < MAX_TOP_NAMES)
                    names->push_back(object.key);
            return true;
        });
        if (!listed.ok) {
            *error = "cannot list the bucket: " + listed.error;
            return false;
        }
        return true;
    }
    static constexpr size_t MAX_TOP_NAMES = 1 << 20;

    bool remove(const std::string& path, std::string* error) override {
        S3Outcome removed = client_.remove(path);
        if (!removed.ok) *error = "cannot remove the object: " + removed.error;
        return removed.ok;
    }

    // The page's summary then names no entity tag, which no copy matches.
    void markPageOutdated(const TreeFile&, const std::string&) override {}

private:
    // A listing's keys that are no names of the tree, or whose tags are none:
    // a line for each of the first ones, then one for the rest.
    struct KeyProblems {
        size_t lines = 0, more = 0;
    };
    // Called with listedLock_ held.
    void problem(KeyProblems& problems, const std::string& where, const std::string& what) {
        ++problems_;
        if (problems.lines++ < MAX_KEY_PROBLEM_LINES) reportError(where, what);
        else ++problems.more;
    }
    void finishProblems(const KeyProblems& problems, const std::string& prefix) {
        if (problems.more == 0) return;
        reportError(location(prefix), "and " + std::to_string(problems.more) +
                                          " more keys that are no names of a storage tree or whose entity tags are "
                                          "none, passed over");
    }

    // Where a listing is in the keys of one machine (they follow each other).
    struct Taking {
        std::string machine;
        MachineCopies<std::pair<TreeFile, long long>> copies;
        size_t keys = 0, pages = 0;
        bool passedOver = false;  // its keys past MAX_LISTED_KEYS_PER_MACHINE are not listed
        std::vector<TreeFile> taken;
        std::deque<TreeFile> notifications;  // its notification copies, the newest MAX_LISTED_NOTIFICATION_COPIES
        KeyProblems problems;
    };

    // Every key beginning with PREFIX, a page at a time: the files of the
    // tree into FILES (sorted), of each machine within the bounds of
    // listingbound.h, remembered with their sizes; a machine's keys past
    // MAX_LISTED_KEYS_PER_MACHINE are passed over by listing on after them.
    bool listTree(const std::string& prefix, std::vector<TreeFile>* files, std::string* error,
                  const std::string& failure) {
        Taking t;
        std::string startAfter;
        bool ok = true;
        for (;;) {
            std::string jumpTo;
            S3Outcome listed = client_.listPages({prefix, startAfter, false}, [&](std::vector<S3Object>& page) {
                std::lock_guard<std::mutex> held(listedLock_);
                for (const S3Object& object : page) {
                    if (object.key.compare(0, prefix.size(), prefix) != 0) continue;  // not asked for
                    if (!takeKey(t, object, &jumpTo)) return false;
                }
                return true;
            });
            if (!listed.ok) {
                *error = failure + listed.error;
                ok = false;
                break;
            }
            if (jumpTo.empty() || jumpTo <= startAfter) break;
            startAfter = jumpTo;
        }
        std::lock_guard<std::mutex> held(listedLock_);
        endMachine(t);
        finishProblems(t.problems, prefix);
        // By component, as a directory is walked: "db/" comes before "db-2/".
        std::sort(t.taken.begin(), t.taken.end(), [](const TreeFile& a, const TreeFile& b) {
            return std::tie(a.machine, a.year, a.name) < std::tie(b.machine, b.year, b.name);
        });
        if (ok)
            for (TreeFile& f : t.taken) files->push_back(std::move(f));
        return ok;
    }

    // One key of a listing (listedLock_ held); false when the listing is to
    // go on after *jump_to.
    bool takeKey(Taking& t, const S3Object& object, std::string* jumpTo) {
        const std::string& key = object.key;
        const size_t slash = key.find('/');
        // The top's own files and the machines' pages (MACHINE/index.html):
        // listed() says whether to read them.
        if (slash == std::string::npos || key.find('/', slash + 1) == std::string::npos) {
            if (slash == std::string::npos || key.compare(slash + 1, std::string::npos, "index.html") == 0)
                keys_.insert(key);
            if (slash == std::string::npos) return true;
        }
        const std::string machine = key.substr(0, slash);
        if (machine != t.machine) {
            endMachine(t);
            t.machine = machine;
        }
        if (t.passedOver) return true;
        // No machine's (the collectors' markers and temporary names, the
        // report's states): passed over at once, without a line.
        if (machine[0] == '.' || ++t.keys > MAX_LISTED_KEYS_PER_MACHINE) {
            t.passedOver = true;
            *jumpTo = machine + "/" + PAST_NAMES;
            return false;
        }
        UploadName parts;
        if (!splitUploadName(key, &parts)) return true;
        TreeFile file{parts.machine, parts.year, parts.file, ""};
        // A store's key is shown, linked and written beside only when it
        // could be a path of the collector's tree.
        if (!plainComponent(file.machine) || !plainComponent(file.year) || !plainComponent(file.name)) {
            problem(t.problems, location(printableText(key)), "skipped: not a name of a storage tree");
            return true;
        }
        // A page: listed() says whether there is one to read; as many as
        // the copies it can stand beside.
        if (!file.name.ends_with(QLF_COPY_EXTENSION)) {
            if (file.name.ends_with(".html") && t.pages++ < 2 * MAX_COPIES_PER_MACHINE) keys_.insert(key);
            // A notification copy: the newest (in key order) of a machine are listed.
            if (parseNotificationCopyName(file.name, nullptr)) {
                t.notifications.push_back(std::move(file));
                if (t.notifications.size() > MAX_LISTED_NOTIFICATION_COPIES) t.notifications.pop_front();
            }
            return true;
        }
        // Without a tag of its own the copy's page is made each time.
        if (!object.etag.empty() && !plainEntityTag(object.etag)) {
            problem(t.problems, location(key), "the store's entity tag is not one: " + printableText(object.etag));
        } else {
            file.etag = object.etag;
        }
        const std::string name = file.name;
        t.copies.take(name, {std::move(file), object.size});
        return true;
    }

    // The copies of the machine T was taking, kept; its line when it passed a bound.
    void endMachine(Taking& t) {
        for (auto& [file, size] : t.copies.kept()) {
            const std::string path = file.path();
            keys_.insert(path);
            sizes_[path] = size;
            t.taken.push_back(std::move(file));
        }
        for (TreeFile& file : t.notifications) {
            keys_.insert(file.path());
            t.taken.push_back(std::move(file));
        }
        t.notifications.clear();
        if (!t.machine.empty() && t.machine[0] != '.' && (t.copies.skipped() > 0 || t.passedOver)) {
            ++problems_;
            std::string what = t.copies.skipped() > 0 ? skippedCopiesText(t.copies.skipped()) : "";
            if (t.passedOver)
                what += (what.empty() ? "" : "; ") + std::string("listed up to ") +
                        std::to_string(MAX_LISTED_KEYS_PER_MACHINE) + " keys, the others passed over";
            reportError(location(t.machine + "/"), what);
        }
        t.copies = {};
        t.keys = t.pages = 0;
        t.passedOver = false;
    }

    // After every name a collector stores (printable ASCII) of a machine,
    // and before the next machine's: "MACHINE/" DEL.
    static constexpr const char* PAST_NAMES = "\x7f";

    // The object at KEY in a temporary file of its own (a name no other
    // call of this tree takes, gone from the directory once open): the
    // descriptor outlives the next call, read by a job in parallel, and
    // several calls fetch at once. *error begins with LARGER past MAX_BYTES
    // (-1: no bound).
    int fetched(const std::string& key, long long maxBytes, std::string* error) {
        if (!makeScratchDir(error)) return -1;
        int dir = open(scratchDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            *error = std::string("cannot open ") + scratchDir_ + ": " + strerror(errno);
            return -1;
        }
        const std::string name = "copy-" + std::to_string(scratchFiles_.fetch_add(1)) + ".qlf.gz";
        int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) unlinkat(dir, name.c_str(), 0);
        close(dir);
        if (fd < 0) {
            *error = std::string("cannot make a temporary file: ") + strerror(errno);
            return -1;
        }
        S3Outcome got = client_.getToFile(key, fd, maxBytes);
        if (!got.ok) {
            close(fd);
            *error = got.tooLarge ? LARGER : "cannot get the object: " + got.error;
            return -1;
        }
        if (lseek(fd, 0, SEEK_SET) != 0) {
            *error = std::string("cannot read the temporary file: ") + strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    static constexpr const char* LARGER = "larger";

    bool makeScratchDir(std::string* error) {
        std::lock_guard<std::mutex> held(scratchLock_);
        if (!scratchDir_.empty()) return true;
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarl-report-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a temporary directory in " + pattern.substr(0, pattern.rfind('/'));
            return false;
        }
        scratchDir_ = pattern;
        return true;
    }

    const S3Client& client_;
    long long maxBytes_;
    std::mutex listedLock_;  // listMachine's callers may be several
    int problems_ = 0;
    std::map<std::string, long long> sizes_;  // of every listed copy, by key
    std::set<std::string> keys_;  // every key the listing gave
    std::mutex scratchLock_;  // made by the first fetch of any job
    std::string scratchDir_;  // written once, under scratchLock_, before any file in it
    std::atomic<unsigned long long> scratchFiles_{0};
};

}  // namespace

std::unique_ptr<StorageTree> bucketTree(const S3Client& client, long long maxBytes) {
    return std::make_unique<BucketTree>(client, maxBytes);
}
