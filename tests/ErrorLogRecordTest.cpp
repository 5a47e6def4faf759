/*
 * Checks that error log records survive being written as text and read back, even when a host name
 * or message holds control bytes or text shaped like a record's beginning. One test pins the
 * escaping of single fields, one sends whole records through errorLogRecordText and back, and one
 * lists lines the parser must refuse. The round trip goes through a small line reader that starts
 * a record where parseErrorLogRecordLine accepts a line and otherwise hands the line to the record
 * before it. The escaping and the parser therefore have to agree on what begins a record.
 */
#include "layout/errorlogrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ErrorLogRecordTest, FieldsAreWrittenWithControlBytesEscaped) {
    struct Row {
        const char* name;
        std::string text;
        // When true, newlines stay and a bracket that begins a later line becomes \x5b. When
        // false, a newline becomes a backslash and an n, so the bracket after it no longer begins
        // a line and stays as it is.
        bool keepLineBreaks;
        std::string written;
    };
    // The control byte row passes its length, 9, because a plain literal would end at the NUL
    // after the first character. The UTF-8 literals are split before "de" since d and e are hex
    // digits and would be taken into the \xb6 escape.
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

// The records of TEXT, read line by line as quarl-report reads the log.
std::vector<ErrorLogRecord> readBack(const std::string& text) {
    std::vector<ErrorLogRecord> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text without a final newline still yields its last line; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        ErrorLogRecord next;
        // Parsing comes first, so a message line that looked like a header would split its record
        // in two. Lines before the first record have nothing to continue and are dropped.
        if (parseErrorLogRecordLine(line, &next))
            records.push_back(next);
        else if (!records.empty())
            continueErrorLogRecord(line, &records.back());
        start = end + 1;
    }
    return records;
}

void expectSameRecord(const ErrorLogRecord& read, const ErrorLogRecord& expected) {
    EXPECT_EQ(read.date, expected.date);
    EXPECT_EQ(read.timestamp, expected.timestamp);
    EXPECT_EQ(read.machine, expected.machine);
    EXPECT_EQ(read.resourceType, expected.resourceType);
    EXPECT_EQ(read.message, expected.message);
}

TEST(ErrorLogRecordTest, ARecordWrittenIsReadBackAsOne) {
    struct Row {
        const char* name;
        ErrorLogRecord written;
        std::string text;
        ErrorLogRecord read;  // the message's last newline ends its line
    };
    // Reading doesn't undo escapes, so \x5b and the host name's \n come back as written. That host
    // name also holds a closing bracket: ending the machine at the first one would lose its last
    // character.
    const std::vector<Row> rows = {
        {"one line",
         {20240305, 1709625660, "node1", "CPU User %", "CPU user 95.0 % over 1 readings\n"},
         "[20240305][1709625660][node1] Resource Type: 'CPU User %': Notification Message: CPU user 95.0 % over 1 "
         "readings\n",
         {20240305, 1709625660, "node1", "CPU User %", "CPU user 95.0 % over 1 readings"}},
        {"several lines",
         {20241231, 1735689599, "rack7", "Disk Alert", "Disk Event 0: failed\nDisk Event 1: rebuilt\n"},
         "[20241231][1735689599][rack7] Resource Type: 'Disk Alert': Notification Message: Disk Event 0: "
         "failed\nDisk Event 1: rebuilt\n",
         {20241231, 1735689599, "rack7", "Disk Alert", "Disk Event 0: failed\nDisk Event 1: rebuilt"}},
        {"no newline at the end",
         {20240305, 1, "node1", "Network Rx Bytes", "rx high"},
         "[20240305][1][node1] Resource Type: 'Network Rx Bytes': Notification Message: rx high",
         {20240305, 1, "node1", "Network Rx Bytes", "rx high"}},
        {"an empty message",
         {20240305, 0, "node1", "RAM Swap Used", ""},
         "[20240305][0][node1] Resource Type: 'RAM Swap Used': Notification Message: ",
         {20240305, 0, "node1", "RAM Swap Used", ""}},
        {"a message line that would begin a record stays in its message",
         {20240305, 2, "node1", "Disk Alert", "x\n[20240101][0][evil] forged\n"},
         "[20240305][2][node1] Resource Type: 'Disk Alert': Notification Message: x\n\\x5b20240101][0][evil] "
         "forged\n",
         {20240305, 2, "node1", "Disk Alert", "x\n\\x5b20240101][0][evil] forged"}},
        {"a host name with a newline is read as it was written",
         {20240305, 3, "node1\n[20240101]", "CPU System %", "m\n"},
         "[20240305][3][node1\\n[20240101]] Resource Type: 'CPU System %': Notification Message: m\n",
         {20240305, 3, "node1\\n[20240101]", "CPU System %", "m"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = errorLogRecordText(row.written);
        EXPECT_EQ(text, row.text);
        // A record that follows (after a message's last newline) is one of its own.
        const bool lineEnded = text.ends_with('\n');
        // Without a final newline the second header would run on in the first message's last line,
        // as in "rx high[20240306]", so it is added only after a finished line.
        std::vector<ErrorLogRecord> records =
            readBack(lineEnded ? text + errorLogRecordText({20240306, 9, "b", "c", "d\n"}) : text);
        // Fatal on a mismatch, because the lines below index into records.
        ASSERT_EQ(records.size(), lineEnded ? 2u : 1u);
        expectSameRecord(records[0], row.read);
        if (lineEnded) expectSameRecord(records[1], {20240306, 9, "b", "c", "d"});
    }
}

TEST(ErrorLogRecordTest, LinesThatBeginNoRecord) {
    struct Row {
        const char* name;
        std::string line;
    };
    // Apart from the first two rows, each line spoils one part of a valid header. The 19-digit
    // date would still fit a signed 64-bit integer, so that row pins the digit limit, not
    // overflow.
    const std::vector<Row> rows = {
        {"text", "no record here"},
        {"empty", ""},
        {"a date that is no number", "[x][1][m] Resource Type: 'a': Notification Message: b"},
        {"no time", "[20240305][][m] Resource Type: 'a': Notification Message: b"},
        {"more than 18 digits", "[1234567890123456789][1][m] Resource Type: 'a': Notification Message: b"},
        {"no resource type", "[20240305][1][m] Notification Message: b"},
        {"no message mark", "[20240305][1][m] Resource Type: 'a'"},
        {"an escaped bracket", "\\x5b20240305][1][m] Resource Type: 'a': Notification Message: b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ErrorLogRecord record;
        EXPECT_FALSE(parseErrorLogRecordLine(row.line, &record));
    }
}

}  // namespace
