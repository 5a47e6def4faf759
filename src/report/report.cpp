#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "csv.h"
#include "errorlog.h"
#include "html.h"
#include "jobpool.h"
#include "qlfreader.h"
#include "s3.h"
#include "s3storage.h"
#include "safefile.h"
#include "storagetree.h"

std::string reportUsage() {
    return "Usage: quarl-report [--html OUT.html] [--csv DIR] [--errors PATH] FILE...\n"
           "       quarl-report --storage DIR\n"
           "       quarl-report --storage s3://BUCKET --s3-endpoint URL [--s3-region REGION] "
           "[--s3-credentials FILE] [--s3-ca FILE]\n"
           "  FILE...          day's files of quarld: NAME.YYYYMMDD.qlf or the gzip copies NAME.YYYYMMDD.qlf.gz\n"
           "  --html OUT.html  one self-contained page for the given files\n"
           "  --csv DIR        cpu.csv, memory.csv, disk.csv, network.csv in DIR\n"
           "  --errors PATH    the error log (daemon.error.log) whose records of those days are drawn as markers\n"
           "  --storage DIR    a collector's storage tree (MACHINE/YEAR/FILE.gz): writes DIR/index.html and one "
           "page per day beside it\n"
           "  --storage s3://BUCKET  the same tree as objects of an S3 bucket: index.html and the pages are "
           "written as objects\n"
           "  --s3-endpoint URL      the store, http(s)://HOST[:PORT] (required with s3://)\n"
           "  --s3-region REGION     the region the requests are signed for (default us-east-1)\n"
           "  --s3-credentials FILE  the access key and secret (aws_access_key_id, aws_secret_access_key); "
           "default: the environment's AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY\n"
           "  --s3-ca FILE           authorities trusted for an https:// endpoint instead of the system's\n"
           "  --max-bytes N          with --storage: a copy larger than N bytes is skipped with a line "
           "(default 1073741824, as the collector's)\n"
           "  --jobs N               with --storage: days read and drawn at a time, each job holding one day "
           "(default: the CPUs; the pages are the same for any N)\n"
           "  --shard I/N            with --storage: make the pages of this runner's share of the machines (by a "
           "hash of the name) and its state .quarl-shard-I-of-N.json instead of the overview\n"
           "  --assemble N           with --storage: write only the overview, from the states of shards 1 to N\n"
           "  --full-listing         with --storage s3://BUCKET: list every key, not only the machines the "
           "collectors' markers name since the last run\n"
           "  -h, --help       this text\n"
           "Exit status: 0 everything reported; 1 at least one input could not be read (the others are still "
           "reported); 2 a usage error.\n";
}

static S3StorageOptions s3OptionsOf(const ReportOptions& options) {
    S3StorageOptions s3;
    s3.endpoint = options.s3Endpoint;
    s3.region = options.s3Region;
    s3.credentialsFile = options.s3CredentialsFile;
    s3.caFile = options.s3CaFile;
    return s3;
}

// The S3 options belong to a bucket, and a bucket needs its endpoint.
static bool checkS3Options(const ReportOptions& options, std::string* error) {
    std::string bucket, why;
    switch (checkS3Storage(options.storageDirectory, s3OptionsOf(options), false, &bucket, &why)) {
    case S3StorageFault::NONE:
        return true;
    case S3StorageFault::STRAY_OPTION:
        *error = "the --s3-... options go with --storage s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_BUCKET:
        *error = options.storageDirectory + " is no s3://BUCKET (3 to 63 of a-z, 0-9, '.', '-')";
        return false;
    case S3StorageFault::NO_ENDPOINT:
        *error = "--storage s3://BUCKET needs --s3-endpoint URL";
        return false;
    case S3StorageFault::INVALID_ENDPOINT:
        *error = "--s3-endpoint " + options.s3Endpoint + ": " + why;
        return false;
    }
    return false;
}

