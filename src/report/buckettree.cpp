// The storage tree as a bucket of an S3 store: the object keys are the
// tree's paths, and the pages and the index are written as objects beside
// the copies. A page is up to date when its summary names the copy's entity
// tag (storagereport.cpp), which changes whenever the copy is stored again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "layout/storedmarker.h"
#include "layout/uploadname.h"
#include "objectstore/s3.h"
#include "report/reportline.h"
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
        unlink((scratchDir_ + "/" + SCRATCH_NAME).c_str());
        rmdir(scratchDir_.c_str());
    }

    std::string location(const std::string& path) const override {
        return "s3://" + client_.settings().bucket + (path.empty() ? "" : "/" + path);
    }

    bool list(std::vector<TreeFile>* files, std::string* error) override {
        std::vector<S3Object> objects;
        S3Outcome listed = client_.list("", &objects);
        if (!listed.ok) {
            *error = "cannot list the bucket: " + listed.error;
            return false;
        }
        take(objects, files);
        return true;
    }

    bool keepsMarkers() const override { return true; }

    bool listMarkers(const std::string& fromDate, std::vector<StoredMarker>* markers, std::string* error) override {
        std::vector<S3Object> objects;
        S3Outcome listed = client_.list(STORED_MARKER_PREFIX, &objects, storedMarkerListStart(fromDate));
        if (!listed.ok) {
            *error = "cannot list the bucket: " + listed.error;
            return false;
        }
        for (const S3Object& object : objects) {
            // Not what was asked for: no marker, and not one of a hostile kind.
            if (object.key.compare(0, STORED_MARKER_PREFIX.size(), STORED_MARKER_PREFIX) != 0) continue;
            StoredMarker marker;
            std::string why;
            if (!parseStoredMarkerKey(object.key, &marker.date, &marker.copy, &why)) {
                reportError(location(printableText(object.key)), "skipped: not a marker of a stored copy: " + why);
                ++problems_;
                continue;
            }
            // Without a tag of its own the marker is taken as new each time.
            if (!plainEntityTag(object.etag)) {
                reportError(location(object.key), "the store's entity tag is not one: " + printableText(object.etag));
                ++problems_;
            } else {
                marker.etag = object.etag;
            }
            markers->push_back(std::move(marker));
        }
        return true;
    }

    bool listMachine(const std::string& machine, std::vector<TreeFile>* files, std::string* error) override {
        std::vector<S3Object> objects;
        S3Outcome listed = client_.list(machine + "/", &objects);
        if (!listed.ok) {
            *error = "cannot list the machine's copies: " + listed.error;
            return false;
        }
        const std::string prefix = machine + "/";
        std::erase_if(objects, [&](const S3Object& o) { return o.key.compare(0, prefix.size(), prefix) != 0; });
        take(objects, files);
        return true;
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
    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        if (copy.etag.empty() || !keys_.count(pagePath)) return false;
        std::string page;
        return client_.getStart(pagePath, SUMMARY_READ_MAX, &page).ok && secondLine(page, line);
    }

    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        S3Outcome put = client_.putBytes(path, text, "text/html");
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

    // One listing of the few keys that begin with PREFIX: not of the tree.
    bool listTop(const std::string& prefix, std::vector<std::string>* names, std::string* error) override {
        std::vector<S3Object> objects;
        S3Outcome listed = client_.list(prefix, &objects);
        if (!listed.ok) {
            *error = "cannot list the bucket: " + listed.error;
            return false;
        }
        for (const S3Object& object : objects)
            if (object.key.find('/') == std::string::npos && object.key[0] != '.') names->push_back(object.key);
        return true;
    }

    bool remove(const std::string& path, std::string* error) override {
        S3Outcome removed = client_.remove(path);
        if (!removed.ok) *error = "cannot remove the object: " + removed.error;
        return removed.ok;
    }

    // The page's summary then names no entity tag, which no copy matches.
    void markPageOutdated(const TreeFile&, const std::string&) override {}

private:
    // The objects of a listing that are files of the tree, into FILES
    // (sorted), remembered with their sizes.
    void take(const std::vector<S3Object>& objects, std::vector<TreeFile>* files) {
        std::vector<TreeFile> taken;
        std::lock_guard<std::mutex> held(listedLock_);
        for (const S3Object& object : objects) {
            // Every key, also those two levels up: a machine's page is
            // MACHINE/index.html, and listed() says whether to read it.
            keys_.insert(object.key);
            UploadName parts;
            if (!splitUploadName(object.key, &parts)) continue;
            TreeFile file{parts.machine, parts.year, parts.file, ""};
            // A store's key is shown, linked and written beside only when it
            // could be a path of the collector's tree.
            if (!plainComponent(file.machine) || !plainComponent(file.year) || !plainComponent(file.name)) {
                reportError(location(printableText(object.key)), "skipped: not a name of a storage tree");
                ++problems_;
                continue;
            }
            // Without a tag of its own the copy's page is made each time.
            if (!object.etag.empty() && !plainEntityTag(object.etag)) {
                reportError(location(object.key), "the store's entity tag is not one: " + printableText(object.etag));
                ++problems_;
            } else {
                file.etag = object.etag;
            }
            sizes_[object.key] = object.size;
            taken.push_back(std::move(file));
        }
        // By component, as a directory is walked: "db/" comes before "db-2/".
        std::sort(taken.begin(), taken.end(), [](const TreeFile& a, const TreeFile& b) {
            return std::tie(a.machine, a.year, a.name) < std::tie(b.machine, b.year, b.name);
        });
        for (TreeFile& f : taken) files->push_back(std::move(f));
    }

    // The object at KEY in a temporary file of its own, gone from the
    // directory once open: the descriptor outlives the next call, read by a
    // job in parallel. *error begins with LARGER past MAX_BYTES (-1: no bound).
    int fetched(const std::string& key, long long maxBytes, std::string* error) {
        if (!makeScratchDir(error)) return -1;
        int dir = open(scratchDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            *error = std::string("cannot open ") + scratchDir_ + ": " + strerror(errno);
            return -1;
        }
        unlinkat(dir, SCRATCH_NAME, 0);
        int fd = openat(dir, SCRATCH_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) unlinkat(dir, SCRATCH_NAME, 0);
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
    static constexpr const char* SCRATCH_NAME = "copy.qlf.gz";

    const S3Client& client_;
    long long maxBytes_;
    std::mutex listedLock_;  // listMachine's callers may be several
    int problems_ = 0;
    std::map<std::string, long long> sizes_;  // of every listed copy, by key
    std::set<std::string> keys_;  // every key the listing gave
    std::string scratchDir_;
};

}  // namespace

std::unique_ptr<StorageTree> bucketTree(const S3Client& client, long long maxBytes) {
    return std::make_unique<BucketTree>(client, maxBytes);
}
