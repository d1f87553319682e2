// quintara-cli's command line: its options, its usage text and its exit codes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// The exit codes.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotReady = 3;

// How long the runner waits between sequences for a port to come back in the lists: a bridge
// that the configuration check restarted is off the bus for a few seconds.
inline constexpr std::chrono::seconds kPortReturnWait{30};
// How long the lists must hold still before a sequence after the configuration check (a
// restarted bridge answers its request first and leaves the bus a moment later) and after a
// failed sequence (a device that has left fails its port at once; its removal reaches the lists
// a moment later: measured under Linux's ftdi_sio and udev).
inline constexpr std::chrono::seconds kPortSettleWait{2};

// What the command line asks for.
struct Options {
    bool virtualBench = false;
    std::string benchFile;  // empty: the built-in default bench
    std::wstring dut, partner, yCablePort;
    bool loopback = false;
    bool yCable = false;
    bool configMemory = false;
    bool wireCheck = false;  // time the framings and rates on the wire after each passing sequence
    bool listPorts = false;
    bool doctor = false;
    std::vector<std::string> reportFiles;
    bool events = false;
    unsigned long repeat = 1;  // sequences to run; 0 with untilFail: no limit
    bool repeatGiven = false;
    bool untilFail = false;
    // How long to wait at the start for the ports named on the command line that this computer
    // does not have yet (a DUT still being plugged in, a bridge still restarting); 0: not at all.
    std::chrono::seconds waitForPorts{0};
};

// Parses the command line into `options`; an exit code when the program should end at once:
// 0 after --help or --version (the usage text, or the name and version, on standard output;
// either is answered first, wherever it stands), kExitUsage after bad usage (what is wrong and
// the usage text on standard error). argv[0] is the program's name and is not read.
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

// Whether a report file is written as JUnit XML: its name ends in .xml, in any case.
bool EndsWithXml(const std::string& path);

}  // namespace cli
