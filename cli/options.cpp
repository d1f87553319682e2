// quintara-cli's command line.
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

#include "platform/afx/cstring.h"
#include "startup/version.h"

namespace cli {

namespace {

// Builds the help text anew at each call. The waits are spliced in from the constants in
// options.h, so changing kPortReturnWait or kPortSettleWait changes the help with it. Limits that
// stand as plain words in the text have to be kept in step with the code by hand. ParseOptions
// prints it on standard output when help is asked for, and UsageError on standard error.
std::string Usage() {
    // The bare number, 30 for the present constant; the text around it supplies the unit. It is
    // used twice, for --repeat and for the default of --wait-for-ports.
    const std::string portReturnWait = std::to_string(kPortReturnWait.count());
    return
        "usage: quintara-cli [--virtual-bench [FILE]] [--dut PORT] [--partner PORT]\n"
        "                    [--y-cable-port PORT] [--loopback] [--y-cable] [--config-memory]\n"
        "                    [--wire-check] [--report FILE] [--events] [--repeat N] [--until-fail]\n"
        "                    [--wait-for-ports[=SECONDS]] [--list-ports] [--doctor]\n"
        "                    [--help] [--version]\n"
        "\n"
        "Runs the whole test sequence of the Halvern Serial Port Test Utility and shows its\n"
        "progress.\n"
        "\n"
        "  --virtual-bench [FILE]  run on a virtual bench: the built-in default bench, or the\n"
        "                          bench file FILE (see benches/README.md)\n"
        "  --dut PORT              the port of Device 1, the device under test: a COM name\n"
        "                          (e.g. COM34) or a device path (/dev/ttyUSB1, a\n"
        "                          /dev/serial/by-id/ name, a pty), or a remote port on an\n"
        "                          RFC 2217 server: rfc2217://HOST:PORT (IPv6 in brackets)\n"
        "  --partner PORT          the port of Device 2\n"
        "  --y-cable-port PORT     the port of the Y Cable Device\n"
        "  --loopback              the DUT has a loopback plug; no partner port is used\n"
        "  --y-cable               add the Y-cable check of DCD and RI\n"
        "  --config-memory         add the check of the bridge's configuration memory\n"
        "  --wire-check            after each sequence that passes, time on the wire what the\n"
        "                          read-back cannot show: a block at each of the seven rates and\n"
        "                          at each framing of the data stages, sent by the DUT and timed\n"
        "                          where it is received; a failure fails the run (exit 1), and a\n"
        "                          port with no line timing (a pty) says \"not shown\"\n"
        "  --report FILE           write what every run did to FILE: JUnit XML when FILE ends in\n"
        "                          .xml, JSON otherwise; rewritten whole after every sequence,\n"
        "                          never left half written; may be given more than once\n"
        "  --events                print each fact of the runs as one line of JSON on standard\n"
        "                          output while they go; the progress goes to standard error\n"
        "  --repeat N              run the sequence N times, then sum up passes and failures;\n"
        "                          between sequences, wait up to " + portReturnWait + " s for each port to be\n"
        "                          back in the lists (with --config-memory and after a failed\n"
        "                          sequence, for the lists to hold still " + std::to_string(kPortSettleWait.count()) + " s too: the\n"
        "                          check restarts the bridges, and a port that failed may be\n"
        "                          leaving), or that sequence fails as its port is missing\n"
        "  --until-fail            stop repeating at the first failure (with no --repeat: repeat\n"
        "                          until a sequence fails)\n"
        "  --wait-for-ports[=SECONDS]\n"
        "                          wait up to SECONDS (default " + portReturnWait + ") for the ports given that\n"
        "                          this computer does not have yet, then start; without it a\n"
        "                          port given that is not there ends the run at once (exit 3)\n"
        "  --list-ports            list the serial ports with their COM names and devices\n"
        "  --doctor                check this computer before a run: port permissions, ports\n"
        "                          held by other programs, a modem manager, pseudo-terminals,\n"
        "                          the bridge's USB device (the ports given, else every port)\n"
        "  --help                  show this text\n"
        "  --version               print the program's name and version\n"
        "\n"
        "Exit codes: 0 every sequence passed (--doctor: all is well); 1 a check failed; 2 bad\n"
        "usage; 3 the environment is not ready (what --doctor finds; a report that cannot be\n"
        "written); 130 and 143 stopped by SIGINT and SIGTERM: the running sequence is paused\n"
        "and ends as interrupted, the reports are written (a second signal ends at once).\n"
        "\n"
        "A sequence that has not ended within the longest time its ticked stages can take\n"
        "(every wait of every run running out, with the bridges on the bus: over an hour) is\n"
        "ended as a hang.\n"
        "\n"
        "On a virtual bench, ports not given are the bench's roles (with --loopback the DUT is\n"
        "the bench's loopback port); otherwise the dialog's default selections stand.\n"
        "Without --virtual-bench the test runs on this computer's serial ports. Linux names them\n"
        "by a fixed rule: ttyS<k> is COM<k+1>, ttyUSB<k> COM<k+33>, ttyACM<k> COM<k+97>.\n";
}

// Returns the exit code as well as printing, so that ParseOptions can report and leave in one
// statement. The message comes first, with the usage text after a blank line.
int UsageError(const std::string& message) {
    std::cerr << "quintara-cli: " << message << "\n\n" << Usage();
    return kExitUsage;
}

// A count of sequences: digits only, from 1 to a million.
std::optional<unsigned long> ParseCount(const std::string& text) {
    // These checks must come before std::stoul, which skips leading blanks, takes a sign and stops
    // quietly at the first non-digit: "12x" would count as 12. Seven digits at most also keep it
    // from throwing on overflow. Leading zeros use up the length: "0000005" is 5, but "00000005"
    // is refused.
    if (text.empty() || text.size() > 7 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long count = std::stoul(text);
    // Seven digits still allow 9999999, so the upper limit needs its own test. Zero is refused
    // because a repeat of 0 means no limit in Options.
    if (count == 0 || count > 1000000) return std::nullopt;
    return count;
}

// A wait in whole seconds: digits only, from 1 to an hour.
std::optional<std::chrono::seconds> ParseSeconds(const std::string& text) {
    // Four digits are enough for 3600 and always fit an int, so std::stoi cannot throw. An empty
    // text arrives here from "--wait-for-ports=" with nothing after the sign.
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int seconds = std::stoi(text);
    // Zero is refused because waitForPorts uses 0 for not waiting at all; 3601 to 9999 pass the
    // length check and are stopped here.
    if (seconds == 0 || seconds > 3600) return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace

// Looks at the last four characters only: "Run.XML" is true and "run.xml.json" is false.
bool EndsWithXml(const std::string& path) {
    // Without this, size() - 4 would wrap round for a shorter path and substr would throw.
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
    return end == ".xml";
}

// Parses the command line; an exit code when the program should end at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
    // Answered before anything else is read, wherever they stand: no option's value begins with
    // "--", so neither can be one.
    for (int i = 1; i < argc; ++i) {
        // This pass checks no other argument, so "--bogus --help" prints the help and returns 0
        // rather than a usage error. When both options are given, the one that stands first is
        // answered.
        if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << Usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "quintara-cli " << QuintaraVersion << "\n";
            return 0;
        }
    }
    // Fills `options` as it goes, so after an exit code it may be partly filled. A single-valued
    // option given twice keeps its last value, while each --report adds a file.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value. It moves the loop's own i onto that
        // argument, so the loop's ++i then steps past it: in "--dut COM34 --y-cable" the next
        // option read is --y-cable. When the value is absent or begins with "--", i and `into`
        // stay as they were.
        auto value = [&](std::wstring& into) -> bool {
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return false;
            into = platform::afx::FromUtf8(argv[++i]);
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage();
            return 0;
        } else if (arg == "--virtual-bench") {
            options.virtualBench = true;
            // The file is optional, so a following "--" option is left for the next turn and
            // benchFile keeps its value; anything else is taken as the file.
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) options.benchFile = argv[++i];
        } else if (arg == "--dut") {
            if (!value(options.dut)) return UsageError("--dut needs a port name");
        } else if (arg == "--partner") {
            if (!value(options.partner)) return UsageError("--partner needs a port name");
        } else if (arg == "--y-cable-port") {
            if (!value(options.yCablePort)) return UsageError("--y-cable-port needs a port name");
        } else if (arg == "--loopback") {
            options.loopback = true;
        } else if (arg == "--y-cable") {
            options.yCable = true;
        } else if (arg == "--wire-check") {
            options.wireCheck = true;
        } else if (arg == "--list-ports") {
            options.listPorts = true;
        } else if (arg == "--config-memory") {
            options.configMemory = true;
        } else if (arg == "--doctor") {
            options.doctor = true;
        } else if (arg == "--report") {
            // The same test as in `value`, written out because report names are kept as narrow
            // strings, just as given.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return UsageError("--report needs a file name");
            options.reportFiles.push_back(argv[++i]);
        } else if (arg == "--events") {
            options.events = true;
        } else if (arg == "--repeat") {
            // Needs no test for "--": ParseCount refuses whatever is not all digits, so "--repeat
            // --events" ends in the same message as a missing count.
            const std::optional<unsigned long> count = i + 1 < argc ? ParseCount(argv[i + 1]) : std::nullopt;
            if (!count) return UsageError("--repeat needs a count from 1 to 1000000");
            ++i;
            options.repeat = *count;
            // Recorded apart from the count, since "--repeat 1" looks just like the default of 1.
            options.repeatGiven = true;
        } else if (arg == "--until-fail") {
            options.untilFail = true;
        } else if (arg == "--wait-for-ports") {
            // Only the form with "=" carries a number. In "--wait-for-ports 10" the 10 is read as
            // an argument of its own and refused as an unknown option.
            options.waitForPorts = kPortReturnWait;
        } else if (arg.rfind("--wait-for-ports=", 0) == 0) {
            const std::optional<std::chrono::seconds> wait = ParseSeconds(arg.substr(std::strlen("--wait-for-ports=")));
            if (!wait) return UsageError("--wait-for-ports= needs a number of seconds from 1 to 3600");
            options.waitForPorts = *wait;
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    // Settled after the loop so that the order of the two options does not matter: "--until-fail
    // --repeat 5" stays at 5, and --until-fail alone becomes 0, no limit.
    if (options.untilFail && !options.repeatGiven) options.repeat = 0;
    // The conflicts are also checked once everything is read, so they are found in either order;
    // only the first one found is reported.
    if (options.doctor && options.virtualBench) return UsageError("--doctor checks this computer, not a virtual bench");
    if (options.waitForPorts.count() > 0 && options.virtualBench)
        return UsageError("--wait-for-ports waits for this computer's ports, and a virtual bench has all of its own");
    if (options.doctor && options.listPorts) return UsageError("--doctor and --list-ports are two separate jobs");
    // Both cannot be set here, because the check above has already refused that pair, so the
    // message names the one that was given.
    if (options.wireCheck && (options.doctor || options.listPorts))
        return UsageError(std::string("--wire-check times a run's ports, and ") + (options.doctor ? "--doctor" : "--list-ports") +
                          " runs none");
    return std::nullopt;
}

}  // namespace cli
