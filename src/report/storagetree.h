#pragma once

// Where a collector's storage tree (MACHINE/YEAR/FILE.gz) is kept: a local
// directory, or a bucket of an S3 store whose object keys are those paths.
// The walk that makes the pages and the index (storagereport.cpp) reads and writes
// only through this.

#include <memory>
#include <string>
#include <vector>

#include "layout/uploadname.h"

class S3Client;

// A file two levels below the top of the tree.
struct TreeFile {
    std::string machine, year, name;
    std::string etag;  // a bucket object's entity tag; empty in a directory

    std::string path() const { return uploadNameOf({machine, year, name}); }
};

// A marker of a stored copy as a listing gives it.
struct StoredMarker {
    std::string date;  // YYYY-MM-DD of the collector's clock when it stored the copy
    UploadName copy;
    std::string etag;  // the marker object's own; it changes when the copy is stored again with other bytes
};

class StorageTree {
public:
    virtual ~StorageTree() = default;

    // Where PATH (relative to the top; empty: the top itself) is, as the
    // messages and the pages name it: DIR/PATH or s3://BUCKET/PATH.
    virtual std::string location(const std::string& path) const = 0;

    // Every file MACHINE/YEAR/NAME, none of whose components begins with '.',
    // sorted by machine, then year, then name; of each machine the copies
    // (NAME.qlf.gz) within the bounds of listingbound.h, with one line for a
    // machine past them (counted in listingProblems()); a bucket gives only
    // the copies. Memory grows with what is kept, not with the tree. False
    // with *error set when the tree cannot be listed.
    virtual bool list(std::vector<TreeFile>* files, std::string* error) = 0;

    // How many entries the last list() reported with a line of their own and
    // left out or did not trust (a bucket's key or entity tag that is none).
    virtual int listingProblems() const { return 0; }

    // A descriptor (the caller's to close) of a local file with the copy's
    // bytes, which stays readable after later calls: the copy itself in a directory
    // (a regular file reached without following links), an unlinked temporary
    // file for a bucket. -1 with *error set when there is none.
    virtual int openCopy(const TreeFile& copy, std::string* error) = 0;

    // The second line of the page at PAGE_PATH, when there is such a page and
    // the tree does not know it to be older than COPY.
    virtual bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) = 0;

    // Stores TEXT (an HTML page) at PATH whole, replacing what was there.
    virtual bool writePage(const std::string& path, const std::string& text, std::string* error) = 0;

    // Whether a directory (a machine's) holds the place of the file at PATH,
    // so that no file can be written there. A bucket has no directories.
    virtual bool placeIsDirectory(const std::string&) { return false; }

    // Whether the last list() saw the file at PATH; a tree that does not
    // keep the listing says yes, and a read then tells.
    virtual bool listed(const std::string& path) const { return !path.empty(); }

    // The whole of the file at PATH if it is at most MAX_BYTES long; false
    // with *error set when there is none, it cannot be read or is longer.
    virtual bool readSmall(const std::string& path, size_t maxBytes, std::string* text, std::string* error) = 0;
    // The same for one of the report's own pages: a page stored compressed
    // (a bucket's) is inflated, up to MAX_BYTES of text and no further.
    virtual bool readPage(const std::string& path, size_t maxBytes, std::string* text, std::string* error) {
        return readSmall(path, maxBytes, text, error);
    }

    // A descriptor (the caller's to close) of a local file with the bytes of
    // the file at PATH, read from offset 0, when it is at most MAX_BYTES long;
    // -1 with *error set when there is none, it cannot be read or is longer
    // (a bucket's object is fetched into an unlinked temporary file, so
    // memory does not grow with it).
    virtual int openSmall(const std::string& path, long long maxBytes, std::string* error) = 0;

    // The names of the files at the top of the tree (none of them beginning
    // with '.') that begin with PREFIX, in any order. False with *error set
    // when they cannot be listed.
    virtual bool listTop(const std::string& prefix, std::vector<std::string>* names, std::string* error) = 0;

    // Removes the file at PATH, one the report wrote; a file already gone is
    // no failure.
    virtual bool remove(const std::string& path, std::string* error) = 0;

    // Makes the page at PAGE_PATH count as older than COPY, so that it is made
    // again next time (its copy could not be read whole).
    virtual void markPageOutdated(const TreeFile& copy, const std::string& pagePath) = 0;

    // Whether the collectors mark in the tree what they stored when
    // (storedmarker.h): a bucket's do; a directory is walked whole.
    virtual bool keepsMarkers() const { return false; }

    // The markers of FROM_DATE (YYYY-MM-DD) and of the days after it, of one
    // machine at most MAX_FOLLOWED_MARKERS_PER_MACHINE + 1 (one line for a
    // machine with more). A key that is no marker, or an entity tag that is
    // none, is a line of its own (the first few of a listing, then one line)
    // and counts in listingProblems(). False with *error set when they
    // cannot be listed.
    virtual bool listMarkers(const std::string&, std::vector<StoredMarker>*, std::string* error) {
        *error = "this tree keeps no markers of what was stored";
        return false;
    }

    // The files of MACHINE, as list() gives them, and counted as listed as
    // list() counts them. May be called from several threads at once.
    virtual bool listMachine(const std::string& machine, std::vector<TreeFile>* files, std::string* error) {
        std::vector<TreeFile> all;
        if (!list(&all, error)) return false;
        for (TreeFile& f : all)
            if (f.machine == machine) files->push_back(std::move(f));
        return true;
    }
};

// A copy larger than MAX_BYTES (-1: no bound) is skipped with a line.
std::unique_ptr<StorageTree> directoryTree(const std::string& directory, long long maxBytes = -1);
// CLIENT must outlive the tree. A copy larger than MAX_BYTES (-1: no bound)
// is skipped with a line rather than fetched.
std::unique_ptr<StorageTree> bucketTree(const S3Client& client, long long maxBytes);
