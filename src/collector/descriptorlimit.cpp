/*
 * Makes sure at start that the process may open as many descriptors as the configured limits can
 * require. The decision is kept apart from the system calls: planDescriptorLimit() works on plain
 * numbers, and descriptorLimitHolds() reads the real limits, reports a problem or carries the plan
 * out.
 */
#include "collector/descriptorlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

long long descriptorsNeeded(int maxClients, int maxHandshakes) {
    return DESCRIPTORS_FIXED + DESCRIPTORS_PER_HANDSHAKE * maxHandshakes + DESCRIPTORS_PER_CLIENT * maxClients;
}

DescriptorLimitPlan planDescriptorLimit(int maxClients, int maxHandshakes, unsigned long long soft,
                                        unsigned long long hard) {
    DescriptorLimitPlan plan;
    const auto needed = static_cast<unsigned long long>(descriptorsNeeded(maxClients, maxHandshakes));
    if (soft == RLIM_INFINITY || soft >= needed) return plan;
    // Needing 1000 with a soft limit of 256, a hard limit of 4096 gives raiseSoftTo 1000, while a
    // hard limit of 512 falls through to the problem text.
    if (hard == RLIM_INFINITY || hard >= needed) {
        plan.raiseSoftTo = needed;
        return plan;
    }
    plan.enough = false;
    plan.problem = "the descriptor limit (RLIMIT_NOFILE) is " + std::to_string(hard) + ", and --max-clients " +
                   std::to_string(maxClients) + " with --max-handshakes " + std::to_string(maxHandshakes) +
                   " need up to " + std::to_string(needed) +
                   ": raise it (LimitNOFILE= of the unit, ulimit -n) or lower the options";
    return plan;
}

bool descriptorLimitHolds(int maxClients, int maxHandshakes, FILE* errors) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(errors, "quarl-collector: cannot read the descriptor limit: %s\n", std::strerror(errno));
        return false;
    }
    DescriptorLimitPlan plan = planDescriptorLimit(maxClients, maxHandshakes, limit.rlim_cur, limit.rlim_max);
    if (!plan.enough) {
        std::fprintf(errors, "quarl-collector: %s\n", plan.problem.c_str());
        return false;
    }
    if (plan.raiseSoftTo != 0) {
        // Only the soft limit changes; the hard one goes back as read, and a process may raise its
        // soft limit up to that without privileges.
        limit.rlim_cur = plan.raiseSoftTo;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::fprintf(errors, "quarl-collector: cannot raise the descriptor limit to %llu: %s\n",
                         plan.raiseSoftTo, std::strerror(errno));
            return false;
        }
    }
    return true;
}
