// The command line parser, the version line and the usage text.

#include "daemons/commandline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemons/settings.h"
#include "tls/groups.h"
#include "utilities/errorline.h"

namespace {

// How a numeric option value failed to convert; each kind has its own message.
enum ConversionResult { CONVERSION_OK, CONVERSION_INVALID_ARGUMENT, CONVERSION_OUT_OF_RANGE, CONVERSION_FAILED };

// Base 10, leading blanks skipped, optional sign, trailing text ignored
// ("30s" gives 30, "2.5" gives 2); outside the int range is out of range.
ConversionResult convertInteger(const std::string& text, int* value) {
    // std::stoi throws before the assignment takes place, so *value keeps what it held on each
    // failure. getCommandLineOptions relies on this: it passes the caller's setting directly, and
    // a bad argument must not disturb the default in it.
    try {
        *value = std::stoi(text);
        return CONVERSION_OK;
    } catch (const std::invalid_argument&) {
        // No digits where the number should start: an empty argument, "abc", or another option
        // taken as the value, such as "-v".
        return CONVERSION_INVALID_ARGUMENT;
    } catch (const std::out_of_range&) {
        // With a 32-bit int, "2147483647" still converts and "2147483648" ends here.
        return CONVERSION_OUT_OF_RANGE;
    } catch (...) {
        // Anything else thrown, such as a failed allocation, becomes a result as well, so that no
        // exception leaves the parser. conversionMessage gives this kind no prefix.
        return CONVERSION_FAILED;
    }
}

// The strtof syntax (decimal, hexadecimal, inf, nan), trailing text ignored.
// Too large for a float, or non-zero but below the smallest normal float, is
// out of range. strtof flags only inexact underflow, so an exactly
// representable subnormal such as 0x1p-140 is caught by the class test.
ConversionResult convertFloat(const std::string& text, float* value) {
    // The conversion goes through a local variable because the subnormal test needs the converted
    // number, and *value must stay as it was when that test refuses it.
    try {
        // "1e39" is above the largest float, about 3.4e38, and throws out_of_range. "inf" and
        // "nan" are valid syntax and pass, so a threshold read here is not necessarily a finite
        // number.
        float converted = std::stof(text);
        // Zero has a class of its own, FP_ZERO, so "0" is accepted. 0x1p-140 is exact but lies
        // below 2^-126, the smallest normal float, and is refused.
        if (std::fpclassify(converted) == FP_SUBNORMAL) return CONVERSION_OUT_OF_RANGE;
        *value = converted;
        return CONVERSION_OK;
    } catch (const std::invalid_argument&) {
        // As in convertInteger, this is text with no number at its start; "50.1%" does convert, to
        // 50.1, because the rest is ignored.
        return CONVERSION_INVALID_ARGUMENT;
    } catch (const std::out_of_range&) {
        return CONVERSION_OUT_OF_RANGE;
    } catch (...) {
        return CONVERSION_FAILED;
    }
}

// The kind decides two things in getCommandLineOptions: whether the next argument is consumed as a
// value (integer, float and text only), and to which type the setting pointer is cast.
enum OptionKind { OPTION_VERSION, OPTION_USAGE, OPTION_FLAG, OPTION_INTEGER, OPTION_FLOAT, OPTION_TEXT };

// One row of the option table. The setting is untyped, so nothing but the kind links it to its
// real type: a row whose kind does not fit its pointer compiles, and then writes through a wrong
// cast.
struct Option {
    // Both forms are compared with the whole argument, dashes included, and neither may be null,
    // since a std::string cannot be compared with a null pointer. An option without a short form
    // therefore repeats its long form here.
    const char* shortForm;
    const char* longForm;
    OptionKind kind;
    void* setting;              // bool*, int*, float* or std::string* by kind
    // Null for kinds that convert nothing. Integer and float rows must set it, because
    // conversionMessage appends it without a test.
    const char* parseName;      // the name in conversion messages
    // Null for version, usage and flag rows, which leave the switch before a value is looked for.
    // Every row that takes a value needs it, text rows included.
    const char* missingNames;   // the names in the missing-value message
};

// Builds the message for a failed conversion. For "cpuperiod" and an argument without digits it
// reads "invalid_argument: Couldn't parse cpuperiod argument from the command line." followed by
// "Exiting..." on a second line. CONVERSION_FAILED starts directly at "Couldn't".
std::string conversionMessage(ConversionResult result, const char* parseName) {
    std::string message;
    if (result == CONVERSION_INVALID_ARGUMENT) message = "invalid_argument: ";
    else if (result == CONVERSION_OUT_OF_RANGE) message = "out_of_range: ";
    message += "Couldn't parse ";
    message += parseName;
    message += " argument from the command line.\nExiting...";
    return message;
}

// One usage entry: the forms from column 8, the description from column 54,
// continued on lines indented by 53 spaces. Lines break greedily at single
// spaces so that none is longer than 100 characters; a run of two spaces
// (as after "zlib") is never a break point, so the text reads the same
// whatever the wrapping.
constexpr size_t USAGE_DESCRIPTION_COLUMN = 53;
// The newline is not counted. With 53 columns of indentation, 47 characters are left for the
// description on each line.
constexpr size_t USAGE_LINE_WIDTH = 100;

// Works in two passes: the description is first cut into pieces at the permitted break points,
// then the pieces are laid out line by line. The entry starts and ends with a newline, so entries
// joined by usageText have a blank line between them.
std::string usageEntry(const std::string& forms, const std::string& description) {
    std::string entry = "\n       " + forms;
    // The count is unsigned, so the forms may have at most 46 characters: 1 newline + 7 spaces +
    // 46 = 54 leaves a padding of 0, and anything longer would wrap round to a huge count. For "-h
    // | --help", 11 characters, the entry is 19 long and gets 35 spaces; 7 + 11 + 35 = 53, so the
    // description starts in column 54.
    entry.append(USAGE_DESCRIPTION_COLUMN - entry.size() + 1, ' ');  // +1 for the leading newline

    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i < description.size(); ++i) {
        // Both neighbours must exist and be something other than a space, so spaces at either end
        // of the description and runs of spaces stay inside a piece. "a b  c" gives the two pieces
        // "a" and "b  c".
        bool breakPoint = description[i] == ' ' && i > 0 && description[i - 1] != ' ' &&
                          i + 1 < description.size() && description[i + 1] != ' ';
        if (breakPoint) {
            words.push_back(description.substr(start, i - start));
            // The breaking space itself belongs to no piece; the layout loop puts back either a
            // space or a line break in its place.
            start = i + 1;
        }
    }
    // The text after the last break point has no space to end it and is added here. An empty
    // description gives one empty piece, so the list always has at least one element.
    words.push_back(description.substr(start));

