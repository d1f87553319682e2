// Linux: device paths, the port listing and the doctor.
#include <iostream>

#include "cli/linuxports.h"
#include "cli/system.h"

namespace cli {

std::optional<std::wstring> PortEntry(const std::wstring& option) { return PortEntryFor(option); }

int ListPortsCommand() {
    ListPorts(std::cout);
    return kExitPassed;
}

int DoctorCommand(const Options& options) {
    DoctorRequest request;
    auto add = [&](const char* role, const std::wstring& name) {
        // Options not given are left out, so with none at all the request stays empty, which asks
        // for every port.
        if (!name.empty()) request.ports.push_back({role, name});
    };
    add("DUT", options.dut);
    add("partner", options.partner);
    add("Y-cable", options.yCablePort);
    const std::vector<DoctorFinding> findings = RunDoctor(request, std::cout);
    // Any finding at all gives exit code 3.
    return findings.empty() ? kExitPassed : kExitNotReady;
}

namespace {

// The ports a run used, in the roles of their places.
DoctorRequest RequestFor(const std::vector<std::wstring>& used) {
    DoctorRequest request;
    static const char* const kRoles[] = {"DUT", "partner", "Y-cable"};
    // The place in the list decides the role, so a caller must keep the order: the second name is
    // always the partner. The limit of 3 keeps i inside kRoles; further names are dropped.
    for (std::size_t i = 0; i < used.size() && i < 3; ++i) request.ports.push_back({kRoles[i], used[i]});
    return request;
}

}  // namespace

std::vector<DoctorFinding> WhyPortsDidNotOpen(const std::vector<std::wstring>& used) {
    return CheckPortsOf(RequestFor(used));
}

std::vector<DoctorFinding> WhyPortsAreMissing(const std::vector<DoctorPort>& ports) {
    // These ports already carry their roles, so they go in as they are, without RequestFor.
    return CheckPortsOf(DoctorRequest{ports});
}

std::vector<DoctorFinding> WarningsBeforeRun(const std::vector<std::wstring>& used) {
    return CheckBeforeRun(RequestFor(used));
}

}  // namespace cli
