#pragma once

#include <cstdio>
#include <string>

// Whether the process's descriptor limit (RLIMIT_NOFILE) holds what
// --max-clients and --max-handshakes let the collector open at once. A
// connection the limit cannot hold is refused at accept() by the kernel, so
// that uploads fail under load with nothing but EMFILE to say why; the
// collector checks once at start instead.

// What the collector may hold open at once, an estimate from above: a fixed
// part (standard streams, the listeners, the metrics listener and its
// connections, certificate and revocation files while they are read, the
// storage root, what OpenSSL and libcurl keep) and, for each connection, its
// socket; a connection being served also holds the file it is received into,
// the directories it is stored beneath and, with an S3 store, the store's
// connection. Store connections are kept open between uploads, but there are
// never more of them than uploads were served at once (storeconnections.h),
// so one per client still holds them.
constexpr long long DESCRIPTORS_FIXED = 64;
constexpr long long DESCRIPTORS_PER_HANDSHAKE = 1;
constexpr long long DESCRIPTORS_PER_CLIENT = 5;
long long descriptorsNeeded(int maxClients, int maxHandshakes);

// The decision, a pure function of the numbers. The soft limit is raised up
// to the hard one when that holds the need (raiseSoftTo > 0); when even the
// hard limit is too low, enough is false and problem says why, naming the
// limit, the need and the options it comes from.
struct DescriptorLimitPlan {
    bool enough = true;
    unsigned long long raiseSoftTo = 0;  // 0: leave the soft limit as it is
    std::string problem;
};
// soft and hard as getrlimit gives them (RLIM_INFINITY for none).
DescriptorLimitPlan planDescriptorLimit(int maxClients, int maxHandshakes, unsigned long long soft,
                                        unsigned long long hard);

// The check at start: reads the limit, raises the soft one when needed and
// allowed, and otherwise writes one line "quarl-collector: ..." to errors
// and returns false.
bool descriptorLimitHolds(int maxClients, int maxHandshakes, FILE* errors);