    // Counts the characters since the last newline. The first line already holds the forms and
    // their padding, which come to the same width as the indentation of a continued line.
    size_t lineLength = USAGE_DESCRIPTION_COLUMN;
    bool lineEmpty = true;
    for (const std::string& word : words) {
        // The 1 is the space that would go before the word: at length 90 a word of 9 characters
        // still fits (90 + 1 + 9 = 100) and one of 10 moves down. The lineEmpty test keeps a word
        // too long for any line from leaving an indented blank line before it; such a word, over
        // 47 characters, is written whole and runs past the width.
        if (!lineEmpty && lineLength + 1 + word.size() > USAGE_LINE_WIDTH) {
            entry += '\n';
            entry.append(USAGE_DESCRIPTION_COLUMN, ' ');
            lineLength = USAGE_DESCRIPTION_COLUMN;
            lineEmpty = true;
        }
        // After a break the indentation already separates the word, so a space is added only
        // between two words of the same line.
        if (!lineEmpty) {
            entry += ' ';
            ++lineLength;
        }
        entry += word;
        lineLength += word.size();
        lineEmpty = false;
    }
    entry += '\n';
    return entry;
}

// The two spellings serve the start and the middle of a sentence ("Databus", "databus"; "CPU" for
// both), and the end text is appended as given. The 3600 seconds are literal text, not read from a
// setting, so a changed default has to be changed here too.
std::string notificationDelayText(const std::string& upper, const std::string& lower, const char* end) {
    return upper +
           " notification delay, where <#s> is an integer specifying the number of seconds that will pass "
           "before triggering another notification of the same type. The default " +
           lower + " notification delay is 3600 seconds (1 hour)" + end;
}

// The three parts are not the same word: what is monitored ("the databus traffic"), a sample
// option with its value ("-pd 6"), and the short name used for switching it off ("databus"). The
// default of 60 seconds is literal text.
std::string periodText(const std::string& what, const std::string& example, const std::string& resource) {
    return "Period to monitor " + what +
           ", where <#s> is an integer that denotes the number of seconds between measurements (e.g., " +
           example + "). Omitting this option defaults the period to 60 seconds. Setting a period to 0 will turn " +
           resource + " monitoring off.";
}

