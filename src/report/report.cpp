/*
 * Turns the command line into one ReportOptions and starts the run it describes.
 * parseReportOptions first collects the arguments, then checks numbers, ranges and combinations
 * once all of them are known, and checkS3Options judges the store's options for both kinds of run.
 * runReport expects options that passed those checks: a non-empty storageDirectory sends them, by
 * way of storageRun, to the storage report, and otherwise the named files go to the file report. A
 * refusal stops at the first problem found and leaves its message in *error.
 */
#include "report/report.h"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "layout/wholenumber.h"
#include "objectstore/s3storage.h"
#include "report/filereport.h"
#include "report/jobpool.h"
#include "report/storagereport.h"

// The defaults in this text are written out by hand: 1073741824 is the 1LL << 30 of
// ReportOptions::maxBytes, and the 8 of --store-requests is DEFAULT_STORE_REQUESTS. A change to
// either has to be made here as well.
std::string reportUsage() {
    return "Usage: quarl-report [--html OUT.html] [--csv DIR] [--errors PATH] FILE...\n"
           "       quarl-report --storage DIR [--csv DIR]\n"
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
           "  --store-requests N     with --storage: requests to the store (or the directory) at a time, "
           "across the jobs (default 8; the pages are the same for any N)\n"
           "  --shard I/N            with --storage: make the pages of this runner's share of the machines (by a "
           "hash of the name) and its state .quarl-shard-I-of-N.json instead of the overview\n"
           "  --assemble N           with --storage: write only the overview, from the states of shards 1 to N\n"
           "  --full-listing         with --storage s3://BUCKET: list every key, not only the machines the "
           "collectors' markers name since the last run\n"
           "  --csv DIR              with --storage: the tables of each day read, in DIR/MACHINE/YEAR/FILE/ "
           "(a day whose tables are missing is read again)\n"
           "  -h, --help       this text\n"
           "Exit status: 0 everything reported; 1 at least one input could not be read (the others are still "
           "reported); 2 a usage error.\n";
}

// The S3 options belong to a bucket, and a bucket needs its endpoint.
static bool checkS3Options(const ReportOptions& options, std::string* error) {
    // The bucket's name is asked for but not used here; why matters for an invalid endpoint alone,
    // where it becomes part of the message.
    std::string bucket, why;
    switch (checkS3Storage(options.storageDirectory, options.s3, false, &bucket, &why)) {
    case S3StorageFault::NONE:
        return true;
    case S3StorageFault::STRAY_OPTION:
        *error = "the --s3-... options go with --storage s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_BUCKET:
        *error = invalidBucketMessage(options.storageDirectory);
        return false;
    case S3StorageFault::NO_ENDPOINT:
        *error = "--storage s3://BUCKET needs --s3-endpoint URL";
        return false;
    case S3StorageFault::INVALID_ENDPOINT:
        *error = invalidEndpointMessage(why);
        return false;
    }
    // Reached if the result is none of the cases above: such a value refuses the options, with
    // *error left as it was.
    return false;
}

