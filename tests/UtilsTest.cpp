/*
 * Checks the helpers that name the daily log file, find the program root, append to a log and
 * cache the machine identity. These helpers share globals such as programRoot, logFileRoot and
 * logFilename, so tests that change the roots and names run on a fixture that empties them
 * afterwards. Days are tested by fixing both the moment, with utc(), and the zone, with InZone, so
 * the expected names do not depend on the machine's clock or zone. Error output is compared
 * through withoutLineNumbers, which is why the expected texts carry N where a line number would
 * stand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "testutil.h"
#include "utilities/utils.h"

using testutil::TempDir;
using testutil::withoutLineNumbers;

namespace {

// Runs the body with TZ set, restoring the earlier zone afterwards.
class InZone {
public:
    explicit InZone(const char* zone) {
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (old) saved_ = old;
        setenv("TZ", zone, 1);
        // localtime_r need not look at TZ again by itself, so the C library is told of the change
        // here and again on restoring.
        tzset();
    }
    ~InZone() {
        if (hadZone_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Kept apart from saved_ because an unset TZ and an empty one differ: glibc takes the empty
    // one as UTC and the unset one as the system's zone.
    bool hadZone_ = false;
    std::string saved_;
};

// timegm reads the fields as UTC whatever TZ says, so moments can be built before a zone is set.
// struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

class UtilsTestRootsAndNames : public ::testing::Test {
protected:
    void TearDown() override {
        programRoot.clear();
        logFileRoot.clear();
        logFilename.clear();
        executableName.clear();
    }
};

}  // namespace

TEST(UtilsTestLogFileDate, LocalCalendarDateAsEightDigits) {
    struct Row {
        const char* name;
        const char* zone;
        time_t moment;
        const char* expected;
    };
    // POSIX zone strings give what is added to local time to reach UTC, so JST-9 lies nine hours
    // east: 15:00 UTC on the 5th is local midnight of the 6th. With EST5, 04:59:59 UTC on the 6th
    // is still 23:59:59 on the 5th.
    const std::vector<Row> rows = {
        {"5 March 2024", "UTC0", utc(2024, 3, 5, 12, 0, 0), "20240305"},
        {"31 December 2024", "UTC0", utc(2024, 12, 31, 8, 30, 0), "20241231"},
        {"the second before local midnight", "UTC0", utc(2024, 3, 5, 23, 59, 59), "20240305"},
        {"local midnight", "UTC0", utc(2024, 3, 6, 0, 0, 0), "20240306"},
        {"east of UTC the day begins earlier", "JST-9", utc(2024, 3, 5, 15, 0, 0), "20240306"},
        {"west of UTC it is still the day before", "EST5", utc(2024, 3, 6, 4, 59, 59), "20240305"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InZone zone(row.zone);
        EXPECT_EQ(quarlaneLogFileDateStringAt(row.moment), row.expected);
    }
}

TEST_F(UtilsTestRootsAndNames, PrefixRuleAndShortNames) {
    InZone zone("UTC0");
    const time_t march5 = utc(2024, 3, 5, 12, 0, 0);
    // Has to come before the first setQuarlaneLogFileName below, as it checks the prefix used
    // while none is set.
    EXPECT_EQ(quarlaneLogFileNameShortAt(march5), "daemon.log.20240305.qlf");
    // Only a trailing ".qlf" is taken off before the date is added; ".log" stays, and so does a
    // bare "qlf", which has no dot before it.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"rack7", "rack7.20240305.qlf"},       {"rack7.qlf", "rack7.20240305.qlf"},
        {"rack7.log", "rack7.log.20240305.qlf"}, {"abc", "abc.20240305.qlf"},
        {"qlf", "qlf.20240305.qlf"},
        // A directory below logs/ stays part of the short name, which the day test compares.
        {"sub/rack7", "sub/rack7.20240305.qlf"}, {"a/b/rack7.qlf", "a/b/rack7.20240305.qlf"},
        {"..rack7", "..rack7.20240305.qlf"},
    };
    for (const auto& [given, expected] : rows) {
        SCOPED_TRACE(given);
        EXPECT_EQ(setQuarlaneLogFileName(given), RC_OK);
        EXPECT_EQ(quarlaneLogFileNameShortAt(march5), expected);
        EXPECT_TRUE(isQuarlaneLogFileNameShortAt(expected, march5));
        // 86400 seconds later it is noon on 6 March, so the name of the 5th must no longer match.
        EXPECT_FALSE(isQuarlaneLogFileNameShortAt(expected, march5 + 86400));
    }
}

// A name that could put the day's file outside logs/ is refused, and the
// prefix set before stays.
TEST_F(UtilsTestRootsAndNames, NamesLeavingTheLogDirectoryAreRefused) {
    ASSERT_EQ(setQuarlaneLogFileName("rack7"), RC_OK);
    // A ".." component is refused wherever it stands, even in "a//../b", which would still end
    // inside logs/. Two dots that merely begin a longer name, as in "..rack7" above, are accepted.
    for (const char* given : {"..", "../rack7", "sub/../../rack7", "sub/..", "/tmp/rack7", "/", "a//../b"}) {
        SCOPED_TRACE(given);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setQuarlaneLogFileName(given), RC_ERROR);
        EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStderr()),
                  std::string("ERROR: utils.cpp:N setQuarlaneLogFileName - The log file name must stay inside logs/ "
                              "(no absolute path, no \"..\"): ") +
                      given + "\n");
        EXPECT_EQ(logFilename, "rack7.");
    }
}

TEST_F(UtilsTestRootsAndNames, RootIsTheParentOfTheExecutablesDirectory) {
    TempDir dir;
    struct Row {
        const char* name;
        const char* invokedAs;
        std::string target;
        std::string root;
    };
    // The link's target decides the root, not the name the program was started by: the last two
    // components go, so /srv/q/sbin/qd gives /srv/q/. A target with one component, /quarld, falls
    // back to the default.
    const std::vector<Row> rows = {
        {"installed", "/opt/quarlane/monivue/bin/quarld", "/opt/quarlane/monivue/bin/quarld", "/opt/quarlane/monivue/"},
        {"copied into a root", "./bin/quarld", dir.path() + "/ROOT/bin/quarld", dir.path() + "/ROOT/"},
        {"no executable name cuts bin/quarld", "", "/srv/q/bin/quarld", "/srv/q/"},
        {"an executable right in / has no root", "quarld", "/quarld", DEFAULT_PROGRAM_ROOT},
        {"started through a link of a shorter name", "/usr/local/sbin/qd", "/srv/q/bin/quarld", "/srv/q/"},
        {"started under a longer name (exec -a)", "quarl-monitoring-daemon", "/srv/q/bin/quarld", "/srv/q/"},
        {"an executable of another name", "quarld", "/srv/q/sbin/qd", "/srv/q/"},
        {"an executable in /bin", "quarld", "/bin/quarld", "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        programRoot.clear();
        logFileRoot.clear();
        setExecutableName(row.invokedAs);
        std::string link = dir / "exe";
        // symlink fails when the name exists, so the link of the row before goes first; on the
        // first row there is nothing to remove and the result does not matter.
        unlink(link.c_str());
        // A symbolic link may point at a path that does not exist, so the rows need nothing
        // installed.
        ASSERT_EQ(symlink(row.target.c_str(), link.c_str()), 0);
        testing::internal::CaptureStderr();
        resolveProgramRoots(link.c_str());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(programRoot, row.root);
        EXPECT_EQ(logFileRoot, row.root + "logs/");
    }
}

TEST_F(UtilsTestRootsAndNames, AnUnreadableLinkGivesTheDefaultsOnce) {
    setExecutableName("quarld");
    programRoot.clear();
    logFileRoot.clear();
    testing::internal::CaptureStderr();
    resolveProgramRoots("/nonexistent/exe-link");
    std::string name = getQuarlaneLogFileName();  // roots are set now: not resolved again
    std::string err = testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so a second message from getQuarlaneLogFileName would fail
    // the test.
    EXPECT_EQ(withoutLineNumbers(err), "ERROR: utils.cpp:N getQuarlaneLogFileName - Couldn't dynamically get program "
                                       "and log root paths. Setting to defaults\n");
    EXPECT_EQ(programRoot, "/opt/quarlane/monivue/");
    EXPECT_TRUE(name.starts_with("/opt/quarlane/monivue/logs/daemon.log."));
}

TEST_F(UtilsTestRootsAndNames, ExecutableNameIsTheTextAfterTheLastSlash) {
    setExecutableName("/usr/local/bin/quarld");
    EXPECT_EQ(executableName, "quarld");
    setExecutableName("quarld-test");
    EXPECT_EQ(executableName, "quarld-test");
}

TEST(UtilsTestAppending, CreatesTheFileAndAddsNothing) {
    TempDir dir;
    std::string path = dir / "new.qlf";
    ASSERT_EQ(writeToQuarlaneLogFile(path, "{\"log\":["), RC_OK);
    // The second write must land right behind the first; reading back the two strings joined shows
    // that neither truncation nor an added newline occurs.
    ASSERT_EQ(writeToQuarlaneLogFile(path, "\n\t"), RC_OK);
    EXPECT_EQ(testutil::readFile(path), "{\"log\":[\n\t");
    EXPECT_EQ(writeToQuarlaneLogFile(dir / "missing/dir.qlf", "x"), RC_ERROR);
}

TEST(UtilsTestMachineIdentity, IsReadOnceAndKept) {
    // This test has no fixture to clean up, so it puts the global back itself at the end.
    std::string saved = quarlaneMachineID;
    quarlaneMachineID.clear();
    std::string first = getQuarlaneMachineID();
    EXPECT_FALSE(first.empty());
    quarlaneMachineID = "renamed-meanwhile";
    EXPECT_EQ(getQuarlaneMachineID(), "renamed-meanwhile");  // the cached value, not a new look-up
    quarlaneMachineID = saved;
}
