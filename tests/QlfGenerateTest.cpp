// qlf-generate's options, as tests and benchmarks give them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// A count is decimal digits only, as every program of the project reads one:
// no sign, no space, nothing after it.
TEST(QlfGenerateTest, ACountIsDigitsOnly) {
    struct Row {
        const char* name;
        std::string records;
        int exitStatus;
    };
    const std::vector<Row> rows = {
        {"digits", "3", 0},
        {"a leading zero", "03", 0},
        {"zero records", "0", 0},
        {"a leading space and a plus", " +3", 2},
        {"a plus", "+3", 2},
        {"a leading space", " 3", 2},
        {"a trailing space", "3 ", 2},
        {"negative", "-1", 2},
        {"minus zero", "-0", 2},
        {"beyond a 64-bit number", "99999999999999999999", 2},
        {"empty", "", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir dir;
        auto result = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "1", "--disks", "1", "--interfaces", "1",
                                            "--records", row.records, dir / "day.qlf"});
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.err;
        if (row.exitStatus == 2) {
            EXPECT_TRUE(result.err.starts_with("Usage: qlf-generate")) << result.err;
        }
    }
}

}  // namespace
