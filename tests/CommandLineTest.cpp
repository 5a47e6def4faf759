/*
 * Checks how the daemon turns its command line into settings, what it prints for bad input, how
 * its usage text is laid out and how the real program exits. Most parser tests follow one path: a
 * fresh Settings goes through parse, which captures stderr, and the result is compared with a
 * second Settings changed by hand and rendered to text by describe. The expected messages come
 * from a few small builders, and line numbers in real output are replaced by N before comparing.
 * Spellings that end the process are run in a death test instead, and the last test starts the
 * program itself in a temporary root.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/commandline.h"
#include "daemons/settings.h"
#include "testutil.h"

namespace {

using testutil::withoutLineNumbers;

// A private set of settings with the daemon's defaults, so the tests never
// touch the process-wide ones.
struct Settings {
    // The parser gets a pointer to each of these members and is expected to write only those named
    // on the command line. A test therefore sees an untouched option as the value set here, which
    // makes these initial values part of the expected result in nearly every row.
    bool verboseOutput = false;
    // Periods count seconds between measurements. The usage text promises 60 when the option is
    // left out and says that 0 turns memory monitoring off; the program test sets all four to 0.
    int CPUPeriod = 60;
    int RAMPeriod = 60;
    int DataBusPeriod = 60;
    int NetworkPeriod = 60;
    float cpuUserPercentThreshold = 0;
    float cpuSystemPercentThreshold = 0;
    // A window counts measurements, not seconds: the usage text speaks of iterations permitted to
    // pass with a threshold exceeded before a notification is triggered.
    int cpuWindowSize = 10;
    // Delays are in seconds, so 3600 is the one hour named in the usage text.
    int cpuNotificationDelay = 3600;
    int ramPageRateThreshold = 0;
    int ramSwapTotalThreshold = 0;
    int ramSwapUsedThreshold = 0;
    int ramWindowSize = 10;
    int ramNotificationDelay = 3600;
    int dataBusIosPgrThreshold = 0;
    int dataBusTotTicksThreshold = 0;
    int dataBusWindowSize = 10;
    int dataBusNotificationDelay = 3600;
    int networkRxThreshold = 0;
    int networkTxThreshold = 0;
    int networkWindowSize = 10;
    int networkNotificationDelay = 3600;
    bool notificationsEnabled = false;
    bool rocketRAIDMoritoringEnabled = false;
    std::string manualQLFFilename;
    int numberOfMeasurements = 0;
    std::string serverhostname;
    std::string serverportnum;
    int shipEveryMinutes = 0;
    // The rows "default" and "no value" of the --tls-groups test repeat this string literally, so
    // a change here has to be made there too.
    std::string tlsGroups = "X25519:P-256:P-384";
    // 0 stands for off. It cannot be asked for on the command line, where the accepted range
    // starts at 1.
    int topProcesses = 0;
};

// One line per setting, so a failed comparison shows which one differs.
std::string describe(const Settings& s) {
    // Comparing text instead of members has a second use: two NaN values both print as nan and so
    // compare equal, while 0 and -0 print differently and do not. A setting added to the struct
    // has to be added here as well, or a wrong value in it goes unnoticed.
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different floats apart. The float nearest
    // 50.1 prints as 50.0999985, so a value that is off by one step in its last bit would still
    // show up as different text.
    auto number = [](float value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
        return std::string(text);
    };
    // Text settings are put in quotes so that an empty value, or blanks at either end, can be seen
    // in a failure message.
    out << "verboseOutput=" << s.verboseOutput << "\nCPUPeriod=" << s.CPUPeriod << "\nRAMPeriod=" << s.RAMPeriod
        << "\nDataBusPeriod=" << s.DataBusPeriod << "\nNetworkPeriod=" << s.NetworkPeriod
        << "\ncpuUserPercentThreshold=" << number(s.cpuUserPercentThreshold)
        << "\ncpuSystemPercentThreshold=" << number(s.cpuSystemPercentThreshold)
        << "\ncpuWindowSize=" << s.cpuWindowSize << "\ncpuNotificationDelay=" << s.cpuNotificationDelay
        << "\nramPageRateThreshold=" << s.ramPageRateThreshold << "\nramSwapTotalThreshold=" << s.ramSwapTotalThreshold
        << "\nramSwapUsedThreshold=" << s.ramSwapUsedThreshold << "\nramWindowSize=" << s.ramWindowSize
        << "\nramNotificationDelay=" << s.ramNotificationDelay << "\ndataBusIosPgrThreshold=" << s.dataBusIosPgrThreshold
        << "\ndataBusTotTicksThreshold=" << s.dataBusTotTicksThreshold << "\ndataBusWindowSize=" << s.dataBusWindowSize
        << "\ndataBusNotificationDelay=" << s.dataBusNotificationDelay << "\nnetworkRxThreshold=" << s.networkRxThreshold
        << "\nnetworkTxThreshold=" << s.networkTxThreshold << "\nnetworkWindowSize=" << s.networkWindowSize
        << "\nnetworkNotificationDelay=" << s.networkNotificationDelay
        << "\nnotificationsEnabled=" << s.notificationsEnabled
        << "\nrocketRAIDMoritoringEnabled=" << s.rocketRAIDMoritoringEnabled << "\nmanualQLFFilename='"
        << s.manualQLFFilename << "'\nnumberOfMeasurements=" << s.numberOfMeasurements << "\nserverhostname='"
        << s.serverhostname << "'\nserverportnum='" << s.serverportnum << "'\nshipEveryMinutes=" << s.shipEveryMinutes
        << "\ntlsGroups='" << s.tlsGroups << "'\ntopProcesses=" << s.topProcesses << "\n";
    return out.str();
}

// Keeps the return code together with what was written to stderr during the call, since most tests
// check both.
struct ParseResult {
    RC rc;
    std::string err;
};

// Builds a C style argument vector and hands the parser a pointer to each setting. Many
// neighbouring parameters are of type int*, so two swapped pointers would still compile; the test
// that tries each value option with 7 is what reveals such a swap.
RC callParser(const std::vector<std::string>& args, Settings& s) {
    // The first element takes the place of the program name, and the arguments under test start at
    // index 1.
    std::vector<std::string> storage = {"quarld"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside storage, so they are taken only after the last
    // insertion. Growing the vector later could move the strings and leave argv dangling.
    for (std::string& arg : storage) argv.push_back(arg.data());
    // A C argument vector ends with a null pointer. It is not part of the count, which is why argc
    // comes from storage.size() and not from argv.size().
    argv.push_back(nullptr);
    return getCommandLineOptions(
        static_cast<int>(storage.size()), argv.data(), &s.verboseOutput, &s.CPUPeriod, &s.RAMPeriod,
        &s.DataBusPeriod, &s.NetworkPeriod, &s.cpuUserPercentThreshold, &s.cpuSystemPercentThreshold,
        &s.cpuWindowSize, &s.cpuNotificationDelay, &s.ramPageRateThreshold, &s.ramSwapTotalThreshold,
        &s.ramSwapUsedThreshold, &s.ramWindowSize, &s.ramNotificationDelay, &s.dataBusIosPgrThreshold,
        &s.dataBusTotTicksThreshold, &s.dataBusWindowSize, &s.dataBusNotificationDelay, &s.networkRxThreshold,
        &s.networkTxThreshold, &s.networkWindowSize, &s.networkNotificationDelay, &s.notificationsEnabled,
        &s.rocketRAIDMoritoringEnabled, &s.manualQLFFilename, &s.numberOfMeasurements, &s.serverhostname,
        &s.serverportnum, &s.shipEveryMinutes, &s.tlsGroups, &s.topProcesses);
}

// Wraps callParser in GoogleTest's stderr capture. The capture has to be closed before the next
// one starts, so the call must return; arguments that make the parser exit go to callParser
// directly, inside EXPECT_EXIT.
ParseResult parse(const std::vector<std::string>& args, Settings& s) {
    testing::internal::CaptureStderr();
    // The code is stored first, so that the parser has finished writing before the captured text
    // is fetched.
    RC rc = callParser(args, s);
    return {rc, testing::internal::GetCapturedStderr()};
}

// Builds the full text of one parser message with N where the real output has a line number.
// Output must pass through withoutLineNumbers before it is compared with this. The final newline
// is added here, so callers leave it off.
std::string parserError(const std::string& message) {
    return "ERROR: commandline.cpp:N getCommandLineOptions - " + message + "\n";
}

// Expected when the text holds no number to convert, as with "abc", an empty string or a lone
// sign. The name is the one the parser prints, which can differ from the option's spelling: -pd
// reports DataBusPeriod.
std::string invalidArgument(const std::string& name) {
    return parserError("invalid_argument: Couldn't parse " + name + " argument from the command line.\nExiting...");
}

// Expected when the text is a number that the setting's type cannot take, such as 2147483648 for
// an int or 1e39 for a float.
std::string outOfRange(const std::string& name) {
    return parserError("out_of_range: Couldn't parse " + name + " argument from the command line.\nExiting...");
}

// Expected when an option that needs a value is the last argument. The names are passed as one
// string, for example "-i/--iterations", because the message shows both forms together.
std::string missingValue(const std::string& names) {
    return parserError("No command line argument following " + names + " option.\nExiting...");
}

// One command line and its full outcome. Because expect starts from the defaults, a setting it
// does not mention is thereby required to be unchanged, also in rows that fail.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    RC rc;
    std::string err;                        // with line numbers as N
    std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST(CommandLineTest, ParsesValuesAndReportsConversionFailures) {
    // Conversion reads the longest numeric prefix, so "30s" gives 30, "2.5" gives 2 for an int and
    // "2.5e1%" gives 25 for a float. The limits are tried on both sides: 2147483647 passes and
    // 2147483648 is refused. For floats, 2^-140 is refused although a float can hold it exactly,
    // as it lies below the smallest normal value, 2^-126. An option that needs a value takes the
    // next argument whatever it looks like, and a failed conversion neither stops the parsing nor
    // alters the setting.
    const std::vector<ParseCase> cases = {
        {"no arguments keep every default", {}, RC_OK, "", [](Settings&) {}},
        {"trailing text after digits is ignored", {"-pc", "30s"}, RC_OK, "", [](Settings& s) { s.CPUPeriod = 30; }},
        {"a fraction is cut off", {"-pr", "2.5"}, RC_OK, "", [](Settings& s) { s.RAMPeriod = 2; }},
        {"negative period", {"-pc", "-5"}, RC_OK, "", [](Settings& s) { s.CPUPeriod = -5; }},
        {"leading blanks", {"-pd", " \t42"}, RC_OK, "", [](Settings& s) { s.DataBusPeriod = 42; }},
        {"plus sign", {"-pn", "+7"}, RC_OK, "", [](Settings& s) { s.NetworkPeriod = 7; }},
        {"largest int", {"-i", "2147483647"}, RC_OK, "",
         [](Settings& s) { s.numberOfMeasurements = 2147483647; }},
        {"smallest int", {"-tnr", "-2147483648"}, RC_OK, "",
         [](Settings& s) { s.networkRxThreshold = std::numeric_limits<int>::min(); }},
        {"float threshold", {"-tcu", "50.1"}, RC_OK, "", [](Settings& s) { s.cpuUserPercentThreshold = 50.1f; }},
        {"float with exponent and trailing text", {"-tcs", "2.5e1%"}, RC_OK, "",
         [](Settings& s) { s.cpuSystemPercentThreshold = 25.0f; }},
        {"hexadecimal float", {"-tcs", "0x1p3"}, RC_OK, "", [](Settings& s) { s.cpuSystemPercentThreshold = 8.0f; }},
        {"infinity", {"-tcu", "inf", "-tcs", "-INFINITY"}, RC_OK, "",
         [](Settings& s) {
             // A spelled out infinity is a valid value and gives no range error, unlike 1e39,
             // which only becomes infinite by overflowing and is refused.
             s.cpuUserPercentThreshold = std::numeric_limits<float>::infinity();
             s.cpuSystemPercentThreshold = -std::numeric_limits<float>::infinity();
         }},
        {"not a number", {"-tcu", "nan"}, RC_OK, "",
         [](Settings& s) { s.cpuUserPercentThreshold = std::numeric_limits<float>::quiet_NaN(); }},
        {"smallest normal float", {"-tcu", "1.17549435e-38"}, RC_OK, "",
         [](Settings& s) { s.cpuUserPercentThreshold = std::numeric_limits<float>::min(); }},
        {"the last occurrence wins", {"-pc", "10", "-pc", "20"}, RC_OK, "", [](Settings& s) { s.CPUPeriod = 20; }},
        {"host without port is accepted", {"-sh", "collector.example.com"}, RC_OK, "",
         [](Settings& s) { s.serverhostname = "collector.example.com"; }},
        {"port without host is accepted", {"--serverportnum", "not-a-number"}, RC_OK, "",
         [](Settings& s) { s.serverportnum = "not-a-number"; }},
        {"file name stored unchanged", {"-f", " ../my logs/run%d.log "}, RC_OK, "",
         [](Settings& s) { s.manualQLFFilename = " ../my logs/run%d.log "; }},
        {"empty text argument", {"-f", "x", "--filename", ""}, RC_OK, "", [](Settings& s) { s.manualQLFFilename = ""; }},
        {"a text option takes an option as its value", {"-sh", "-v"}, RC_OK, "",
         [](Settings& s) { s.serverhostname = "-v"; }},
        {"flags", {"-v", "-n", "-rr"}, RC_OK, "",
         [](Settings& s) {
             // These options take no value, so three in a row set three settings.
             s.verboseOutput = true;
             s.notificationsEnabled = true;
             s.rocketRAIDMoritoringEnabled = true;
         }},
        {"no digits, later options still applied", {"-pc", "abc", "-pr", "5"}, RC_ERROR, invalidArgument("cpuperiod"),
         [](Settings& s) { s.RAMPeriod = 5; }},
        {"eleven digits", {"-pc", "99999999999", "-v"}, RC_ERROR, outOfRange("cpuperiod"),
         [](Settings& s) { s.verboseOutput = true; }},
        {"just above the int range", {"-tcw", "2147483648"}, RC_ERROR, outOfRange("cpuWindowSize"), [](Settings&) {}},
        {"just below the int range", {"-tcw", "-2147483649"}, RC_ERROR, outOfRange("cpuWindowSize"), [](Settings&) {}},
        {"empty numeric argument", {"-pn", ""}, RC_ERROR, invalidArgument("networkperiod"), [](Settings&) {}},
        {"blank numeric argument", {"-pn", "  "}, RC_ERROR, invalidArgument("networkperiod"), [](Settings&) {}},
        {"sign alone", {"-pd", "-"}, RC_ERROR, invalidArgument("DataBusPeriod"), [](Settings&) {}},
        {"-V taken as the value, no version", {"-pc", "-V"}, RC_ERROR, invalidArgument("cpuperiod"), [](Settings&) {}},
        {"-v taken as the value", {"-pc", "-v"}, RC_ERROR, invalidArgument("cpuperiod"), [](Settings&) {}},
        {"failed value keeps the earlier one", {"-pc", "10", "-pc", "x"}, RC_ERROR, invalidArgument("cpuperiod"),
         [](Settings& s) { s.CPUPeriod = 10; }},
        {"float too large", {"-tcu", "1e39"}, RC_ERROR, outOfRange("cpuUserPercentThreshold"), [](Settings&) {}},
        {"float too small, rounds to zero", {"-tcs", "1e-50"}, RC_ERROR, outOfRange("cpuSystemPercentThreshold"),
         [](Settings&) {}},
        {"inexact subnormal float", {"-tcs", "1e-40"}, RC_ERROR, outOfRange("cpuSystemPercentThreshold"),
         [](Settings&) {}},
        {"exact subnormal float", {"-tcs", "0x1p-140"}, RC_ERROR, outOfRange("cpuSystemPercentThreshold"),
         [](Settings&) {}},
        {"float zero is fine", {"-tcs", "-0.0"}, RC_OK, "", [](Settings& s) { s.cpuSystemPercentThreshold = -0.0f; }},
        {"float without digits", {"-tcu", "x1"}, RC_ERROR, invalidArgument("cpuUserPercentThreshold"),
         [](Settings&) {}},
        {"every failure is reported",
         {"-pc", "x", "-tcu", "1e40", "-i", "y", "-f", "name"},
         RC_ERROR,
         invalidArgument("cpuperiod") + outOfRange("cpuUserPercentThreshold") + invalidArgument("iterations"),
         [](Settings& s) { s.manualQLFFilename = "name"; }},
        {"missing value after a failure", {"-pc", "x", "-i"}, RC_ERROR,
         invalidArgument("cpuperiod") + missingValue("-i/--iterations"), [](Settings&) {}},
        {"missing value after a flag", {"-v", "-sp"}, RC_ERROR, missingValue("-sp/--serverportnum"),
         [](Settings& s) { s.verboseOutput = true; }},
    };
    // Both Settings objects are created anew for each row, so nothing carries over. The checks are
    // of the EXPECT kind, which lets the remaining rows run after a failure, and the trace adds
    // the row's name to the report.
    for (const ParseCase& row : cases) {
        SCOPED_TRACE(row.name);
        Settings actual;
        ParseResult result = parse(row.args, actual);
        Settings expected;
        row.expect(expected);
        EXPECT_EQ(result.rc, row.rc);
        EXPECT_EQ(withoutLineNumbers(result.err), row.err);
        EXPECT_EQ(describe(actual), describe(expected));
    }
}

// Every option with a value: both forms set the right setting, a bad number
// names the setting, and a missing value names the option as the messages do.
TEST(CommandLineTest, EveryValueOptionByBothForms) {
    // Describes one option by its two spellings and by the names its messages use. The expected
    // messages are compared exactly, so the names are written out instead of being derived from
    // the spellings.
    struct OptionCase {
        const char* shortForm;
        const char* longForm;
        const char* parseName;  // null for text options
        const char* missingNames;
        // Takes an int for text options too, whose rows store it as decimal text. That way one
        // loop can use the same argument, "7", for numbers and strings alike.
        std::function<void(Settings&, int)> set;
    };
    // An option with a value that is added to the parser needs a row here; the loop below then
    // covers its normal, missing and non-numeric use in both spellings.
    const std::vector<OptionCase> cases = {
        {"-pc", "--cpuperiod", "cpuperiod", "-pc/--cpuperiod", [](Settings& s, int v) { s.CPUPeriod = v; }},
        {"-pr", "--ramperiod", "ramperiod", "-pr/--ramperiod", [](Settings& s, int v) { s.RAMPeriod = v; }},
        {"-pd", "--databusperiod", "DataBusPeriod", "-pd/--databusperiod",
         [](Settings& s, int v) { s.DataBusPeriod = v; }},
        {"-pn", "--networkperiod", "networkperiod", "-pn/--networkperiod",
         [](Settings& s, int v) { s.NetworkPeriod = v; }},
        {"-tcu", "--cpuuserthreshold", "cpuUserPercentThreshold", "-tcu/--cpuuserthreshold",
         [](Settings& s, int v) { s.cpuUserPercentThreshold = static_cast<float>(v); }},
        {"-tcs", "--cpusystemthreshold", "cpuSystemPercentThreshold", "-tcs/--cpusystemthreshold",
         [](Settings& s, int v) { s.cpuSystemPercentThreshold = static_cast<float>(v); }},
        {"-tcw", "--cputhresholdwindow", "cpuWindowSize", "-tcw/--cputhresholdwindow",
         [](Settings& s, int v) { s.cpuWindowSize = v; }},
        {"-dnc", "--cpunotificationdelay", "cpuNotificationDelay", "-cnd/--cpunotificationdelay",
         [](Settings& s, int v) { s.cpuNotificationDelay = v; }},
        {"-trp", "--rampageratethreshold", "ramPageRateThreshold", "-trp/--rampageratethreshold",
         [](Settings& s, int v) { s.ramPageRateThreshold = v; }},
        {"-trst", "--ramswaptotalthreshold", "ramSwapTotalThreshold", "-trst/--ramswaptotalthreshold",
         [](Settings& s, int v) { s.ramSwapTotalThreshold = v; }},
        {"-trsu", "--ramswapusedthreshold", "ramSwapUsedThreshold", "-trsu/--ramswapusedthreshold",
         [](Settings& s, int v) { s.ramSwapUsedThreshold = v; }},
        {"-trw", "--ramthresholdwindow", "ramWindowSize", "-trw/-ramthresholdwindow-",
         [](Settings& s, int v) { s.ramWindowSize = v; }},
        {"-dnr", "--ramnotificationdelay", "ramNotificationDelay", "-rnd/--ramnotificationdelay",
         [](Settings& s, int v) { s.ramNotificationDelay = v; }},
        {"-tdip", "--databustospgrthreshold", "dataBusIosPgrThreshold", "-tdip/--databustospgrthreshold",
         [](Settings& s, int v) { s.dataBusIosPgrThreshold = v; }},
        {"-tdtt", "--databustotticksthreshold", "dataBusTotTicksThreshold", "-tdtt/--databustotticksthreshold",
         [](Settings& s, int v) { s.dataBusTotTicksThreshold = v; }},
        {"-tdw", "--databusthresholdwindow", "dataBusWindowSize", "-tdw/--databusthresholdwindow",
         [](Settings& s, int v) { s.dataBusWindowSize = v; }},
        {"-dnd", "--databusnotificationdelay", "dataBusNotificationDelay", "-dnd/--databusnotificationdelay",
         [](Settings& s, int v) { s.dataBusNotificationDelay = v; }},
        {"-tnr", "--networkrxthreshold", "networkRxThreshold", "-tnr/--networkrxthreshold",
         [](Settings& s, int v) { s.networkRxThreshold = v; }},
        {"-tnt", "--networktxthreshold", "networkTxThreshold", "-tnt/--networktxthreshold",
         [](Settings& s, int v) { s.networkTxThreshold = v; }},
        {"-tnw", "--networkthresholdwindow", "networkWindowSize", "-tnw/--networkthresholdwindow",
         [](Settings& s, int v) { s.networkWindowSize = v; }},
        {"-dnn", "--networknotificationdelay", "networkNotificationDelay", "-nnd/--networkotificationdelay",
         [](Settings& s, int v) { s.networkNotificationDelay = v; }},
        {"-i", "--iterations", "iterations", "-i/--iterations",
         [](Settings& s, int v) { s.numberOfMeasurements = v; }},
        {"-f", "--filename", nullptr, "-f/--filename",
         [](Settings& s, int v) { s.manualQLFFilename = std::to_string(v); }},
        {"-sh", "--serverhostname", nullptr, "-sh/--serverhostname",
         [](Settings& s, int v) { s.serverhostname = std::to_string(v); }},
        {"-sp", "--serverportnum", nullptr, "-sp/--serverportnum",
         [](Settings& s, int v) { s.serverportnum = std::to_string(v); }},
        // Long form only: both spellings of the row are the same.
        {"--ship-every", "--ship-every", "ship-every", "--ship-every",
         [](Settings& s, int v) { s.shipEveryMinutes = v; }},
        {"--top-processes", "--top-processes", "top-processes", "--top-processes",
         [](Settings& s, int v) { s.topProcesses = v; }},
    };
    // Each form goes through up to three parses, with a new Settings for each, so an earlier
    // success cannot hide a later failure. Where both spellings are the same, the same checks
    // simply run twice.
    for (const OptionCase& row : cases) {
        SCOPED_TRACE(row.shortForm);
        for (const char* form : {row.shortForm, row.longForm}) {
            SCOPED_TRACE(form);
            Settings actual;
            // 7 differs from every default in Settings, so an option that writes nothing, or
            // writes to the wrong member, changes the comparison. It also lies within the 1 to 20
            // that --top-processes accepts.
            ParseResult result = parse({form, "7"}, actual);
            Settings expected;
            row.set(expected, 7);
            EXPECT_EQ(result.rc, RC_OK);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(describe(actual), describe(expected));

            Settings missing;
            // With the option as the last argument there is nothing to take as its value. The
            // setting must keep its default in this case.
            result = parse({form}, missing);
            EXPECT_EQ(result.rc, RC_ERROR);
            EXPECT_EQ(withoutLineNumbers(result.err), missingValue(row.missingNames));
            EXPECT_EQ(describe(missing), describe(Settings{}));

            // Text options accept any string, so only rows with a parse name have a conversion
            // that can fail. The word "seven" has no leading digits and therefore counts as an
            // invalid argument, not as out of range.
            if (row.parseName) {
                Settings invalid;
                result = parse({form, "seven"}, invalid);
                EXPECT_EQ(result.rc, RC_ERROR);
                EXPECT_EQ(withoutLineNumbers(result.err), invalidArgument(row.parseName));
                EXPECT_EQ(describe(invalid), describe(Settings{}));
            }
        }
    }
}

// --top-processes names 1 to 20 processes a list; anything else is refused
// and leaves the option off.
TEST(CommandLineTest, TopProcessesTakesOneToTwenty) {
    // Holds the setting expected after the call as well as the code: a refused value must leave 0,
    // not the number given.
    struct Row {
        const char* value;
        RC rc;
        int topProcesses;
    };
    // 1 and 20 are the ends of the accepted range, while 0 and 21 are the nearest values outside
    // it. -3 and 1000000 are ordinary ints, so they are refused by the range check and not by the
    // conversion.
    const std::vector<Row> rows = {{"1", RC_OK, 1},     {"20", RC_OK, 20},   {"10", RC_OK, 10},
                                   {"0", RC_ERROR, 0},  {"21", RC_ERROR, 0}, {"-3", RC_ERROR, 0},
                                   {"1000000", RC_ERROR, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        Settings actual;
        ParseResult result = parse({"--top-processes", row.value}, actual);
        EXPECT_EQ(result.rc, row.rc);
        EXPECT_EQ(actual.topProcesses, row.topProcesses);
        if (row.rc == RC_OK) {
            EXPECT_EQ(result.err, "");
        } else {
            // Looks only for the part that states the range and repeats the value, so the text
            // around it is left open. The comparison with npos means that the part was found.
            EXPECT_NE(result.err.find(std::string("--top-processes takes 1 to 20, not ") + row.value),
                      std::string::npos)
                << result.err;
        }
    }
}

// The short forms -v, -n and -rr are covered by the row "flags" above; this test gives the long
// spellings in one call, each without a value.
TEST(CommandLineTest, LongFlagForms) {
    Settings actual;
    ParseResult result = parse({"--verbose", "--enablenotifications", "--enablerocketraidmonitoring"}, actual);
    EXPECT_EQ(result.rc, RC_OK);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(actual.verboseOutput);
    EXPECT_TRUE(actual.notificationsEnabled);
    EXPECT_TRUE(actual.rocketRAIDMoritoringEnabled);
}

// A POSIX extended regular expression matching text literally.
std::string escapedForRegex(const std::string& text) {
    // Puts a backslash before each character that has a special meaning in such an expression and
    // copies the others, so "[-V]" becomes "\[-V\]". The backslash is itself in the list, since
    // one in the text would otherwise change the meaning of the character after it.
    std::string pattern;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Forms the parser does not know end the process with the usage text and status 1.
TEST(CommandLineTestDeathTest, UnknownSpellingsEndWithUsage) {
    // In this style GoogleTest starts the test binary again for each death test and runs it up to
    // the statement, instead of only forking the current process. That avoids trouble with threads
    // that may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The forms cover a value joined to its option with or without an equals sign, the wrong case,
    // two flags run together, a bare double dash, an empty argument and a word without any dash.
    for (const char* argument : {"-pc=30", "-pc30", "-PC", "-vn", "--", "", "verbose"}) {
        SCOPED_TRACE(argument);
        Settings s;
        // The expression may match anywhere in the child's stderr, so the prefix with its line
        // number can be left out here. The text ends just after the program name, which shows that
        // the usage follows the message after one empty line.
        const std::string expected = std::string("unrecognized option '") + argument + "'\n\nusage: quarld ";
        // callParser is used without the capture of parse because the call does not return;
        // EXPECT_EXIT reads the stderr of the child process on its own.
        EXPECT_EXIT(callParser({argument}, s), testing::ExitedWithCode(1), escapedForRegex(expected));
    }
}

// ---- The usage text, checked by its layout rules.

std::vector<std::string> splitLines(const std::string& text) {
    // Keeps empty lines, which the layout checks depend on. Text that ends in a newline yields one
    // more empty string at the end: "a\n\n" becomes "a", "" and "".
    std::vector<std::string> lines;
    size_t start = 0;
    // The condition both finds the next newline and tests for the end; start then moves to the
    // character after that newline.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));  // after the last newline
    return lines;
}

// One option of the usage text with its two columns taken apart, so that the wording can be
// checked without regard to where the lines are wrapped.
struct UsageEntry {
    std::string forms;
    std::string description;  // unwrapped: continuation lines joined by one space
};

// Reads the entries after the synopsis, checking each line's layout.
std::vector<UsageEntry> usageEntries(const std::vector<std::string>& lines, size_t first) {
    // Sorts each line into one of three kinds: empty, continuation (53 leading blanks) or the
    // start of an entry. The failed checks do not stop the loop, so the code also has to cope with
    // lines that break the rules. Since the previous line is looked at, first must be at least 1.
    std::vector<UsageEntry> entries;
    // The description begins at column 53, counted from 0: 7 blanks of margin plus a field of 46
    // for the option's forms.
    const std::string indent(53, ' ');
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
        EXPECT_LE(line.size(), 100u);
        EXPECT_TRUE(line.empty() || line.back() != ' ');
        if (line.empty()) continue;
        // A line shorter than 53 characters never equals the indent, so it falls through to the
        // checks for the start of an entry.
        if (line.compare(0, 53, indent) == 0) {
            EXPECT_NE(line[53], ' ');
            EXPECT_FALSE(entries.empty());
            EXPECT_FALSE(lines[i - 1].empty());
            // The check above reports a continuation without an entry but goes on, so the list is
            // tested again before back() is called, which needs an element.
            if (!entries.empty()) entries.back().description += " " + line.substr(53);
            continue;
        }
        EXPECT_TRUE(lines[i - 1].empty()) << "an entry starts after an empty line";
        EXPECT_EQ(line.compare(0, 7, "       "), 0);
        EXPECT_NE(line[7], ' ');
        // Leaves the line out after reporting it, because the code below reads columns 52 and 53
        // and takes the description from there.
        if (line.size() <= 53) {
            ADD_FAILURE() << "an entry line without description";
            continue;
        }
        // Column 52 has to stay blank to separate the two columns, which leaves at most 45
        // characters for the forms. The longest one expected below, that of -tdtt, has 44.
        EXPECT_EQ(line[52], ' ');
        EXPECT_NE(line[53], ' ');
        std::string forms = line.substr(7, 46);
        // Removes the blanks that pad the field, so the forms can be compared with plain literals.
        forms.erase(forms.find_last_not_of(' ') + 1);
        entries.push_back({forms, line.substr(53)});
    }
    return entries;
}

// The key exchange groups are taken as OpenSSL would use them, or refused
// before anything connects.
TEST(CommandLineTest, TlsGroupsAreCheckedWhenParsed) {
    // The member groups is the setting expected after the call, which is not the default in the
    // refused rows: the text given is stored even though the code is RC_ERROR. Only when the value
    // is missing does the default remain.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        RC rc;
        std::string groups;
        std::string err;
    };
    const std::string invalid = "invalid value for --tls-groups: ";
    // One unknown name refuses a whole list, even next to a known one. The other refused rows
    // differ in their cause and each has its own message: no name at all, a wrong separator, and
    // 300 characters where 256 are allowed.
    const std::vector<Row> rows = {
        {"default", {}, RC_OK, "X25519:P-256:P-384", ""},
        {"one group", {"--tls-groups", "P-384"}, RC_OK, "P-384", ""},
        {"several", {"--tls-groups", "X448:X25519:P-521"}, RC_OK, "X448:X25519:P-521", ""},
        {"unknown name", {"--tls-groups", "X25519:P-999"}, RC_ERROR, "X25519:P-999",
         parserError(invalid + "names a group this OpenSSL does not know (known are e.g. X25519, X448, P-256, P-384, "
                               "P-521)")},
        {"empty", {"--tls-groups", ""}, RC_ERROR, "", parserError(invalid + "no group named")},
        {"not names", {"--tls-groups", "X25519,P-256"}, RC_ERROR, "X25519,P-256",
         parserError(invalid + "not a list of group names separated by ':'")},
        {"too long", {"--tls-groups", std::string(300, 'X')}, RC_ERROR, std::string(300, 'X'),
         parserError(invalid + "longer than 256 characters")},
        {"no value", {"--tls-groups"}, RC_ERROR, "X25519:P-256:P-384", missingValue("--tls-groups")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Settings s;
        ParseResult result = parse(row.args, s);
        EXPECT_EQ(result.rc, row.rc);
        EXPECT_EQ(s.tlsGroups, row.groups);
        EXPECT_EQ(withoutLineNumbers(result.err), row.err);
    }
}

TEST(CommandLineTest, UsageLayout) {
    const std::string text = usageText();
    // Guards the substr below, whose start position would wrap around to a huge number for a text
    // of fewer than two characters.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "the last entry's newline and the final one";
    const std::vector<std::string> lines = splitLines(text);
    // Guards the fixed indexes up to 14 used below; an EXPECT would go on and read past the end of
    // the vector.
    ASSERT_GT(lines.size(), 14u);

    EXPECT_EQ(lines[0],
              "usage: quarld [-i|--iterations <#i>] [-f|--filename <fn>] [-v|--verbose] [-n|--enablenotifications]");
    // Collects the wrapped lines into one string so that the searches below need not know which
    // line an option is on. Line breaks are dropped but the indent stays, so two options searched
    // for as a pair, separated by one blank, must share a line.
    std::string synopsis = lines[0];
    for (size_t i = 1; i <= 12; ++i) {
        SCOPED_TRACE(lines[i]);
        // The 14 blanks are as long as "usage: quarld ", which puts the first bracket of each
        // further line under the one in the first line. Ending in a closing bracket shows that no
        // option is split between two lines.
        EXPECT_EQ(lines[i].compare(0, 15, std::string(14, ' ') + "["), 0);
        EXPECT_EQ(lines[i].back(), ']');
        synopsis += lines[i];
    }
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "       quarld [-V|--version|-u|--usage|-h|--help]");
    EXPECT_NE(synopsis.find("[-tcu|--cpuuserthreshold <%>]"), std::string::npos);
    EXPECT_NE(synopsis.find("[-tcs|--cpusystemthreshold <%>]"), std::string::npos);
    EXPECT_NE(synopsis.find("[-sh|--serverhostname <shn>] [-sp|--serverportnum <#p>]"), std::string::npos);
    for (const char* option : {"-rr|", "-pc|", "-pr|", "-pd|", "-pn|", "-tcw|", "-dnc|", "-tdip|", "-tdtt|", "-tdw|",
                               "-dnd|", "-tnr|", "-tnt|", "-tnw|", "-dnn|", "-trp|", "-trst|", "-trsu|", "-trw|",
                               "-dnr|"}) {
        // The bracket in front and the bar behind enclose the whole short form, so a longer option
        // that merely contains the same letters does not count as a match.
        EXPECT_NE(synopsis.find(std::string("[") + option), std::string::npos) << option;
    }

    // Entries are read from the line after the second synopsis line. As that line is not empty,
    // the rule that an entry follows an empty line also demands an empty line at index 15.
    const std::vector<UsageEntry> entries = usageEntries(lines, 15);
    // The order counts, as entries are compared by index. A new option needs its forms here at the
    // place where the usage text shows it, and a line in the synopsis is checked separately above.
    const std::vector<std::string> forms = {
        "-dnc <#s> | --cpunotificationdelay <#s>",
        "-dnd <#s> | --databusnotificationdelay <#s>",
        "-dnn <#s> | --networknotificationdelay <#s>",
        "-dnr <#s> | --ramnotificationdelay <#s>",
        "-f <fn> | --filename <fn>",
        "-h | --help",
        "-i <#i> | --iterations <#i>",
        "-n | --enablenotifications",
        "-pc <#s> | --cpuperiod <#s>",
        "-pr <#s> | --ramperiod <#s>",
        "-pd <#s> | --databusperiod <#s>",
        "-pn <#s> | --networkperiod <#s>",
        "-rr | --enablerocketraidmonitoring",
        "-sh <shn> | --serverhostname <shn>",
        "-sp <#p> | --serverportnum <#p>",
        "--ship-every <#m>",
        "--tls-groups <list>",
        "-tcs <%> | --cpusystemthreshold <%>",
        "-tcu <%> | --cpuuserthreshold <%>",
        "-tcw <#i> | --cputhresholdwindow <#i>",
        "-tdip <#n> | --databustospgrthreshold <#n>",
        "-tdtt <#m> | --databustotticksthreshold <#m>",
        "-tdw <#i> | --databusthresholdwindow <#i>",
        "-tnr <#b> | --networkrxthreshold <#b>",
        "-tnt <#b> | --networktxthreshold <#b>",
        "-tnw <#i> | --networkthresholdwindow <#i>",
        "--top-processes <#n>",
        "-trp <#f> | --rampageratethreshold <#f>",
        "-trst <#k> | --ramswaptotalthreshold <#k>",
        "-trsu <#k> | --ramswapusedthreshold <#k>",
        "-trw <#i> | --ramthresholdwindow <#i>",
        "-u | --usage",
        "-v | --verbose",
        "-V | --version",
    };
    // Has to stop the test on a mismatch, because the loop below uses the index of forms on
    // entries.
    ASSERT_EQ(entries.size(), forms.size());
    for (size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(entries[i].forms, forms[i]);

    // Returns an empty string for an unknown form. The searches and comparisons below then fail
    // for that row, so a missing entry is reported and not passed over. The explicit std::string
    // gives both returns the same type, which a lambda without a declared return type needs.
    auto description = [&](const std::string& form) {
        for (const UsageEntry& entry : entries)
            if (entry.forms == form) return entry.description;
        return std::string();
    };
    // Pairs an entry with a piece of its description. An entry may occur in several rows, each
    // with a different piece.
    struct WordsCase {
        const char* form;
        const char* words;
    };
    // The pieces may run across line breaks of the printed text, since the description was joined
    // with single blanks. Blanks inside a line are kept as they are, which is why the piece about
    // zlib has two in a row.
    const std::vector<WordsCase> words = {
        {"-f <fn> | --filename <fn>",
         "log files are compressed with zlib  (compatible with the well-known gzip format) prior to sending"},
        {"-f <fn> | --filename <fn>", "The default name is: ./logs/daemon.log.YYYYMMDD.qlf.gz. A new file"},
        {"-trsu <#k> | --ramswapusedthreshold <#k>",
         "(e.g. to trigger logging at 80% of swap space used, set -trsu 24995428 if the total swap space is "
         "31244284 KB)."},
        {"-tcu <%> | --cpuuserthreshold <%>",
         "User CPU threshold, where <%> is a float specifying the value of user CPU usage, below which logging"},
        {"-tcu <%> | --cpuuserthreshold <%>", "(e.g., -tcu 50.1 will begin logging if the average of user CPU usage "
                                              "across all processors equals or exceeds 50.1%)."},
        {"-tcs <%> | --cpusystemthreshold <%>", "The default system CPU threshold is 0 (all measurements will be "
                                                "logged)."},
        {"-sh <shn> | --serverhostname <shn>", "(e.g., -sh quarlane-collector.example.com)."},
        {"-pr <#s> | --ramperiod <#s>", "Period to monitor memory (RAM), where <#s> is an integer"},
        {"-pr <#s> | --ramperiod <#s>", "(e.g., -pr 5). Omitting this option defaults the period to 60 seconds. "
                                        "Setting a period to 0 will turn memory monitoring off."},
        {"-tnt <#b> | --networktxthreshold <#b>", "(e.g., -tnt 10000 will begin logging if the average number of "
                                                  "bytes transmitted across all network devices"},
        {"-trw <#i> | --ramthresholdwindow <#i>",
         "with any of RAM page fault, swap total or swap used thresholds exceeded before triggering a "
         "notification. A clean set of RAM measurements"},
        {"-i <#i> | --iterations <#i>", "(e.g., -i 8 ). Omitting this option"},
        {"-n | --enablenotifications", "(e.g., -tcw / --cputhresholdwindow), a notification will be triggered."},
    };
    for (const WordsCase& row : words) {
        SCOPED_TRACE(row.form);
        EXPECT_NE(description(row.form).find(row.words), std::string::npos) << description(row.form);
    }

    // For these entries the complete description is compared, so a change of even one character in
    // the usage text has to be repeated here.
    struct WholeCase {
        const char* form;
        const char* text;
    };
    const std::vector<WholeCase> whole = {
        {"-dnc <#s> | --cpunotificationdelay <#s>",
         "CPU notification delay, where <#s> is an integer specifying the number of seconds that will pass before "
         "triggering another notification of the same type. The default CPU notification delay is 3600 seconds "
         "(1 hour)"},
        {"-dnd <#s> | --databusnotificationdelay <#s>",
         "Databus notification delay, where <#s> is an integer specifying the number of seconds that will pass "
         "before triggering another notification of the same type. The default databus notification delay is 3600 "
         "seconds (1 hour)."},
        {"-h | --help", "Print 'this' help/usage message"},
        {"-u | --usage", "Print 'this' help/usage message"},
        {"-V | --version", "Print out the version of the Quarlane Logging Daemon"},
        {"-sp <#p> | --serverportnum <#p>",
         "Server port number, where <#p> is a valid port number through which the logging server is expecting to "
         "receive log files from the client daemon. If the -sh option is specified, -sp is mandatory."},
        {"-v | --verbose",
         "Turn verbose mode on; more detailed information, such as raw resource measurements of CPU, RAM, databus "
         "and network usage will be printed on stdout. The default is off; only errors will be reported."},
        {"-tdw <#i> | --databusthresholdwindow <#i>",
         "Databus threshold window, where <#i> is an integer specifying the number of iterations (measurements) "
         "that are permitted to pass with either of I/Os in progress or total ticks thresholds exceeded before "
         "triggering a notification. A clean set of databus measurements (below the relevant thresholds) will "
         "reset the window. The default databus threshold window is 10."},
    };
    for (const WholeCase& row : whole) {
        SCOPED_TRACE(row.form);
        EXPECT_EQ(description(row.form), row.text);
    }
}

// ---- The real program in a temporary installation root.

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    // The exit status of the process. Help and version requests end with 0, while errors in the
    // options or in starting the jobs end with 1.
    int status;
    // Only the version line is expected here; usage and errors belong to stderr, also when the
    // usage was asked for.
    std::string out;
    std::string err;  // with line numbers as N
};

// Runs the built program, so it also covers what main adds after the parser returns. The rows show
// that options act in order: -V, the help options and an unknown spelling end the run at once,
// whereas a bad number is reported and the parsing goes on.
TEST(CommandLineTest, ProgramOutputAndStatus) {
    // Contains the version number literally and has to be changed along with the program's
    // version.
    const std::string versionLine = "quarld: Quarlane Daemon Version: 0.19\n";
    const std::string usage = usageText();
    // Follows the parser's own messages when it returns an error. It is missing from the rows
    // where the process ends inside the parsing, such as "-x" or "-pc abc -V".
    const std::string noOptions = "ERROR: daemon.cpp:N main - Couldn't get command line options\n";
    // In the rows for unknown options the message brings a newline of its own and parserError adds
    // another, which gives the empty line before the usage. The last row passes the parser, as 0
    // is a valid period, and fails later when no job is left to create.
    const std::vector<RunCase> cases = {
        {"version", {"-V"}, 0, versionLine, ""},
        {"long version", {"--version"}, 0, versionLine, ""},
        {"help", {"-h"}, 0, "", usage},
        {"long help", {"--help"}, 0, "", usage},
        {"usage", {"-u"}, 0, "", usage},
        {"long usage", {"--usage"}, 0, "", usage},
        {"unrecognised option", {"-x"}, 1, "", parserError("unrecognized option '-x'\n") + usage},
        {"version ends before an unknown option", {"-V", "-x"}, 0, versionLine, ""},
        {"unknown option ends before the version", {"-x", "-V"}, 1, "",
         parserError("unrecognized option '-x'\n") + usage},
        {"options before the version are applied", {"-v", "-pc", "abc", "-V"}, 0, versionLine,
         invalidArgument("cpuperiod")},
        {"invalid number", {"-pc", "abc", "-pr", "5"}, 1, "", invalidArgument("cpuperiod") + noOptions},
        {"eleven digits", {"-pc", "99999999999"}, 1, "", outOfRange("cpuperiod") + noOptions},
        {"-dnn without value", {"-dnn"}, 1, "", missingValue("-nnd/--networkotificationdelay") + noOptions},
        {"-i without value", {"-pc", "5", "-i"}, 1, "", missingValue("-i/--iterations") + noOptions},
        {"-pc takes -V as its value", {"-pc", "-V"}, 1, "", invalidArgument("cpuperiod") + noOptions},
        {"every period off", {"-pc", "0", "-pr", "0", "-pd", "0", "-pn", "0"}, 1, "",
         "ERROR: queue.cpp:N createInitialJobs - All measurements disabled via command line period arguments.\n"
         "Exiting...\n"
         "ERROR: daemon.cpp:N main - Failed to Create Initial Jobs\n"},
    };
    for (const RunCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own root, so the check for an empty logs directory sees the effect of
        // this run alone.
        testutil::TempDir root;
        // The value returned for the install root goes first, as the program to run, and the row's
        // arguments follow it.
        std::vector<std::string> argv = {testutil::makeInstallRoot(root)};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        testutil::RunOptions options;
        options.workingDirectory = root.path();
        // Limits the damage if a row fails to end the program: a daemon that started measuring
        // would otherwise keep the test waiting. The check of timedOut below tells this case apart
        // from a wrong status.
        options.timeoutSeconds = 30;
        testutil::ProcessResult result = testutil::runProcess(argv, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(withoutLineNumbers(result.err), row.err);
        // is_empty throws for a path that does not exist, so the install root has to contain a
        // logs directory before the run.
        EXPECT_TRUE(std::filesystem::is_empty(root / "logs")) << "no log file is begun";
    }
}

}  // namespace
