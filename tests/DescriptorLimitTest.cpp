/*
 * Checks how the collector fits its descriptor limit (RLIMIT_NOFILE) to its client and handshake
 * options. The planning function is tested first as plain arithmetic on given limits, without
 * touching the process. Then the check that really raises the soft limit runs in a forked child,
 * which sends the limit it ends with back through a pipe. Last, the collector binary is started
 * under a hard limit that is too low, and its exit status and output are compared.
 */
#include "collector/descriptorlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const char* const PRLIMIT = "/usr/bin/prlimit";

TEST(DescriptorLimitTest, TheLimitIsRaisedToTheNeedOrTheShortfallNamed) {
    // The defaults need 64 + 64 + 5 * 256 = 1408: more than the usual soft
    // limit of 1024, far less than the usual hard one and the unit's 65536.
    ASSERT_EQ(descriptorsNeeded(256, 64), 1408);
    // A client counts five times and a handshake once, on top of a fixed 64: 64 + 64 + 5 * 16 =
    // 208.
    ASSERT_EQ(descriptorsNeeded(16, 64), 208);
    struct Row {
        std::string name;
        int maxClients, maxHandshakes;
        unsigned long long soft, hard;
        bool enough;
        // The new soft limit to set, or 0 when it stays as it is: because it already suffices, or
        // because the hard limit rules out the need.
        unsigned long long raiseSoftTo;
    };
    const std::vector<Row> rows = {
        {"the defaults under the usual 1024: raised", 256, 64, 1024, 524288, true, 1408},
        {"the defaults under the unit's 65536", 256, 64, 65536, 65536, true, 0},
        {"the defaults under a hard 1024", 256, 64, 1024, 1024, false, 0},
        {"16 clients under the usual 1024", 16, 64, 1024, 524288, true, 0},
        {"exactly the need", 16, 64, 208, 208, true, 0},
        {"one short, the hard limit allows it", 16, 64, 207, 208, true, 208},
        {"1000 clients under 1024: raised", 1000, 64, 1024, 524288, true, 5128},
        {"no soft limit", 10000, 10000, RLIM_INFINITY, RLIM_INFINITY, true, 0},
        {"no hard limit", 10000, 10000, 1024, RLIM_INFINITY, true, 60064},
        {"the options' largest fit the unit's 65536", 10000, 10000, 65536, 65536, true, 0},
        {"1000 clients under a hard 1024", 1000, 64, 1024, 1024, false, 0},
        {"one short of the hard limit", 16, 64, 100, 207, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DescriptorLimitPlan plan = planDescriptorLimit(row.maxClients, row.maxHandshakes, row.soft, row.hard);
        EXPECT_EQ(plan.enough, row.enough);
        EXPECT_EQ(plan.raiseSoftTo, row.raiseSoftTo);
        // The problem text is filled exactly when the plan fails, so a caller may test either.
        EXPECT_EQ(plan.problem.empty(), row.enough);
    }
    EXPECT_EQ(planDescriptorLimit(1000, 64, 1024, 1024).problem,
              "the descriptor limit (RLIMIT_NOFILE) is 1024, and --max-clients 1000 with --max-handshakes 64 need "
              "up to 5128: raise it (LimitNOFILE= of the unit, ulimit -n) or lower the options");
}

// The check itself, in a child whose soft limit is below the need and whose
// hard limit holds it: the soft limit is raised, nothing is said.
TEST(DescriptorLimitTest, TheSoftLimitIsRaisedWithinTheHardOne) {
    // The child inherits this hard limit, and the check can raise the soft one no further than
    // that. 1000 clients with 64 handshakes need 64 + 64 + 5000 = 5128.
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 5128) GTEST_SKIP() << "the hard limit is below 5128";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        rlimit low = mine;
        // Only the soft limit drops. A lowered hard limit could not be raised again without
        // privilege.
        low.rlim_cur = 256;
        unsigned long long seen = 0;
        // If a step fails, seen stays 0, which the parent's comparison with 5128 reports.
        if (setrlimit(RLIMIT_NOFILE, &low) == 0 && descriptorLimitHolds(1000, 64, stderr) &&
            getrlimit(RLIMIT_NOFILE, &low) == 0)
            seen = low.rlim_cur;
        _exit(write(pipeFds[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    // With the parent's write end closed, the read below gets end of file instead of blocking if
    // the child dies before it writes.
    close(pipeFds[1]);
    unsigned long long seen = 0;
    EXPECT_EQ(read(pipeFds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(seen, 5128u);
}

// The collector under a hard limit that cannot hold its options ends at
// start with the one line, before it opens anything.
TEST(DescriptorLimitTest, TheCollectorRefusesToStartUnderALimitTooLow) {
    if (!testutil::fileExists(PRLIMIT)) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    testutil::TempDir dir;
    // prlimit sets the soft and the hard limit to 512 and then runs the collector, so there is no
    // room to raise anything.
    auto run = testutil::runProcess({PRLIMIT, "--nofile=512:512", QUARL_COLLECTOR_BINARY, "--cert", dir / "cert.pem",
                                     "--key", dir / "key.pem", "--no-client-auth", "--port", "0", "--storage",
                                     dir.path(), "--max-clients", "1000"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "quarl-collector: the descriptor limit (RLIMIT_NOFILE) is 512, and --max-clients 1000 with "
              "--max-handshakes 64 need up to 5128: raise it (LimitNOFILE= of the unit, ulimit -n) or lower the "
              "options\n");
}

}  // namespace
