// The storage tree as a local directory: pages are written beside the copies
// and compared with them by modification time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "report.h"
#include "storagetree.h"

namespace {

std::vector<std::string> entries(const std::string& directory, bool directories) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        if (stat((directory + "/" + name).c_str(), &st) != 0) continue;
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

class DirectoryTree : public StorageTree {
public:
    explicit DirectoryTree(std::string directory) : directory_(std::move(directory)) {}

    std::string location(const std::string& path) const override {
        return path.empty() ? directory_ : directory_ + "/" + path;
    }

    bool list(std::vector<TreeFile>* files, std::string* error) override {
        struct stat st;
        if (stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = "not a directory";
            return false;
        }
        for (const std::string& machine : entries(directory_, true))
            for (const std::string& year : entries(location(machine), true))
                for (const std::string& name : entries(location(machine + "/" + year), false))
                    files->push_back({machine, year, name, ""});
        return true;
    }

    bool localCopy(const TreeFile& copy, std::string* path, std::string*) override {
        *path = location(copy.path());
        return true;
    }

    bool pageSummaryLine(const TreeFile& copy, const std::string& pagePath, std::string* line) override {
        struct stat copyStat, pageStat;
        if (stat(location(copy.path()).c_str(), &copyStat) != 0 ||
            stat(location(pagePath).c_str(), &pageStat) != 0 || !newerOrSame(pageStat, copyStat))
            return false;
        std::ifstream in(location(pagePath));
        return std::getline(in, *line) && std::getline(in, *line);
    }

    bool writePage(const std::string& path, const std::string& text, std::string* error) override {
        return writeFileWhole(location(path), text, error);
    }

    void markPageOutdated(const TreeFile& copy, const std::string& pagePath) override {
        struct stat copyStat;
        if (stat(location(copy.path()).c_str(), &copyStat) != 0) return;
        timespec times[2] = {copyStat.st_mtim, {copyStat.st_mtim.tv_sec - 1, copyStat.st_mtim.tv_nsec}};
        utimensat(AT_FDCWD, location(pagePath).c_str(), times, 0);
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<StorageTree> directoryTree(const std::string& directory) {
    return std::make_unique<DirectoryTree>(directory);
}
