/*
 * Checks how a notification turns into a run of the configured shell command, and how its details
 * turn into a record in the error log. The fixture points the global settings at a temporary
 * directory before a test and puts them back afterwards. A test typically writes the command file,
 * sends a notification, and then reads what the command left under out/ or printed on the captured
 * streams. The settings belong to the whole process, so tests that change them rely on TearDown
 * for the next one. Some tests start two threads to check first use of the settings, parallel
 * notifications and unbroken log records.
 */
#include "daemons/notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "daemons/notificationcommand.h"
#include "daemons/settings.h"
#include "testutil.h"
#include "utilities/utils.h"

namespace {

using testutil::withoutLineNumbers;

using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;
// HH:MM:SS with an hour from 00 to 23.
bool isClockValue(const std::string& text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    // The size check above makes these six indices valid; the two left out are the colons.
    for (int i : {0, 1, 3, 4, 6, 7})
        if (text[i] < '0' || text[i] > '9') return false;
    // Comparing the hour as text works because both sides are two digits: "19" passes and "24"
    // fails. For minutes and seconds the tens digit is enough, so "59" passes and "60" fails.
    return text.substr(0, 2) <= "23" && text[3] <= '5' && text[6] <= '5';
}

// Notifications enabled, config/ and logs/ in a temp dir; everything put back afterwards.
class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((temp / "config").c_str(), 0755);
        mkdir((temp / "logs").c_str(), 0755);
        // The shell's output redirection creates files but not directories, so out/ has to exist
        // before a command runs.
        mkdir((temp / "out").c_str(), 0755);
        // The roots end in a slash because the file name is joined directly to them. The results
        // must match the paths that commandFile() and errorLog() build, so change them together.
        configFileRoot = temp / "config/";
        notificationCommandFilename = "notification_command";
        logFileRoot = temp / "logs/";
        errorLogFilename = "daemon.error.log";
        notificationsEnabled = true;
    }
    // Runs even when a fatal assertion has ended the test body early, so changed settings do not
    // leak into the next test. programRoot is restored too, though SetUp leaves it alone, because
    // tests and the first use of the configuration root can set it.
    void TearDown() override {
        programRoot = savedProgramRoot;
        configFileRoot = savedConfigRoot;
        notificationCommandFilename = savedCommandFilename;
        logFileRoot = savedLogRoot;
        errorLogFilename = savedErrorLog;
        notificationsEnabled = savedNotifications;
    }

    std::string commandFile() const { return temp / "config/notification_command"; }
    std::string out(const std::string& name) const { return temp / ("out/" + name); }
    std::string errorLog() const { return temp / "logs/daemon.error.log"; }

    // A command that writes each value to a file of its own under out/.
    std::string recordingCommand() const {
        std::string dir = temp / "out/";
        // printf '%s' adds no newline and leaves percent signs and backslashes in the value alone,
        // and the double quotes keep blanks and line breaks, so each file can be compared byte for
        // byte. The last line uses one variable twice, to show that a value is not used up by its
        // first appearance.
        return "printf '%s' \"$MACHINEID\" > '" + dir + "machineid'\n" +
               "printf '%s' \"$DATE\" > '" + dir + "date'\n" +
               "printf '%s' \"$TIMESTAMP\" > '" + dir + "timestamp'\n" +
               "printf '%s' \"$RESOURCETYPE\" > '" + dir + "resourcetype'\n" +
               "printf '%s' \"$NOTIFICATIONMESSAGE\" > '" + dir + "message'\n" +
               "printf '%s|%s' \"$DATE\" \"$DATE\" > '" + dir + "twice'\n";
    }

    // Taking the values by copy lets tests pass literals although the function wants pointers.
    // Each call points at its own copies, so threads calling this share no arguments.
    static RC send(long long date, long long timestamp, std::string id, std::string type, std::string message) {
        return sendNotification(&date, &timestamp, &id, &type, &message);
    }
    static RC record(long long date, long long timestamp, std::string id, std::string type, std::string message) {
        return writeNotificationDetailsToErrorLog(&date, &timestamp, &id, &type, &message);
    }

    // These initialisers run when the fixture object is built, which is before SetUp. Reading the
    // globals any later would save the temporary paths and TearDown would then restore those.
    std::string savedProgramRoot = programRoot;
    std::string savedConfigRoot = configFileRoot;
    std::string savedCommandFilename = notificationCommandFilename;
    std::string savedLogRoot = logFileRoot;
    std::string savedErrorLog = errorLogFilename;
    bool savedNotifications = notificationsEnabled;
    testutil::TempDir temp;
};

