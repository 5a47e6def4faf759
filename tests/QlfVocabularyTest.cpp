/*
 * Checks the naming rules that tie a day's log file, its gzipped copy and its date together, and
 * the texts that open records inside such a file. Names go through the builders and the
 * recognisers, so the two sides have to agree on one form: prefix, dot, eight digits, extension.
 * The calendar check is separate from the form check, so a name can have a well-formed date that
 * is no real day.
 */
#include "layout/qlfvocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

TEST(QlfVocabularyTest, DayFileNamesAreBuiltAndRecognisedAlike) {
    EXPECT_EQ(qlfDayFileName("daemon.log.", "20240305"), "daemon.log.20240305.qlf");
    struct Row {
        const char* name;
        std::string file;
        std::string date;
        bool taken;
    } rows[] = {
        {"any day", "daemon.log.20240305.qlf", "", true},
        {"the day asked for", "daemon.log.20240305.qlf", "20240305", true},
        {"another day", "daemon.log.20240304.qlf", "20240305", false},
        {"seven digits", "daemon.log.2024030.qlf", "", false},
        {"a letter among the digits", "daemon.log.2024030x.qlf", "", false},
        {"another prefix", "rack7.20240305.qlf", "", false},
        {"another extension", "daemon.log.20240305.qlf.gz", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty date accepts any eight digits, while a given date has to equal the one in the
        // name. The prefix and the extension must match exactly, so the gzipped copy is not taken
        // for a day file.
        EXPECT_EQ(isQlfDayFileName(row.file, "daemon.log.", row.date), row.taken);
    }
}

TEST(QlfVocabularyTest, TheDateOfADayFileOrOfItsCopy) {
    struct Row {
        const char* name;
        std::string file;
        std::string date;  // empty: the name has no date
    };
    const std::vector<Row> rows = {
        {"a day's file", "daemon.log.20240305.qlf", "20240305"},
        {"its stored copy", "daemon.log.20240305.qlf.gz", "20240305"},
        {"an empty prefix", ".20240305.qlf.gz", "20240305"},
        {"no dot before the date", "daemon.log20240305.qlf", ""},
        {"the date alone", "20240305.qlf.gz", ""},
        {"seven digits", "daemon.log.2024035.qlf", ""},
        {"nine digits", "daemon.log.202403051.qlf.gz", ""},
        {"a letter among the digits", "daemon.log.2024a305.qlf", ""},
        {"a page beside the copy", "daemon.log.20240305.qlf.html", ""},
        {"a partial copy being written", "daemon.log.20240305.qlf.partial.gz", ""},
        {"another extension", "daemon.log.20240305.txt.gz", ""},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The date needs a dot before it, exactly eight digits, and ".qlf" or ".qlf.gz" directly
        // after it up to the end of the name. Only the form counts here.
        EXPECT_EQ(dayFileDate(row.file), row.date);
    }
}

TEST(QlfVocabularyTest, TheDayOfADayFileIsADateOfTheCalendar) {
    struct Row {
        const char* name;
        std::string file;
        long long days;  // -1: none
    };
    // The values count days from 1970-01-01. 29 February 2024 is 19782, and five days later 5
    // March is 19787.
    const std::vector<Row> rows = {
        {"the epoch", "daemon.log.19700101.qlf.gz", 0},
        {"a day's file", "daemon.log.20240305.qlf", 19787},
        {"a leap day", "daemon.log.20240229.qlf.gz", 19782},
        {"no leap day in a common year", "daemon.log.20230229.qlf.gz", -1},
        {"31 April", "daemon.log.20240431.qlf.gz", -1},
        {"month 13", "daemon.log.20241301.qlf.gz", -1},
        {"day 0", "daemon.log.20240300.qlf.gz", -1},
        {"year 0", "daemon.log.00000101.qlf.gz", -1},
        {"the last day there is", "daemon.log.99991231.qlf.gz", 2932896},
        {"no date", "x.gz", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        long long days = -1;
        // Success is told by the return value, because 0 is a valid result, the epoch itself. For
        // a rejected name the number must still be -1 afterwards.
        EXPECT_EQ(dayFileDays(row.file, &days), row.days >= 0);
        EXPECT_EQ(days, row.days);
    }
}

TEST(QlfVocabularyTest, TheCopysNameIsTheDayFilesGzipped) {
    const std::string copy = qlfCopyName(qlfDayFileName("daemon.log.", "20240305"));
    EXPECT_EQ(copy, "daemon.log.20240305.qlf.gz");
    EXPECT_TRUE(copy.ends_with(QLF_COPY_EXTENSION));
    // The date must be readable from the copy's name as well as from the day file's.
    EXPECT_EQ(dayFileDate(copy), "20240305");
}

// The texts the logger writes around its records open the records the
// vocabulary names, which is how quarl-report recognises them.
TEST(QlfVocabularyTest, TheWritersFramingOpensTheNamedRecords) {
    const std::string log = qlfRecordOpening(QLF_LOG_RECORD) + "[";
    const std::string values = qlfRecordOpening(QLF_VALUES_RECORD) + "[";
    EXPECT_EQ(std::string(QLF_OPENING_TEXT), log + "\n");
    // The values block joins an array that already has members, hence the comma in front; the log
    // text starts the file and has none.
    EXPECT_EQ(std::string(QLF_VALUES_BLOCK_OPEN), ",\n\t" + values + "\n");
}

}  // namespace
