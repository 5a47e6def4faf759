#pragma once

#include <string>
#include <vector>

#include "objectstore/s3storage.h"
#include "tls/groups.h"

// What quarl-collector is told on its command line, read apart from serving
// it (runCollector in collector.h).

struct CollectorOptions {
    std::string certFile;                     // --cert: server certificate chain (PEM)
    std::string keyFile;                      // --key: its private key (PEM)
    std::string listenAddress = "0.0.0.0";    // --listen: numeric IPv4 or IPv6 address
    int port = -1;                            // --port: 0 picks a free one
    std::string storageDir;                   // --storage DIR: existing directory
    // --storage s3://BUCKET instead: a bucket of an S3 object store.
    std::string bucket;
    S3StorageOptions s3;                      // --s3-endpoint, --s3-region, --s3-credentials, --s3-ca
    std::string spoolDir;                     // --spool: this collector's own directory for uploads in progress
    int timeoutSeconds = 120;                 // --timeout: whole connection, handshake to reply
    long long maxBytes = 1LL << 30;           // --max-bytes: data bytes of one upload
    // --max-clients: connections served at once after the handshake. Sized
    // for a fleet across a WAN: slots = uploads/s x seconds a slot is held x
    // margin; 100,000 machines shipping every 15 minutes make 222 uploads/s,
    // a slot over a slow link is held up to 0.5 s, and a margin of 2 for the
    // busiest seconds gives 222, rounded up to 256.
    int maxClients = 256;
    int maxHandshakes = 64;                   // --max-handshakes: TLS handshakes at once
    std::string clientCaFile;                 // --client-ca: authority of the machines' client certificates
    bool clientAuth = true;                   // false with --no-client-auth
    int handshakeTimeoutSeconds = 10;         // --handshake-timeout: the TLS handshake, then the upload's name
    int maxPerPeer = 4;                       // --max-per-peer: connections at once per address, any stage
    std::string clientCrlFile;                // --client-crl: revocation lists of the client CA (PEM)
    int maxDayAge = 400;                      // --max-day-age: oldest day's copy taken, days before today (UTC)
    int maxNamesPerDay = 500;                 // --max-names-per-day: distinct names per machine and UTC day
    std::string metricsListen;                // --metrics-listen ADDRESS:PORT; empty: no metrics served
    std::string tlsGroups = DEFAULT_TLS_GROUPS;  // --tls-groups: key exchange groups offered, in order
    bool metricsPerMachine = false;           // --metrics-per-machine: series per machine (machinemetrics.h)
};

// Fills *options from the arguments (argv[0] is skipped). False with *error
// set for an unknown option, a missing value, a bad number or a missing
// required option (--cert, --key, --port, --storage, and --client-ca unless
// --no-client-auth is given; --s3-endpoint and --spool with --storage
// s3://BUCKET), an invalid bucket or endpoint, a store's option given
// with a storage directory, --client-crl with --no-client-auth, or an
// invalid --metrics-listen address, or a --tls-groups list this OpenSSL
// cannot use.
bool parseCollectorOptions(const std::vector<std::string>& args, CollectorOptions* options, std::string* error);
std::string collectorUsage();
