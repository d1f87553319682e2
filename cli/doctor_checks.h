// The pre-flight check's pieces, with what they look at as parameters: the /proc tree, the user
// whose access counts, the udev rules folders. RunDoctor(request, out) is RunDoctor with the computer's own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/doctor.h"
#include "cli/doctor_report.h"
#include "cli/linuxports.h"
#include "platform/comm/rfc2217.h"

namespace cli::doctor {

// Where the checks look.
struct Surroundings {
    std::string procRoot = "/proc";  // the processes: holders of the ports, a modem manager
    // Whose access to the device files counts; nullopt: this process's, as access() sees it. A
    // user given is judged by the permission bits alone (a test runs as root, who may do anything).
    std::optional<UserIds> user;
    platform::comm::Rfc2217Timing remoteTiming;  // the bounds of a remote port's probe
    // udev's rules folders, the one that overrides the others first: where the package's rule and
    // a braille driver's rules are looked for.
    std::vector<std::string> udevRulesDirs{"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
};

// A port to check, as the station names it.
struct Port {
    std::string label;             // "DUT COM34 (/dev/ttyUSB1)", "/dev/pts/3"
    std::string path;              // the device file
    bool present = false;          // in the port lists (a COM name) or there (a device path)
    std::string usbVendorProduct;  // "1a2b:3c4d" of the port's USB device; empty when not known
    std::wstring remoteName{};     // "rfc2217://HOST:PORT" of a remote port; empty for a local one
    std::string role{};            // "DUT", "partner", "Y-cable"; empty when the station named no ports
    // What udev says of a local port (platform::devices::TtyPort); empty when it says nothing.
    std::string byIdPath{};
    std::string byPathPath{};
    std::string udevSerial{};
    std::string usbInterface{};
    std::string usbDriver{};
};

// Whether a device file is a pseudo-terminal, from its stat() mode and device number and the
// path it resolves to: a Unix98 pty slave (majors 136..143), /dev/ptmx (5:2), a BSD pty slave
// (major 3), or anything under /dev/pts.
bool IsPseudoTerminal(mode_t mode, dev_t device, std::string_view resolvedPath);

// The pids of the processes under `procRoot` whose comm is "ModemManager".
std::vector<std::string> ModemManagerPids(const std::string& procRoot);

// The pids of the processes under `procRoot` whose comm is `name`, in pid order.
std::vector<std::string> PidsNamed(const std::string& procRoot, const std::string& name);

// The ports the request names, or every port the port lists know when it names none.
std::vector<Port> PortsToCheck(const DoctorRequest& request);

// The path of the package's udev rule (60-quintara.rules) in the first of `around`'s rules folders
// that has one; nullopt when none has.
std::optional<std::string> PackageRuleFile(const Surroundings& around);

// Presence, access, pseudo-terminal and holders of one port. Where processes of other users
// cannot be seen, an "unknown:" line says so instead of "no other process holds it open". A remote
// port is probed instead (doctor_remote.h).
void CheckPort(const Port& port, const Surroundings& around, Report& report);

// A modem manager that would probe the ports: a problem when one runs and any port is a ttyUSB or
// ttyACM port, or when there is no port yet (the DUT's will be one as it appears). With the
// package's udev rule installed, the bridge's ttys are kept from it already.
void CheckModemManager(const std::vector<Port>& ports, const Surroundings& around, Report& report);

// brltty, which takes CH340 and CP210x converters for braille displays and their ttys away: a
// problem when it runs, or when its udev rules are present and name the USB IDs of a port or of the
// bridge, or a port is a CH340 or CP210x one; a note when its rules name none of those.
void CheckBrltty(const std::vector<Port>& ports, const Surroundings& around, Report& report);

// Ports of different devices that udev gives the same /dev/serial/by-id name (the same serial
// number), which then names only one of them: a problem naming each one's by-path link instead.
// `ports` are every port there is, since a by-id name the station uses may be any of them.
void CheckByIdNames(const std::vector<Port>& ports, Report& report);

// A DUT on cdc_acm, which reports CTS always on, so that the Flow Control stage cannot pass: a
// problem for a port in the DUT's role, a note for a port in no role. Nothing is said otherwise.
void CheckCdcAcm(const std::vector<Port>& ports, Report& report);

// For each port, its driver's rows of the driver table (journal/driver_table.h), one "driver:"
// line each: what a run's read-back proves there and what it cannot. A local port's driver is
// read from sysfs (platform::posix::ReadAdapterFacts); a remote port has the remote layer's row;
// a port whose driver the system does not name, or the table does not know, says that read-back
// is all there is. No finding: the run is still passed or failed on the dialog's rule.
void CheckDriverRows(const std::vector<Port>& ports, Report& report);

// The USB devices with the bridge's build-constant IDs: that there is one, and that the user may
// read and write its /dev/bus/usb node, and that the node lets the group BridgeDeviceGroup in as
// the package's udev rule makes it (0660); the fix for a node the rule has not reached depends on
// whether the rule is in a rules folder. RunDoctor leaves it out when every port is remote: the
// bridges are then at the rack, on another computer's bus.
void CheckBridges(const Surroundings& around, Report& report);

std::vector<DoctorFinding> RunDoctor(const DoctorRequest& request, const Surroundings& around, std::ostream& out);

}  // namespace cli::doctor