// The option is needed only for the example, so that each entry shows its own short form. The
// result holds several "%" characters and must never be used as a printf format.
std::string cpuThresholdText(const std::string& upper, const std::string& lower, const std::string& option) {
    return upper + " CPU threshold, where <%> is a float specifying the value of " + lower +
           " CPU usage, below which logging will not be triggered. It is expressed as a percentage of the total "
           "CPU capacity, averaged across all processors (e.g., " +
           option + " 50.1 will begin logging if the average of " + lower +
           " CPU usage across all processors equals or exceeds 50.1%). Note logging may be triggered regardless "
           "if a different threshold is exceeded. The default " +
           lower + " CPU threshold is 0 (all measurements will be logged).";
}

// The middle argument names the thresholds that share one window, such as "either system or user",
// and stands directly before " thresholds exceeded"; the other two name the resource. The default
// of 10 is literal text.
std::string windowText(const std::string& upper, const std::string& which, const std::string& lower) {
    return upper +
           " threshold window, where <#i> is an integer specifying the number of iterations (measurements) that "
           "are permitted to pass with " +
           which + " thresholds exceeded before triggering a notification. A clean set of " + lower +
           " measurements (below the relevant thresholds) will reset the window. The default " + lower +
           " threshold window is 10.";
}

// One parameter stands before "bytes threshold" and the other after "number of bytes", as a verb.
// Both callers pass the same word twice, "received" or "transmitted", which reads correctly in
// either place.
std::string networkThresholdText(const std::string& upper, const std::string& lower, const std::string& option) {
    return "Network " + upper + " bytes threshold, where <#b> is an integer specifying the number of bytes " +
           lower +
           " since the previous measurement, averaged across all network interfaces, below which logging will "
           "not be triggered (e.g., " +
           option + " 10000 will begin logging if the average number of bytes " + lower +
           " across all network devices during the measurement period equals or exceeds 10,000 bytes). Note "
           "logging may be triggered regardless if a different threshold is exceeded. The default network " +
           upper + " bytes threshold is 0 (all measurements will be logged).";
}

}  // namespace

