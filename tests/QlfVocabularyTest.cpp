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
        EXPECT_EQ(dayFileDate(row.file), row.date);
    }
}

TEST(QlfVocabularyTest, TheCopysNameIsTheDayFilesGzipped) {
    const std::string copy = qlfCopyName(qlfDayFileName("daemon.log.", "20240305"));
    EXPECT_EQ(copy, "daemon.log.20240305.qlf.gz");
    EXPECT_TRUE(copy.ends_with(QLF_COPY_EXTENSION));
    EXPECT_EQ(dayFileDate(copy), "20240305");
}

// The texts the logger writes around its records open the records the
// vocabulary names, which is how quarl-report recognises them.
TEST(QlfVocabularyTest, TheWritersFramingOpensTheNamedRecords) {
    const std::string log = qlfRecordOpening(QLF_LOG_RECORD) + "[";
    const std::string values = qlfRecordOpening(QLF_VALUES_RECORD) + "[";
    EXPECT_EQ(std::string(QLF_OPENING_TEXT), log + "\n");
    EXPECT_EQ(std::string(QLF_VALUES_BLOCK_OPEN), ",\n\t" + values + "\n");
}

}  // namespace
