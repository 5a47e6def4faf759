// The storage tree as a bucket of an S3 store: the object keys are the
// tree's paths, and the pages and the index are written as objects beside
// the copies. A page is up to date when its summary names the copy's entity
// tag (storage.cpp), which changes whenever the copy is stored again.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "report.h"
#include "s3.h"
#include "storagetree.h"

namespace {

// MACHINE/YEAR/NAME from KEY; false for any other depth, an empty component
// or one that begins with '.'.
bool splitKey(const std::string& key, TreeFile* file) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t slash = key.find('/', begin);
        parts.push_back(key.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
        if (slash == std::string::npos) break;
        begin = slash + 1;
    }
    if (parts.size() != 3) return false;
    for (const std::string& part : parts)
        if (part.empty() || part[0] == '.') return false;
    file->machine = parts[0];
    file->year = parts[1];
    file->name = parts[2];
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
    explicit BucketTree(const S3Client& client) : client_(client) {}
    ~BucketTree() override {
        if (scratchDir_.empty()) return;
        unlink(scratchCopy().c_str());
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
        for (const S3Object& object : objects) {
            keys_.insert(object.key);
            TreeFile file;
            if (!splitKey(object.key, &file)) continue;
            file.etag = object.etag;
            files->push_back(std::move(file));
        }
        // By component, as a directory is walked: "db/" comes before "db-2/".
        std::sort(files->begin(), files->end(), [](const TreeFile& a, const TreeFile& b) {
            return std::tie(a.machine, a.year, a.name) < std::tie(b.machine, b.year, b.name);
        });
        return true;
    }

    bool localCopy(const TreeFile& copy, std::string* path, std::string* error) override {
        std::string bytes;
        S3Outcome got = client_.get(copy.path(), &bytes);
        if (!got.ok) {
            *error = "cannot get the object: " + got.error;
            return false;
        }
        if (!makeScratchDir(error)) return false;
        *path = scratchCopy();
        return writeFileWhole(*path, bytes, error);
    }

    // Without the copy's entity tag nothing tells whether the page is older.
    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        if (copy.etag.empty() || !keys_.count(pagePath)) return false;
        std::string page;
        return client_.get(pagePath, &page).ok && secondLine(page, line);
    }

    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        S3Outcome put = client_.putBytes(path, text, "text/html");
        if (!put.ok) *error = "cannot put the object: " + put.error;
        return put.ok;
    }

    // The page's summary then names no entity tag, which no copy matches.
    void markPageOutdated(const TreeFile&, const std::string&) override {}

private:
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
    std::string scratchCopy() const { return scratchDir_ + "/copy.qlf.gz"; }

    const S3Client& client_;
    std::set<std::string> keys_;  // every key the listing gave
    std::string scratchDir_;
};

}  // namespace

std::unique_ptr<StorageTree> bucketTree(const S3Client& client) {
    return std::make_unique<BucketTree>(client);
}