// Returns the text without printing it; printUsageAndExit does the output. The option table in
// getCommandLineOptions is separate and nothing ties the two together, so a new option needs a row
// there, a place in the synopsis and an entry here.
std::string usageText() {
    std::string text =
        "usage: quarld [-i|--iterations <#i>] [-f|--filename <fn>] [-v|--verbose] [-n|--enablenotifications]\n";
    // The synopsis does not pass through usageEntry: each element becomes one line as it stands,
    // so an addition that makes a line too long has to be split by hand.
    const char* synopsisGroups[] = {
        "[-rr|--enablerocketraidmonitoring] [-pc|--cpuperiod <#s>] [-pr|--ramperiod <#s>]",
        "[-pd|--databusperiod <#s>] [-pn|--networkperiod <#s>] [-tcu|--cpuuserthreshold <%>]",
        "[-tcs|--cpusystemthreshold <%>] [-tcw|--cputhresholdwindow <#i>]",
        "[-dnc|--cpunotificationdelay <#s>] [-tdip|--databustospgrthreshold <#n>]",
        "[-tdtt|--databustotticksthreshold <#m>] [-tdw|--databusthresholdwindow <#i>]",
        "[-dnd|--databusnotificationdelay <#s>] [-tnr|--networkrxthreshold <#b>]",
        "[-tnt|--networktxthreshold <#b>] [-tnw|--networkthresholdwindow <#i>]",
        "[-dnn|--networknotificationdelay <#s>] [-trp|--rampageratethreshold <#f>]",
        "[-trst|--ramswaptotalthreshold <#k>] [-trsu|--ramswapusedthreshold <#k>]",
        "[-trw|--ramthresholdwindow <#i>] [-dnr|--ramnotificationdelay <#s>]",
        "[-sh|--serverhostname <shn>] [-sp|--serverportnum <#p>] [--ship-every <#m>]",
        "[--tls-groups <list>] [--top-processes <#n>]",
    };
    for (const char* group : synopsisGroups) {
        text += "              ";
        text += group;
        text += '\n';
    }
    // These options stand apart because each of them ends the process as soon as the parser meets
    // it; whatever follows on the command line is not looked at.
    text += "\n       quarld [-V|--version|-u|--usage|-h|--help]\n";

    // Shared by the entries for -h and -u, which the parser treats as the same kind.
    const std::string helpText = "Print 'this' help/usage message";
    text += usageEntry("-dnc <#s> | --cpunotificationdelay <#s>", notificationDelayText("CPU", "CPU", ""));
    text += usageEntry("-dnd <#s> | --databusnotificationdelay <#s>",
                       notificationDelayText("Databus", "databus", "."));
    text += usageEntry("-dnn <#s> | --networknotificationdelay <#s>",
                       notificationDelayText("Network", "network", "."));
    text += usageEntry("-dnr <#s> | --ramnotificationdelay <#s>", notificationDelayText("RAM", "RAM", "."));
    // The two spaces after "zlib" make "zlib  (compatible" a single piece in usageEntry, so a line
    // never breaks between these words.
    text += usageEntry(
        "-f <fn> | --filename <fn>",
        "Specifies the base file name <fn> for the QLF Log; a timestamp string, YYYYMMDD, and .qlf file extension "
        "will be appended automatically (i.e., <fn> should not include the file extension). Also, to conserve "
        "space and allow for shorter transmission times, log files are compressed with zlib  (compatible with "
        "the well-known gzip format) prior to sending and a further file extension of .gz will be appended. The "
        "default name is: ./logs/daemon.log.YYYYMMDD.qlf.gz. A new file with a new timestamp is created each "
        "calendar day (i.e., the first measurement after midnight at the local site of measurement).");
    text += usageEntry("-h | --help", helpText);
    text += usageEntry(
        "-i <#i> | --iterations <#i>",
        "Specifies the number of iterations (measurements) to take before exiting the daemon, where <#i> is an "
        "integer that denotes the number of measurements (e.g., -i 8 ). Omitting this option defaults the number "
        "of iterations to 0 (zero); setting iterations to 0 (explicitly or by default) means that the daemon will "
        "run indefinitely (until explicitly terminated).");
    text += usageEntry(
        "-n | --enablenotifications",
        "Enable the Notifier System (the default is disabled). With the Notifier enabled, if a threshold "
        "continues to be exceeded for the number of measurements specified by the appropriate window (e.g., -tcw "
        "/ --cputhresholdwindow), a notification will be triggered. For as long as the threshold continues to be "
        "exceeded, notifications will be triggered at the interval specified by the appropriate delay (e.g., -dnc "
        "/ --cpunotificationdelay).");
    text += usageEntry("-pc <#s> | --cpuperiod <#s>", periodText("the CPU", "-pc 4", "CPU"));
    text += usageEntry("-pr <#s> | --ramperiod <#s>", periodText("memory (RAM)", "-pr 5", "memory"));
    text += usageEntry("-pd <#s> | --databusperiod <#s>", periodText("the databus traffic", "-pd 6", "databus"));
    text += usageEntry("-pn <#s> | --networkperiod <#s>", periodText("the network", "-pn 7", "network"));
    text += usageEntry(
        "-rr | --enablerocketraidmonitoring",
        "Enable monitoring of RocketRaid devices; the default is disabled. RocketRaid monitoring requires that "
        "the daemon be run as root/sudo; otherwise an error will be reported. RocketRaid data is not captured in "
        "the QLF file; any errors will recorded in the error log and, if the Notifier System is enabled, a "
        "notification will be triggered.");
    text += usageEntry(
        "-sh <shn> | --serverhostname <shn>",
        "Server host name, where <shn> is a string that identifies the server to which the client daemon will "
        "periodically send its log file. The <shn> string may be a local hostname, a domain name or an IP "
        "address of a server that is expecting to receive QLFs (e.g., -sh quarlane-collector.example.com). "
        "Omitting this option denotes that the log file is to be kept locally and not sent to a server. The log "
        "file is sent immediately prior to daemon termination if the -i option is specified, or at a random time "
        "between midnight and 1:00 AM (local time) otherwise. A file containing an SSL key must have been "
        "received from the administrator of the logging server and placed in the directory in which quarld is "
        "run. The log file will be compressed prior to transmission.");
    text += usageEntry(
        "-sp <#p> | --serverportnum <#p>",
        "Server port number, where <#p> is a valid port number through which the logging server is expecting to "
        "receive log files from the client daemon. If the -sh option is specified, -sp is mandatory.");
    text += usageEntry(
        "--ship-every <#m>",
        "Send a copy of the day's log file as it stands to the server every <#m> minutes (counted from local "
        "midnight, each copy at a random moment of the first half of its interval), so that today's data is at the server "
        "within the interval; the finished day is still sent after midnight and replaces the last copy. Needs "
        "-sh and -sp. Omitting this option, or 0, sends only the finished day.");
    // The default list is joined in from the constant that the parser also compares with, so the
    // help follows a change to it without an edit here.
    text += usageEntry(
        "--tls-groups <list>",
        "The key exchange groups offered to the server, in order of preference, separated by ':' (OpenSSL's "
        "names, e.g. X25519:P-256), whatever the system's OpenSSL configuration says. The default, " +
            std::string(DEFAULT_TLS_GROUPS) +
            ", puts the cheapest first and keeps groups that any server has.");
    text += usageEntry("-tcs <%> | --cpusystemthreshold <%>", cpuThresholdText("System", "system", "-tcs"));
    text += usageEntry("-tcu <%> | --cpuuserthreshold <%>", cpuThresholdText("User", "user", "-tcu"));
    text += usageEntry("-tcw <#i> | --cputhresholdwindow <#i>", windowText("CPU", "either system or user", "CPU"));
    text += usageEntry(
        "-tdip <#n> | --databustospgrthreshold <#n>",
        "Databus I/Os in progress threshold, where <#n> is an integer specifying the difference between the "
        "number of databus I/Os in progress at the current measurement and the number in progress at the "
        "previous measurement, averaged across all databus devices, below which logging will not be triggered "
        "(e.g., -tdip 50 will begin logging if the average across all databus devices of the difference of I/Os "
        "in progress during the measurement period equals or exceeds 50). Note logging may be triggered "
        "regardless if a different threshold is exceeded. The default databus I/Os in progress threshold is 0 "
        "(all measurements will be logged).");
    text += usageEntry(
        "-tdtt <#m> | --databustotticksthreshold <#m>",
        "Databus total ticks threshold, where <#m> is an integer specifying the difference between the number of "
        "milliseconds spent doing I/O at the current measurement and the number at the previous measurement, "
        "averaged across all databus devices, below which logging will not be triggered (e.g., -tdtt 200 will "
        "begin logging if the average across all databus devices of milliseconds spent doing I/O during the "
        "measurement period equals or exceeds 200). Note logging may be triggered regardless if a different "
        "threshold is exceeded. The default databus total ticks threshold is 0 (all measurements will be "
        "logged).");
    text += usageEntry("-tdw <#i> | --databusthresholdwindow <#i>",
                       windowText("Databus", "either of I/Os in progress or total ticks", "databus"));
    text += usageEntry("-tnr <#b> | --networkrxthreshold <#b>",
                       networkThresholdText("received", "received", "-tnr"));
    text += usageEntry("-tnt <#b> | --networktxthreshold <#b>",
                       networkThresholdText("transmitted", "transmitted", "-tnt"));
    text += usageEntry("-tnw <#i> | --networkthresholdwindow <#i>",
                       windowText("Network", "either received or transmitted bytes", "network"));
    // The upper bound 20 is literal text, while the parser tests against MAX_TOP_PROCESSES; a
    // change to that constant has to be carried over to this sentence.
    text += usageEntry(
        "--top-processes <#n>",
        "Name in every measurement record the processes that did the most since the previous record: the <#n> "
        "(1 to 20) with the most CPU time, the most major page faults, the most bytes read from and written to "
        "disk, and the largest resident memory, each process once, with its pid, command name, figures and "
        "systemd unit or cgroup. Omitting this option names none.");
    text += usageEntry(
        "-trp <#f> | --rampageratethreshold <#f>",
        "RAM page fault threshold, where <#f> is an integer specifying the number of RAM page faults, below "
        "which logging will not be triggered. It is expressed as the difference in the number of page faults "
        "recorded between two measurement intervals (e.g., -trp 10 will begin logging if ten or more new page "
        "faults occurred since the last measurement). Note logging may be triggered regardless if a different "
        "threshold is exceeded. The default RAM page fault threshold is 0 (all measurements will be logged).");
    text += usageEntry(
        "-trst <#k> | --ramswaptotalthreshold <#k>",
        "RAM total swap threshold, where <#k> is an integer specifying the amount of memory (in kilobytes) "
        "available for total swap space, below which logging will not be triggered. It is recommended that this "
        "value be set at one greater than the number displayed by running the top command prior to starting the "
        "daemon (e.g. -trst 31244285, where top returns KiB Swap: 31244284). Note logging may be triggered "
        "regardless if a different threshold is exceeded. The default RAM swap total threshold is 0 (all "
        "measurements will be logged).");
    text += usageEntry(
        "-trsu <#k> | --ramswapusedthreshold <#k>",
        "RAM used swap threshold, where <#k> is an integer specifying the amount of memory (in kilobytes) used "
        "for swap space, below which logging will not be triggered. Choose a value based on a percentage of the "
        "total swap space (e.g. to trigger logging at 80% of swap space used, set -trsu 24995428 if the total "
        "swap space is 31244284 KB). Note logging may be triggered regardless if a different threshold is "
        "exceeded. The default RAM swap used threshold is 0 (all measurements will be logged).");
    text += usageEntry("-trw <#i> | --ramthresholdwindow <#i>",
                       windowText("RAM", "any of RAM page fault, swap total or swap used", "RAM"));
    text += usageEntry("-u | --usage", helpText);
    text += usageEntry(
        "-v | --verbose",
        "Turn verbose mode on; more detailed information, such as raw resource measurements of CPU, RAM, databus "
        "and network usage will be printed on stdout. The default is off; only errors will be reported.");
    text += usageEntry("-V | --version", "Print out the version of the Quarlane Logging Daemon");
    // The last entry already ends its line, so this leaves one blank line after the text.
    text += '\n';
    return text;
}