// The values travel as environment variables, not as part of the command text. The shell does not
// parse an expanded value again as commands, so quotes, semicolons and substitutions arrive as
// plain characters.
TEST_F(NotificationsTest, ValuesReachTheCommandByteForByteAndAreNeverExecuted) {
    writeFile(commandFile(), recordingCommand());
    std::string dir = temp / "out/";
    struct Row {
        const char* name;
        std::string machineID, resourceType, message;
    };
    // The second row is built to leave traces: pasted between single quotes in a command, its
    // machine ID would close the quote and run touch for pwned1. The other three names do the same
    // for double quotes, $( ) and backquotes. The third row would change if variable names inside
    // a value were expanded.
    std::vector<Row> rows = {
        {"plain values", "rack7", "CPU User %", "'CPU User %' has been detected.\nYou will not receive another.\n"},
        {"quotes, semicolons and a command substitution", "host'; touch '" + dir + "pwned1'; '",
         "Disk \"Alert\"; touch " + dir + "pwned2 ;", "$(touch " + dir + "pwned3)\n`touch " + dir + "pwned4`\n"},
        {"text that looks like placeholders", "$DATE", "$MACHINEID ${HOME} $TIMESTAMP",
         "line one $NOTIFICATIONMESSAGE\n\"$RESOURCETYPE\"\n\\n 100%\n"},
        {"newlines and blanks kept", " lead\ttab ", "two\nlines", "\n\nend without newline"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(send(20240305, 1709625907, row.machineID, row.resourceType, row.message), RC_OK);
        // An empty stream also shows that the shell found no syntax error in the command, whatever
        // the values contain.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(readFile(out("machineid")), row.machineID);
        EXPECT_EQ(readFile(out("date")), "20240305");
        std::string stamp = readFile(out("timestamp"));
        // The clock part depends on the local time zone, so only its form is checked here. The
        // number in brackets is the timestamp passed in and is compared exactly.
        EXPECT_TRUE(isClockValue(stamp.substr(0, 8))) << stamp;
        EXPECT_EQ(stamp.substr(8), " (1709625907)");
        EXPECT_EQ(readFile(out("resourcetype")), row.resourceType);
        EXPECT_EQ(readFile(out("message")), row.message);
        EXPECT_EQ(readFile(out("twice")), "20240305|20240305");
        for (const char* pwned : {"pwned1", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(fileExists(out(pwned)));
    }
}

TEST_F(NotificationsTest, DaemonEnvironmentIsLeftAlone) {
    writeFile(commandFile(), recordingCommand());
    // One variable is set beforehand and the other is missing, so the test notices both an
    // overwritten value and a new one left behind in the process.
    setenv("MACHINEID", "outer", 1);
    unsetenv("RESOURCETYPE");
    EXPECT_EQ(send(20240305, 1, "inner", "Disk Alert", "m\n"), RC_OK);
    EXPECT_EQ(readFile(out("machineid")), "inner");
    EXPECT_STREQ(getenv("MACHINEID"), "outer");
    EXPECT_EQ(getenv("RESOURCETYPE"), nullptr);
    // The environment is not part of what TearDown restores, so the test removes its own variable.
    unsetenv("MACHINEID");
}

TEST_F(NotificationsTest, ChildEnvironment) {
    // Laid out like environ, with a null pointer at the end. DATEX shows that names are compared
    // whole and not by prefix, while DATE without an equals sign and TIMESTAMP with an empty value
    // must still count as old entries to be replaced.
    const char* base[] = {"PATH=/bin", "MACHINEID=old", "DATEX=keep", "DATE", "TIMESTAMP=", "HOME=/root", nullptr};
    std::vector<std::string> env = buildNotificationEnvironment(
        const_cast<char**>(base), {{"MACHINEID", "m"}, {"DATE", "20240305"}, {"TIMESTAMP", "t"},
                                   {"RESOURCETYPE", "r"}, {"NOTIFICATIONMESSAGE", "a=b\n"}});
    // Kept entries come first in their old order, followed by the new values in the order given.
    // Replaced names must not remain, since a program could find the old entry first. The message
    // a=b shows that only the first equals sign separates name from value.
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "DATEX=keep", "HOME=/root", "MACHINEID=m",
                                             "DATE=20240305", "TIMESTAMP=t", "RESOURCETYPE=r",
                                             "NOTIFICATIONMESSAGE=a=b\n"}));
}