bool parseReportOptions(const std::vector<std::string>& args, ReportOptions* options, std::string* error) {
    bool onlyFiles = false;
    std::string maxBytes, jobs, shard, assemble;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            options->files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        if (arg == "--full-listing") {
            options->fullListing = true;
            continue;
        }
        std::string* target = arg == "--html"      ? &options->htmlFile
                              : arg == "--csv"     ? &options->csvDirectory
                              : arg == "--errors"  ? &options->errorLog
                              : arg == "--storage" ? &options->storageDirectory
                              : arg == "--s3-endpoint"    ? &options->s3Endpoint
                              : arg == "--s3-region"      ? &options->s3Region
                              : arg == "--s3-credentials" ? &options->s3CredentialsFile
                              : arg == "--s3-ca"          ? &options->s3CaFile
                              : arg == "--max-bytes"      ? &maxBytes
                              : arg == "--jobs"           ? &jobs
                              : arg == "--shard"          ? &shard
                              : arg == "--assemble"       ? &assemble
                                                          : nullptr;
        if (target == nullptr) {
            *error = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = arg + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    if (!maxBytes.empty()) {
        char* end = nullptr;
        errno = 0;
        long long n = strtoll(maxBytes.c_str(), &end, 10);
        if (maxBytes[0] < '0' || maxBytes[0] > '9' || *end != '\0' || errno != 0 || n < 1) {
            *error = "invalid value for --max-bytes: " + maxBytes;
            return false;
        }
        if (options->storageDirectory.empty()) {
            *error = "--max-bytes goes with --storage";
            return false;
        }
        options->maxBytes = n;
    }
    if (!jobs.empty()) {
        char* end = nullptr;
        errno = 0;
        long n = strtol(jobs.c_str(), &end, 10);
        if (jobs[0] < '0' || jobs[0] > '9' || *end != '\0' || errno != 0 || n < 1 || n > MAX_REPORT_JOBS) {
            *error = "invalid value for --jobs: " + jobs + " (1 to " + std::to_string(MAX_REPORT_JOBS) + ")";
            return false;
        }
        if (options->storageDirectory.empty()) {
            *error = "--jobs goes with --storage";
            return false;
        }
        options->jobs = static_cast<int>(n);
    }
    if (!shard.empty() || !assemble.empty()) {
        if (options->storageDirectory.empty()) {
            *error = std::string(shard.empty() ? "--assemble" : "--shard") + " goes with --storage";
            return false;
        }
        if (!shard.empty() && !assemble.empty()) {
            *error = "--shard and --assemble are separate runs";
            return false;
        }
        auto number = [](const std::string& text, long* n) {
            char* end = nullptr;
            errno = 0;
            *n = strtol(text.c_str(), &end, 10);
            return !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
        };
        long i = 0, n = 0;
        size_t slash = shard.find('/');
        if (!shard.empty() && (slash == std::string::npos || !number(shard.substr(0, slash), &i) ||
                               !number(shard.substr(slash + 1), &n) || n < 1 || n > MAX_REPORT_SHARDS || i < 1 ||
                               i > n)) {
            *error = "invalid value for --shard: " + shard + " (I/N, 1 <= I <= N <= " +
                     std::to_string(MAX_REPORT_SHARDS) + ")";
            return false;
        }
        if (!assemble.empty() && (!number(assemble, &n) || n < 1 || n > MAX_REPORT_SHARDS)) {
            *error = "invalid value for --assemble: " + assemble + " (1 to " + std::to_string(MAX_REPORT_SHARDS) + ")";
            return false;
        }
        if (!shard.empty()) options->shard = static_cast<int>(i - 1), options->shards = static_cast<int>(n);
        else options->assemble = static_cast<int>(n);
    }
    if (options->fullListing && options->storageDirectory.empty()) {
        *error = "--full-listing goes with --storage";
        return false;
    }
    if (!options->storageDirectory.empty()) {
        if (!options->files.empty() || !options->htmlFile.empty() || !options->csvDirectory.empty() ||
            !options->errorLog.empty()) {
            *error = "--storage takes no files and no other option";
            return false;
        }
    }
    if (!checkS3Options(*options, error)) return false;
    if (!options->storageDirectory.empty()) return true;
    if (options->files.empty()) {
        *error = "no day's file given";
        return false;
    }
    // Reading files only to throw the result away would look like success.
    if (options->htmlFile.empty() && options->csvDirectory.empty()) {
        *error = "nothing to write: give --html OUT.html, --csv DIR or both";
        return false;
    }
    return true;
}

namespace {

// The length of the UTF-8 sequence at TEXT[AT], or 0 when none begins there.
size_t utf8SequenceAt(const std::string& text, size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    if (length == 2 && c < 0xc2) return 0;  // an overlong form
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
    return length;
}

std::string printableForLine(const std::string& text) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = utf8SequenceAt(text, i);
        if (length == 0 || c < 0x20 || c == 0x7f) {
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

void reportError(const std::string& what, const std::string& message) {
    fprintf(stderr, "quarl-report: %s: %s\n", printableForLine(what).c_str(), printableForLine(message).c_str());
    fflush(stderr);
}

bool writeFileWhole(const std::string& path, const std::string& text, std::string* error) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        return false;
    }
    std::string why;
    bool ok = replaceFileDurablyAt(dir, name, text, REPORT_FILE_MODE, &why) == RC_OK;
    close(dir);
    if (!ok) *error = "cannot write: " + why;
    return ok;
}

bool readDay(const std::string& path, DayReport* day, CsvWriter* csv, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        day->path = path;
        *error = std::string("cannot open: ") + strerror(errno);
        day->incomplete = *error;
        return false;
    }
    return readDay(fd, path, day, csv, error);
}