// Values are stored in *options as they are met, so after a false return it may be partly filled
// and should not be run.
bool parseReportOptions(const std::vector<std::string>& args, ReportOptions* options, std::string* error) {
    bool onlyFiles = false;
    // These stay text until the loop is done. Empty can then mean "not given", since the loop
    // refuses an empty value, and a check against --storage does not depend on which option came
    // first.
    std::string maxBytes, jobs, storeRequests, shard, assemble;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as file names, as does everything after "--",
        // even if it begins with a dash.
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
        // Options that take a value share one path: the name picks the string to fill. An option
        // given twice keeps its last value, whereas files add up.
        std::string* target = arg == "--html"      ? &options->htmlFile
                              : arg == "--csv"     ? &options->csvDirectory
                              : arg == "--errors"  ? &options->errorLog
                              : arg == "--storage" ? &options->storageDirectory
                              : arg == "--s3-endpoint"    ? &options->s3.endpoint
                              : arg == "--s3-region"      ? &options->s3.region
                              : arg == "--s3-credentials" ? &options->s3.credentialsFile
                              : arg == "--s3-ca"          ? &options->s3.caFile
                              : arg == "--max-bytes"      ? &maxBytes
                              : arg == "--jobs"           ? &jobs
                              : arg == "--store-requests" ? &storeRequests
                              : arg == "--shard"          ? &shard
                              : arg == "--assemble"       ? &assemble
                                                          : nullptr;
        if (target == nullptr) {
            *error = "unknown option " + arg;
            return false;
        }
        // The next argument is taken as the value whatever it looks like: in "--html --csv out",
        // "--csv" becomes the page's name and "out" a file.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = arg + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    // Without the option, maxBytes keeps the default set in ReportOptions. The number is checked
    // before the need for --storage, so a malformed value is what gets reported when both are
    // wrong.
    if (!maxBytes.empty()) {
        long long n = 0;
        if (!parseWholeNumber(maxBytes, 1, std::numeric_limits<long long>::max(), &n)) {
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
        long long n = 0;
        if (!parseWholeNumber(jobs, 1, MAX_REPORT_JOBS, &n)) {
            *error = "invalid value for --jobs: " + jobs + " (1 to " + std::to_string(MAX_REPORT_JOBS) + ")";
            return false;
        }
        if (options->storageDirectory.empty()) {
            *error = "--jobs goes with --storage";
            return false;
        }
        // The cast cannot lose anything, because the range check has already held n to
        // MAX_REPORT_JOBS.
        options->jobs = static_cast<int>(n);
    }
    if (!storeRequests.empty()) {
        long long n = 0;
        if (!parseWholeNumber(storeRequests, 1, MAX_STORE_REQUESTS, &n)) {
            *error = "invalid value for --store-requests: " + storeRequests + " (1 to " +
                     std::to_string(MAX_STORE_REQUESTS) + ")";
            return false;
        }
        if (options->storageDirectory.empty()) {
            *error = "--store-requests goes with --storage";
            return false;
        }
        options->storeRequests = static_cast<int>(n);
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
        // Zero is let through here so that the range tests below refuse it with the same message
        // as other bad numbers.
        auto number = [](const std::string& text, long long* n) {
            return parseWholeNumber(text, 0, std::numeric_limits<long long>::max(), n);
        };
        long long i = 0, n = 0;
        size_t slash = shard.find('/');
        // The order matters: the slash must be known to exist before the text is cut at it, and i
        // and n are compared only once both have been parsed. "3/8" gives i = 3 and n = 8 and
        // passes; "0/8" fails on i < 1 and "9/8" on i > n.
        if (!shard.empty() && (slash == std::string::npos || !number(shard.substr(0, slash), &i) ||
                               !number(shard.substr(slash + 1), &n) || n < 1 || n > MAX_REPORT_SHARDS || i < 1 ||
                               i > n)) {
            *error = "invalid value for --shard: " + shard + " (I/N, 1 <= I <= N <= " +
                     std::to_string(MAX_REPORT_SHARDS) + ")";
            return false;
        }
        // n can serve both options because giving both was refused above.
        if (!assemble.empty() && (!number(assemble, &n) || n < 1 || n > MAX_REPORT_SHARDS)) {
            *error = "invalid value for --assemble: " + assemble + " (1 to " + std::to_string(MAX_REPORT_SHARDS) + ")";
            return false;
        }
        // Shards are counted from 1 on the command line and from 0 in the options: "3/8" is stored
        // as shard 2 of 8.
        if (!shard.empty()) options->shard = static_cast<int>(i - 1), options->shards = static_cast<int>(n);
        else options->assemble = static_cast<int>(n);
    }
    if (options->fullListing && options->storageDirectory.empty()) {
        *error = "--full-listing goes with --storage";
        return false;
    }
    if (!options->storageDirectory.empty()) {
        if (!options->files.empty() || !options->htmlFile.empty() || !options->errorLog.empty()) {
            *error = "--storage takes no files and no other option";
            return false;
        }
        if (!options->csvDirectory.empty() && options->assemble > 0) {
            *error = "--csv goes with the runs that read the copies, not --assemble";
            return false;
        }
    }
    // This stands before the return for storage runs so that runs over files pass it too; there,
    // an --s3-... option has no bucket to belong to and is refused.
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

static StorageRun storageRun(const ReportOptions& options) {
    StorageRun run;
    // Zero stands for "not given". The parser has bounded a given number, but the CPU count needs
    // the cap here: 384 CPUs would give 256 jobs.
    run.jobs = options.jobs > 0 ? options.jobs : std::min(availableCpus(), MAX_REPORT_JOBS);
    run.storeRequests = options.storeRequests > 0 ? options.storeRequests : DEFAULT_STORE_REQUESTS;
    run.shard = options.shard;
    run.shards = options.shards;
    run.assemble = options.assemble;
    run.fullListing = options.fullListing;
    run.csvDirectory = options.csvDirectory;
    return run;
}

// The result is the chosen report's own, passed on unchanged.
int runReport(const ReportOptions& options) {
    if (!options.storageDirectory.empty()) {
        const StorageRun run = storageRun(options);
        // A run has more threads than jobs (--store-requests), each of which
        // may draw a day in turn: with an arena of the allocator each, every
        // one would keep a day's freed memory (some 10 MiB). As many arenas as
        // jobs (and the first thread's) keep the memory that of the jobs.
        // Set once, before the first thread.
        mallopt(M_ARENA_MAX, run.jobs + 1);
        return runStorageReport(options.storageDirectory, options.s3, options.maxBytes, run);
    }
    // The fields are filled by position, and the last three are all strings: swapping two would
    // still compile but send output to the wrong path.
    return runFileReport({options.files, options.htmlFile, options.csvDirectory, options.errorLog});
}
