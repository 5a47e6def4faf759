/*
 * Checks the text the logger writes, from single numbers and names up to whole files. The create
 * functions fill in records, the text and append functions turn them into JSON, and the open,
 * insert and close functions append to the log file. The file tests follow the order the writer
 * needs: open, header, thresholds, measurements, close. The flag isFirstMeasurement ties these
 * calls together: it tells whether the next measurement must first open the values block. It and
 * the path names are globals, so the fixture saves and restores them.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil.h"
#include "utilities/utils.h"

using nlohmann::json;

namespace {

const float INF = std::numeric_limits<float>::infinity();
// Both kinds of value must come out as null, because JSON has no text for infinities or NaN.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Points the log file names of utils at a temporary installation root and
// puts the writer's globals back afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedProgramRoot = programRoot;
        savedLogFileRoot = logFileRoot;
        savedLogFilename = logFilename;
        savedMachineID = quarlaneMachineID;
        savedFirst = isFirstMeasurement;
        programRoot = dir.path() + "/";
        logFileRoot = dir.path() + "/logs/";
        // The writer does not create missing directories; FailedAppendsAreReported relies on that
        // to make its calls fail.
        std::filesystem::create_directories(logFileRoot);
        logFilename = "";
        // A new file has no values block yet, so the flag starts as true; tests about a leftover
        // flag set it to false themselves.
        isFirstMeasurement = true;
    }
    void TearDown() override {
        programRoot = savedProgramRoot;
        logFileRoot = savedLogFileRoot;
        logFilename = savedLogFilename;
        quarlaneMachineID = savedMachineID;
        isFirstMeasurement = savedFirst;
    }

    testutil::TempDir dir;
    std::string savedProgramRoot, savedLogFileRoot, savedLogFilename, savedMachineID;
    bool savedFirst = true;
};

// The append functions add to the end of a string, so these wrappers start with an empty one to
// see just the text of one value.
std::string oneDecimal(float value) {
    std::string out;
    appendOneDecimal(out, value);
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out;
    appendJSONString(out, text);
    return out;
}

std::string measurementText(const QLF_Measurement& m) {
    std::string out;
    appendMeasurementText(out, m);
    return out;
}

// Null arrays with counts of zero give four empty sections. A timestamp of zero or less does not
// stay: createMeasurement() puts the current time in its place.
QLF_Measurement emptyMeasurement(long long timestamp) {
    return createMeasurement(timestamp, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
}

// Parses a whole file as one JSON document; fails the test when it is not one.
json parseDocument(const std::string& text) {
    // The last argument turns exceptions off, so bad text gives a discarded value that the check
    // can report together with the whole text.
    json document = json::parse(text, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not one JSON document:\n" << text;
    return document;
}

// Reads the number that follows the key: in "t":5,"c":[] the key "t": gives 5, as stoll() stops at
// the comma. A missing key fails the test and returns 0 instead of reading from a bad position.
long long numberAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key << " missing in " << text;
    if (at == std::string::npos) return 0;
    return std::stoll(text.substr(at + key.size()));
}

}  // namespace

TEST_F(LoggerTest, SampleFileOfTwoPassesIsRebuiltByteForByte) {
    std::string devices[] = {"sda"};
    int numDevices = 1;
    std::string interfaces[] = {"lo", "eth0"};
    int numInterfaces = 2;
    std::unique_ptr<QLF_Header> header(
        createHeader(20240305, "node1", 200.0f, 980, devices, &numDevices, interfaces, &numInterfaces));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));

    // 3.46 is rounded to the tenth the file shows.
    float cpu1[] = {3.46f, 1.0f, 2.0f, 0.5f};
    // Memory values come in the order of the record's keys: u, s, b, c, st, su, p. Disks take 11
    // values a device and networks two an interface, rx before tx, so 153 and 87 in net1 belong to
    // eth0_rx and eth0_tx.
    long long ram1[] = {312, 10, 100, 400, 800, 0, 12};
    long long disk1[] = {0, 128, 0, 0, 0, 16, 12, 40, 0, 36, 40};
    long long net1[] = {0, 0, 153, 87};
    float cpu2[] = {1.0f, 0.5f, 0.5f, 0.0f};
    long long ram2[] = {313, 10, 100, 401, 800, 0, 0};
    long long disk2[] = {8, 0, 1, 0, 4, 0, 0, 0, 0, 4, 4};
    long long net2[] = {120, 120, 221, 94};

    // Each call adds its own piece with the separators it needs, so the calls must come in this
    // order to make one JSON document.
    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(1709625660, cpu1, 2, ram1, disk1, 1, devices, net1, 2, interfaces)),
              RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(1709625720, cpu2, 2, ram2, disk2, 1, devices, net2, 2, interfaces)),
              RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);

    std::string written = testutil::readFile(getQuarlaneLogFileName());
    EXPECT_EQ(written, testutil::readFixture("qlf/sample-two-passes.qlf"));
    json document = parseDocument(written);
    // Entry 0 of the log is the header, entry 1 the thresholds and entry 2 the values block.
    EXPECT_EQ(document["log"][2]["values"].size(), 2u);
}

TEST_F(LoggerTest, FirstMeasurementAfterThresholdsOpensTheValuesBlock) {
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    std::string body = measurementText(emptyMeasurement(7));
    std::string file = getQuarlaneLogFileName();

    // As if an earlier file had had measurements. insertThresholds() has to set the flag again, or
    // the next measurement would be joined with a comma alone and its values block would be
    // missing.
    isFirstMeasurement = false;
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    EXPECT_TRUE(isFirstMeasurement);
    ASSERT_EQ(insertMeasurement(emptyMeasurement(7)), RC_OK);
    EXPECT_FALSE(isFirstMeasurement);
    std::string afterFirst = testutil::readFile(file);
    ASSERT_EQ(insertMeasurement(emptyMeasurement(7)), RC_OK);
    std::string afterSecond = testutil::readFile(file);

    // There is no opening or header here, so the file begins with the comma of the thresholds
    // text. The first measurement brings the values opening with it, the second just a comma and a
    // line break.
    EXPECT_EQ(afterFirst, thresholdsText(*thresholds) + ",\n\t{\"values\":[\n" + body);
    EXPECT_EQ(afterSecond, afterFirst + ",\n" + body);
}

TEST_F(LoggerTest, RecordTexts) {
    std::string none[1];
    // A negative count must act like zero and give an empty list.
    int zero = 0, negative = -1;
    std::unique_ptr<QLF_Header> emptyLists(createHeader(20240305, "node1", 0, 0, none, &zero, none, &negative));
    EXPECT_EQ(headerText(*emptyLists),
              "\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":0.0,\"totalram\":0,"
              "\"databusdevices\":[],\"networkinterfaces\":[]}]}");

    // -1.25 is an exact tie and goes to the even tenth, -1.2, while 0.05f is stored a little above
    // 0.05 and becomes 0.1. INT_MAX and INT_MIN show that whole numbers are written without loss.
    std::unique_ptr<QLF_Thresholds> negatives(createThresholds(42, -1.25f, 0.05f, -1, INT_MAX, INT_MIN, 0, 0, 0, 0));
    EXPECT_EQ(thresholdsText(*negatives),
              ",\n\t{\"threshold\":[{\"timestamp\":42,\"cpuuser\":-1.2,\"cpusys\":0.1,\"rampagerate\":-1,"
              "\"ramswaptotal\":2147483647,\"ramswapused\":-2147483648,\"databusiospgr\":0,\"databustotticks\":0,"
              "\"networkrx\":0,\"networktx\":0}]}");
}

TEST_F(LoggerTest, MeasurementSections) {
    float cpu[] = {3.46f, 1.04f};
    long long ram[] = {-1, LLONG_MAX, LLONG_MIN, 0, 0, 0, 0};
    long long disks[22];
    // Values equal to their index show the order in the expected text: the second device starts at
    // 11 with b_rds and ends at 21 with b_rqt.
    for (int i = 0; i < 22; ++i) disks[i] = i;
    std::string diskNames[] = {"a", "b"};
    long long net[] = {1, 2};
    std::string netNames[] = {"eth0"};

    struct Row {
        const char* name;
        QLF_Measurement measurement;
        std::string expected;
    };
    // A null array gives an empty section, and so do CPU or disk arrays with a count of zero and a
    // disk array without names. The network section differs: an array with no interfaces still
    // writes its object, so the text is [{}] and not [].
    const std::vector<Row> rows = {
        {"nothing measured", emptyMeasurement(5), "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[]}]}"},
        {"cpu only", createMeasurement(5, cpu, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[{\"u0\":3.5,\"s0\":1.0}],\"r\":[],\"d\":[],\"n\":[]}]}"},
        {"cpu array without cpus", createMeasurement(5, cpu, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[]}]}"},
        {"memory extremes", createMeasurement(5, nullptr, 0, ram, nullptr, 0, nullptr, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[{\"u\":-1,\"s\":9223372036854775807,\"b\":-9223372036854775808,"
         "\"c\":0,\"st\":0,\"su\":0,\"p\":0}],\"d\":[],\"n\":[]}]}"},
        {"two disks", createMeasurement(5, nullptr, 0, nullptr, disks, 2, diskNames, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[{\"a_rds\":0,\"a_wrs\":1,\"a_rdi\":2,\"a_rdm\":3,\"a_rdt\":4,"
         "\"a_wri\":5,\"a_wrm\":6,\"a_wrt\":7,\"a_iop\":8,\"a_tot\":9,\"a_rqt\":10,\"b_rds\":11,\"b_wrs\":12,"
         "\"b_rdi\":13,\"b_rdm\":14,\"b_rdt\":15,\"b_wri\":16,\"b_wrm\":17,\"b_wrt\":18,\"b_iop\":19,\"b_tot\":20,"
         "\"b_rqt\":21}],\"n\":[]}]}"},
        {"disk array without devices", createMeasurement(5, nullptr, 0, nullptr, disks, 0, diskNames, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[]}]}"},
        {"disk array without names", createMeasurement(5, nullptr, 0, nullptr, disks, 2, nullptr, nullptr, 0, nullptr),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[]}]}"},
        {"network array without interfaces",
         createMeasurement(5, nullptr, 0, nullptr, nullptr, 0, nullptr, net, 0, netNames),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[{}]}]}"},
        {"one interface", createMeasurement(5, nullptr, 0, nullptr, nullptr, 0, nullptr, net, 1, netNames),
         "\t\t{\"m\":[{\"t\":5,\"c\":[],\"r\":[],\"d\":[],\"n\":[{\"eth0_rx\":1,\"eth0_tx\":2}]}]}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(measurementText(row.measurement), row.expected);
    }
}

TEST_F(LoggerTest, DatesIdentityAndTimestampsAreFilledIn) {
    quarlaneMachineID = "machine-under-test";
    int zero = 0;
    struct HeaderRow {
        long long date;
        const char* id;
        bool currentDate;
        const char* expectedId;
    };
    // A date of zero or less becomes the current date, and an id of "", "-1" or "0" becomes the
    // machine's own. The whole id is compared, so "00" is kept.
    const std::vector<HeaderRow> headerRows = {
        {0, "", true, "machine-under-test"},      {-1, "-1", true, "machine-under-test"},
        {-1, "0", true, "machine-under-test"},    {20240305, "node1", false, "node1"},
        {20240305, "00", false, "00"},
    };
    for (const HeaderRow& row : headerRows) {
        SCOPED_TRACE(std::to_string(row.date) + " " + row.id);
        // The clock is not fixed here, so the value filled in must lie between two readings around
        // the call, which also holds when the date changes in between.
        long long before = getCurrentQuarlaneLogFileDate();
        std::unique_ptr<QLF_Header> header(createHeader(row.date, row.id, 0, 0, nullptr, &zero, nullptr, &zero));
        long long after = getCurrentQuarlaneLogFileDate();
        EXPECT_EQ(header->id, row.expectedId);
        if (row.currentDate) {
            EXPECT_GE(header->date, before);
            EXPECT_LE(header->date, after);
        } else {
            EXPECT_EQ(header->date, row.date);
        }
    }

    // Timestamps follow the same rule in both record types: zero and negative values are replaced,
    // a positive one is kept.
    for (long long timestamp : {0LL, -1LL, 1709625600LL}) {
        SCOPED_TRACE(timestamp);
        long long before = getCurrentTimestamp();
        std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(timestamp, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        QLF_Measurement measurement = emptyMeasurement(timestamp);
        long long after = getCurrentTimestamp();
        if (timestamp > 0) {
            EXPECT_EQ(thresholds->timestamp, timestamp);
            EXPECT_EQ(measurement.timestamp, timestamp);
        } else {
            EXPECT_GE(thresholds->timestamp, before);
            EXPECT_LE(thresholds->timestamp, after);
            EXPECT_GE(measurement.timestamp, before);
            EXPECT_LE(measurement.timestamp, after);
        }
    }

    // A zero left in a record is written as the current value.
    QLF_Header header;
    header.date = 0;
    // These records skip the create functions, so their zeros reach the text functions, which must
    // put in the current value themselves.
    QLF_Thresholds thresholds{};
    long long dateBefore = getCurrentQuarlaneLogFileDate(), before = getCurrentTimestamp();
    long long writtenDate = numberAfter(headerText(header), "\"date\":");
    long long writtenThresholds = numberAfter(thresholdsText(thresholds), "\"timestamp\":");
    long long writtenMeasurement = numberAfter(measurementText(QLF_Measurement{}), "\"t\":");
    long long dateAfter = getCurrentQuarlaneLogFileDate(), after = getCurrentTimestamp();
    EXPECT_GE(writtenDate, dateBefore);
    EXPECT_LE(writtenDate, dateAfter);
    for (long long written : {writtenThresholds, writtenMeasurement}) {
        EXPECT_GE(written, before);
        EXPECT_LE(written, after);
    }
}

TEST_F(LoggerTest, NamesAreWrittenAsJSONStrings) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Quotes, backslashes and bytes below 0x20 must be escaped in JSON; other ASCII, percent signs
    // and DEL among it, stays as it is. The byte 0xc3 announces one more byte from 0x80 to 0xbf,
    // but 0x28 is "(", so just the first of the two is escaped. The split literal before "b" keeps
    // that letter out of the hex escape.
    const std::vector<Row> rows = {
        {"plain", "eth0", "\"eth0\""},
        {"empty", "", "\"\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"short escapes", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
        {"other control bytes", std::string("x\x01\x1f", 3) + std::string(1, '\0'), "\"x\\u0001\\u001f\\u0000\""},
        {"percent and DEL unchanged", "sd%s%n\x7f", "\"sd%s%n\x7f\""},
        {"UTF-8 unchanged", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"three- and four-byte characters unchanged", "\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Bytes outside well-formed UTF-8 are written by their value.
        {"a byte that begins no character", "eth\xff", "\"eth\\u00ff\""},
        {"a lead byte without its continuation", "\xc3\x28", "\"\\u00c3(\""},
        {"a stray continuation byte", "a\x80" "b", "\"a\\u0080b\""},
        {"a character cut at the end", "caf\xc3", "\"caf\\u00c3\""},
        {"an overlong form", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(jsonString(row.text), row.expected);
    }

    // A member key is the escaped name and its suffix in one pair of quotes.
    std::string names[] = {"a\"b"};
    long long disk[11] = {};
    long long net[2] = {};
    std::string text = measurementText(createMeasurement(5, nullptr, 0, nullptr, disk, 1, names, net, 1, names));
    // The escape sits inside the key, before _rds; quoting the name first and adding the suffix
    // afterwards would break the key.
    EXPECT_NE(text.find("{\"a\\\"b_rds\":0,\"a\\\"b_wrs\":0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"n\":[{\"a\\\"b_rx\":0,\"a\\\"b_tx\":0}]"), std::string::npos) << text;
}

TEST_F(LoggerTest, FileWithAwkwardNamesAndIdentityParses) {
    // The names hold quotes, backslashes, control bytes and printf directives, so one that went
    // into the file raw, or was taken as a format, would spoil the document or the comparison
    // below.
    std::vector<std::string> devices = {"sd\"a", "back\\slash", "new\nline", std::string("ctl\x01\x1f", 5),
                                        "cr\r bs\b ff\f tab\t", "pct%s%n", "caf\xc3\xa9"};
    std::vector<std::string> interfaces = {"e\"th0", "lo\\", "wl\nan"};
    int numDevices = static_cast<int>(devices.size());
    int numInterfaces = static_cast<int>(interfaces.size());
    // The id "-1" below makes createHeader() take this text, so the machine's name goes through
    // the same escaping.
    quarlaneMachineID = "host \"quoted\" \\ and\ttab\n";

    std::unique_ptr<QLF_Header> header(
        createHeader(20240305, "-1", 100.0f, 980, devices.data(), &numDevices, interfaces.data(), &numInterfaces));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    std::vector<long long> disk(11 * devices.size());
    // Running numbers tie each value to one device: device k holds 11 * k to 11 * k + 10, so the
    // third one has 22 under _rds and 32 under _rqt.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<long long>(i);
    long long net[] = {1, 2, 3, 4, 5, 6};
    float cpu[] = {1.0f, 2.0f};

    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(2, cpu, 1, nullptr, disk.data(), numDevices, devices.data(), net,
                                                  numInterfaces, interfaces.data())),
              RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);

    json document = parseDocument(testutil::readFile(getQuarlaneLogFileName()));
    // Indexing into a discarded document would throw, so the test ends here if the parse failed.
    ASSERT_FALSE(document.is_discarded());
    const json& parsedHeader = document["log"][0]["header"][0];
    EXPECT_EQ(parsedHeader["id"], quarlaneMachineID);
    EXPECT_EQ(parsedHeader["databusdevices"], json(devices));
    EXPECT_EQ(parsedHeader["networkinterfaces"], json(interfaces));
    const json& m = document["log"][2]["values"][0]["m"][0];
    for (size_t k = 0; k < devices.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m["d"][0][devices[k] + "_rds"], 11 * k);
        EXPECT_EQ(m["d"][0][devices[k] + "_rqt"], 11 * k + 10);
    }
    // The values count up from 1, two an interface, so the third interface has 5 for rx and 6 for
    // tx.
    for (size_t i = 0; i < interfaces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m["n"][0][interfaces[i] + "_rx"], 2 * i + 1);
        EXPECT_EQ(m["n"][0][interfaces[i] + "_tx"], 2 * i + 2);
    }
}

// Linux allows any byte in interface and host names; a strict JSON reader
// still takes the file, and reads each stray byte as the character of its value.
TEST_F(LoggerTest, NamesThatAreNotUTF8StillGiveAStrictlyValidFile) {
    std::vector<std::string> devices = {"sd\xff", "\xc3\x28loop"};
    std::vector<std::string> interfaces = {"eth\xff", "w\xc3\x28", "caf\xc3\xa9"};
    int numDevices = static_cast<int>(devices.size());
    int numInterfaces = static_cast<int>(interfaces.size());
    quarlaneMachineID = "node\xff\xc3\x28";
    std::unique_ptr<QLF_Header> header(
        createHeader(20240305, "-1", 100.0f, 980, devices.data(), &numDevices, interfaces.data(), &numInterfaces));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    std::vector<long long> disk(11 * devices.size(), 7);
    long long net[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(2, nullptr, 0, nullptr, disk.data(), numDevices, devices.data(),
                                                  net, numInterfaces, interfaces.data())),
              RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);

    json document = json::parse(testutil::readFile(getQuarlaneLogFileName()));  // throws on bad UTF-8
    const json& parsedHeader = document["log"][0]["header"][0];
    // A stray byte 0xff is written as an escape, which the reader turns into the character U+00FF;
    // the "(" after 0xc3 is not part of a character and stays. The well-formed pair 0xc3 0xa9
    // among the interfaces comes back as the one character U+00E9.
    EXPECT_EQ(parsedHeader["id"], "node\u00ff\u00c3(");
    EXPECT_EQ(parsedHeader["databusdevices"], json({"sd\u00ff", "\u00c3(loop"}));
    EXPECT_EQ(parsedHeader["networkinterfaces"], json({"eth\u00ff", "w\u00c3(", "caf\u00e9"}));
    const json& m = document["log"][2]["values"][0]["m"][0];
    // The keys of the counters change in the same way as the names in the header, so a reader can
    // still match them. The second interface has the values 3 and 4, hence 4 for tx.
    EXPECT_EQ(m["d"][0]["sd\u00ff_rds"], 7);
    EXPECT_EQ(m["n"][0]["w\u00c3(_tx"], 4);
}

TEST_F(LoggerTest, FileClosedWithoutMeasurementsParses) {
    // Null lists with null counts are allowed and give empty lists.
    std::unique_ptr<QLF_Header> header(createHeader(20240305, "node1", 200.0f, 980, nullptr, nullptr, nullptr, nullptr));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    isFirstMeasurement = false;  // as left by a previous file's measurements

    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    // With no measurement written, closing has to open the values block itself before it ends it;
    // the end text alone would leave brackets without a partner.
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);
    EXPECT_TRUE(isFirstMeasurement);

    std::string written = testutil::readFile(getQuarlaneLogFileName());
    EXPECT_EQ(written, std::string(QLF_OPENING_TEXT) + headerText(*header) + thresholdsText(*thresholds) +
                           ",\n\t{\"values\":[\n" + "\n\t]\n\t}\n]\n}\n");
    json document = parseDocument(written);
    EXPECT_TRUE(document["log"][2]["values"].empty());
}

TEST_F(LoggerTest, AFailedFirstMeasurementLeavesTheNextToOpenTheValuesBlock) {
    std::unique_ptr<QLF_Header> header(createHeader(20240305, "node1", 200.0f, 980, nullptr, nullptr, nullptr, nullptr));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    testing::internal::CaptureStderr();
    // The directory does not exist, so the append fails. The flag must stay true here: were it
    // cleared, the next record would start with a bare comma and no values block.
    EXPECT_EQ(insertMeasurement(emptyMeasurement(1709625660), logFileRoot + "no-such-dir/file.qlf"), RC_ERROR);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(insertMeasurement(emptyMeasurement(1709625720)), RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);
    json document = parseDocument(testutil::readFile(getQuarlaneLogFileName()));
    // One value, with the second timestamp: the failed record has left nothing in this file.
    ASSERT_EQ(document["log"][2]["values"].size(), 1u);
    EXPECT_EQ(document["log"][2]["values"][0]["m"][0]["t"].get<long long>(), 1709625720);
}

TEST_F(LoggerTest, ConsecutiveFilesEachCloseAsOneDocument) {
    std::unique_ptr<QLF_Header> header(createHeader(20240305, "node1", 200.0f, 980, nullptr, nullptr, nullptr, nullptr));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    float cpu[] = {1.0f, 2.0f};

    // A day with measurements, then one that ends before its first measurement.
    std::string first = getQuarlaneLogFileName();
    ASSERT_EQ(openJSONCompliantQLFLogFile(first), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(2, cpu, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr)),
              RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(first), RC_OK);
    EXPECT_TRUE(isFirstMeasurement);

    ASSERT_EQ(setLogFileName("rack7.qlf"), RC_OK);
    EXPECT_EQ(logFilename, "rack7.");
    std::string second = getQuarlaneLogFileName();
    // With the same name the second document would be appended to the first, and the file would no
    // longer be one document.
    ASSERT_NE(second, first);
    ASSERT_EQ(openJSONCompliantQLFLogFile(second), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(thresholds.get()), RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(second), RC_OK);

    std::string firstText = testutil::readFile(first);
    // The text after the last measurement closes the values list, its object, the log list and the
    // document, in that order.
    EXPECT_TRUE(firstText.ends_with("}]}\n\t]\n\t}\n]\n}\n")) << firstText;
    EXPECT_EQ(parseDocument(firstText)["log"][2]["values"].size(), 1u);
    EXPECT_TRUE(parseDocument(testutil::readFile(second))["log"][2]["values"].empty());
}

TEST_F(LoggerTest, FloatsThatAreNotFiniteAreWrittenAsNull) {
    std::unique_ptr<QLF_Header> header(createHeader(20240305, "node1", NaN, 980, nullptr, nullptr, nullptr, nullptr));
    std::unique_ptr<QLF_Thresholds> infinite(createThresholds(1, INF, -INF, 0, 0, 0, 0, 0, 0, 0));
    std::unique_ptr<QLF_Thresholds> huge(createThresholds(2, NaN, 3.4e38f, 0, 0, 0, 0, 0, 0, 0));
    // Two values a CPU, u before s: u0 and s0 are not finite, while u1 and s1 are near the limit
    // of a float and must stay numbers.
    float cpu[] = {NaN, INF, 3.4e38f, -3.4e38f};

    ASSERT_EQ(openJSONCompliantQLFLogFile(), RC_OK);
    ASSERT_EQ(insertHeader(header.get()), RC_OK);
    ASSERT_EQ(insertThresholds(infinite.get()), RC_OK);
    ASSERT_EQ(insertThresholds(huge.get()), RC_OK);
    ASSERT_EQ(insertMeasurement(createMeasurement(3, cpu, 2, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr)),
              RC_OK);
    ASSERT_EQ(closeJSONCompliantQLFLogFile(), RC_OK);

    std::string written = testutil::readFile(getQuarlaneLogFileName());
    EXPECT_NE(written.find("\"cpuuser\":null,\"cpusys\":null,"), std::string::npos) << written;
    // 3.4e38f stands for the nearest float, and its exact value is written out in full, with 39
    // digits before the point.
    EXPECT_NE(written.find("\"cpuuser\":null,\"cpusys\":339999995214436424907732413799364296704.0,"),
              std::string::npos)
        << written;
    json document = parseDocument(written);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_TRUE(document["log"][0]["header"][0]["totalcpu"].is_null());
    EXPECT_TRUE(document["log"][1]["threshold"][0]["cpuuser"].is_null());
    EXPECT_TRUE(document["log"][1]["threshold"][0]["cpusys"].is_null());
    EXPECT_TRUE(document["log"][2]["threshold"][0]["cpuuser"].is_null());
    EXPECT_DOUBLE_EQ(document["log"][2]["threshold"][0]["cpusys"].get<double>(), 3.4e38f);
    // Two thresholds records were written, so the values block is entry 3 here.
    const json& c = document["log"][3]["values"][0]["m"][0]["c"][0];
    EXPECT_TRUE(c["u0"].is_null());
    EXPECT_TRUE(c["s0"].is_null());
    EXPECT_DOUBLE_EQ(c["s1"].get<double>(), -3.4e38f);
}

TEST(LoggerTestNumbers, OneDecimalFormat) {
    struct Row {
        float value;
        const char* expected;
    };
    // The rounding works on the exact value of the float, not on the digits in the source: 99.95f
    // lies just below 99.95 and gives 99.9. Negative values that round to zero keep their sign,
    // and values too large for a 64-bit integer are still written in full.
    const std::vector<Row> rows = {
        {200.0f, "200.0"},
        {3.46f, "3.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.05f, "0.1"},  // the float is slightly above 0.05
        {-0.05f, "-0.1"},
        {2.25f, "2.2"},  // exact tie: to even
        {0.75f, "0.8"},  // exact tie: to even
        {99.95f, "99.9"},  // the float is slightly below 99.95
        {-0.04f, "-0.0"},
        {1e-7f, "0.0"},
        {1e17f, "99999998430674944.0"},
        {1e18f, "999999984306749440.0"},
        {3.4e38f, "339999995214436424907732413799364296704.0"},
        {FLT_MAX, "340282346638528859811704183484516925440.0"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.0"},
        {INF, "null"},
        {-INF, "null"},
        {NaN, "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(oneDecimal(row.value), row.expected);
    }
}

// The fast path must agree with printf for every finite float: a sweep over
// all exponents and over the hundredths where ties and near-ties lie.
TEST(LoggerTestNumbers, OneDecimalAgreesWithPrintf) {
    std::vector<float> values;
    // A 64-bit counter can pass UINT32_MAX and end the loop; a 32-bit one would wrap round and go
    // on for ever. The step gives about 107,000 bit patterns, some 200 for each exponent and sign.
    for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 40009) {
        uint32_t pattern = static_cast<uint32_t>(bits);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        // Infinities and NaN are left out because printf writes them as inf and nan, the logger as
        // null.
        if (std::isfinite(value)) values.push_back(value);
    }
    // From -2000.00 to 2000.00 in hundredths: values such as 0.25 are exact ties, values such as
    // 0.05 lie close to one.
    for (int k = -200000; k <= 200000; ++k) values.push_back(static_cast<float>(k) / 100.0f);

    int mismatches = 0;
    std::string firstMismatch;
    // The longest text, for -FLT_MAX, has a sign, 39 digits, the point and one decimal, 42
    // characters, so 64 are enough.
    char buffer[64];
    for (float value : values) {
        std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(value));
        std::string ours = oneDecimal(value);
        if (ours != buffer) {
            // Keeps the first difference alone, so a broken conversion gives one message and not
            // thousands.
            if (mismatches++ == 0) firstMismatch = ours + " instead of " + buffer;
        }
    }
    EXPECT_EQ(mismatches, 0) << "first: " << firstMismatch;
}

TEST_F(LoggerTest, FailedAppendsAreReported) {
    // This directory is not created, so opening a file in it fails even for root, unlike a
    // directory without write permission.
    logFileRoot = dir.path() + "/missing/";
    const std::string missingFile = dir.path() + "/missing/file.qlf";
    // The name carries printf directives, and the error messages contain the record, so they must
    // print it as plain text.
    std::string devices[] = {"sd%s%n"};
    int one = 1;
    std::unique_ptr<QLF_Header> header(createHeader(20240305, "node1", 200.0f, 980, devices, &one, nullptr, nullptr));
    std::unique_ptr<QLF_Thresholds> thresholds(createThresholds(1709625600, 90, 50, 100, 0, 0, 10, 900, 500, 500));
    long long disk[11] = {};
    QLF_Measurement measurement = createMeasurement(5, nullptr, 0, nullptr, disk, 1, devices, nullptr, 0, nullptr);
    const std::string body = measurementText(measurement);
    const std::string opening = "Couldn't Write Opening '{\"log\":[' to JSON Compliant log file";
    const std::string closing = "Couldn't Write closing ']}]}' to JSON Compliant log file";

    // flagBefore is put into isFirstMeasurement before the call, and flagAfter is what must be
    // there afterwards.
    struct Row {
        const char* name;
        std::function<RC()> call;
        const char* function;
        std::string message;
        bool flagBefore;
        bool flagAfter;
    };
    // Open, close and header leave the flag alone when they fail. insertThresholds() sets it even
    // then, from false to true. A failed measurement leaves it as it was, and the flag decides
    // which separator the message shows: the values opening or a comma.
    const std::vector<Row> rows = {
        {"open", [] { return openJSONCompliantQLFLogFile(); }, "openJSONCompliantQLFLogFile",
         opening + ": " + getQuarlaneLogFileName() + ": No such file or directory", true, true},
        {"open named", [&] { return openJSONCompliantQLFLogFile(missingFile); }, "openJSONCompliantQLFLogFile",
         opening + ": " + missingFile + ": No such file or directory", false, false},
        {"close without values block", [] { return closeJSONCompliantQLFLogFile(); }, "closeJSONCompliantQLFLogFile",
         closing, true, true},
        {"close named", [&] { return closeJSONCompliantQLFLogFile(missingFile); }, "closeJSONCompliantQLFLogFile",
         closing, false, false},
        {"header", [&] { return insertHeader(header.get()); }, "insertHeader",
         "Couldn't write '" + headerText(*header) + "' to log file", false, false},
        {"thresholds", [&] { return insertThresholds(thresholds.get()); }, "insertThresholds",
         "Couldn't write '" + thresholdsText(*thresholds) + "' to log file", false, true},
        // Nothing of a failed record reaches the file, so the next one must
        // still open the values block.
        {"first measurement", [&] { return insertMeasurement(measurement); }, "insertMeasurement",
         "Couldn't write ',\n\t{\"values\":[\n" + body + "' to log file", true, true},
        {"further measurement", [&] { return insertMeasurement(measurement); }, "insertMeasurement",
         "Couldn't write ',\n" + body + "' to log file", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        isFirstMeasurement = row.flagBefore;
        testing::internal::CaptureStderr();
        RC rc = row.call();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, RC_ERROR);
        EXPECT_EQ(isFirstMeasurement, row.flagAfter);
        // The message holds a line number of logger.cpp, which moves with edits there, so it is
        // cut out between prefix and suffix and just checked to be digits: "logger.cpp:120
        // insertHeader" would leave 120.
        const std::string prefix = "ERROR: logger.cpp:";
        const std::string suffix = std::string(" ") + row.function + " - " + row.message + "\n";
        ASSERT_TRUE(err.starts_with(prefix) && err.ends_with(suffix)) << err;
        std::string line = err.substr(prefix.size(), err.size() - prefix.size() - suffix.size());
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << err;
    }
    // The failed appends must not have made the directory on their way.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}