bool readDay(int fd, const std::string& path, DayReport* day, CsvWriter* csv, std::string* error) {
    day->path = path;
    DayBuilder builder(day);
    QLFRecordHandlers handlers;
    handlers.header = [&](const QLFHeaderFacts& facts) {
        builder.header(facts);
        if (csv) csv->header(facts);
    };
    handlers.start = [&](const QLFStart& start) { builder.start(start); };
    handlers.measurement = [&](const QLFMeasurement& m) {
        // Records before the header have no day to be drawn in.
        if (!day->sawHeader) return;
        builder.measurement(m);
        if (csv) csv->measurement(m);
    };
    bool ok = readQLFDescriptor(fd, handlers, error);
    if (ok && !day->sawHeader) {
        *error = "holds no header record";
        ok = false;
    }
    if (!ok) day->incomplete = *error;
    else day->partialCopy = isPartialCopyFile(path);
    return ok;
}

// Gives each day the error log's records of its machine and date.
static bool attachNotifications(const std::string& errorLog, std::vector<DayReport>& days) {
    std::vector<long long> dates;
    for (const DayReport& d : days) dates.push_back(d.header.date);
    std::vector<Notification> records;
    std::string error;
    if (!readErrorLog(errorLog, dates, &records, &error)) {
        reportError(errorLog, error);
        return false;
    }
    for (DayReport& d : days) {
        d.errorLogRead = true;
        for (const Notification& n : records)
            if (n.date == d.header.date && n.machine == d.header.machine) d.notifications.push_back(n);
    }
    return true;
}

static StorageRun storageRun(const ReportOptions& options) {
    StorageRun run;
    run.jobs = options.jobs > 0 ? options.jobs : std::min(availableCpus(), MAX_REPORT_JOBS);
    run.shard = options.shard;
    run.shards = options.shards;
    run.assemble = options.assemble;
    run.fullListing = options.fullListing;
    return run;
}

// The bucket named by --storage s3://BUCKET, reached with the credentials of
// the file or the environment.
static int runBucketReport(const ReportOptions& options) {
    std::string bucket;
    parseS3Url(options.storageDirectory, &bucket);
    S3Settings settings = s3SettingsFor(bucket, s3OptionsOf(options));
    S3Credentials credentials;
    std::string error;
    if (!loadS3Credentials(options.s3CredentialsFile, &credentials, &error)) {
        reportError(options.storageDirectory, error);
        return REPORT_INPUT_FAILED;
    }
    S3Client client(settings, credentials);
    return runStorageReport(*bucketTree(client, options.maxBytes), storageRun(options));
}

int runReport(const ReportOptions& options) {
    if (looksLikeS3Url(options.storageDirectory)) return runBucketReport(options);
    if (!options.storageDirectory.empty())
        return runStorageReport(options.storageDirectory, options.maxBytes, storageRun(options));
    int status = REPORT_OK;
    CsvWriter csv;
    std::string error;
    bool writeCsv = !options.csvDirectory.empty();
    // An output that cannot be written does not keep the other from being made.
    if (writeCsv && !csv.open(options.csvDirectory, &error)) {
        reportError(options.csvDirectory, error);
        status = REPORT_INPUT_FAILED;
        writeCsv = false;
    }
    std::vector<DayReport> days;
    for (const std::string& path : options.files) {
        DayReport day;
        if (!readDay(path, &day, writeCsv ? &csv : nullptr, &error)) {
            reportError(path, error);
            status = REPORT_INPUT_FAILED;
        }
        // A file whose header was read is shown up to its fault.
        if (day.sawHeader && !options.htmlFile.empty()) days.push_back(std::move(day));
    }
    if (writeCsv && !csv.close(&error)) {
        reportError(options.csvDirectory, error);
        status = REPORT_INPUT_FAILED;
    }
    if (options.htmlFile.empty()) return status;
    if (!options.errorLog.empty() && !attachNotifications(options.errorLog, days)) status = REPORT_INPUT_FAILED;
    if (!writeFileWhole(options.htmlFile, renderReportPage(days), &error)) {
        reportError(options.htmlFile, error);
        status = REPORT_INPUT_FAILED;
    }
    return status;
}
