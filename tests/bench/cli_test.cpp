// quintara-cli as a station runs it: its exit codes and what it prints.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/run_cli.h"

namespace {

using clitest::Outcome;
using clitest::RunCli;

// Gives the last line that holds any text, so trailing newlines don't count. For "a\nb\n\n" the
// last character that is no newline is at 2 and the newline before it at 1, which yields "b".
std::string LastLine(const std::string& output) {
    const std::size_t end = output.find_last_not_of('\n');
    // Output that is empty or holds newlines only has no last line; returning here keeps npos out
    // of the length arithmetic below.
    if (end == std::string::npos) return "";
    // The search runs backwards from a character that is no newline, so it finds the break just
    // before the last line, or npos when the output is a single line.
    const std::size_t start = output.rfind('\n', end);
    // With no break found the line starts at 0, otherwise one past the break. `end` is the index
    // of the last character, hence the + 1 in the length: "ok\n" has end 1 and gives substr(0, 2).
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// One run of the program and what it must show. The rows below fill it by position, so a field
// added or moved in the middle shifts the values of every row. The exit code is compared in each
// case; the texts only when they are not empty.
struct CliCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    std::string arguments;
    // In the rows below, 0 goes with a pass or the help, 1 with a failed sequence or wire check, 2
    // with refused arguments or a refused bench, and 3 with a report folder that does not exist.
    int exitCode;
    // Compared whole, not as a part, so a row whose final line carries a varying figure leaves
    // this empty and uses the texts below.
    std::string lastLine;  // empty: not checked
    // May span lines: a text with "\n" inside it also proves that two lines follow each other
    // directly.
    std::string mentions;  // a text the output must hold; empty: not checked
    // Searched from the start of the output again, so the order of the two texts is not checked.
    // The clamped-rate row uses the pair to leave the measured rate open: one text ends in "57",
    // the other begins at "baud where".
    std::string mentionsToo = "";  // another; empty: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CliCase;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class Cli : public ::testing::TestWithParam<CliCase> {};

// The checks are all EXPECT, so a wrong exit code does not hide a wrong text in the same run.
TEST_P(Cli, ExitsAndReportsAsDocumented) {
    const CliCase& c = GetParam();
    const Outcome outcome = RunCli(c.arguments);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    if (!c.lastLine.empty()) {
        EXPECT_EQ(LastLine(outcome.output), c.lastLine);
    }
    // The braces copy both strings into a list that lives as long as the loop.
    for (const std::string& text : {c.mentions, c.mentionsToo}) {
        if (!text.empty()) {
            EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
        }
    }
}

const std::string kBenches = QUINTARA_BENCHES_DIR;

// To add a case, add a row: the lambda at the end takes the test's name from it.
INSTANTIATE_TEST_SUITE_P(
    Runs, Cli,
    ::testing::Values(
        CliCase{"DefaultBenchPasses", "--virtual-bench", 0, "All Test has completed Successfully...",
                "baud 100% | data   7%"},
        CliCase{"LoopbackPasses", "--virtual-bench --loopback", 0, "All Test has completed Successfully...", ""},
        CliCase{"ConfigMemoryPasses", "--virtual-bench --config-memory", 0, "All Test has completed Successfully...",
                "memory 100% | Completed Configuration Memory Test..."},
        CliCase{"AFaultFails", "--virtual-bench " + kBenches + "/no-wire.json", 1,
                "DUT Failed Baud Rate Test Procedures", ""},
        CliCase{"ABrokenBenchIsRefused", "--virtual-bench " + kBenches + "/README.md", 2, "", "README.md:1:"},
        CliCase{"AMissingBenchIsRefused", "--virtual-bench /nonexistent/bench.json", 2, "", "/nonexistent/bench.json"},
        CliCase{"APortNotOnTheBench", "--virtual-bench --dut COM9", 2, "", "COM9 is not among the ports (COM1, COM2, COM3, COM4)"},
        CliCase{"ARemotePortOnTheBench", "--virtual-bench --dut rfc2217://127.0.0.1:7000", 2, "",
                "rfc2217://127.0.0.1:7000 is a remote port, and the virtual bench has none"},
        CliCase{"AMalformedRemotePort", "--dut rfc2217://127.0.0.1 --loopback", 2, "",
                "rfc2217://127.0.0.1 is no remote port name (no port after the host)"},
        CliCase{"AnUnknownOption", "--fast", 2, "", "unknown option --fast"},
        CliCase{"AnOptionWithoutItsValue", "--virtual-bench --dut", 2, "", "--dut needs a port name"},
        CliCase{"AWaitOutOfRange", "--wait-for-ports=0", 2, "", "--wait-for-ports= needs a number of seconds"},
        CliCase{"AWaitForTheBenchsPorts", "--virtual-bench --wait-for-ports", 2, "",
                "--wait-for-ports waits for this computer's ports"},
        // The wire check: the default bench shows every rate and framing; a DUT that keeps 8N1, or
        // clamps a rate, passes the dialog behind its loopback plug and fails on the wire.
        CliCase{"WireCheckPassesOnTheDefaultBench", "--virtual-bench --wire-check", 0,
                "wire check passed: every rate and framing shown on the wire (14 blocks)",
                "All Test has completed Successfully..."},
        CliCase{"WireCheckCatchesAnIgnoredFraming", "--virtual-bench " + kBenches + "/dut-ignores-framing.json --loopback --wire-check",
                1, "", "\nAll Test has completed Successfully...\nwire check failed: ",
                "8 data bits, even parity, 1 stop bit at 115200 baud: failed: the DUT sent 10 bits a character where "
                "8 data bits, even parity, 1 stop bit needs 11"},
        CliCase{"WireCheckCatchesAClampedRate", "--virtual-bench " + kBenches + "/dut-clamps-rate.json --loopback --wire-check",
                1, "", "\nAll Test has completed Successfully...\nwire check failed: 115200 baud: the DUT sent at 57",
                "baud where 115200 was asked"},
        CliCase{"WireCheckWithTheDoctor", "--wire-check --doctor", 2, "", "--wire-check times a run's ports, and --doctor runs none"},
        CliCase{"WireCheckWithTheListOfPorts", "--list-ports --wire-check", 2, "",
                "--wire-check times a run's ports, and --list-ports runs none"},
        CliCase{"Help", "--help", 0, "", "usage: quintara-cli"},
        CliCase{"HelpTellsTheExitCodes", "--help", 0, "", "3 the environment is not ready"},
        // Repeating: every sequence runs and counts; --until-fail stops at the first failure.
        CliCase{"RepeatedFailures", "--virtual-bench " + kBenches + "/no-wire.json --repeat 3", 1,
                "3 sequences: 0 passed, 3 failed (sequences 1, 2, 3)", "sequence 2: failed: DUT Failed Baud Rate Test"},
        // The configuration check restarts the bridges: the next sequence waits for the DUT's port
        // to be back and selects it again, and a port that stays away fails its sequence.
        CliCase{"ConfigMemoryRepeatsOnAGoodDut", "--virtual-bench --config-memory --repeat 3", 0,
                "3 sequences: 3 passed, 0 failed", "waiting up to 30 s for COM1 to come back"},
        CliCase{"APortThatDoesNotComeBackFailsItsSequence",
                "--virtual-bench " + kBenches + "/config-bridge-returns-late.json --config-memory --repeat 2", 1,
                "2 sequences: 1 passed, 1 failed (sequence 2)", "sequence 2: failed: Device 1 or Device 2 isn't present"},
        // A DUT pulled out mid-run fails its port at once and leaves the lists only a moment later:
        // the next sequence waits for it to come back, and passes.
        CliCase{"ADutUnpluggedMidRunIsWaitedFor",
                "--virtual-bench " + kBenches + "/dut-unplugged-mid-run.json --repeat 2", 1,
                "2 sequences: 1 passed, 1 failed (sequence 1)", "waiting up to 30 s for COM1 to come back",
                "sequence 1: failed: DUT Failed Baud Rate Test Procedures"},
        CliCase{"ALoopbackDutUnpluggedMidRunIsWaitedFor",
                "--virtual-bench " + kBenches + "/dut-unplugged-mid-run.json --loopback --repeat 2", 1,
                "2 sequences: 1 passed, 1 failed (sequence 1)", "waiting up to 30 s for COM4 to come back",
                "sequence 1: failed: DUT Failed Baud Rate Test Procedures"},
        CliCase{"UntilFailStops", "--virtual-bench " + kBenches + "/no-wire.json --repeat 5 --until-fail", 1,
                "1 sequence: 0 passed, 1 failed (sequence 1)", ""},
        CliCase{"ARepeatOfZero", "--virtual-bench --repeat 0", 2, "", "--repeat needs a count from 1 to 1000000"},
        CliCase{"ARepeatThatIsNoNumber", "--virtual-bench --repeat 3x", 2, "", "--repeat needs a count"},
        CliCase{"AReportWithoutItsFile", "--virtual-bench --report", 2, "", "--report needs a file name"},
        CliCase{"AReportInAMissingFolder", "--virtual-bench --report /nonexistent/r.json", 3, "",
                "the folder /nonexistent of the report does not exist"},
        CliCase{"DoctorOnABench", "--doctor --virtual-bench", 2, "", "--doctor checks this computer"}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

}  // namespace
