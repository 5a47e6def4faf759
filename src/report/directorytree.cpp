// The storage tree as a local directory: pages are written beside the copies
// and compared with them by modification time. The tree may be written by
// others (the collector's user): below its top nothing is reached through a
// link, file or directory, and only regular files are read; every component
// is opened beneath the descriptor of the one above it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "files/beneath.h"
#include "files/boundedread.h"
#include "files/safefile.h"
#include "layout/qlfvocabulary.h"
#include "report/listingbound.h"
#include "report/reportfile.h"
#include "report/reportline.h"
#include "report/storagetree.h"

namespace {

// The second line of a page is its summary; more than this before it is no page of ours.
constexpr size_t SUMMARY_READ_MAX = 64 * 1024;

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The entries of DIRECTORY that are directories (DIRECTORIES) or regular
// files, as they are themselves (a link is neither), sorted; only those
// whose names begin with PREFIX.
std::vector<std::string> entries(int directory, bool directories, const std::string& prefix = "",
                                 size_t limit = static_cast<size_t>(-1), bool* passedLimit = nullptr) {
    std::vector<std::string> names;
    int listing = dup(directory);
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        return names;
    }
    // The copy shares its offset with DIRECTORY, which may have been read before.
    rewinddir(dir);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (names.size() >= limit) {
            if (passedLimit) *passedLimit = true;
            break;
        }
        struct stat st;
        if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool newerOrSame(const struct stat& page, const struct stat& copy) {
    if (page.st_mtim.tv_sec != copy.st_mtim.tv_sec) return page.st_mtim.tv_sec > copy.st_mtim.tv_sec;
    return page.st_mtim.tv_nsec >= copy.st_mtim.tv_nsec;
}

// The page's and the copy's words for a file that was not opened or read.
std::string whyNotOpened(const FileFault& fault) {
    switch (fault.kind) {
    case FileFault::SYMBOLIC_LINK:
        return "is a symbolic link";
    case FileFault::CANNOT_OPEN:
        return "cannot open: " + fault.text();
    case FileFault::CANNOT_READ:
        return "cannot read: " + fault.text();
    case FileFault::TOO_LARGE:
    case FileFault::GREW:
        return "larger than " + std::to_string(fault.limit) + " bytes";
    default:
        return "not a regular file";
    }
}

// Opens the regular file NAME in DIRECTORY for reading, not through a link
// and without blocking on a FIFO.
int openRegularBeneath(int directory, const std::string& name, std::string* error) {
    FileFault fault;
    int fd = openRegularFileBeneath(directory, name, &fault);
    if (fd < 0) *error = whyNotOpened(fault);
    return fd;
}

class DirectoryTree : public StorageTree {
public:
    DirectoryTree(std::string directory, long long maxBytes) : directory_(std::move(directory)), maxBytes_(maxBytes) {}

    std::string location(const std::string& path) const override {
        return path.empty() ? directory_ : directory_ + "/" + path;
    }

    bool list(std::vector<TreeFile>* files, std::string* error) override {
        // The top itself may be reached through links its operator chose.
        {
            std::lock_guard<std::mutex> held(topLock_);
            top_ = Descriptor(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (top_.get() < 0) {
            *error = errno == ENOTDIR || errno == ENOENT ? "not a directory" : strerror(errno);
            return false;
        }
        problems_ = 0;
        for (const std::string& machine : entries(top_.get(), true)) {
            Descriptor machineDir(openDirectoryBeneath(top_.get(), machine));
            if (machineDir.get() < 0) continue;
            // A machine's copies within the bounds of listingbound.h; its
            // other files (the pages) as they are.
            MachineCopies<TreeFile> copies;
            std::vector<TreeFile> others;
            size_t listed = 0;
            bool passed = false;
            for (const std::string& year : entries(machineDir.get(), true, "", MAX_LISTED_KEYS_PER_MACHINE, &passed)) {
                Descriptor yearDir(openDirectoryBeneath(machineDir.get(), year));
                if (yearDir.get() < 0) continue;
                for (const std::string& name :
                     entries(yearDir.get(), false, "", MAX_LISTED_KEYS_PER_MACHINE - std::min(listed, MAX_LISTED_KEYS_PER_MACHINE), &passed)) {
                    ++listed;
                    TreeFile file{machine, year, name, ""};
                    if (name.ends_with(QLF_COPY_EXTENSION)) copies.take(name, std::move(file));
                    else others.push_back(std::move(file));
                }
            }
            std::vector<TreeFile> kept = copies.kept();
            std::vector<TreeFile> own;
            std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
                       std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()),
                       std::back_inserter(own), [](const TreeFile& a, const TreeFile& b) {
                           return a.year != b.year ? a.year < b.year : a.name < b.name;
                       });
            for (TreeFile& f : own) files->push_back(std::move(f));
            if (copies.skipped() > 0 || passed) {
                ++problems_;
                std::string what = copies.skipped() > 0 ? skippedCopiesText(copies.skipped()) : "";
                if (passed)
                    what += (what.empty() ? "" : "; ") + std::string("listed up to ") +
                            std::to_string(MAX_LISTED_KEYS_PER_MACHINE) + " files, the others passed over";
                reportError(location(machine + "/"), what);
            }
        }
        return true;
    }

    int listingProblems() const override { return problems_; }

