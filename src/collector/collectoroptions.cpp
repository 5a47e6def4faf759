/*
 * Turns the command line into a filled CollectorOptions, or into one message about the first
 * problem found. A single pass over the arguments stores the values and checks the plain numbers
 * on their own. Checks that involve several options come after the pass, since options may stand
 * in any order. Storage is judged last, by checkStorageOptions(), which tells a directory from a
 * bucket. The usage text is a separate description of the same options and has to be kept in step
 * with the parser by hand.
 */
#include "collector/collectoroptions.h"

#include "collector/metricsserver.h"
#include "layout/wholenumber.h"
#include "objectstore/s3storage.h"

// Only the default of --tls-groups is taken from its constant. The other defaults are written out
// as text, so a changed default in CollectorOptions has to be changed here too; 1073741824, for
// instance, is the 1LL << 30 of maxBytes.
std::string collectorUsage() {
    return "Usage: quarl-collector --cert FILE --key FILE --port N --storage DIR (--client-ca FILE | --no-client-auth)\n"
           "                       [--listen ADDRESS] [--timeout SECONDS] [--handshake-timeout SECONDS]\n"
           "                       [--max-bytes N] [--max-clients N] [--max-handshakes N] [--max-per-peer N]\n"
           "                       [--client-crl FILE] [--metrics-listen ADDRESS:PORT [--metrics-per-machine]]\n"
           "                       [--tls-groups LIST] [--max-day-age DAYS] [--max-names-per-day N]\n"
           "       quarl-collector ... --storage s3://BUCKET --s3-endpoint URL --spool DIR\n"
           "                       [--s3-region REGION] [--s3-credentials FILE] [--s3-ca FILE]\n"
           "  --cert FILE        server certificate (PEM, may include the chain)\n"
           "  --key FILE         private key of the certificate (PEM)\n"
           "  --client-ca FILE   CA (PEM) that signs the machines' client certificates; a machine\n"
           "                     may upload only under the name its certificate is for\n"
           "  --client-crl FILE  revocation lists (PEM) of the client CA: a revoked machine is refused;\n"
           "                     read again when the file changes\n"
           "  --no-client-auth   take uploads from any TLS client for any machine (warned about)\n"
           "  --listen ADDRESS   numeric IPv4 or IPv6 address to listen on (default 0.0.0.0)\n"
           "  --port N           TCP port; 0 picks a free one (printed on start)\n"
           "  --storage DIR      existing directory; uploads are stored as DIR/MACHINE/YEAR/FILE.gz\n"
           "  --storage s3://BUCKET  an S3 bucket instead; uploads are stored as objects MACHINE/YEAR/FILE.gz\n"
           "  --s3-endpoint URL  the store, https://HOST[:PORT] (http:// for a store on loopback)\n"
           "  --s3-region REGION  the region the requests are signed for (default us-east-1)\n"
           "  --s3-credentials FILE  credentials file (mode 0600); default: the environment's\n"
           "                     AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY\n"
           "  --s3-ca FILE       CAs (PEM) of the store's certificate instead of the system's\n"
           "  --spool DIR        existing directory of this collector alone (never shared), for uploads on\n"
           "                     their way to the bucket: at most --max-bytes per connection; leftovers\n"
           "                     of a crash removed at start\n"
           "  --timeout SECONDS  limit of one connection, handshake to reply (default 120)\n"
           "  --handshake-timeout SECONDS  limit of the TLS handshake, and then of the upload's name\n"
           "                     (default 10)\n"
           "  --max-bytes N      largest upload accepted, in bytes (default 1073741824)\n"
           "  --max-clients N    connections served at once after their TLS handshake (default 256)\n"
           "  --max-handshakes N  TLS handshakes at once (default 64), a quarter of them per /24 or /64;\n"
           "                     when all are taken, an unfinished one of the address holding the most\n"
           "                     is dropped for the new connection, never an address's only one\n"
           "  --max-per-peer N   connections at once from one address, handshakes included (default 4)\n"
           "  --max-day-age DAYS  oldest day's copy taken, in days before today (UTC; default 400);\n"
           "                     none dated more than a day ahead\n"
           "  --max-names-per-day N  distinct names one machine may store per day (UTC; default 500)\n"
           "  --metrics-listen ADDRESS:PORT  serve metrics for Prometheus over plain HTTP at\n"
           "                     http://ADDRESS:PORT/metrics (IPv6 as [ADDRESS]:PORT; port 0 picks a free\n"
           "                     one, printed on start); for loopback or a scrape network\n"
           "  --metrics-per-machine  add series per machine for alerting: each machine's last upload and\n"
           "                     its notifications by kind (docs/collector.md)\n"
           "  --tls-groups LIST  key exchange groups offered, in order of preference, ':' between them\n"
           "                     (default " +
           std::string(DEFAULT_TLS_GROUPS) + ", whatever the system's OpenSSL configuration says)\n";
}