TEST_F(NotificationsTest, TimestampValue) {
    struct Row {
        const char* name;
        int hour, minute, second;
        long long timestamp;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"morning with leading zeros", 9, 5, 7, 1709625907, "09:05:07 (1709625907)"},
        {"midnight", 0, 0, 0, 42, "00:00:00 (42)"},
        {"last second of the day", 23, 59, 59, -1, "23:59:59 (-1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct tm local = {};
        // struct tm counts years from 1900 and months from 0, so these three lines mean 5 March
        // 2024.
        local.tm_year = 2024 - 1900;
        local.tm_mon = 2;
        local.tm_mday = 5;
        local.tm_hour = row.hour;
        local.tm_min = row.minute;
        local.tm_sec = row.second;
        // A negative value lets mktime work out whether daylight saving time applies. A fixed 0
        // could move the hour by one in a zone where it is in force on that date.
        local.tm_isdst = -1;
        // mktime reads the fields as local time and the function prints local time, so the
        // expected text holds in any zone. The timestamp is printed as given and is not related to
        // the clock: midnight goes with 42, and -1 keeps its sign.
        EXPECT_EQ(notificationTimestampValue(mktime(&local), row.timestamp), row.expected);
    }
}

// The variable x is set on one line of the file and read on the next, which works only if a single
// shell runs the whole file.
TEST_F(NotificationsTest, CommandOfSeveralLinesWritesToTheDaemonsStreams) {
    // The command's output goes where the daemon's own goes.
    writeFile(commandFile(), "echo first line\nx=\"$RESOURCETYPE\"\necho \"second $x\"\necho to stderr >&2\n");
    // The capture redirects the file descriptor itself, which a child process inherits, so output
    // of the shell is caught as well as output of the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(20240305, 1, "id", "Disk Alert", "m\n"), RC_OK);
    std::string err = testing::internal::GetCapturedStderr();
    std::string outText = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outText, "first line\nsecond Disk Alert\n");
    EXPECT_EQ(err, "to stderr\n");
}

// The second send must pick up the new text, so a command kept in memory from the first would fail
// here. Reading the result straight after send also requires that send returns only after the
// command has finished.
TEST_F(NotificationsTest, CommandFileIsReadAtEveryNotification) {
    writeFile(commandFile(), "printf one > '" + out("result") + "'\n");
    EXPECT_EQ(send(1, 1, "id", "t", "m\n"), RC_OK);
    EXPECT_EQ(readFile(out("result")), "one");
    writeFile(commandFile(), "printf two > '" + out("result") + "'\n");
    EXPECT_EQ(send(1, 1, "id", "t", "m\n"), RC_OK);
    EXPECT_EQ(readFile(out("result")), "two");
    // The text comes back unchanged, with its final newline.
    EXPECT_EQ(getQuarlaneNotificationCommand(), "printf two > '" + out("result") + "'\n");
}