    int openCopy(const TreeFile& copy, std::string* error) override {
        Descriptor directory(openParent(copy.path(), nullptr));
        if (directory.get() < 0) {
            *error = "its directory cannot be opened without following a link";
            return -1;
        }
        Descriptor file(openRegularBeneath(directory.get(), copy.name, error));
        struct stat st;
        if (file.get() >= 0 && maxBytes_ >= 0 && fstat(file.get(), &st) == 0 && st.st_size > maxBytes_) {
            *error = "skipped: larger than --max-bytes (" + std::to_string(st.st_size) + " > " +
                     std::to_string(maxBytes_) + " bytes)";
            return -1;
        }
        return file.release();
    }

    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        std::string pageName;
        Descriptor directory(openParent(pagePath, &pageName));
        struct stat copyStat, pageStat;
        if (directory.get() < 0 || fstatat(directory.get(), copy.name.c_str(), &copyStat, AT_SYMLINK_NOFOLLOW) != 0 ||
            fstatat(directory.get(), pageName.c_str(), &pageStat, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(pageStat.st_mode) || !newerOrSame(pageStat, copyStat))
            return false;
        std::string ignored;
        Descriptor page(openRegularBeneath(directory.get(), pageName, &ignored));
        if (page.get() < 0) return false;
        std::string start = readFileStart(page.get(), SUMMARY_READ_MAX);
        size_t first = start.find('\n');
        size_t second = first == std::string::npos ? std::string::npos : start.find('\n', first + 1);
        if (second == std::string::npos) return false;
        *line = start.substr(first + 1, second - first - 1);
        return true;
    }

    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        std::string name;
        Descriptor directory(openParent(path, &name));
        if (directory.get() < 0) {
            *error = "cannot write: its directory cannot be opened without following a link";
            return false;
        }
        std::string why;
        if (replaceFileDurablyAt(directory.get(), name, text, REPORT_FILE_MODE, &why) != RC_OK) {
            *error = "cannot write: " + why;
            return false;
        }
        return true;
    }

    int openSmall(const std::string& path, long long maxBytes, std::string* error) override {
        std::string name;
        Descriptor directory(openParent(path, &name));
        if (directory.get() < 0) {
            *error = "cannot open: its directory cannot be opened without following a link";
            return -1;
        }
        Descriptor file(openRegularBeneath(directory.get(), name, error));
        struct stat st;
        if (file.get() >= 0 && fstat(file.get(), &st) == 0 && st.st_size > maxBytes) {
            *error = "larger than " + std::to_string(maxBytes) + " bytes";
            return -1;
        }
        return file.release();
    }

    bool placeIsDirectory(const std::string& path) override {
        std::string name;
        Descriptor directory(openParent(path, &name));
        struct stat st;
        return directory.get() >= 0 && fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }

    bool readSmall(const std::string& path, size_t maxBytes, std::string* text, std::string* error) override {
        std::string name;
        Descriptor directory(openParent(path, &name));
        if (directory.get() < 0) {
            *error = "cannot open: its directory cannot be opened without following a link";
            return false;
        }
        Descriptor file(openRegularBeneath(directory.get(), name, error));
        if (file.get() < 0) return false;
        FileFault fault;
        if (readOpenFileBounded(file.get(), maxBytes, text, &fault)) return true;
        *error = whyNotOpened(fault);
        return false;
    }

    bool listTop(const std::string& prefix, std::vector<std::string>* names, std::string* error) override {
        Descriptor top(openParent("", nullptr));  // the top itself
        if (top.get() < 0) {
            *error = std::string("cannot open: ") + strerror(errno);
            return false;
        }
        *names = entries(top.get(), false, prefix);
        return true;
    }

    bool remove(const std::string& path, std::string* error) override {
        std::string name;
        Descriptor directory(openParent(path, &name));
        if (directory.get() < 0) {
            *error = "cannot remove: its directory cannot be opened without following a link";
            return false;
        }
        if (unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            *error = std::string("cannot remove: ") + strerror(errno);
            return false;
        }
        return true;
    }

    void markPageOutdated(const TreeFile& copy, const std::string& pagePath) override {
        std::string pageName;
        Descriptor directory(openParent(pagePath, &pageName));
        struct stat copyStat;
        if (directory.get() < 0 || fstatat(directory.get(), copy.name.c_str(), &copyStat, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        timespec times[2] = {copyStat.st_mtim, {copyStat.st_mtim.tv_sec - 1, copyStat.st_mtim.tv_nsec}};
        utimensat(directory.get(), pageName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

private:
    // The directory that holds PATH (relative to the top), opened one
    // component at a time without following links; its last component goes
    // to *leaf. -1 when a component is missing, a link or no directory.
    int openParent(const std::string& path, std::string* leaf) {
        // A run that lists nothing (the assembly) opens the top here.
        Descriptor current;
        {
            // Jobs open their paths at once; the top is opened by the first.
            std::lock_guard<std::mutex> held(topLock_);
            if (top_.get() < 0) top_ = Descriptor(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (top_.get() < 0) return -1;
            current = Descriptor(dup(top_.get()));
        }
        size_t begin = 0;
        for (;;) {
            size_t slash = path.find('/', begin);
            if (slash == std::string::npos) break;
            Descriptor next(openDirectoryBeneath(current.get(), path.substr(begin, slash - begin)));
            if (next.get() < 0) return -1;
            current = Descriptor(next.release());
            begin = slash + 1;
        }
        if (leaf) *leaf = path.substr(begin);
        return current.release();
    }

    std::string directory_;
    long long maxBytes_;
    std::mutex topLock_;
    Descriptor top_;
    int problems_ = 0;
};

}  // namespace

std::unique_ptr<StorageTree> directoryTree(const std::string& directory, long long maxBytes) {
    return std::make_unique<DirectoryTree>(directory, maxBytes);
}