namespace {

// The storage options checked against each other: a bucket's options only
// with a bucket, and those it needs.
bool checkStorageOptions(const std::string& storage, CollectorOptions* options, std::string* error) {
    std::string why;
    // Called for a plain directory as well, because a store's option given without a bucket has to
    // be refused too. The spool goes in only as given or not given; its path is not looked at
    // here.
    S3StorageFault fault =
        checkS3Storage(storage, options->s3, !options->spoolDir.empty(), &options->bucket, &why);
    // The spool is as needed as the endpoint, and missed before a bad endpoint.
    if (looksLikeS3Url(storage) && options->spoolDir.empty() &&
        (fault == S3StorageFault::NONE || fault == S3StorageFault::INVALID_ENDPOINT))
        fault = S3StorageFault::NO_ENDPOINT;
    // A bad bucket name or a stray option keeps its own message even when the spool is missing
    // too, as only NONE and INVALID_ENDPOINT are replaced above. A valid bucket and endpoint
    // without --spool therefore end in the NO_ENDPOINT case, whose message names both required
    // options.
    switch (fault) {
    case S3StorageFault::NONE:
        break;
    case S3StorageFault::STRAY_OPTION:
        *error = "--s3-endpoint, --s3-region, --s3-credentials, --s3-ca and --spool go only with --storage "
                 "s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_BUCKET:
        *error = invalidBucketMessage(storage);
        return false;
    case S3StorageFault::NO_ENDPOINT:
        *error = "--s3-endpoint and --spool are required with --storage s3://BUCKET";
        return false;
    case S3StorageFault::INVALID_ENDPOINT:
        *error = invalidEndpointMessage(why);
        return false;
    }
    // For a bucket, storageDir is left as it was, which is empty by default. The directory is only
    // recorded here; whether it exists is not checked.
    if (!looksLikeS3Url(storage)) options->storageDir = storage;
    return true;
}

}  // namespace

