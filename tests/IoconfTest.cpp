/*
 * Checks how major and minor device numbers become disk names from an ioconf text. Look-ups go
 * through nameOf() to ioc_name(), whose first call reads the file named by the fixture's
 * KernelRoots, keeps the records in state outside the fixture and reports bad ones on standard
 * error. So the tests first choose paths, then look names up, and capture standard error around
 * the look-up that reads. A further test hands text straight to ioc_parse(), and the last one
 * checks the number conversions without any file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemons/ioconf.h"
#include "testutil.h"

namespace {

class IoconfTest : public ::testing::Test {
protected:
    // The parsed records outlive the fixture object, so they are cleared on both sides: a test
    // must neither find an earlier test's records nor leave its own behind.
    void SetUp() override { resetIoconfForTests(); }
    void TearDown() override { resetIoconfForTests(); }

    // Points the primary path at a fixture and the local path at nothing.
    void useFixture(const std::string& name) {
        fixture_ = testutil::fixturePath("ioconf/" + name);
        usePaths(fixture_, dir_ / "missing-local.ioconf");
    }
    void usePaths(const std::string& primary, const std::string& local) {
        roots_.ioconf = primary;
        roots_.localIoconf = local;
    }
    // A null pointer becomes "(none)", which keeps it distinct from "nodev", a text that
    // ioc_name() itself returns.
    std::string nameOf(unsigned int major, unsigned int minor) {
        const char* name = ioc_name(major, minor, roots_);
        return name ? name : "(none)";
    }

    testutil::TempDir dir_;
    std::string fixture_;
    KernelRoots roots_;
};

TEST_F(IoconfTest, NamesAndMessagesOfEveryRecordKind) {
    useFixture("sysstat.ioconf");
    const std::string& f = fixture_;

    testing::internal::CaptureStderr();
    std::string first = nameOf(8, 0);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "sda");
    EXPECT_EQ(messages,
              f + ": Indirect record '67:8:3:...' references not yet seen major 8\n" +
                  f + ": duplicate 'x' record for major #8 - ignored\ninput line: 8:sdspare:x:48:a:0:*:0:second-extension\n\n" +
                  f + ": Unknown disk format in record: 22:hdx:*:0:z:2:*:64:ide\n\n" +
                  f + ": Malformed 2 field record: 9:md\n\n" +
                  "ioc_init: major #0 out of range\n"
                  "ioc_init: major #255 out of range\n" +
                  f + ": Indirect major #300 out of range\n" +
                  f + ": Major #300 out of range\n" +
                  f + ": type 'x' record for major #72 must follow the base record - ignored\n");

    struct Row {
        const char* name;
        unsigned int major, minor;
        const char* expected;
    };
    // From minor 256 on, a block of 256 minors counts as 48 disks here. Minor 2046 is 7 * 256 +
    // 254; at 16 minors a disk 254 is disk 15, partition 14, so the disk is 7 * 48 + 15 = 351, in
    // letters "mn". Minor 2047 and major 255 hit a limit and give "(none)"; numbers within the
    // limits but without a usable record give "nodev".
    const std::vector<Row> rows = {
        {"first disk", 8, 0, "sda"},
        {"second disk", 8, 16, "sdb"},
        {"partition of the second disk", 8, 17, "sdb1"},
        {"last minor below 256", 8, 255, "sdp15"},
        // Two indirect records refer to major 8, so its minors from 256 on
        // continue after the 48 disks of majors 8, 65 and 66.
        {"minor 256 with two indirect records", 8, 256, "sdaw"},
        {"highest minor with a name", 8, 2046, "sdmn14"},
        {"minor at the limit", 8, 2047, "(none)"},
        {"extension record", 8, 32, "sdroot"},
        {"partition next to the extension", 8, 33, "sdc1"},
        {"duplicate extension ignored", 8, 48, "sdd"},
        {"indirect as controller 1", 65, 0, "sdq"},
        {"indirect partition", 65, 17, "sdr1"},
        {"indirect as controller 2", 66, 0, "sdag"},
        {"indirect before its base is lost", 67, 0, "nodev"},
        {"two disks of 64 minors", 3, 65, "hdb1"},
        {"minor beyond disks times minors", 3, 128, "nodev"},
        {"explicit controller with % disk format", 104, 0, "cciss/c0d0"},
        {"explicit controller partition", 104, 17, "cciss/c0d1p1"},
        {"indirect explicit controller", 105, 0, "cciss/c1d0"},
        {"indirect explicit controller disk 1", 105, 16, "cciss/c1d1"},
        {"decimal disk format", 48, 0, "rd/c00"},
        {"decimal disk format partition", 48, 33, "rd/c01p1"},
        {"unknown disk format refused", 22, 0, "nodev"},
        {"malformed record ignored", 9, 0, "nodev"},
        {"extension without base", 72, 0, "nodev"},
        {"major without a record", 254, 0, "nodev"},
        {"major at the limit", 255, 0, "(none)"},
        // Formats are cut to 15 characters and the built name to 47.
        {"long formats", 120, 5, "nm-controller-for7disk-format-of1-partition-for"},
        {"name cut to 31 characters", 122, 0, "controller-name-with-35-charactc00"},
        {"controller part of a * format is 15 characters", 121, 0, "longdiskname-aba"},
    };
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nameOf(row.major, row.minor), row.expected);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the file is read only once";
}

TEST_F(IoconfTest, MinorsAbove255WithoutIndirectRecords) {
    useFixture("sysstat.ioconf-single");
    EXPECT_EQ(nameOf(8, 0), "sda");
    EXPECT_EQ(nameOf(8, 256), "sdq");
    // With no indirect records a block is 16 disks: 273 is 256 + 17, so the disk is 16 + 1 = 17,
    // letter r, and the partition 1.
    EXPECT_EQ(nameOf(8, 273), "sdr1");
}

TEST_F(IoconfTest, NoFileAtEitherPathThenOneAppears) {
    usePaths(dir_ / "etc-sysstat.ioconf", dir_ / "sysstat.ioconf");
    testing::internal::CaptureStderr();
    // With neither file there the answer is null and no message is printed. This failure must not
    // be remembered, or the file written below would be missed.
    EXPECT_EQ(nameOf(8, 0), "(none)");
    EXPECT_EQ(nameOf(8, 16), "(none)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Every look-up tries again; the local file is used when the first is missing.
    testutil::writeFile(dir_ / "sysstat.ioconf", "8:sd:*:0:a:16:*:16:scsi\n9:md\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nameOf(8, 16), "sdb");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), dir_ / "sysstat.ioconf" + ": Malformed 2 field record: 9:md\n\n");
}

// Within one disk reading a missing file is looked for once: a file that
// appears during the reading is used from the next reading on.
TEST_F(IoconfTest, MissingFileIsLookedForOncePerReading) {
    usePaths(dir_ / "etc-sysstat.ioconf", dir_ / "sysstat.ioconf");
    // Between begin and end a failed search for the file is remembered; outside such a pair the
    // next look-up searches again, as the test before this one expects.
    ioc_begin_reading();
    EXPECT_EQ(nameOf(8, 0), "(none)");
    testutil::writeFile(dir_ / "sysstat.ioconf", "8:sd:*:0:a:16:*:16:scsi\n");
    EXPECT_EQ(nameOf(8, 16), "(none)") << "not looked for again in the same reading";
    ioc_end_reading();

    ioc_begin_reading();
    EXPECT_EQ(nameOf(8, 16), "sdb");
    EXPECT_EQ(nameOf(8, 17), "sdb1");
    ioc_end_reading();
}

TEST_F(IoconfTest, FileWithoutBaseRecordIsReadOnce) {
    useFixture("sysstat.ioconf-nobase");
    testing::internal::CaptureStderr();
    // The first look-up gives null and the later ones "nodev", though the file is the same. The
    // message turns up once for three look-ups, so a file without a usable record still counts as
    // read.
    EXPECT_EQ(nameOf(65, 0), "(none)");
    EXPECT_EQ(nameOf(65, 0), "nodev");
    EXPECT_EQ(nameOf(8, 0), "nodev");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fixture_ + ": Indirect record '65:8:1:...' references not yet seen major 8\n");
}

TEST_F(IoconfTest, TextParserSplitsLongLinesAndIgnoresBlankAndComment) {
    // A line longer than 254 characters is read in two pieces; the second is
    // a record of its own (here a malformed one).
    std::string longRecord = "8:sd:*:0:a:16:*:16:" + std::string(250, 'x') + "\n";
    // The long record has 19 characters before its 250 x's, 269 in all: 254 go into the first
    // piece, which is a good record, and the 15 left over are reported. The comment and the empty
    // line pass without a message, but a line of three blanks counts as a record with no fields.
    std::string text = "# comment\n\n" + longRecord + "   \n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ioc_parse(text.data(), text.size(), "test.ioconf"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test.ioconf: Malformed 0 field record: " + std::string(15, 'x') + "\n\n"
              "test.ioconf: Malformed 0 field record:    \n\n");
    EXPECT_EQ(nameOf(8, 1), "sda1");
}

TEST(IoconfTestNumbers, DecimalAndLetters) {
    struct Row {
        unsigned int n;
        const char* letters;
        const char* decimal;
    };
    // Letters run a to z, then aa, ab and so on, with no digit for zero: 26 is "aa", and 701 = 26
    // * 26 + 25 is "zz", the last name of two letters. The largest 32-bit number needs seven.
    const std::vector<Row> rows = {
        {0, "a", "0"},     {1, "b", "1"},        {25, "z", "25"},   {26, "aa", "26"},
        {27, "ab", "27"},  {51, "az", "51"},     {52, "ba", "52"},  {701, "zz", "701"},
        {702, "aaa", "702"}, {4294967295u, "mwlqkwv", "4294967295"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_STREQ(ioc_ito26(row.n), row.letters);
        EXPECT_STREQ(ioc_ito10(row.n), row.decimal);
        EXPECT_STREQ(ioc_conv('a', row.n), row.letters);
        EXPECT_STREQ(ioc_conv('d', row.n), row.decimal);
    }
}

}  // namespace
