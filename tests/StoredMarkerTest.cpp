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
}

// The body as the collector writes it and as the version before did, read
// back; what the store could hand back otherwise is refused.
TEST(StoredMarkerTest, BodiesNameTheObjectAndOlderOnesStillRead) {
    const std::string sha(64, 'a');
    EXPECT_EQ(storedMarkerBody({4, "8d777f385d3dfec8815d20f7496026dc", sha}),
              "size 4\netag 8d777f385d3dfec8815d20f7496026dc\nsha256 " + sha + "\n");
    EXPECT_EQ(storedMarkerBody({7, "e1-2", ""}), "size 7\netag e1-2\n");  // another collector's copy
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        long long size;
        std::string etag, sha256;
    };
    const std::vector<Row> rows = {
        {"this version's", "size 4\netag 8d77-1\nsha256 " + sha + "\n", true, 4, "8d77-1", sha},
        {"another collector's copy", "size 7\netag e1\n", true, 7, "e1", ""},
        {"the version before's", "size 0\nsha256 " + sha + "\n", true, 0, "", sha},
        {"empty", "", false, 0, "", ""},
        {"no size first", "etag e1\nsize 7\n", false, 0, "", ""},
        {"a line twice", "size 7\netag e1\netag e2\n", false, 0, "", ""},
        {"no end of line", "size 7", false, 0, "", ""},
        {"a size of letters", "size 7a\n", false, 0, "", ""},
        {"a size past any file", "size 1234567890123456789\n", false, 0, "", ""},
        {"a short hash", "size 7\nsha256 abc\n", false, 0, "", ""},
        {"a quote in the tag", "size 7\netag a\"b\n", false, 0, "", ""},
        {"an unknown line", "size 7\nmd5 e1\n", false, 0, "", ""},
        {"longer than a body can be", "size 7\netag " + std::string(600, 'e') + "\n", false, 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoredMarkerBody body;
        std::string why;
        EXPECT_EQ(parseStoredMarkerBody(row.text, &body, &why), row.ok) << why;
        EXPECT_EQ(why.empty(), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(body.size, row.size);
        EXPECT_EQ(body.etag, row.etag);
        EXPECT_EQ(body.sha256, row.sha256);
        EXPECT_EQ(storedMarkerBody(body), row.text);
    }
}

}  // namespace
