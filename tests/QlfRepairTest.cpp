/*
 * Puts damaged, unfinished and closed log texts on disk, runs prepareQLFLogFileForContinuation
 * over them and compares the reported state and the remaining bytes with what is expected. The
 * texts are joined from the fragment constants below, so a case reads as a sound beginning plus
 * the damage at its end. continueAndClose then acts as the next run: it appends what the state
 * asks for, and the result has to parse as one JSON document. Other tests repeat the restart
 * several times, offer a file of another kind and use a very long last line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/qlfrepair.h"
#include "testutil.h"
#include "utilities/utils.h"

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

using testutil::countOf;

// The fragments join in the order they stand here into a whole document. A separator belongs to
// the front of the fragment that follows it, so cutting a file after any complete fragment leaves
// no dangling comma.
const std::string OPENING = "{\"log\":[\n";
const std::string HEADER =
    "\t{\"header\":[{\"date\":20240305,\"id\":\"node1\",\"totalcpu\":200.0,\"totalram\":980,"
    "\"databusdevices\":[\"sda\"],\"networkinterfaces\":[\"lo\"]}]}";
// Begins with the comma, so it can follow the header, an earlier thresholds record or a closed
// values block alike.
const std::string THRESHOLDS =
    ",\n\t{\"threshold\":[{\"timestamp\":1709625600,\"cpuuser\":0.0,\"cpusys\":0.0,\"rampagerate\":0,"
    "\"ramswaptotal\":0,\"ramswapused\":0,\"databusiospgr\":0,\"databustotticks\":0,\"networkrx\":0,"
    "\"networktx\":0}]}";
const std::string VALUES_OPEN = ",\n\t{\"values\":[\n";
const std::string RECORD1 = "\t\t{\"m\":[{\"t\":1709625660,\"c\":[],\"r\":[],\"d\":[],\"n\":[{\"lo_rx\":1,\"lo_tx\":2}]}]}";
// The key holds "]}" and an escaped quote inside a JSON string. A search for the end of a record
// that ignores strings would take those characters for structure and cut at the wrong place.
const std::string RECORD2 = ",\n\t\t{\"m\":[{\"t\":1709625720,\"c\":[],\"r\":[],\"d\":[],\"n\":[{\"a]}\\\"_rx\":1}]}]}";
// Two parts in one: "\n\t]\n\t}" ends the values block, and the rest ends the log array and the
// document. A continued file keeps the first part and loses the second, since more records have to
// go into the array.
const std::string CLOSING = "\n\t]\n\t}\n]\n}\n";

struct ContinuationCase {
    const char* name;
    std::string before;   // what the earlier run left
    std::string kept;     // the complete records that must survive, in the file's form
    // Tells the next writer what is still due before a thresholds record: opening and header, the
    // header alone, or nothing.
    QLFContinuation state;
};

// The file the daemon leaves after a restart: the continued file, a new
// thresholds record, one measurement and the closing text.
std::string continueAndClose(const std::string& path) {
    // The two conditions overlap on purpose. QLF_BEGIN_ANEW gets both OPENING and HEADER,
    // QLF_NEEDS_HEADER gets only HEADER, and QLF_READY_FOR_RECORD gets neither, so that a second
    // header is not written.
    QLFContinuation state = QLF_BEGIN_ANEW;
    EXPECT_EQ(prepareQLFLogFileForContinuation(path, &state), RC_OK);
    std::string text = readFile(path);
    if (state == QLF_BEGIN_ANEW) text += OPENING;
    if (state != QLF_READY_FOR_RECORD) text += HEADER;
    text += THRESHOLDS + VALUES_OPEN + RECORD1 + CLOSING;
    return text;
}

}  // namespace

TEST(QlfRepairTestContinuation, EveryStateAnEarlierRunCanLeaveBecomesOneDocument) {
    const std::string started = OPENING + HEADER + THRESHOLDS;
    const std::string filling = started + VALUES_OPEN + RECORD1 + RECORD2;
    // The expected text ends after the last complete record, with an open values block closed.
    // With a measurement torn at "17096257", for example, the separator and the fragment go,
    // RECORD1 and RECORD2 stay, and "\n\t]\n\t}" is added. A values block without measurements is
    // kept and closed too.
    const std::vector<ContinuationCase> cases = {
        {"killed before any measurement", started, started, QLF_READY_FOR_RECORD},
        {"killed with the values block open", filling, filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"closed by a limited run", filling + CLOSING, filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"closed with an empty values block", started + VALUES_OPEN + CLOSING, started + VALUES_OPEN + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"killed right after opening a values block", started + VALUES_OPEN, started + VALUES_OPEN + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"torn last measurement", filling + ",\n\t\t{\"m\":[{\"t\":17096257", filling + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"torn measurement ending in an inner }]}", filling + ",\n\t\t{\"m\":[{\"t\":1,\"n\":[{\"a\":1}]}",
         filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"torn first measurement", started + VALUES_OPEN + "\t\t{\"m\":[{\"t\"",
         started + VALUES_OPEN + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"torn thresholds record", OPENING + HEADER + ",\n\t{\"threshold\":[{\"time", OPENING + HEADER,
         QLF_READY_FOR_RECORD},
        {"record torn after its separator's comma", filling + ",", filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"thresholds record followed by a torn comma", started + ",", started, QLF_READY_FOR_RECORD},
        {"record torn after its comma behind a closed values block", filling + "\n\t]\n\t},",
         filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"torn closing text", filling + "\n\t]\n\t}\n]", filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"values block closed by an earlier restart", filling + "\n\t]\n\t}", filling + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"opening text only", OPENING, OPENING, QLF_NEEDS_HEADER},
        {"torn header", OPENING + "\t{\"header\":[{\"da", OPENING, QLF_NEEDS_HEADER},
        {"torn opening text", "{\"lo", "", QLF_BEGIN_ANEW},
        {"empty file", "", "", QLF_BEGIN_ANEW},
        // A machine that went down before its last appends reached the disk
        // can leave the file's new size with zeros where their text was.
        {"zeros after the last record", filling + std::string(300, '\0'), filling + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"zeros within a torn record", filling + ",\n\t\t{\"m\":[{\"t\":17" + std::string(40, '\0'),
         filling + "\n\t]\n\t}", QLF_READY_FOR_RECORD},
        {"zeros after the closing text", filling + CLOSING + std::string(5, '\0'), filling + "\n\t]\n\t}",
         QLF_READY_FOR_RECORD},
        {"zeros after a torn opening text", "{\"lo" + std::string(20, '\0'), "", QLF_BEGIN_ANEW},
        {"nothing but zeros", std::string(4096, '\0'), "", QLF_BEGIN_ANEW},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string path = dir / "daemon.log.20240305.qlf";
        writeFile(path, row.before);
        QLFContinuation state = QLF_BEGIN_ANEW;
        ASSERT_EQ(prepareQLFLogFileForContinuation(path, &state), RC_OK);
        EXPECT_EQ(state, row.state);
        EXPECT_EQ(readFile(path), row.kept);

        // The call above has already repaired the file, so the damage is written again; otherwise
        // continueAndClose would start from a sound file.
        writeFile(path, row.before);
        std::string closed = continueAndClose(path);
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(closed)) << closed;
        // One header in total, whether the old one survived or a new one had to be written.
        EXPECT_EQ(countOf(closed, "\"header\""), 1u);
    }
}

TEST(QlfRepairTestContinuation, SeveralRestartsKeepEveryCompleteRecord) {
    TempDir dir;
    std::string path = dir / "daemon.log.20240305.qlf";
    writeFile(path, OPENING + HEADER + THRESHOLDS + VALUES_OPEN + RECORD1);
    for (int restart = 0; restart < 4; ++restart) {
        QLFContinuation state = QLF_BEGIN_ANEW;
        ASSERT_EQ(prepareQLFLogFileForContinuation(path, &state), RC_OK);
        // The file has its header from the start, so each run may append its thresholds record
        // directly.
        ASSERT_EQ(state, QLF_READY_FOR_RECORD);
        // Alternate between runs killed while filling and runs that closed.
        std::string run = THRESHOLDS + VALUES_OPEN + RECORD1 + RECORD2;
        // Restarts 1 and 3 end with the closing text. The next preparation therefore meets both
        // forms in turn, and the last one, in continueAndClose, starts from a closed file.
        if (restart % 2 == 1) run += CLOSING;
        ASSERT_EQ(appendWholeRecord(path, run), RC_OK);
    }
    std::string closed = continueAndClose(path);
    auto document = nlohmann::json::parse(closed);
    EXPECT_EQ(countOf(closed, "\"header\""), 1u);
    // One from the first text, four from the loop and one from continueAndClose.
    EXPECT_EQ(countOf(closed, "\"threshold\""), 6u);
    // One record at first, two from each of the four restarts and one at the end make 10; a
    // smaller count means a repair dropped a complete record.
    EXPECT_EQ(countOf(closed, "{\"m\""), 1u + 4 * 2 + 1);
    EXPECT_TRUE(document["log"].is_array());
}

TEST(QlfRepairTestContinuation, AFileThatIsNoQLFLogIsLeftUnchanged) {
    TempDir dir;
    std::string path = dir / "daemon.log.20240305.qlf";
    const std::string foreign = "operator notes, not a log\n";
    writeFile(path, foreign);
    QLFContinuation state = QLF_READY_FOR_RECORD;
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepareQLFLogFileForContinuation(path, &state), RC_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    // The message has to name the path, and the next check compares the content byte for byte.
    EXPECT_NE(err.find("leaving it unchanged: " + path), std::string::npos) << err;
    EXPECT_EQ(readFile(path), foreign);
}

TEST(QlfRepairTestContinuation, ALongLastLineIsFoundBeyondTheFirstTailChunk) {
    TempDir dir;
    std::string path = dir / "daemon.log.20240305.qlf";
    std::string wide = "\t\t{\"m\":[{\"t\":1,\"c\":[],\"r\":[],\"d\":[],\"n\":[{";
    // The first key gets no comma in front. The 20000 keys bring the line to roughly 369,000
    // characters.
    for (int i = 0; i < 20000; ++i) wide += (i ? ",\"if" : "\"if") + std::to_string(i) + "_rx\":12345";
    wide += "}]}]}";
    // Guards the premise of the test: 256 KiB read from the end of the file must not reach the
    // start of this line.
    ASSERT_GT(wide.size(), 256u * 1024);
    std::string before = OPENING + HEADER + THRESHOLDS + VALUES_OPEN + wide + CLOSING;
    writeFile(path, before);
    QLFContinuation state = QLF_BEGIN_ANEW;
    ASSERT_EQ(prepareQLFLogFileForContinuation(path, &state), RC_OK);
    EXPECT_EQ(readFile(path), OPENING + HEADER + THRESHOLDS + VALUES_OPEN + wide + "\n\t]\n\t}");
}
