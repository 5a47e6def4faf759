// Replays the fuzzing corpus (tests/fuzz/corpus/<target>/, kept by
// scripts/fuzz.sh) through the harnesses, so an input that once crashed a
// parser, hung it or broke one of its checks stays a test case.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "daemons/DiskDaemon.h"
#include "fuzz/harnesses.h"
#include "testutil.h"

namespace {

struct Target {
    const char* name;  // directory below tests/fuzz/corpus
    int (*harness)(const uint8_t*, size_t);
};

const std::string CORPUS_DIR = std::string(FIXTURES_DIR) + "/../fuzz/corpus/";

}  // namespace

TEST(FuzzRegressionTest, EveryCorpusInputPassesItsHarness) {
    const std::vector<Target> targets = {
        {"option_parser", fuzzOptionParser}, {"ioconf", fuzzIoconf},           {"cpu_stat", fuzzCpuStat},
        {"meminfo", fuzzMeminfo},            {"pid_stat", fuzzPidStat},         {"disk_stats", fuzzDiskStats},
        {"disk_registry", fuzzDiskRegistry},
        {"counter_text", fuzzCounterText},
        {"qlf_continuation", fuzzQlfContinuation},   {"upload_name", fuzzUploadName},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        std::vector<std::filesystem::path> inputs;
        for (const auto& entry : std::filesystem::directory_iterator(CORPUS_DIR + target.name))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        EXPECT_FALSE(inputs.empty()) << "no corpus for " << target.name;
        for (const auto& input : inputs) {
            SCOPED_TRACE(input.filename().string());
            std::string bytes = testutil::readFile(input.string());
            // The parsers report faulty input on standard error; that is expected here.
            testing::internal::CaptureStderr();
            int result = target.harness(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            std::string messages = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, 0) << messages;
        }
    }
    resetDiskDaemonForTests();  // also the naming file's tables and paths
}