TEST_F(NotificationsTest, DisabledOrEmptyRunsNothingQuietly) {
    struct Row {
        const char* name;
        bool enabled;
        bool commandFilePresent;
        std::string command;
    };
    // A disabled daemon must stay silent even about a missing command file, which is an error when
    // notifications are enabled. A file that is empty or holds just a newline counts as no command
    // and is not an error either.
    std::vector<Row> rows = {
        {"disabled, command file present", false, true, "touch '" + out("ran") + "'\n"},
        {"disabled, command file missing", false, false, ""},
        {"enabled, command file holding only a newline", true, true, "\n"},
        {"enabled, empty command file", true, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        notificationsEnabled = row.enabled;
        // Clears the file left by the previous row, so that the rows without one really have none.
        // On the first row there is nothing to remove and the failure does not matter.
        std::remove(commandFile().c_str());
        if (row.commandFilePresent) writeFile(commandFile(), row.command);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(send(20240305, 1, "id", "t", "m\n"), RC_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(fileExists(out("ran")));
    }
}

TEST_F(NotificationsTest, MissingCommandFileWhenEnabled) {
    testing::internal::CaptureStderr();
    // SetUp creates config/ but no command file. The problem is reported on the error stream, yet
    // the caller still gets RC_OK.
    EXPECT_EQ(send(20240305, 1, "id", "t", "m\n"), RC_OK);
    std::string err = testing::internal::GetCapturedStderr();
    // Source line numbers are replaced by N, so edits to the code under test do not break the
    // expected text.
    EXPECT_EQ(withoutLineNumbers(err), "ERROR: errorlog.cpp:N getQuarlaneNotificationCommand - "
                                       "Couldn't open quarlaneNotificationCommandFile: " +
                                           commandFile() + "\n");
}

TEST_F(NotificationsTest, UnreadableCommandFileIsReportedLikeAMissingOne) {
    mkdir(commandFile().c_str(), 0755);  // a directory opens but cannot be read
    testing::internal::CaptureStderr();
    EXPECT_EQ(getQuarlaneNotificationCommand(), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Couldn't open quarlaneNotificationCommandFile: " + commandFile() + "\n"), std::string::npos)
        << err;
}

TEST_F(NotificationsTest, ShellThatCannotBeStarted) {
    // Reported and survived; sendNotification goes on to return RC_OK.
    testing::internal::CaptureStderr();
    // The third argument is the shell to start. Its directory does not exist, so the start itself
    // fails and the function returns false; a command that merely ends badly is a different case.
    EXPECT_FALSE(runNotificationCommand("touch '" + out("ran") + "'", {}, (temp / "no/such/sh").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutLineNumbers(err), "ERROR: notifications.cpp:N runNotificationCommand - "
                                       "Couldn't start the notification command: No such file or directory\n");
    EXPECT_FALSE(fileExists(out("ran")));
}

TEST_F(NotificationsTest, ConfigurationRootIsSetOnFirstUse) {
    struct Row {
        const char* name;
        std::string programRootValue;
        std::string configRootValue;
        std::string commandFilenameValue;
        std::string expectedProgramRoot, expectedConfigRoot;
    };
    std::string root = temp.path() + "/";
    // If either the root or the file name is empty, both are set again, so /elsewhere/ in the
    // second row is replaced. An empty installation root first gets its default, and the
    // configuration root is then derived from it. With both values present nothing changes.
    std::vector<Row> rows = {
        {"below the installation root", root, "", "", root, root + "config/"},
        {"command file name missing only", root, "/elsewhere/", "", root, root + "config/"},
        {"no installation root: the default", "", "", "", "/opt/quarlane/monivue/", "/opt/quarlane/monivue/config/"},
        {"already set: left alone", root, root + "config/", "notification_command", root, root + "config/"},
    };
    writeFile(commandFile(), "true\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        programRoot = row.programRootValue;
        configFileRoot = row.configRootValue;
        notificationCommandFilename = row.commandFilenameValue;
        // The default root lies outside the temporary directory, so whether an error appears there
        // depends on the machine. The text is captured and dropped.
        testing::internal::CaptureStderr();
        std::string command = getQuarlaneNotificationCommand();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(programRoot, row.expectedProgramRoot);
        EXPECT_EQ(configFileRoot, row.expectedConfigRoot);
        EXPECT_EQ(notificationCommandFilename, "notification_command");
        // The command text is known only where the root is the temporary directory; for the
        // default root nothing is claimed about the file.
        if (row.expectedConfigRoot == root + "config/") {
            EXPECT_EQ(command, "true\n");
        }
    }
}

TEST_F(NotificationsTest, ConfigurationRootSetOnceByTwoThreads) {
    programRoot = temp.path() + "/";
    // With both values empty, either thread may find the configuration root unset and try to set
    // it.
    configFileRoot.clear();
    notificationCommandFilename.clear();
    writeFile(commandFile(), "true\n");
    // Each thread writes its own string, and the strings are read only after both joins, so the
    // test adds no data race of its own.
    std::string first, second;
    std::thread a([&] { first = getQuarlaneNotificationCommand(); });
    std::thread b([&] { second = getQuarlaneNotificationCommand(); });
    a.join();
    b.join();
    EXPECT_EQ(first, "true\n");
    EXPECT_EQ(second, "true\n");
    // Appending the directory name once per thread would leave config/ in the path twice.
    EXPECT_EQ(configFileRoot, temp.path() + "/config/");
}

TEST_F(NotificationsTest, TwoThreadsNotifyAtOnce) {
    // The file name is made of the quoted directory followed directly by the resource type, so
    // each notification gets a file of its own, from measurement0 to raid4.
    writeFile(commandFile(), "printf '%s' \"$NOTIFICATIONMESSAGE\" > '" + temp.path() + "/out/'\"$RESOURCETYPE\"\n");
    auto notifyMany = [this](std::string type) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(send(20240305, i, "id", type + std::to_string(i), "from " + type + "\n"), RC_OK);
            EXPECT_EQ(record(20240305, i, "id", type, "from " + type + "\n"), RC_OK);
        }
    };
    std::thread a(notifyMany, "measurement");
    std::thread b(notifyMany, "raid");
    a.join();
    b.join();
    // A value that crossed from one thread's notification to the other's would show as the wrong
    // message in a file, or as a missing file.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(readFile(out("measurement" + std::to_string(i))), "from measurement\n");
        EXPECT_EQ(readFile(out("raid" + std::to_string(i))), "from raid\n");
    }
}

TEST_F(NotificationsTest, ErrorLogRecords) {
    EXPECT_EQ(getErrorLogFileName(), errorLog());
    // Asking for the name must not create the file; the first record does that.
    EXPECT_FALSE(fileExists(errorLog()));
    notificationsEnabled = false;  // the record is written all the same
    EXPECT_EQ(record(20240305, 1709625907, "rack7", "CPU User %", "line one\nline two\n"), RC_OK);
    // The record ends with the message's own newline and no second one is added. The next record
    // is appended after it.
    EXPECT_EQ(readFile(errorLog()),
              "[20240305][1709625907][rack7] Resource Type: 'CPU User %': Notification Message: line one\nline two\n");
    EXPECT_EQ(record(20241231, 1735689599, "rack7", "Disk Alert", "disk 3 failed\n"), RC_OK);
    EXPECT_EQ(readFile(errorLog()),
              "[20240305][1709625907][rack7] Resource Type: 'CPU User %': Notification Message: line one\nline two\n"
              "[20241231][1735689599][rack7] Resource Type: 'Disk Alert': Notification Message: disk 3 failed\n");

    std::string direct = "raw text";
    // This overload writes to the named file and adds neither a prefix nor a newline.
    EXPECT_EQ(writeToErrorLog(temp / "logs/other.log", &direct), RC_OK);
    EXPECT_EQ(readFile(temp / "logs/other.log"), "raw text");
}

TEST_F(NotificationsTest, ErrorLogDirectoryMissing) {
    logFileRoot = temp / "missing/";
    testing::internal::CaptureStderr();
    // Unlike a missing command file, a log that cannot be written is returned to the caller as
    // RC_ERROR, because the directory is not created on demand.
    EXPECT_EQ(record(20240305, 1, "id", "t", "m\n"), RC_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutLineNumbers(err),
              "ERROR: notifications.cpp:N writeNotificationDetailsToErrorLog - Couldn't Write To Error Log\n");
    std::string text = "x";
    EXPECT_EQ(writeToErrorLog(&text), RC_ERROR);
}

TEST_F(NotificationsTest, ErrorLogRootDefault) {
    logFileRoot.clear();
    EXPECT_EQ(getErrorLogFileName(), "/opt/quarlane/monivue/logs/daemon.error.log");
    // The call does more than return a name: it also stores the default root in the global
    // setting.
    EXPECT_EQ(logFileRoot, "/opt/quarlane/monivue/logs/");
}

TEST_F(NotificationsTest, ConcurrentRecordsNeverInterleave) {
    const int perThread = 300;
    // Large records of several lines make a torn or interleaved write visible.
    auto message = [](char letter, int i) {
        // A record's message is about 5000 bytes long, for example 5015 for i = 0: one digit, 3000
        // letters, a newline, 12 characters of text, 2000 letters and a newline.
        return std::to_string(i) + std::string(3000, letter) + "\nsecond line " + std::string(2000, letter) + "\n";
    };
    auto writeMany = [&](char letter) {
        for (int i = 0; i < perThread; ++i)
            EXPECT_EQ(record(20240305, i, std::string(1, letter), "Disk Alert", message(letter, i)), RC_OK);
    };
    std::thread a(writeMany, 'a');
    std::thread b(writeMany, 'b');
    a.join();
    b.join();

    std::string text = readFile(errorLog());
    // The number expected next from thread a and from thread b. The threads may alternate in any
    // way, but each one's own records must appear in the order written.
    int next[2] = {0, 0};
    size_t pos = 0;
    while (pos < text.size()) {
        // Fatal assertions are needed in this loop, because the offsets that follow make sense
        // only if a record starts at pos.
        ASSERT_EQ(text[pos], '[');
        // Skips the date and the number to reach the ID. In "[20240305][0][a]" the first "][" is
        // at offset 9, the search resumes at 11 and finds the next at 12, so the letter is at 14.
        size_t idStart = text.find("][", text.find("][", pos) + 2) + 2;
        char letter = text[idStart];
        ASSERT_TRUE(letter == 'a' || letter == 'b');
        int& n = next[letter - 'a'];
        std::string expected = "[20240305][" + std::to_string(n) + "][" + std::string(1, letter) +
                               "] Resource Type: 'Disk Alert': Notification Message: " + message(letter, n);
        // Rebuilds the whole record and compares every byte, so a piece of the other thread's text
        // anywhere inside it fails the test.
        ASSERT_EQ(text.compare(pos, expected.size(), expected), 0) << "record " << n << " of " << letter;
        pos += expected.size();
        ++n;
    }
    // Catches lost records, including the last ones, whose absence the loop could not notice.
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
}

}  // namespace

