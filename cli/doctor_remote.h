// The pre-flight check of a remote port ("rfc2217://HOST:PORT"): that its server answers, speaks
// the COM-PORT-OPTION and lets this station have the port. The same on every system: it only
// connects, through the remote port layer's own probe.
//
// Unlike the checks of local ports it does connect: a server opens its serial device for the
// moment of the probe (ser2net raises DTR and RTS on it), and a server set to kick an old user
// off (kickolduser) takes the port from a client that holds it.
#pragma once

#include <string>
#include <string_view>

#include "cli/doctor_report.h"
#include "platform/comm/rfc2217.h"

namespace cli::doctor {

// Whether a station names `name` as a remote port.
bool IsRemotePort(std::wstring_view name);

// Probes the remote port `name` and reports, under `label` ("DUT rfc2217://rack:4001"), that its
// name is well formed, that a server answers there, that it speaks COM-PORT-OPTION and that no
// other client holds the port, or the problem with its fix.
void CheckRemotePort(const std::string& label, std::wstring_view name, Report& report,
                     const platform::comm::Rfc2217Timing& timing = {});

// The same, with what the probe found already in hand: how each finding reads.
void ReportRemoteProbe(const std::string& label, std::wstring_view name, const platform::comm::RemoteProbe& probe,
                       Report& report);

}  // namespace cli::doctor
