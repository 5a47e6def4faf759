// A bucket's page as one gzip member, and its reading back within a bound:
// whole, the start of it (a ranged read), a bomb, damaged bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/pagegzip.h"

namespace {

TEST(ReportPageGzipTest, APageIsReadBackWithinItsBound) {
    const std::string page = "<!DOCTYPE html>\n<!-- quarl-summary {} -->\n" + std::string(200000, 'x') + "\n";
    const std::string stored = gzipPage(page);
    ASSERT_TRUE(looksGzipped(stored));
    EXPECT_FALSE(looksGzipped(page));
    EXPECT_LT(stored.size(), page.size() / 50);
    const std::string bomb = gzipPage(std::string(64u << 20, '\0'));
    struct Row {
        const char* name;
        std::string bytes;
        size_t maxBytes;
        bool whole, ok, tooLarge;
        std::string text;  // what is read (empty: not checked beyond its size)
    };
    const std::vector<Row> rows = {
        {"the whole page", stored, 1u << 20, true, true, false, page},
        {"the start of it, as a ranged read gives it", stored.substr(0, 40), 64u << 10, false, true, false, ""},
        {"the whole asked for, the member cut short", stored.substr(0, stored.size() / 2), 1u << 20, true, false, false,
         ""},
        {"more than the bound: read up to it", stored, 1000, true, false, true, page.substr(0, 1000)},
        {"the start, up to its bound", stored, 1000, false, true, true, page.substr(0, 1000)},
        {"64 MiB of zeros behind 64 KiB: stopped at the bound", bomb, 8u << 20, true, false, true, ""},
        {"damaged bytes after the magic", std::string("\x1f\x8b\x08\x00garbage", 11), 1u << 20, true, false, false,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        bool tooLarge = false;
        EXPECT_EQ(gunzipPage(row.bytes, row.maxBytes, row.whole, &text, &tooLarge), row.ok);
        EXPECT_EQ(tooLarge, row.tooLarge);
        EXPECT_LE(text.size(), row.maxBytes);
        if (!row.text.empty()) {
            EXPECT_EQ(text, row.text);
        }
    }
    // The start of a page gives its summary line.
    std::string start;
    bool tooLarge = false;
    ASSERT_TRUE(gunzipPage(stored.substr(0, 60), 64u << 10, false, &start, &tooLarge));
    EXPECT_EQ(start.substr(0, 16), "<!DOCTYPE html>\n");
}

}  // namespace
