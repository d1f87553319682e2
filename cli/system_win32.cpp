// Windows: a port is named by its COM name alone, and there is no port listing or doctor.
#include <iostream>

#include "cli/system.h"

namespace cli {

std::optional<std::wstring> PortEntry(const std::wstring& option) { return option; }

int ListPortsCommand() {
    std::cerr << "quintara-cli: --list-ports is not available on this system\n";
    return kExitUsage;
}

int DoctorCommand(const Options&) {
    std::cerr << "quintara-cli: --doctor is not available on this system\n";
    return kExitUsage;
}

std::vector<DoctorFinding> WhyPortsDidNotOpen(const std::vector<std::wstring>&) { return {}; }

std::vector<DoctorFinding> WhyPortsAreMissing(const std::vector<DoctorPort>&) { return {}; }

std::vector<DoctorFinding> WarningsBeforeRun(const std::vector<std::wstring>&) { return {}; }

}  // namespace cli
