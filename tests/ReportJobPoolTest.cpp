// The report's tasks on threads, and the gate that bounds what they do at
// once (the store's requests, the days drawn) apart from their number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "report/jobpool.h"

namespace {

TEST(ReportJobPoolTest, EachTaskRunsOnceAndAGateLetsNoMoreThanItsSharesAtOnce) {
    struct Row {
        int threads, shares;
    };
    for (const Row& row : std::vector<Row>{{16, 3}, {4, 8}, {8, 1}}) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, " + std::to_string(row.shares) + " shares");
        JobGate gate(row.shares);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::atomic<int>> ran(300);
        runJobs(ran.size(), row.threads, [&](size_t k) {
            ++ran[k];
            JobGate::Held held(gate);
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
            --inside;
        });
        for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(most.load(), std::min(row.threads, row.shares));
        EXPECT_GE(most.load(), 1);
    }
}

}  // namespace
