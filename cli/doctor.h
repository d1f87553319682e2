// quintara-cli --doctor: a pre-flight check of this computer before a station tests on it. It
// says in plain words what would keep a run from passing that is not the DUT's fault, and how to
// fix it. It looks and never touches: no port is opened (opening a tty raises its DTR and RTS),
// no USB device is claimed. A remote port ("rfc2217://HOST:PORT") is the exception: it can only be
// checked by connecting to its server (doctor_remote.h).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cli {

// A port the station means to use and the part it plays ("DUT", "partner", "Y-cable").
struct DoctorPort {
    std::string role;
    std::wstring name;  // as --dut and friends take it: a COM name, a device path or a remote name
};

struct DoctorRequest {
    // The ports to check; empty: every port the port lists know.
    std::vector<DoctorPort> ports;
};

// One problem found: what is wrong, in plain words, and what to do about it.
struct DoctorFinding {
    std::string problem;
    std::string fix;
};

// Runs every check, prints one line per check passed ("ok: ...") and per problem ("problem: ..."
// with its "  fix: ..." line), and returns the findings; none when nothing stands in the way. What
// a check cannot see for itself (the processes of other users) is an "unknown: ..." line with its
// fix, and no finding.
// On Linux the checks are, for each port: that it is there, that this user may read and write it,
// that it is no pseudo-terminal (which has no modem lines), and that no other process holds it;
// then that no ModemManager would probe the ports, that no brltty takes CH340 or CP210x ports, that
// no two ports share a /dev/serial/by-id name, that the DUT is not on cdc_acm (whose CTS is always
// on), and that a bridge with the build-constant USB IDs is present with a /dev/bus/usb node this
// user may read and write, in the group the package's udev rule gives it. A remote port is checked
// for a server that answers, speaks RFC 2217 and has no other client on the port; when every port
// is remote, no bridge is looked for on this computer's USB bus. Last, for each port, its driver's
// rows of the driver table ("driver: ..." lines, no findings).
std::vector<DoctorFinding> RunDoctor(const DoctorRequest& request, std::ostream& out);

// The checks of the ports alone (present, accessible, not held by another process, not a
// pseudo-terminal; a remote port's server), printing nothing: why a run could not open its ports.
std::vector<DoctorFinding> CheckPortsOf(const DoctorRequest& request);

// What a run on these ports can start with but not pass, printing nothing: a DUT on cdc_acm.
std::vector<DoctorFinding> CheckBeforeRun(const DoctorRequest& request);

}  // namespace cli
