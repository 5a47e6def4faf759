/*
 * Exercises how RAID controller events become disk alerts, from single event translation up to a
 * running daemon. In the simulated build, a fixture text describes devices and queued events;
 * load() hands it to the simulated layer, the polling and translation functions read from that
 * layer, and the resulting error log is split back into parts and compared. The simulated layer,
 * logFileRoot and the root permission flags are process-wide, so a test loads its fixture before
 * calling the code and resets or restores what it changed afterwards. The start-up tests and the
 * unprivileged daemon run need no simulated layer and are compiled in both builds. Tests that
 * switch user ids or need a monitoring daemon skip or stop early without root.
 */
#include "daemons/RocketRAID.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hptintf.h"
#include "daemons/settings.h"
#include "testutil.h"
#include "utilities/rootcheck.h"
#include "utilities/utils.h"

#ifdef QUARLD_HPT_SIMULATED
#include "platform/hptsim.h"
#endif

using testutil::TempDir;

#ifdef QUARLD_HPT_SIMULATED

namespace {

// The expected texts count controllers, channels and devices from 1 while the lookups count from
// 0: the disk at 0/2/1 reads Controller1-Channel3-Device2, and GetControllerID gives 1 for the
// disk shown on Controller2. Model and serial are joined by a dash inside single quotes, which
// belong to the text. Messages that quote the disk themselves therefore show two pairs of quotes.
const std::string DISK_101 = "'WDC WD40EFRX-68N32N0-WD-WCC7K1234567' at Controller1-Channel2";
const std::string DISK_102 = "'ST2000DM008-2FR102-ZA1B2C3D' at Controller1-Channel3-Device2";
const std::string DISK_103 = "'HUS726T4TAL5204-S3Z9NB0K123456A' at Controller2-Channel1-Device1";
const std::string DISK_104 = "'ST4000NM0035-1V4107-ABCD' at Controller2-Channel1";

// The parts of one error log record.
struct ErrorLogRecord {
    std::string date, timestamp, machine, rest;
};

// Splits "[date][timestamp][machine]rest"; false when the text is not shaped so.
bool splitRecord(const std::string& record, ErrorLogRecord& out) {
    // The length test comes first because positions 9 and 10 are read right after it and position
    // 11 is where the timestamp starts. The date must be eight characters: '[' at 0, the digits at
    // 1 to 8, ']' at 9.
    if (record.size() < 12 || record[0] != '[' || record[9] != ']' || record[10] != '[') return false;
    out.date = record.substr(1, 8);
    size_t close = record.find("][", 11);
    if (close == std::string::npos) return false;
    out.timestamp = record.substr(11, close - 11);
    // The machine name ends at the bracket followed by the resource text, not at the first
    // bracket, so a name that contains ']' is still taken whole.
    size_t machineEnd = record.find("] Resource Type: ", close + 2);
    if (machineEnd == std::string::npos) return false;
    out.machine = record.substr(close + 2, machineEnd - close - 2);
    // Skips just the bracket. The blank after it stays in rest, which is why diskAlertRest()
    // starts its text with a blank.
    out.rest = record.substr(machineEnd + 1);
    // Digits are tested last, over both fields. The date needs no test for emptiness since its
    // eight characters are fixed by position, whereas "[]" would give an empty timestamp.
    return out.date.find_first_not_of("0123456789") == std::string::npos &&
           !out.timestamp.empty() && out.timestamp.find_first_not_of("0123456789") == std::string::npos;
}

std::string hostName() {
    // Zeroed, and one byte shorter for the call, so that the name is terminated even when it fills
    // the buffer.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string diskAlertRest(const std::string& message) {
    return " Resource Type: 'Disk Alert': Notification Message: " + message;
}

}  // namespace

namespace {

// Loads a fixture of tests/fixtures/hpt with its call log in a fresh
// directory, and points the error log there too.
class RocketRAIDTest : public ::testing::Test {
protected:
    // The log statement goes last, behind a newline of its own, so it starts a fresh line however
    // the fixture or extraLines ends. Between the fixture and extraLines nothing is inserted; the
    // caller supplies a newline if the fixture lacks one. ASSERT_EQ can be used here because the
    // function returns void; a failure leaves load(), not the calling test.
    void load(const std::string& fixture, const std::string& extraLines = "") {
        std::string text = testutil::readFixture("hpt/" + fixture) + extraLines + "\nlog " + callLog() + "\n";
        testutil::writeFile(dir / "fixture", text);
        ASSERT_EQ(hptsim_load((dir / "fixture").c_str()), 0);
    }
    void SetUp() override {
        savedLogFileRoot = logFileRoot;
        // The root is kept with a trailing slash, and errorLog() expects the file directly in this
        // directory.
        logFileRoot = dir.path() + "/";
    }
    void TearDown() override {
        // Runs while dir still exists, since members are destroyed after TearDown(). Without the
        // reset, devices and queued events would stay loaded for the next test.
        hptsim_reset();
        logFileRoot = savedLogFileRoot;
    }
    std::string callLog() const { return dir / "calls.log"; }
    std::string takeCalls() {
        // A missing file means that no call was logged since the last take, which is the normal
        // case for most rows.
        if (!testutil::fileExists(callLog())) return "";
        std::string calls = testutil::readFile(callLog());
        // Removing the file makes each take cover just the calls made since the one before. It
        // relies on the simulated layer creating the file anew at its next call.
        unlink(callLog().c_str());
        return calls;
    }
    std::string errorLog() const { return dir / "daemon.error.log"; }