namespace {

TEST(NotificationsTestErrorLogField, ControlBytesAreWrittenEscaped) {
    struct Row {
        const char* name;
        std::string text;
        bool keepLineBreaks;
        std::string written;
    };
    // The text with a zero byte is given its length, 9, because a plain literal would end at that
    // byte. The UTF-8 literals are split in two since the hex escape would otherwise take in the
    // letters d and e. An opening bracket is escaped only where it begins a kept line, because
    // records begin with one; after an escaped newline no new line begins, so it stays.
    const std::vector<Row> rows = {
        {"plain text", "rack7.example", false, "rack7.example"},
        {"a newline in a host name", "node1\n[20240101]", false, "node1\\n[20240101]"},
        {"tab and carriage return", "a\tb\rc", false, "a\\tb\\rc"},
        {"other control bytes", std::string("a\0b\x1b[31m\x7f", 9), false, "a\\x00b\\x1b[31m\\x7f"},
        {"a backslash, so that the escapes stay readable", "C:\\n", false, "C:\\\\n"},
        {"UTF-8 stays", "n\xc3\xb6" "de", false, "n\xc3\xb6" "de"},
        {"the lines of a message stay", "line one\nline two\n", true, "line one\nline two\n"},
        {"a message line that would begin a record", "x\n[20240101][0][evil] forged\n", true,
         "x\n\\x5b20240101][0][evil] forged\n"},
        {"a bracket inside a line stays", "a [b]\n", true, "a [b]\n"},
        {"control bytes inside a message", "a\rb\x01\n", true, "a\\rb\\x01\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(errorLogField(row.text, row.keepLineBreaks), row.written);
    }
}

}  // namespace

TEST_F(NotificationsTest, AForgedHostNameCannotStartARecord) {
    // Both ways of handling line breaks meet in one record: the newline in the host name is
    // written as an escape, while the message keeps its lines and has the bracket at the start of
    // its second line escaped. Only the real record then begins a line with a bracket.
    EXPECT_EQ(record(20240305, 1709625907, "node1\n[20240101][0][node2] Resource Type: 'CPU User %'", "Disk Alert",
                     "disk 3 failed\n[20240101][0][node2] forged\n"),
              RC_OK);
    EXPECT_EQ(readFile(errorLog()),
              "[20240305][1709625907][node1\\n[20240101][0][node2] Resource Type: 'CPU User %'] Resource Type: 'Disk "
              "Alert': Notification Message: disk 3 failed\n\\x5b20240101][0][node2] forged\n");
}

TEST_F(NotificationsTest, ACommandFileOthersCouldChangeIsNotRun) {
    const std::string command = "touch '" + out("ran") + "'\n";
    const std::string config = temp / "config";
    struct Row {
        const char* name;
        mode_t fileMode, directoryMode;
        bool link;
        uid_t owner;  // -1: the test's own user
        std::string why;
    };
    const uid_t self = static_cast<uid_t>(-1);
    // Each row departs from an accepted file in one respect, so the reported reason can be matched
    // exactly. In 0646 the last digit gives others write permission, and in 0664 the middle one
    // gives it to the group.
    std::vector<Row> rows = {
        {"writable by others", 0646, 0755, false, self, "is writable by group or others"},
        {"writable by the group", 0664, 0755, false, self, "is writable by group or others"},
        {"its directory writable by others", 0644, 0777, false, self,
         "is in " + config + ", which is writable by group or others"},
        {"a link to a command file", 0644, 0755, true, self, "is a symbolic link"},
    };
    // Giving a file to another user normally needs root, so this row is added only when the test
    // runs as root.
    if (geteuid() == 0) rows.push_back({"owned by another user", 0644, 0755, false, 65534, "is owned by uid 65534"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(commandFile().c_str());
        std::string file = row.link ? temp / "elsewhere" : commandFile();
        writeFile(file, command);
        // Set explicitly because the mode of a newly created file is reduced by the umask, while
        // chmod is not.
        chmod(file.c_str(), row.fileMode);
        if (row.owner != self) {
            ASSERT_EQ(chown(file.c_str(), row.owner, row.owner), 0);
        }
        // The target has an accepted mode and owner, so the link itself is the reason for
        // refusing.
        if (row.link) {
            ASSERT_EQ(symlink(file.c_str(), commandFile().c_str()), 0);
        }
        chmod(config.c_str(), row.directoryMode);
        testing::internal::CaptureStderr();
        // A refused command is reported on the error stream, but sendNotification still returns
        // RC_OK.
        EXPECT_EQ(send(20240305, 1, "id", "t", "m\n"), RC_OK);
        EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStderr()),
                  "ERROR: errorlog.cpp:N getQuarlaneNotificationCommand - Not running the notification command: " +
                      commandFile() + " " + row.why + "\n");
        EXPECT_FALSE(fileExists(out("ran")));
        // Put back for the next row, which would otherwise be refused for the directory's mode.
        chmod(config.c_str(), 0755);
    }
    // The same file, made safe, runs.
    std::remove(commandFile().c_str());
    writeFile(commandFile(), command);
    chmod(commandFile().c_str(), 0644);
    EXPECT_EQ(send(20240305, 1, "id", "t", "m\n"), RC_OK);
    // The counterpart to the refusals above: the same command does create its file once nothing
    // stands against running it.
    EXPECT_TRUE(fileExists(out("ran")));
}
