// Uploads stored as files STORAGE/MACHINE/YEAR/FILE.gz.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collector/storagebackend.h"
#include "collector/storagepath.h"
#include "files/safefile.h"

namespace {

// The upload goes to a temporary file beside its final name and is renamed
// over it once it is whole and on disk.
class FileUpload : public PendingUpload {
public:
    FileUpload(int directory, int out, std::string tempName, std::string shownDirectory, std::string finalName)
        : directory_(directory),
          out_(out),
          tempName_(std::move(tempName)),
          shownDirectory_(std::move(shownDirectory)),
          finalName_(std::move(finalName)) {}
    ~FileUpload() override {
        if (out_ >= 0) close(out_);
        if (!stored_) unlinkat(directory_, tempName_.c_str(), 0);
        close(directory_);
    }

    bool write(std::string_view data, std::string* why) override {
        if (writeAllBytes(out_, data)) return true;
        *why = cannotWrite();
        return false;
    }

    bool commit(StorageClock::time_point deadline, std::string* why) override {
        bool written = syncAndClose(out_) == RC_OK;
        out_ = -1;
        if (!written) {
            *why = cannotWrite();
            return false;
        }
        // A disk so slow that the sender has stopped waiting: not renamed,
        // so that nothing is stored without its reply.
        if (StorageClock::now() >= deadline) {
            *why = "writing " + shownDirectory_ + "/" + tempName_ + " to disk outlasted the time for storing it";
            return false;
        }
        // A repeated upload of the same name replaces the stored file: the
        // sender only repeats a name when it sends that file again.
        // The rename replaces a link planted at the final name instead of
        // following it.
        if (renameat(directory_, tempName_.c_str(), directory_, finalName_.c_str()) != 0) {
            *why = "cannot rename into " + shownDirectory_ + "/" + finalName_ + ": " + strerror(errno);
            return false;
        }
        stored_ = true;
        fsync(directory_);  // the rename itself on disk; the data already is
        return true;
    }

private:
    std::string cannotWrite() const {
        return "cannot write " + shownDirectory_ + "/" + tempName_ + ": " + strerror(errno);
    }

    int directory_;
    int out_;
    std::string tempName_;
    std::string shownDirectory_;
    std::string finalName_;
    bool stored_ = false;
};

class DirectoryStorage : public StorageBackend {
public:
    DirectoryStorage(int storage, std::string path) : storage_(storage), path_(std::move(path)) {}
    ~DirectoryStorage() override { close(storage_); }

    std::unique_ptr<PendingUpload> begin(const UploadName& name, std::string* why) override {
        int directory = openUploadDirectory(storage_, name, why);
        if (directory < 0) {
            *why += " in " + path_;
            return nullptr;
        }
        std::string shownDirectory = path_ + "/" + name.machine + "/" + name.year;
        std::string tempName;
        // Temporary names are short, so a file name of the longest accepted
        // length still fits.
        int out = createIncomingFile(directory, &tempName, why);
        if (out < 0) {
            *why = "cannot create a file in " + shownDirectory + ": " + *why;
            close(directory);
            return nullptr;
        }
        return std::make_unique<FileUpload>(directory, out, tempName, shownDirectory, name.file);
    }

    std::vector<std::string> removeLeftovers() override {
        std::vector<std::string> paths;
        for (const std::string& leftover : removeLeftoverIncomingFiles(storage_))
            paths.push_back(path_ + "/" + leftover);
        return paths;
    }

private:
    int storage_;
    std::string path_;
};

}  // namespace

std::unique_ptr<StorageBackend> openDirectoryStorage(const std::string& directory, std::string* error) {
    int storage = openExistingDirectory(directory, "storage directory", error);
    if (storage < 0) return nullptr;
    return std::make_unique<DirectoryStorage>(storage, directory);
}
