// What quintara-cli does with this computer's own ports that depends on its system: naming a port
// by its device path, --list-ports, --doctor, and why a run could not open its ports. One file
// per system, chosen by the build: system_linux.cpp, system_win32.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/doctor.h"
#include "cli/options.h"

namespace cli {

// The entry a port option names in the port lists (a device path may stand for a COM name);
// nullopt when the option names no port at all.
std::optional<std::wstring> PortEntry(const std::wstring& option);

// --list-ports: prints every port of this computer; its exit code.
int ListPortsCommand();

// --doctor: asks the doctor about the ports the options give (every port when none); its exit
// code.
int DoctorCommand(const Options& options);

// Why the ports a run used (DUT, partner, Y-cable port, in that order) could not be opened, as
// far as this system lets us see; none when nothing is seen.
std::vector<DoctorFinding> WhyPortsDidNotOpen(const std::vector<std::wstring>& used);

// What the doctor says of ports given on the command line that the port lists do not have: that
// each is not there, with its fix; none when this system's doctor sees nothing.
std::vector<DoctorFinding> WhyPortsAreMissing(const std::vector<DoctorPort>& ports);

// What a run on these ports (DUT, partner, Y-cable port) can start but not pass, to be said before
// it starts: a DUT on cdc_acm; none when nothing is seen.
std::vector<DoctorFinding> WarningsBeforeRun(const std::vector<std::wstring>& used);

}  // namespace cli