// Goes to standard output, unlike the usage text, which goes to standard error even when it was
// asked for. Does not return: std::exit ends the process with status 0, and the parser's switch
// depends on that.
void version() {
    std::printf("quarld: Quarlane Daemon Version: %s\n", QUARLD_VERSION);
    std::fflush(stdout);
    std::exit(0);
}

// The common end of a requested usage text (status 0, through usage) and of an unrecognized option
// (status 1). Marked noreturn, so that the parser may use its option pointer after the null test
// that calls this.
[[noreturn]] static void printUsageAndExit(int status) {
    // Written as it is: the "%" in the text is not a format directive.
    std::string text = usageText();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(status);
}

// Like version, it never comes back to its caller, so no setting parsed before it takes effect.
void usage() { printUsageAndExit(0); }

// Ties each option to the caller's variable in a table, then walks the arguments and writes values
// straight into those variables; an option that is not given leaves its variable alone, so the
// caller sets the defaults first. A repeated option overwrites the earlier value. On RC_ERROR the
// settings accepted so far stay written. Whether options fit together, such as -sh with -sp, is
// not tested here.
RC getCommandLineOptions(int argc, char** argv, bool* verboseOutput, int* CPUPeriod, int* RAMPeriod,
                         int* DataBusPeriod, int* NetworkPeriod, float* cpuUserPercentThreshold,
                         float* cpuSystemPercentThreshold, int* cpuWindowSize, int* cpuNotificationDelay,
                         int* ramPageRateThreshold, int* ramSwapTotalThreshold, int* ramSwapUsedThreshold,
                         int* ramWindowSize, int* ramNotificationDelay, int* dataBusIosPgrThreshold,
                         int* dataBusTotTicksThreshold, int* dataBusWindowSize, int* dataBusNotificationDelay,
                         int* networkRxThreshold, int* networkTxThreshold, int* networkWindowSize,
                         int* networkNotificationDelay, bool* notificationsEnabled,
                         bool* rocketRAIDMoritoringEnabled, std::string* manualQLFFilename,
                         int* numberOfMeasurements, std::string* serverhostname, std::string* serverportnum,
                         int* shipEveryMinutes, std::string* tlsGroups, int* topProcesses) {
    // In the order in which each argument is tested. The missing-value names
    // of -dnc, -trw, -dnr and -dnn are spelt as operators' scripts know them.
    const Option options[] = {
        {"-V", "--version", OPTION_VERSION, nullptr, nullptr, nullptr},
        {"-u", "--usage", OPTION_USAGE, nullptr, nullptr, nullptr},
        {"-h", "--help", OPTION_USAGE, nullptr, nullptr, nullptr},
        {"-v", "--verbose", OPTION_FLAG, verboseOutput, nullptr, nullptr},
        {"-pc", "--cpuperiod", OPTION_INTEGER, CPUPeriod, "cpuperiod", "-pc/--cpuperiod"},
        {"-pr", "--ramperiod", OPTION_INTEGER, RAMPeriod, "ramperiod", "-pr/--ramperiod"},
        {"-pd", "--databusperiod", OPTION_INTEGER, DataBusPeriod, "DataBusPeriod", "-pd/--databusperiod"},
        {"-pn", "--networkperiod", OPTION_INTEGER, NetworkPeriod, "networkperiod", "-pn/--networkperiod"},
        {"-tcu", "--cpuuserthreshold", OPTION_FLOAT, cpuUserPercentThreshold, "cpuUserPercentThreshold",
         "-tcu/--cpuuserthreshold"},
        {"-tcs", "--cpusystemthreshold", OPTION_FLOAT, cpuSystemPercentThreshold, "cpuSystemPercentThreshold",
         "-tcs/--cpusystemthreshold"},
        {"-tcw", "--cputhresholdwindow", OPTION_INTEGER, cpuWindowSize, "cpuWindowSize",
         "-tcw/--cputhresholdwindow"},
        {"-dnc", "--cpunotificationdelay", OPTION_INTEGER, cpuNotificationDelay, "cpuNotificationDelay",
         "-cnd/--cpunotificationdelay"},
        {"-trp", "--rampageratethreshold", OPTION_INTEGER, ramPageRateThreshold, "ramPageRateThreshold",
         "-trp/--rampageratethreshold"},
        {"-trst", "--ramswaptotalthreshold", OPTION_INTEGER, ramSwapTotalThreshold, "ramSwapTotalThreshold",
         "-trst/--ramswaptotalthreshold"},
        {"-trsu", "--ramswapusedthreshold", OPTION_INTEGER, ramSwapUsedThreshold, "ramSwapUsedThreshold",
         "-trsu/--ramswapusedthreshold"},
        {"-trw", "--ramthresholdwindow", OPTION_INTEGER, ramWindowSize, "ramWindowSize",
         "-trw/-ramthresholdwindow-"},
        {"-dnr", "--ramnotificationdelay", OPTION_INTEGER, ramNotificationDelay, "ramNotificationDelay",
         "-rnd/--ramnotificationdelay"},
        {"-tdip", "--databustospgrthreshold", OPTION_INTEGER, dataBusIosPgrThreshold, "dataBusIosPgrThreshold",
         "-tdip/--databustospgrthreshold"},
        {"-tdtt", "--databustotticksthreshold", OPTION_INTEGER, dataBusTotTicksThreshold,
         "dataBusTotTicksThreshold", "-tdtt/--databustotticksthreshold"},
        {"-tdw", "--databusthresholdwindow", OPTION_INTEGER, dataBusWindowSize, "dataBusWindowSize",
         "-tdw/--databusthresholdwindow"},
        {"-dnd", "--databusnotificationdelay", OPTION_INTEGER, dataBusNotificationDelay,
         "dataBusNotificationDelay", "-dnd/--databusnotificationdelay"},
        {"-tnr", "--networkrxthreshold", OPTION_INTEGER, networkRxThreshold, "networkRxThreshold",
         "-tnr/--networkrxthreshold"},
        {"-tnt", "--networktxthreshold", OPTION_INTEGER, networkTxThreshold, "networkTxThreshold",
         "-tnt/--networktxthreshold"},
        {"-tnw", "--networkthresholdwindow", OPTION_INTEGER, networkWindowSize, "networkWindowSize",
         "-tnw/--networkthresholdwindow"},
        {"-dnn", "--networknotificationdelay", OPTION_INTEGER, networkNotificationDelay,
         "networkNotificationDelay", "-nnd/--networkotificationdelay"},
        {"-n", "--enablenotifications", OPTION_FLAG, notificationsEnabled, nullptr, nullptr},
        {"-rr", "--enablerocketraidmonitoring", OPTION_FLAG, rocketRAIDMoritoringEnabled, nullptr, nullptr},
        {"-f", "--filename", OPTION_TEXT, manualQLFFilename, nullptr, "-f/--filename"},
        {"-i", "--iterations", OPTION_INTEGER, numberOfMeasurements, "iterations", "-i/--iterations"},
        {"-sh", "--serverhostname", OPTION_TEXT, serverhostname, nullptr, "-sh/--serverhostname"},
        {"-sp", "--serverportnum", OPTION_TEXT, serverportnum, nullptr, "-sp/--serverportnum"},
        // Long form only: every short form that would fit is taken or too like one that is.
        {"--ship-every", "--ship-every", OPTION_INTEGER, shipEveryMinutes, "ship-every", "--ship-every"},
        {"--tls-groups", "--tls-groups", OPTION_TEXT, tlsGroups, nullptr, "--tls-groups"},
        {"--top-processes", "--top-processes", OPTION_INTEGER, topProcesses, "top-processes", "--top-processes"},
    };

    // Once set to RC_ERROR it is never set back. Parsing goes on after a bad value so that one run
    // reports all of them, and good options that follow do not hide the failure.
    RC result = RC_OK;
    // Starts at 1 because argv[0] is the program name. The index moves a second time inside the
    // body when an option takes a value.
    for (int index = 1; index < argc; ++index) {
        // A std::string makes the comparisons below compare characters rather than addresses. The
        // match is exact and case-sensitive: "-v" and "-V" differ, and joined forms such as
        // "--cpuperiod=4" or "-pc4" are not recognized.
        const std::string argument = argv[index];
        const Option* option = nullptr;
        for (const Option& candidate : options) {
            // Version and usage rows have a null setting by design and must be let through. For
            // any other row a null pointer takes the option out of the table: it is then reported
            // as unrecognized instead of being written through.
            if (candidate.setting == nullptr && candidate.kind != OPTION_VERSION && candidate.kind != OPTION_USAGE)
                continue;  // a setting the caller does not take
            if (argument == candidate.shortForm || argument == candidate.longForm) {
                option = &candidate;
                break;
            }
        }
        // Unlike a bad value, this ends the process at once: nothing tells whether the unknown
        // argument was meant to take a value, so the arguments after it could not be read
        // reliably.
        if (option == nullptr) {
            ERROR_LINE(formatText("unrecognized option '%s'\n", argv[index]));
            // A mistyped command line is a failure to a service manager or a script.
            printUsageAndExit(1);
        }

        switch (option->kind) {
            // No break is needed in this case or the next, because version and usage end the
            // process. If either were changed to return, control would fall through into the cases
            // below.
            case OPTION_VERSION:
                version();
            case OPTION_USAGE:
                usage();
            case OPTION_FLAG:
                *static_cast<bool*>(option->setting) = true;
                // Continues the loop over the arguments, past the code that reads a value; the
                // break of the next cases leaves only the switch and goes on to that code.
                continue;
            case OPTION_INTEGER:
            case OPTION_FLOAT:
            case OPTION_TEXT:
                break;
        }

        // True only when the option is the last argument: for "quarld -pc", argc is 2 and index is
        // 1, so 2 >= 2. With nothing left to parse it returns at once, and the check of the TLS
        // groups is skipped.
        if (index + 1 >= argc) {
            ERROR_LINE(std::string("No command line argument following ") + option->missingNames +
                       " option.\nExiting...");
            return RC_ERROR;
        }
        // The next argument is taken whatever it looks like, which lets negative numbers through
        // but also swallows options: "-f -v" sets the file name to "-v", and "-pc -v" fails to
        // convert. The increment keeps the loop from reading the value as an option.
        const std::string value = argv[++index];
        ConversionResult conversion = CONVERSION_OK;
        if (option->kind == OPTION_TEXT) {
            *static_cast<std::string*>(option->setting) = value;
        } else if (option->kind == OPTION_INTEGER) {
            // Only the conversion is checked: "-pc -5" stores -5. Of the integer options,
            // --top-processes alone has its range tested here, further down.
            conversion = convertInteger(value, static_cast<int*>(option->setting));
        } else {
            conversion = convertFloat(value, static_cast<float*>(option->setting));
        }
        // The setting still has its earlier value at this point, since both converters write only
        // on success. Text options always arrive with CONVERSION_OK, so their null parseName is
        // never used.
        if (conversion != CONVERSION_OK) {
            ERROR_LINE(conversionMessage(conversion, option->parseName));
            result = RC_ERROR;
        } else if (option->setting == topProcesses && (*topProcesses < 1 || *topProcesses > MAX_TOP_PROCESSES)) {
            // The row is recognized by the address of its setting, which is never null here, so a
            // null topProcesses cannot match and is not dereferenced. "--top-processes 0" converts
            // but is below 1 and ends here. The message shows the argument as typed, not the
            // converted number.
            ERROR_LINE(formatText("--top-processes takes 1 to %d, not %s", MAX_TOP_PROCESSES, value.c_str()));
            *topProcesses = 0;
            // By now convertInteger has stored the refused number, which is why the setting is put
            // to 0 first; what the caller had in it before is not restored.
            result = RC_ERROR;
        }
    }
    // The groups are tried on a TLS context, which initialises OpenSSL (its
    // configuration file, every cipher and digest: some 3 MB of the library
    // brought into memory). Only when they were given or something will be
    // sent: the default list of a daemon that sends nothing is never used.
    const bool groupsUsed = tlsGroups != nullptr && (*tlsGroups != DEFAULT_TLS_GROUPS ||
                                                     (serverhostname != nullptr && !serverhostname->empty()));
    // This has to wait until all arguments are read, since -sh may come after --tls-groups and
    // decides whether the default list matters. groupsUsed must stand first in the condition: it
    // covers a null tlsGroups and avoids the costly check. Giving the default list explicitly,
    // without a server, counts as not given. A refused list stays in the setting; only the result
    // reports it.
    if (std::string why; groupsUsed && !checkTlsGroups(*tlsGroups, &why)) {
        ERROR_LINE("invalid value for --tls-groups: " + why);
        result = RC_ERROR;
    }
    // RC_OK here means that every argument was recognized, converted and in range where a range is
    // tested, and that the TLS groups were accepted or not needed.
    return result;
}
