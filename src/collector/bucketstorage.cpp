// Uploads stored as objects MACHINE/YEAR/FILE.gz of an S3 bucket. Each upload
// is received into a temporary file of the collector's spool directory, then
// sent to the store in one PUT and removed. After it, and before the reply,
// a marker of the day it was stored (storedmarker.h) is put: a store whose
// marker could not be put fails like any failed PUT, and the machine sends
// the day again, so no stored copy lacks its marker for long.
//
// Two collectors may store one name at once (a machine sending its day again
// to the other after a timeout): A puts its copy, B its own over it, B its
// marker, A its marker last, naming A's bytes beside B's copy. So after its
// marker each collector looks at the object (HEAD) and, when the object is
// no longer the one its marker names, puts the marker again naming what is
// there. The last marker put is followed by its collector's look; any copy
// put after that look is followed by its own marker, later still. So when
// the puts are over, the marker names the object there, and a marker's
// entity tag changes whenever the object's bytes do, which is what the
// report follows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/storagebackend.h"
#include "collector/storagepath.h"
#include "files/safefile.h"
#include "layout/storedmarker.h"
#include "objectstore/credentials.h"
#include "objectstore/s3.h"
#include "objectstore/storeconnections.h"

namespace {

// The whole seconds from now to DEADLINE, rounded up; 0 once it has passed.
// A request may so outlast the deadline by less than a second, which the
// collector's reply deadline leaves room for.
int secondsUntil(StorageClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - StorageClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

class ObjectUpload : public PendingUpload {
public:
    ObjectUpload(const S3Settings& settings, const S3Credentials& credentials,
                 std::shared_ptr<StoreConnections> connections, int spool, int out, std::string tempName,
                 std::string shownTemp, UploadName name)
        : settings_(settings),
          credentials_(credentials),
          connections_(std::move(connections)),
          spool_(spool),
          out_(out),
          tempName_(std::move(tempName)),
          shownTemp_(std::move(shownTemp)),
          name_(std::move(name)),
          key_(uploadNameOf(name_)) {}
    ~ObjectUpload() override {
        close(out_);
        unlinkat(spool_, tempName_.c_str(), 0);
    }

    bool write(std::string_view data, std::string* why) override {
        if (!writeAllBytes(out_, data)) {
            *why = "cannot write " + shownTemp_ + ": " + strerror(errno);
            return false;
        }
        payload_.update(data);
        size_ += static_cast<long long>(data.size());
        return true;
    }

    // The store checks the payload's hash, so bytes changed on the way (or in
    // the spool) are refused rather than stored.
    bool commit(StorageClock::time_point deadline, std::string* why) override {
        int left = secondsUntil(deadline);
        if (left == 0) {
            *why = "no time left to store it in s3://" + settings_.bucket;
            return false;
        }
        S3Settings settings = settings_;
        settings.timeoutSeconds = left;
        settings.connectTimeoutSeconds = std::min(settings.connectTimeoutSeconds, left);
        const std::string sha256 = payload_.hexDigest();
        S3Client client(settings, credentials_, connections_);
        S3Outcome outcome = client.putFile(key_, out_, size_, sha256);
        if (!outcome.ok) {
            *why = "cannot store it in s3://" + settings_.bucket + ": " + outcome.error;
            return false;
        }
        // Dated when it was stored, not by the day it holds: a report lists
        // what came since its last run.
        const std::string marker = storedMarkerKey(storedMarkerDate(time(nullptr)), name_);
        StoredMarkerBody body{size_, outcome.etag, sha256};
        for (int round = 0;; ++round) {
            std::string failure;
            if (!request(deadline, &settings, [&](const S3Client& store) {
                    return store.putBytes(marker, storedMarkerBody(body), "text/plain");
                }, &outcome)) failure = outcome.error;
            // Without an entity tag from the store there is nothing to compare.
            if (failure.empty() && !body.etag.empty() &&
                !request(deadline, &settings, [&](const S3Client& store) { return store.head(key_); }, &outcome))
                failure = outcome.error;
            if (!failure.empty()) {
                *why = "cannot mark it stored in s3://" + settings_.bucket + " (" + marker + "): " + failure;
                return false;
            }
            if (body.etag.empty() || (outcome.etag == body.etag && outcome.contentLength == body.size)) return true;
            if (round + 1 == MARKER_ROUNDS) {
                *why = "cannot mark it stored in s3://" + settings_.bucket + " (" + marker +
                       "): the copy changed under its marker " + std::to_string(MARKER_ROUNDS) +
                       " times (other collectors storing it too)";
                return false;
            }
            // Another collector's copy is there now: the marker names it.
            body = StoredMarkerBody{std::max(0LL, outcome.contentLength), outcome.etag, ""};
        }
    }

private:
    // Times the marker is put again for copies of other collectors before
    // the upload is given up (the machine sends it again).
    static constexpr int MARKER_ROUNDS = 4;

    // One request within what is left to DEADLINE; false with
    // outcome->error when there is no time left or it failed.
    template <typename Call>
    bool request(StorageClock::time_point deadline, S3Settings* settings, Call call, S3Outcome* outcome) const {
        const int left = secondsUntil(deadline);
        if (left == 0) {
            *outcome = S3Outcome{};
            outcome->error = "no time left";
            return false;
        }
        settings->timeoutSeconds = left;
        settings->connectTimeoutSeconds = std::min(settings->connectTimeoutSeconds, left);
        *outcome = call(S3Client(*settings, credentials_, connections_));
        return outcome->ok;
    }

    const S3Settings& settings_;
    const S3Credentials& credentials_;
    std::shared_ptr<StoreConnections> connections_;
    int spool_;
    int out_;
    std::string tempName_;
    std::string shownTemp_;
    UploadName name_;
    std::string key_;
    Sha256Stream payload_;
    long long size_ = 0;
};

class BucketStorage : public StorageBackend {
public:
    BucketStorage(S3Settings settings, S3Credentials credentials, size_t connections, int spool,
                  std::string spoolPath)
        : settings_(std::move(settings)),
          credentials_(std::move(credentials)),
          connections_(std::make_shared<StoreConnections>(connections)),
          spool_(spool),
          spoolPath_(std::move(spoolPath)) {}
    ~BucketStorage() override { close(spool_); }

    std::unique_ptr<PendingUpload> begin(const UploadName& name, std::string* why) override {
        std::string tempName;
        // Read back for the PUT.
        int out = createIncomingFile(spool_, &tempName, why, O_RDWR);
        if (out < 0) {
            *why = "cannot create a file in " + spoolPath_ + ": " + *why;
            return nullptr;
        }
        return std::make_unique<ObjectUpload>(settings_, credentials_, connections_, spool_, out, tempName,
                                              spoolPath_ + "/" + tempName, name);
    }

    std::vector<std::string> removeLeftovers() override {
        std::vector<std::string> paths;
        for (const std::string& leftover : removeIncomingFiles(spool_)) paths.push_back(spoolPath_ + "/" + leftover);
        return paths;
    }

private:
    const S3Settings settings_;
    const S3Credentials credentials_;
    // The store's connections kept open between uploads: every upload's
    // requests (the copy, its marker, the look at the object) reuse them.
    std::shared_ptr<StoreConnections> connections_;
    int spool_;
    std::string spoolPath_;
};

// The spool directory, open, once a file could be made in it. It must be the
// collector's own: owned by its user and not writable by group or others, or
// another user could take uploads out of it, put others in, or have the
// collector remove files of theirs at start.
int openSpool(const std::string& path, std::string* error) {
    int spool = openExistingDirectory(path, "spool directory", error);
    if (spool < 0) return -1;
    struct stat st;
    if (fstat(spool, &st) != 0) {
        *error = "spool directory " + path + ": " + strerror(errno);
        close(spool);
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "spool directory " + path +
                 (st.st_uid != geteuid()
                      ? " is owned by user " + std::to_string(st.st_uid) + ", not by this collector's (" +
                            std::to_string(geteuid()) + ")"
                      : " is writable by group or others (mode " + std::string(mode) + "); make it 0700");
        close(spool);
        return -1;
    }
    std::string probe, why;
    int fd = createIncomingFile(spool, &probe, &why);
    if (fd < 0) {
        *error = "spool directory " + path + ": cannot create a file: " + why;
        close(spool);
        return -1;
    }
    close(fd);
    unlinkat(spool, probe.c_str(), 0);
    return spool;
}

}  // namespace

std::unique_ptr<StorageBackend> openBucketStorage(const BucketStorageSettings& settings, std::string* error) {
    if (!settings.store.caFile.empty() && access(settings.store.caFile.c_str(), R_OK) != 0) {
        *error = "--s3-ca " + settings.store.caFile + ": " + strerror(errno);
        return nullptr;
    }
    S3Credentials credentials;
    if (!loadS3Credentials(settings.credentialsFile, &credentials, error)) return nullptr;
    int spool = openSpool(settings.spoolDir, error);
    if (spool < 0) return nullptr;
    return std::make_unique<BucketStorage>(settings.store, std::move(credentials),
                                           static_cast<size_t>(std::max(1, settings.keptConnections)), spool,
                                           settings.spoolDir);
}