// Text options share one branch and int options another: a chain of comparisons yields the address
// of the field to fill, or nullptr when the name is not in the chain, and then the next branch is
// tried. A new option of either sort needs only a line in its chain, plus its range if it is a
// number. An option given twice keeps its last value. Fields are written as the parse goes, so
// after a false return *options may be partly filled.
bool parseCollectorOptions(const std::vector<std::string>& args, CollectorOptions* options, std::string* error) {
    // Kept apart from *options, because whether the value is a directory or a bucket, and which
    // other options it needs, is settled only after the loop.
    std::string storage;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // The two options without a value are handled before the check for a following argument;
        // otherwise either would be refused as the last argument and would swallow its neighbour
        // elsewhere.
        if (option == "--no-client-auth") {
            options->clientAuth = false;
            continue;
        }
        if (option == "--metrics-per-machine") {
            options->metricsPerMachine = true;
            continue;
        }
        // Only the last argument can get here without a value. The text decides the message: a
        // last "--port" gives "--port needs a value", a last "foo" gives "unexpected argument
        // foo".
        if (i + 1 >= args.size()) {
            *error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected argument " + option;
            return false;
        }
        // Advances past the value, so the loop's own increment lands on the next option. The value
        // is taken as it stands, even when it begins with dashes.
        const std::string& value = args[++i];
        long long number = 0;
        if (option == "--cert") {
            options->certFile = value;
        } else if (option == "--key") {
            options->keyFile = value;
        } else if (option == "--listen") {
            options->listenAddress = value;
        } else if (option == "--storage") {
            storage = value;
        } else if (std::string* text = option == "--s3-endpoint"      ? &options->s3.endpoint
                                       : option == "--s3-region"      ? &options->s3.region
                                       : option == "--s3-credentials" ? &options->s3.credentialsFile
                                       : option == "--s3-ca"          ? &options->s3.caFile
                                       : option == "--spool"          ? &options->spoolDir
                                       : option == "--metrics-listen" ? &options->metricsListen
                                       : option == "--tls-groups"     ? &options->tlsGroups
                                                                      : nullptr) {
            *text = value;
        } else if (option == "--client-ca") {
            options->clientCaFile = value;
        } else if (option == "--client-crl") {
            options->clientCrlFile = value;
        } else if (int* setting = option == "--port"                ? &options->port
                                  : option == "--timeout"           ? &options->timeoutSeconds
                                  : option == "--handshake-timeout" ? &options->handshakeTimeoutSeconds
                                  : option == "--max-clients"       ? &options->maxClients
                                  : option == "--max-handshakes"    ? &options->maxHandshakes
                                  : option == "--max-per-peer"      ? &options->maxPerPeer
                                  : option == "--max-day-age"       ? &options->maxDayAge
                                  : option == "--max-names-per-day" ? &options->maxNamesPerDay
                                                                    : nullptr) {
            // Zero has a meaning for two options only: a free port for --port, and no days back
            // for --max-day-age. The others are limits that need at least 1.
            long long min = option == "--port" || option == "--max-day-age" ? 0 : 1;
            // The search for "timeout" matches both --timeout and --handshake-timeout and allows
            // them up to a day, 86400 seconds. A new int option falls under 10000 unless it is
            // named here. All of these bounds fit an int, so the cast below loses nothing.
            long long max = option == "--port" ? 65535 : option.find("timeout") != std::string::npos ? 86400 : 10000;
            if (!parseWholeNumber(value, min, max, &number)) {
                *error = "invalid value for " + option + ": " + value;
                return false;
            }
            *setting = static_cast<int>(number);
        } else if (option == "--max-bytes") {
            // Has a branch of its own because maxBytes is a long long: the upper bound, 2 to the
            // power of 50, is far beyond an int.
            if (!parseWholeNumber(value, 1, 1LL << 50, &number)) {
                *error = "invalid value for " + option + ": " + value;
                return false;
            }
            options->maxBytes = number;
        } else {
            *error = "unknown option " + option;
            return false;
        }
    }
    // The port starts as -1 and the parser accepts only 0 to 65535, so a negative port means that
    // the option was not given, while an explicit 0 passes. An empty string given for one of the
    // other three counts as missing.
    if (options->certFile.empty() || options->keyFile.empty() || options->port < 0 || storage.empty()) {
        *error = "--cert, --key, --port and --storage are required";
        return false;
    }
    // An empty address means that no metrics are served, so there is nothing to check then.
    if (std::string why; !options->metricsListen.empty() && !isValidListenAddress(options->metricsListen, &why)) {
        *error = "invalid value for --metrics-listen: " + why;
        return false;
    }
    // Checked whether or not the option was given, so a default list that cannot be used is
    // reported here as well.
    if (std::string why; !checkTlsGroups(options->tlsGroups, &why)) {
        *error = "invalid value for --tls-groups: " + why;
        return false;
    }
    if (options->metricsPerMachine && options->metricsListen.empty()) {
        *error = "--metrics-per-machine goes only with --metrics-listen";
        return false;
    }
    // Equal values are the two wrong combinations. Authentication on with no CA is true == true,
    // and authentication off with a CA is false == false; the two valid settings give unequal
    // values and pass.
    if (options->clientAuth == options->clientCaFile.empty()) {
        *error = options->clientAuth ? "--client-ca is required (or --no-client-auth to take uploads from anyone)"
                                     : "--client-ca and --no-client-auth exclude each other";
        return false;
    }
    // Revocation lists apply to certificates of the client CA, and without client authentication
    // there is no such CA.
    if (!options->clientAuth && !options->clientCrlFile.empty()) {
        *error = "--client-crl goes only with --client-ca";
        return false;
    }
    // Reached only when the other options are sound, so a storage problem is reported after
    // theirs.
    return checkStorageOptions(storage, options, error);
}
