/*
 * Checks that the header and the thresholds record of a day end up in one file even when the log
 * file's name changes between the two writes, and that this file, not the newly named one, is
 * remembered as the previous log.
 */
#include <gtest/gtest.h>

#include "daemons/lifecycle.h"
#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "logger/logger.h"
#include "testutil.h"
#include "utilities/utils.h"

using testutil::readFile;
using testutil::TempDir;

namespace {

class LifecycleTestDayFileBeginning : public ::testing::Test {
protected:
    void SetUp() override {
        programRoot = dir.path() + "/";
        logFileRoot = dir.path() + "/";
        logFilename.clear();
    }
    void TearDown() override {
        programRoot.clear();
        logFileRoot.clear();
        logFilename.clear();
    }
    RC begin() {
        std::string* noNames = nullptr;
        int none = 0;
        float cpu = 200;
        long long ram = 980, date = 20240305;
        std::string id = "node1";
        return logHeader(&date, &id, &cpu, &ram, &noNames, &none, &noNames, &none);
    }
    RC thresholds() {
        long long when = 1709625600;
        float zero = 0;
        int z = 0;
        return logThresholds(&when, &zero, &zero, &z, &z, &z, &z, &z, &z, &z);
    }
    TempDir dir;
};

}  // namespace

// Local midnight between the header and the thresholds record (here: the day's
// name changing) must not split the beginning of a file over two files.
TEST_F(LifecycleTestDayFileBeginning, HeaderAndThresholdsGoToOneFileWhichIsRemembered) {
    ASSERT_EQ(begin(), RC_OK);
    // Taken before the name changes, because this is the file the header went to.
    std::string begun = dayFileBegun();
    setQuarlaneLogFileName("next-day");
    ASSERT_EQ(thresholds(), RC_OK);
    // A file under the new name would mean that the thresholds record followed the name instead of
    // the file begun.
    EXPECT_FALSE(testutil::fileExists(getQuarlaneLogFileName()));
    std::string text = readFile(begun);
    EXPECT_NE(text.find("\"header\""), std::string::npos);
    EXPECT_NE(text.find("\"threshold\""), std::string::npos);
    rememberDayFileBegun();
    EXPECT_EQ(previousLogFileNameFull, begun);
    EXPECT_EQ(previousLogFileName, begun.substr(begun.rfind('/') + 1));
    // The remembered name keeps the old stem although the log name is now "next-day".
    EXPECT_TRUE(previousLogFileName.starts_with("daemon.log."));
}
