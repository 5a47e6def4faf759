// The markers of stored copies: their keys built and taken apart in one
// place (src/layout/storedmarker.*), for the collector and the report.
#include <gtest/gtest.h>

#include "layout/storedmarker.h"

namespace {

TEST(StoredMarkerTest, KeysAreBuiltAndTakenApartAgain) {
    const UploadName copy{"node1", "2024", "daemon.log.20240305.qlf.gz"};
    const std::string key = storedMarkerKey("2024-03-06", copy);
    EXPECT_EQ(key, ".quarl-stored/2024-03-06/node1/2024/daemon.log.20240305.qlf.gz");
    std::string date, why;
    UploadName parts;
    ASSERT_TRUE(parseStoredMarkerKey(key, &date, &parts, &why)) << why;
    EXPECT_EQ(date, "2024-03-06");
    EXPECT_EQ(uploadNameOf(parts), uploadNameOf(copy));
    // Every marker of a date and after sorts after the listing's start, none before.
    EXPECT_LT(storedMarkerListStart("2024-03-06"), key);
    EXPECT_GT(storedMarkerListStart("2024-03-07"), key);
    const std::string longest =
        storedMarkerKey("2024-03-06", {std::string(250, 'm'), "2024", std::string(252, 'f') + ".gz"});
    EXPECT_TRUE(parseStoredMarkerKey(longest, &date, &parts, &why)) << why;
    EXPECT_LE(longest.size(), MAX_STORED_MARKER_KEY_LENGTH);
}

TEST(StoredMarkerTest, KeysThatAreNoMarkersAreRefusedWithTheirReason) {
    struct Row {
        const char* name;
        std::string key, reason;
    };
    const std::string tail = "/node1/2024/daemon.log.20240305.qlf.gz";
    const std::vector<Row> rows = {
        {"another prefix", "quarl-stored/2024-03-06" + tail, "does not begin with .quarl-stored/"},
        {"no date", ".quarl-stored" + tail, "no date YYYY-MM-DD after .quarl-stored/"},
        {"a day February has not", ".quarl-stored/2023-02-29" + tail, "no date YYYY-MM-DD after .quarl-stored/"},
        {"month 13", ".quarl-stored/2024-13-01" + tail, "no date YYYY-MM-DD after .quarl-stored/"},
        {"a date without its dashes", ".quarl-stored/20240306" + tail, "no date YYYY-MM-DD after .quarl-stored/"},
        {"the date alone", ".quarl-stored/2024-03-06", "no date YYYY-MM-DD after .quarl-stored/"},
        {"a way up", ".quarl-stored/2024-03-06/../2024/x.gz", "no stored copy's name: component \"..\""},
        {"a component of its own", ".quarl-stored/2024-03-06/node1/.x/y.gz",
         "no stored copy's name: component beginning with \".\""},
        {"too long", ".quarl-stored/2024-03-06/" + std::string(600, 'a'), "longer than 537 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string date, why;
        UploadName parts;
        EXPECT_FALSE(parseStoredMarkerKey(row.key, &date, &parts, &why));
        EXPECT_EQ(why, row.reason);
    }
}

TEST(StoredMarkerTest, DatesAreUtcDaysAndMoveAcrossMonthsAndLeapYears) {
    EXPECT_EQ(storedMarkerDate(0), "1970-01-01");
    EXPECT_EQ(storedMarkerDate(1709769599), "2024-03-06");  // 23:59:59 UTC
    EXPECT_EQ(storedMarkerDate(1709769600), "2024-03-07");
    EXPECT_EQ(storedMarkerDateAdd("2024-03-01", -1), "2024-02-29");
    EXPECT_EQ(storedMarkerDateAdd("2023-03-01", -1), "2023-02-28");
    EXPECT_EQ(storedMarkerDateAdd("2024-12-31", 1), "2025-01-01");
    EXPECT_EQ(storedMarkerDateAdd("2024-02-30", 1), "");
    EXPECT_EQ(storedMarkerBody(4, "ab"), "size 4\nsha256 ab\n");
}

}  // namespace