    TempDir dir;
    std::string savedLogFileRoot;
};

HPT_EVENT makeEvent(DEVICEID id, int type, const std::string& data = "") {
    HPT_EVENT event;
    // The whole record is zeroed first, so Data bytes beyond the given ones are 0. Events made
    // without data thus select the "rebuilding" wording, and a short name or array id is followed
    // by zeros.
    memset(&event, 0, sizeof event);
    event.DeviceID = id;
    event.EventType = static_cast<HPT_U8>(type);
    // Longer data is cut to the size of Data. Data that fills the field leaves no terminator,
    // which the 32-byte name case depends on.
    memcpy(event.Data, data.data(), std::min(data.size(), sizeof event.Data));
    return event;
}

}  // namespace

TEST_F(RocketRAIDTest, TranslatesEveryEventCode) {
    load("controllers");
    const std::string noData;
    // A first data byte of 1 turns "rebuilding" into "initializing (background)" for events 4, 5,
    // 6 and 8.
    const std::string background("\x01", 1);
    // LBA 0x1234abcd5678 and 0xff sectors, little-endian.
    const std::string badSector("\x78\x56\xcd\xab\x34\x12\x00\x00\xff\x00", 10);
    // The explicit length is needed because the text contains zero bytes; without it the string
    // would end at the first one and be empty. The first eight bytes are the LBA, the last two the
    // sector count, here 0x10.
    const std::string sectorZero("\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00", 10);
    const std::string archiveId("\x03\x02\x00\x00", 4);  // 0x203
    const std::string lostId("\x99\x09\x00\x00", 4);     // 0x999
    // Has no terminator among its 32 bytes, so the translation must limit the length itself when
    // it copies the name from Data.
    const std::string name32(32, 'N');

    // A result of -1 means the event is dropped; text and severity are then not compared, but
    // calls still is. Severity is 'E', 'W' or 'I'.
    struct Row {
        const char* name;
        DEVICEID device;
        int type;
        std::string data;
        int result;
        std::string text;
        char severity;
        std::string calls;
    };
    // Besides one or more rows for each code from 1 to 28, the table fixes what happens when a
    // lookup fails. Event 1 still reports with an empty disk name, while array events such as 4 or
    // 9 are dropped. Event 15 takes its name from Data and accepts an unknown device; event 14
    // with the same kind of data is dropped on a disk. Event 21 re-enumerates before it checks for
    // an array, so a disk leaves a logged call although nothing is reported. Codes 0, 29 and 255
    // lie outside the range.
    const std::vector<Row> rows = {
        {"1 disk removed", 0x101, 1, noData, 0, "Disk " + DISK_101 + " failed.", 'E', ""},
        {"1 on an array leaves the gap empty", 0x203, 1, noData, 0, "Disk  failed.", 'E', ""},
        {"1 on an unknown device", 0x999, 1, noData, 0, "Disk  failed.", 'E', ""},
        {"2 plugged behind a port multiplier", 0x102, 2, noData, 0,
         "Plugging device detected.(" + DISK_102 + ")", 'W', ""},
        {"3 disk error", 0x103, 3, noData, 0, "An error occurred on the disk at " + DISK_103 + ".", 'E', ""},
        {"4 rebuilding", 0x211, 4, noData, 0, "Array 'Member 1 of Striped' rebuilding started.", 'I', ""},
        {"4 background initializing", 0x211, 4, background, 0,
         "Array 'Member 1 of Striped' initializing (background) started.", 'I', ""},
        {"4 on a disk is dropped", 0x101, 4, noData, -1, "", 0, ""},
        {"4 on an unknown device is dropped", 0x999, 4, noData, -1, "", 0, ""},
        {"5 rebuilding", 0x203, 5, noData, 0, "Array 'Archive' rebuilding aborted.", 'W', ""},
        {"5 background", 0x203, 5, background, 0, "Array 'Archive' initializing (background) aborted.", 'W', ""},
        {"6 rebuilding", 0x203, 6, noData, 0, "Array 'Archive' rebuilding completed.", 'I', ""},
        {"6 background", 0x203, 6, background, 0, "Array 'Archive' initializing (background) completed.", 'I',
         ""},
        {"7 spare took over", 0x104, 7, archiveId, 0, "Spare disk " + DISK_104 + " took over.(Array: Archive)",
         'W', ""},
        {"7 with an array that cannot be found is dropped", 0x104, 7, lostId, -1, "", 0, ""},
        {"8 rebuilding", 0x203, 8, noData, 0, "Array 'Archive' rebuilding failed.", 'W', ""},
        {"8 background", 0x203, 8, background, 0, "Array 'Archive' initializing (background) failed.", 'W', ""},
        {"9", 0x203, 9, noData, 0, "Array 'Archive' verifying started.", 'I', ""},
        {"9 on a device of another type is dropped", 0x301, 9, noData, -1, "", 0, ""},
        {"10", 0x203, 10, noData, 0, "Array 'Archive' verifying aborted.", 'W', ""},
        {"11", 0x203, 11, noData, 0, "Array 'Archive' verifying failed.", 'W', ""},
        {"12", 0x203, 12, noData, 0, "Array 'Archive' verifying completed.", 'I', ""},
        {"13", 0x203, 13, noData, 0, "Array 'Archive' initializing (foreground) started.", 'I', ""},
        {"14 with the array name", 0x203, 14, noData, 0, "Array 'Archive' initializing (foreground) aborted.", 'W',
         "scsi_proc_write scsi add-single-device 0 0 3 0\n"},
        {"14 with the name in Data", 0x203, 14, std::string("Renamed\0junk", 12), 0,
         "Array 'Renamed' initializing (foreground) aborted.", 'W',
         "scsi_proc_write scsi add-single-device 0 0 3 0\n"},
        {"14 with 32 name bytes in Data", 0x204, 14, name32, 0,
         "Array '" + name32 + "' initializing (foreground) aborted.", 'W', ""},
        {"14 without any name is dropped", 0x205, 14, noData, -1, "", 0, ""},
        {"14 on a disk is dropped", 0x101, 14, std::string("Renamed"), -1, "", 0, ""},
        {"15 with the array name", 0x203, 15, noData, 0, "Array 'Archive' initializing (foreground) failed.", 'W',
         ""},
        {"15 looks nothing up", 0x999, 15, std::string("Gone"), 0,
         "Array 'Gone' initializing (foreground) failed.", 'W', ""},
        {"15 without any name is dropped", 0x205, 15, noData, -1, "", 0, ""},
        {"16 registers the array", 0x203, 16, noData, 0, "Array 'Archive' initializing (foreground) completed.",
         'I', "scsi_proc_write scsi add-single-device 0 0 3 0\n"},
        {"16 registers the parent", 0x212, 16, noData, 0,
         "Array 'Member 2 of Striped' initializing (foreground) completed.", 'I',
         "scsi_proc_write scsi add-single-device 2 0 5 0\n"},
        {"16 without a SCSI target", 0x204, 16, noData, 0,
         "Array 'NoTarget' initializing (foreground) completed.", 'I', ""},
        {"16 with a parent member still initializing", 0x221, 16, noData, 0,
         "Array 'Member 1 of Building' initializing (foreground) completed.", 'I', ""},
        {"16 with a parent member that cannot be found is dropped", 0x207, 16, noData, -1, "", 0, ""},
        {"16 with a parent that cannot be found is dropped", 0x209, 16, noData, -1, "", 0, ""},
        {"16 on a disk is dropped", 0x101, 16, noData, -1, "", 0, ""},
        {"17", 0x203, 17, noData, 0, "Array 'Archive' data is not consistent.", 'W', ""},
        {"18", 0x203, 18, noData, 0, "Array 'Archive' expanding/migrating started.", 'I', ""},
        {"19", 0x203, 19, noData, 0, "Array 'Archive' expanding/migrating paused.", 'I', ""},
        {"20", 0x203, 20, noData, 0, "Array 'Archive' expanding/migrating failed.", 'E', ""},
        {"21 re-enumerates the array", 0x203, 21, noData, 0, "Array 'Archive' expanding/migrating completed.", 'I',
         "hpt_reenumerate_device 0x203\n"},
        {"21 on a disk re-enumerates, then drops", 0x101, 21, noData, -1, "", 0,
         "hpt_reenumerate_device 0x101\n"},
        {"21 on an unknown device is dropped at once", 0x999, 21, noData, -1, "", 0, ""},
        {"22", 0x101, 22, noData, 0, "Device " + DISK_101 + " SMART test result: FAILED!", 'E', ""},
        {"23", 0x101, 23, noData, 0, "Device " + DISK_101 + " SMART test result: PASSED!", 'I', ""},
        {"24", 0x101, 24, badSector, 0,
         "Failed to repaired bad sector on disk " + DISK_101 + ": LBA 0x1234abcd5678 sectors 0xff .", 'E', ""},
        {"25", 0x101, 25, badSector, 0,
         "Successfully repaired bad sector on disk " + DISK_101 + ": LBA 0x1234abcd5678 sectors 0xff .", 'I', ""},
        {"25 at sector 0", 0x101, 25, sectorZero, 0,
         "Successfully repaired bad sector on disk " + DISK_101 + ": LBA 0x0 sectors 0x10 .", 'I', ""},
        {"26", 0x101, 26, noData, 0, "Failed to erase device '" + DISK_101 + "'.", 'E', ""},
        {"27", 0x101, 27, noData, 0, "Device '" + DISK_101 + "' erased successfully.", 'I', ""},
        {"28", 0x101, 28, badSector, 0,
         "An error occurred in rebuilding progress on disk " + DISK_101 +
             ": LBA 0x1234abcd5678 sectors 0xff, continued.",
         'E', ""},
        {"0 is dropped", 0x101, 0, noData, -1, "", 0, ""},
        {"29 is dropped", 0x101, 29, noData, -1, "", 0, ""},
        {"255 is dropped", 0x203, 255, noData, -1, "", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HPT_EVENT event = makeEvent(row.device, row.type, row.data);
        HPT_LOG_EVENT logEvent;
        // Filled with a non-zero pattern so that a field the translation forgets to set shows up:
        // an untouched byEventFlags or reserved would not compare equal to 0.
        memset(&logEvent, 0x5a, sizeof logEvent);
        // A wrong result ends the test, since the later comparisons would read an output that may
        // not have been filled in.
        ASSERT_EQ(TranslateHptEvent(&event, &logEvent), row.result);
        // Taken before dropped rows are skipped, both to compare their calls and to keep them out
        // of the next row's take.
        EXPECT_EQ(takeCalls(), row.calls);
        if (row.result != 0) continue;
        EXPECT_EQ(std::string(logEvent.szDescription), row.text);
        EXPECT_EQ(logEvent.byEventType, row.severity);
        EXPECT_EQ(logEvent.byEventFlags, 0);
        EXPECT_EQ(logEvent.reserved, 0);
        // The original event has to travel along byte for byte, including data bytes the message
        // does not mention.
        EXPECT_EQ(memcmp(&logEvent.EventInfo, &event, sizeof event), 0);
    }
}

TEST_F(RocketRAIDTest, TranslationRejectsNullPointers) {
    load("controllers");
    HPT_EVENT event = makeEvent(0x101, 1);
    HPT_LOG_EVENT logEvent;
    // The event itself is one that translates, so the -1 can come from the null argument alone.
    EXPECT_EQ(TranslateHptEvent(nullptr, &logEvent), -1);
    EXPECT_EQ(TranslateHptEvent(&event, nullptr), -1);
}

// The number in the log event is one higher than what GetControllerID() returns for the same
// device: 0x103 gives 1 there and 2 here. An unknown device gives -1 there and 0 here, so 0 stands
// for no controller.
TEST_F(RocketRAIDTest, TranslationCarriesTheControllerNumber) {
    load("controllers");
    struct Row {
        const char* name;
        DEVICEID device;
        int type;
        int controllerID;
    };
    // The unknown device is paired with event 1 because that code is reported even when the lookup
    // fails; an array event would be dropped and carry no number to compare.
    const std::vector<Row> rows = {
        {"disk on the first controller", 0x102, 1, 1},
        {"disk on the second controller", 0x103, 1, 2},
        {"array through its members", 0x212, 9, 2},
        {"unknown device", 0x999, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HPT_EVENT event = makeEvent(row.device, row.type);
        HPT_LOG_EVENT logEvent;
        ASSERT_EQ(TranslateHptEvent(&event, &logEvent), 0);
        EXPECT_EQ(logEvent.controllerID, row.controllerID);
    }
}

TEST_F(RocketRAIDTest, NamesArrays) {
    load("controllers");
    struct Row {
        const char* name;
        DEVICEID device;
        std::string arrayName;
    };
    // Members of a RAID 0 are named by their place in the parent, counted from 1, so 0x212 becomes
    // "Member 2 of Striped". A parent that is missing, of another kind, or does not list the array
    // gives an empty name. The parents with excessive member counts make sure the search stops at
    // the end of the member table instead of trusting the stored count.
    const std::vector<Row> rows = {
        {"array without a parent", 0x203, "Archive"},
        {"RAID 0 parent itself", 0x201, "Striped"},
        {"first member of a RAID 0", 0x211, "Member 1 of Striped"},
        {"second member of a RAID 0", 0x212, "Member 2 of Striped"},
        {"name of 16 bytes without terminator", 0x20d, "ABCDEFGHIJKLMNOP"},
        {"array without a name", 0x205, ""},
        {"parent that is no RAID 0", 0x206, ""},
        {"parent that cannot be found", 0x209, ""},
        {"parent whose member count exceeds the record", 0x20c, "Member 1 of Wide"},
        {"missing from a parent that claims 200 members", 0x20e, ""},
        {"disk", 0x101, ""},
        {"device of another type", 0x301, ""},
        {"unknown device", 0x999, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char arrayName[ROCKETRAID_ARRAY_NAME_SIZE];
        // There is no terminator in the buffer beforehand, so GetArrayName() has to write one even
        // when it finds no name; the empty rows would otherwise read as a run of 'x'.
        memset(arrayName, 'x', sizeof arrayName);
        GetArrayName(row.device, arrayName);
        EXPECT_EQ(std::string(arrayName), row.arrayName);
    }
}

TEST_F(RocketRAIDTest, FindsControllers) {
    load("controllers");
    struct Row {
        const char* name;
        DEVICEID device;
        int controller;
    };
    // An array has no controller of its own: the search goes down through the first member until
    // it meets a disk, so 0x201 passes through a member array before it reaches controller 0. The
    // array that lists itself proves that this descent ends, giving -1 instead of running on.
    const std::vector<Row> rows = {
        {"disk", 0x103, 1},
        {"array of arrays: first member's first disk", 0x201, 0},
        {"second mirror", 0x212, 1},
        {"array without members", 0x222, -1},
        {"array listing itself as member", 0x20a, -1},
        {"device of another type", 0x301, -1},
        {"unknown device", 0x999, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast makes the answer for "none" comparable with -1 in the table.
        EXPECT_EQ(static_cast<int>(GetControllerID(row.device)), row.controller);
    }
}

TEST_F(RocketRAIDTest, LocatesDisks) {
    load("controllers");
    struct Row {
        const char* name;
        DEVICEID device;
        std::string location;
    };
    // The device part appears for the disk behind a port multiplier and for the disk that is not
    // SATA, but not for a directly attached SATA disk. Serial characters are stored swapped in
    // pairs, so BADC must come out as ABCD. In the non-printable row the literal is split after
    // \x01 because the following 8 would otherwise be read as part of the hex escape.
    const std::vector<Row> rows = {
        {"SATA disk not behind a port multiplier", 0x101, DISK_101},
        {"disk 0/2/1 behind a port multiplier", 0x102, DISK_102},
        {"disk that is not SATA", 0x103, DISK_103},
        {"serial stored as BADC", 0x104, DISK_104},
        {"non-printable bytes leave the serial, not the model", 0x105,
         std::string("'ST\x01" "8000-ABDEF' at Controller2-Channel2")},
        {"array", 0x203, ""},
        {"unknown device", 0x999, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts zeroed, unlike the buffer in NamesArrays, so a device without a location reads as
        // empty even if nothing is written to it.
        char location[ROCKETRAID_LOCATION_SIZE] = {};
        GetModelAndLocation(row.device, location);
        EXPECT_EQ(std::string(location), row.location);
    }
}

TEST(RocketRAIDTestText, TrimAndFilter) {
    struct Row {
        const char* name;
        std::string input;
        std::string trimmed;
        std::string filtered;  // filter over the whole input
    };
    // The two functions differ on purpose: trim removes blanks, CR and LF at both ends and keeps a
    // tab, while filter removes unprintable bytes anywhere and keeps blanks. So " \\r\\n " trims
    // to nothing but filters to two blanks. The literals are split because B and C are hex digits
    // and would extend the escape before them.
    const std::vector<Row> rows = {
        {"blanks around", "  AB C \r\n", "AB C", "  AB C "},
        {"only blanks", " \r\n ", "", "  "},
        {"empty", "", "", ""},
        {"tab is kept", "\tA\t", "\tA\t", "A"},
        {"control and high bytes", "A\x01" "B\x7f" "C\xff", "A\x01" "B\x7f" "C\xff", "ABC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char> text(row.input.begin(), row.input.end());
        // trim() works on a terminated string in place, hence the added zero byte; filter() below
        // is given a length instead.
        text.push_back('\0');
        trim(text.data());
        EXPECT_EQ(std::string(text.data()), row.trimmed);
        // Nothing of the old text is left behind the trimmed one.
        for (size_t i = row.trimmed.size(); i < text.size(); ++i) EXPECT_EQ(text[i], '\0') << i;

        std::vector<char> raw(row.input.begin(), row.input.end());
        // The '#' sits one past the given length and must be 0 afterwards. filter() therefore
        // writes length + 1 bytes, even for an empty input, and its callers need a buffer that
        // large.
        raw.push_back('#');
        filter(raw.data(), static_cast<int>(row.input.size()));
        EXPECT_EQ(std::string(raw.data()), row.filtered);
        for (size_t i = row.filtered.size(); i < raw.size(); ++i) EXPECT_EQ(raw[i], '\0') << i;
    }
    // Has no result to compare; the test passes if the call returns.
    trim(nullptr);
}

TEST_F(RocketRAIDTest, TwoEventsMakeOneNotificationOfThreeLines) {
    load("two-events");
    // The return value is the number of events reported, not of notifications: two events, one
    // record.
    ASSERT_EQ(reportRocketRAIDEvents(), 2);
    ErrorLogRecord record;
    ASSERT_TRUE(splitRecord(testutil::readFile(errorLog()), record));
    EXPECT_EQ(record.machine, getQuarlaneMachineID());
    // The whole file is compared as one record, so a second notification would show up in rest and
    // fail. The events are numbered from 0 below a line with their count, each line ending in a
    // newline.
    EXPECT_EQ(record.rest, diskAlertRest("Disk Events: 2\n"
                                         "Disk Event 0: Array 'Archive' rebuilding started.\n"
                                         "Disk Event 1: Disk " + DISK_101 + " failed.\n"));
    // The queue is empty now: the next poll sends nothing.
    std::string before = testutil::readFile(errorLog());
    EXPECT_EQ(reportRocketRAIDEvents(), 0);
    EXPECT_EQ(testutil::readFile(errorLog()), before);
}

TEST_F(RocketRAIDTest, SeventyEventsReportTheFirstSixtyFour) {
    std::string events;
    for (int i = 0; i < 70; ++i) {
        char line[64];
        // The counter becomes the first LBA byte, so every event has its own text and a lost or
        // reordered one is noticed. Two hex digits are always written because the fixture reader
        // rejects an odd number; the largest, 69, is 45 and fits one byte.
        snprintf(line, sizeof line, "event 0x101 25 data=%02x\n", i);
        events += line;
    }
    // The events follow the fixture text directly, so the first one is a line of its own only if
    // that text ends in a newline.
    load("controllers", events);
    // The caller owns the returned batch and deletes it. A poll that finds nothing still returns a
    // batch, with numEvents 0.
    RocketRAIDEvent* batch = PollingEvents();
    ASSERT_EQ(batch->numEvents, 64);
    EXPECT_EQ(batch->maxEvents, 64);
    std::string expected = "Disk Events: 64\n";
    for (int i = 0; i < 64; ++i) {
        char lba[16];
        snprintf(lba, sizeof lba, "%x", i);
        expected += "Disk Event " + std::to_string(i) + ": Successfully repaired bad sector on disk " + DISK_101 +
                    ": LBA 0x" + lba + " sectors 0x0 .\n";
    }
    EXPECT_EQ(diskAlertMessage(*batch), expected);
    delete batch;

    batch = PollingEvents();
    // The first poll took all 70 events from the queue and kept 64, so the six beyond the limit
    // are not delivered later.
    EXPECT_EQ(batch->numEvents, 0);
    delete batch;
}

TEST_F(RocketRAIDTest, PollWithOnlyDroppedEventsSendsNothing) {
    // Each of these events is read but fails translation: codes out of range, an array event on a
    // disk, one on an unknown device, and one without a name. The count covers translated events,
    // so it stays 0, and the error log is not even created.
    load("controllers", "\nevent 0x101 0\nevent 0x101 29\nevent 0x101 4\nevent 0x999 9\nevent 0x205 14\n");
    EXPECT_EQ(reportRocketRAIDEvents(), 0);
    EXPECT_FALSE(testutil::fileExists(errorLog()));
    EXPECT_EQ(takeCalls(), "");
}

TEST_F(RocketRAIDTest, ErrorLogFailureIsReportedAndTheLoopGoesOn) {
    load("two-events");
    // Points into a directory that does not exist, so opening the log fails. TearDown() puts the
    // saved root back.
    logFileRoot = dir / "missing/";
    testing::internal::CaptureStderr();
    // The count is still 2 although nothing could be written; the failure shows on stderr alone.
    EXPECT_EQ(reportRocketRAIDEvents(), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" monitorRocketRAIDThread - Couldn't write Notification Details to Error Log\n"),
              std::string::npos)
        << err;
    // The events left the queue with the failed attempt, so they are not tried again.
    EXPECT_EQ(reportRocketRAIDEvents(), 0);
}

TEST(RocketRAIDTestSimulation, FaultyFixtureLeavesNoDevices) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    // Messages carry the number of the faulty line, counted from 1. Some rows begin with a valid
    // device line, to show that a later error also discards what was already read. Values that are
    // too long, such as 41 model characters or 17 members, are refused rather than cut.
    const std::vector<Row> rows = {
        {"unknown statement", "device 0x5 type=disk\nfrobnicate\n", ":2: unknown statement"},
        {"key of another device type", "device 0x5 type=disk name=x\n", ":1: unknown key"},
        {"model too long", "device 0x5 type=disk model=" + std::string(41, 'M') + "\n", ":1: bad value"},
        {"seventeen members", "device 0x5 type=array members=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n",
         ":1: bad value"},
        {"odd hex", "device 0x5 type=disk\nevent 0x5 1 data=123\n", ":2: bad data"},
        {"device id 0", "device 0 type=disk\n", ":1: 0 and 0xffffffff"},
        {"unterminated quote", "device 0x5 type=disk model=\"WDC\n", ":1: unterminated quote"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::writeFile(dir / "fixture", row.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hptsim_load((dir / "fixture").c_str()), -1);
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix, so the message must start with the path and
        // line, while text after the expected part is free.
        EXPECT_EQ(err.rfind("hptsim: " + (dir / "fixture") + row.message, 0), 0u) << err;
        LOGICAL_DEVICE_INFO_V4 info;
        // Both calls return 0 on success, so a non-zero result shows that neither the device nor
        // the event of the rejected text remains.
        EXPECT_NE(hpt_get_device_info_v4(0x5, &info), 0);
        HPT_EVENT event;
        EXPECT_NE(hpt_get_event(&event), 0);
    }
    hptsim_reset();
}

TEST(RocketRAIDTestSimulation, RelativeCallLogIsBesideTheFixture) {
    TempDir dir;
    // The log path has no directory and must be resolved against the fixture's, not the working
    // directory. With vbus 1 and target 2 the registration reads "1 0 2 0". The array has no name,
    // yet this event is still translated, unlike events 14 and 15 without a name.
    testutil::writeFile(dir / "fixture", "log calls.log\ndevice 0x5 type=array vbus=1 target=2\n");
    ASSERT_EQ(hptsim_load((dir / "fixture").c_str()), 0);
    HPT_EVENT event = makeEvent(0x5, ET_INITIALIZE_FINISHED);
    HPT_LOG_EVENT logEvent;
    EXPECT_EQ(TranslateHptEvent(&event, &logEvent), 0);
    hptsim_reset();
    EXPECT_EQ(testutil::readFile(dir / "calls.log"), "scsi_proc_write scsi add-single-device 1 0 2 0\n");
}

#endif  // QUARLD_HPT_SIMULATED

TEST(RocketRAIDTestStart, WithoutRootOrWithoutOptionNoThreadStarts) {
    // These flags are shared by the whole process and are put back at the end. The comparisons in
    // between are EXPECT ones, so a mismatch does not skip the restoring.
    const bool savedRoot = runningWithRootPermissions, savedChecked = runningWithRootPermissionsChecked;
    runningWithRootPermissions = false;
    // Marks the answer as already determined, so the value set above is used and the test behaves
    // the same whichever user runs it.
    runningWithRootPermissionsChecked = true;

    // With the option off, the missing permission is not worth a message: stderr must stay empty.
    rocketRAIDMoritoringEnabled = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(monitorRocketRAID(), RC_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    rocketRAIDMoritoringEnabled = true;
    testing::internal::CaptureStderr();
    // Missing permission is not an error for the caller: it still gets RC_OK, after a message on
    // stderr.
    EXPECT_EQ(monitorRocketRAID(), RC_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ERROR: RocketRAID.cpp:", 0), 0u) << err;
    EXPECT_NE(err.find(" monitorRocketRAID - Couldn't run Rocket RAID Thread. Needs to be run as 'root' or with "
                       "'sudo'\n"),
              std::string::npos)
        << err;
    // The option is switched off as part of the refusal, which also leaves the flag false for
    // later tests.
    EXPECT_FALSE(rocketRAIDMoritoringEnabled);

    runningWithRootPermissions = savedRoot;
    runningWithRootPermissionsChecked = savedChecked;
}

TEST(RocketRAIDTestStart, RootMeansEffectiveOrRealUserIdZero) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user ids";
    struct Row {
        const char* name;
        uid_t real, effective;
        int expected;  // exit status of the child: 1 root, 0 not
    };
    const std::vector<Row> rows = {
        {"effective only", 65534, 0, 1},
        {"real only", 0, 65534, 1},
        {"neither", 65534, 65534, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The ids are changed in a child process, so the test program keeps its own. The saved id
        // stays 0, which lets the child return to root for the second question. Clearing the flag
        // first forces a fresh answer. The caching shows in the "neither" row: the child is root
        // by then, yet the answer must still be no. Exit status 2 means that changing ids failed,
        // 3 that the answer changed.
        EXPECT_EXIT(
            {
                if (setresuid(row.real, row.effective, 0) != 0) _exit(2);
                runningWithRootPermissionsChecked = false;
                bool first = isProgramRunningWithRootPermissions();
                // The answer is cached: another change of ids is not seen.
                if (setresuid(0, 0, 0) != 0) _exit(2);
                _exit(first == isProgramRunningWithRootPermissions() ? (first ? 1 : 0) : 3);
            },
            testing::ExitedWithCode(row.expected), "");
    }
}

#ifdef QUARLD_HPT_SIMULATED
// End to end: the daemon, built with the simulated layer, with a simulated controller.
TEST(RocketRAIDTestEndToEnd, AsRootTwoEventsGiveOneDiskAlert) {
    if (geteuid() != 0) GTEST_SKIP() << "RAID monitoring needs root";
    TempDir root;
    std::string binary = testutil::makeInstallRoot(root, QUARLD_SIMULATED_RAID_BINARY);
    testutil::RunOptions options;
    // The fixture reaches the daemon through its environment, since it runs as a process of its
    // own and load() cannot act on it.
    options.env = {{"QUARLD_HPT_FIXTURE", testutil::fixturePath("hpt/two-events")}};
    auto result = testutil::runProcess({binary, "-rr", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"},
                                       options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The refusal message contains this text, so its absence shows that monitoring was not turned
    // down.
    EXPECT_EQ(result.err.find("Rocket RAID"), std::string::npos) << result.err;
    ASSERT_TRUE(testutil::fileExists(root / "logs/daemon.error.log")) << result.err;
    std::string log = testutil::readFile(root / "logs/daemon.error.log");
    ErrorLogRecord record;
    ASSERT_TRUE(splitRecord(log, record)) << log;
    // The daemon's record is compared with the system's host name, obtained here without the
    // program's own function for it.
    EXPECT_EQ(record.machine, hostName());
    EXPECT_EQ(record.rest, diskAlertRest("Disk Events: 2\n"
                                         "Disk Event 0: Array 'Archive' rebuilding started.\n"
                                         "Disk Event 1: Disk " + DISK_101 + " failed.\n"));
}

// The simulated layer is a test program's: the shipped quarld has neither its
// calls nor the variable naming its fixture, and a fixture given to it is not
// read; the daemon built with the layer has both.
TEST(RocketRAIDTestEndToEnd, OnlyTheTestBuildHasTheSimulatedLayer) {
    struct Row {
        const char* name;
        std::string binary;
        bool hasLayer;
    };
    const std::vector<Row> rows = {
        {"shipped quarld", QUARLD_BINARY, false},
        {"test build", QUARLD_SIMULATED_RAID_BINARY, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Searches the program file as raw bytes. For the second row to hold, the test build has
        // to contain these names, as symbols or as text.
        std::string image = testutil::readFile(row.binary);
        // An empty image would contain none of the names and let the shipped row pass without
        // having looked at anything.
        ASSERT_FALSE(image.empty());
        for (const char* text : {"QUARLD_HPT_FIXTURE", "hptsim_load", "hptsim_reset"})
            EXPECT_EQ(image.find(text) != std::string::npos, row.hasLayer) << text;
    }
    // Returns instead of skipping, so the comparison of the two images above still counts as a
    // passed test.
    if (geteuid() != 0) return;  // the rest needs -rr, which needs root
    TempDir root;
    std::string binary = testutil::makeInstallRoot(root);
    testutil::RunOptions options;
    options.env = {{"QUARLD_HPT_FIXTURE", testutil::fixturePath("hpt/two-events")}};
    auto result = testutil::runProcess({binary, "-rr", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"},
                                       options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Stronger than looking for a single message: with a fixture named in its environment, the
    // shipped daemon must not write anything to stderr.
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(testutil::fileExists(root / "logs/daemon.error.log"));
}
#endif  // QUARLD_HPT_SIMULATED

TEST(RocketRAIDTestEndToEnd, UnprivilegedRunWarnsOnceAndMeasures) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    TempDir root;
    std::string binary = testutil::makeInstallRoot(root);
    // The daemon runs as user 65534 but the directories are created by root. The root and bin need
    // to be readable and searchable, while config and logs are opened for writing by others.
    for (const char* directory : {"", "/bin", "/config", "/logs"})
        chmod((root.path() + directory).c_str(), *directory == '\0' || std::string(directory) == "/bin" ? 0755 : 0777);
    testutil::RunOptions options;
    options.env = {{"QUARLD_HPT_FIXTURE", testutil::fixturePath("hpt/two-events")}};
    options.workingDirectory = root.path();
    // setpriv also drops the group and the supplementary groups, so no access is left over from
    // root's groups.
    auto result = testutil::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        binary, "-rr", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0"},
                                       options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string message =
        " monitorRocketRAID - Couldn't run Rocket RAID Thread. Needs to be run as 'root' or with 'sudo'\n";
    size_t first = result.err.find(message);
    EXPECT_NE(first, std::string::npos) << result.err;
    // Looks again from just behind the first match to prove that the message appears once. If
    // there was no first match, npos + 1 wraps to 0 and this search finds nothing either, leaving
    // the failure to the line before.
    EXPECT_EQ(result.err.find(message, first + 1), std::string::npos) << result.err;
    // Losing RAID monitoring must not stop the ordinary measurements, so the daily log has to
    // exist, while no disk alert is written.
    EXPECT_TRUE(testutil::fileExists(root / ("logs/daemon.log." + getCurrentQuarlaneLogFileDateString() + ".qlf")));
    EXPECT_FALSE(testutil::fileExists(root / "logs/daemon.error.log"));
}
