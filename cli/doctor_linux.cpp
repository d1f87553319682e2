/*
 * Looks for whatever on a Linux computer would keep a run from passing, reading the port lists,
 * /proc, udev, sysfs and the permission bits of device nodes. The names a station gives are first
 * resolved into Port records with path, presence, role and udev facts, and the port checks then
 * work from those records without resolving the names again. The checks write into one Report,
 * which prints a line as each is reached and collects the findings that become the result. The
 * full check runs them in a fixed order, ports first and driver rows last. The two smaller entry
 * points reuse single checks with a Report whose printed lines are thrown away.
 */
#include <dirent.h>
#include <grp.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "bridge/bridgeconstants.h"
#include "cli/doctor.h"
#include "cli/doctor_checks.h"
#include "cli/doctor_remote.h"
#include "cli/linuxports.h"
#include "journal/driver_table.h"
#include "platform/afx/cstring.h"
#include "platform/devices/posix.h"
#include "platform/posix/holders.h"
#include "platform/posix/ttyadapter.h"
#include "platform/posix/ttynames.h"

namespace cli {
namespace doctor {
namespace {

// stat() follows links, so a /dev/serial/by-id link whose target has gone counts as absent. Any
// other failure of stat() also reads as absent.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A 16-bit ID always gives four digits, so 0x0403 becomes "0403". The lower case and the leading
// zeros matter: IDs are compared as text throughout the checks.
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);  // as sysfs and lsusb write IDs
    return text;
}

// Built on the first call and shared by reference afterwards. The "vvvv:pppp" form is the one the
// ID sets of the checks hold and RulesName splits at its colon.
const std::string& BridgeIds() {
    static const std::string ids = Hex4(BRIDGE_VENDOR_ID) + ":" + Hex4(BRIDGE_PRODUCT_ID);
    return ids;
}

// The separator goes in only once there is text before it, so an empty list gives an empty string
// and a single item stands alone.
std::string Joined(const std::vector<std::string>& items, const std::string& between) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : between) + item;
    return text;
}

// "ttyUSB1" of a port, through its links (a /dev/serial/by-id name).
std::string TtyNameOf(const Port& port) {
    // A link such as /dev/serial/by-id/... resolves to /dev/ttyUSB1 and gives "ttyUSB1". Without a
    // slash rfind() returns npos, and npos + 1 wraps to 0, so the whole text is kept.
    const std::string path = RealPath(port.path);
    return path.substr(path.rfind('/') + 1);
}

// Judged by the kernel's name behind the links, so a by-id name of a ttyUSB port counts too.
// rfind() with position 0 matches at the start only, which makes it a prefix test.
bool ModemManagerProbes(const Port& port) {
    const std::string tty = TtyNameOf(port);
    return tty.rfind("ttyUSB", 0) == 0 || tty.rfind("ttyACM", 0) == 0;
}

// The mask drops the file-type bits and keeps the permission, set-ID and sticky bits: a character
// device with st_mode 020660 gives "0660".
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The files of a folder whose names hold `part` and end in ".rules", in name order.
std::vector<std::string> RulesFilesIn(const std::string& folder, const std::string& part) {
    // A folder that cannot be opened gives the same empty list as one without such files, so a
    // system lacking one of the rules folders needs no special case.
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The size test leaves out a file called just ".rules", which has no name before the
        // ending.
        if (name.size() > 6 && name.ends_with(".rules") && name.find(part) != std::string::npos)
            files.push_back(folder + "/" + name);
    }
    closedir(dir);
    // readdir() returns entries in no set order; sorting keeps the list of files in the report the
    // same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// Whether a udev rules text names USB device `ids` ("1a86:7523"): brltty's rules match
// ENV{PRODUCT}=="1a86/7523/*" (hex without leading zeros), others ATTRS{idVendor} and
// ATTRS{idProduct} on one line, and brltty's generated lists say "1A86:7523" in a comment.
bool RulesName(const std::string& text, const std::string& ids) {
    // `ids` must hold a colon and be in lower case already, since only the rules text is lowered
    // below.
    const std::string vendor = ids.substr(0, ids.find(':')), product = ids.substr(ids.find(':') + 1);
    // Takes off leading zeros as udev's PRODUCT value does: "0403" becomes "403". An ID of all
    // zeros keeps one digit, "0".
    auto bare = [](const std::string& hex) {
        const std::size_t first = hex.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : hex.substr(first);
    };
    std::istringstream lines(text);
    // Each line is judged by itself, so a vendor ID from one rule and a product ID from another
    // never combine into a match. Comment lines are searched like any other, which is how the
    // generated lists are recognised.
    for (std::string line; std::getline(lines, line);) {
        line = Lower(line);
        if (line.find(ids) != std::string::npos) return true;
        if (line.find("\"" + bare(vendor) + "/" + bare(product) + "/") != std::string::npos) return true;
        // The pattern starts at the attribute's name inside the braces, so ATTR{idVendor} and
        // ATTRS{idVendor} both match once the line is lowered.
        if (line.find("idvendor}==\"" + vendor + "\"") != std::string::npos &&
            line.find("idproduct}==\"" + product + "\"") != std::string::npos)
            return true;
    }
    return false;
}

// The USB IDs brltty claims on most distributions: the CH340 and CP210x converters some braille
// displays are built on.
const std::set<std::string>& BrailleClaimedConverters() {
    // Entries are in lower case, as the IDs looked up here have been lowered.
    static const std::set<std::string> converters{"1a86:7523", "10c4:ea60"};
    return converters;
}

// The ports whose names a colliding by-id link may stand for: two ports collide when udev gives
// both the same link, or, where one has none in its record, the same serial and interface.
bool SameById(const Port& a, const Port& b) {
    // An empty serial never makes a collision, so converters without a serial number are not taken
    // for duplicates of each other. Comparing the interface as well keeps two interfaces of one
    // device, which share its serial, apart.
    if (!a.byIdPath.empty() && !b.byIdPath.empty()) return a.byIdPath == b.byIdPath;
    return !a.udevSerial.empty() && a.udevSerial == b.udevSerial && a.usbInterface == b.usbInterface;
}

// The driver udev names decides when there is one; the tty's name is consulted only when the
// record has none, as for a port outside the port lists.
bool OnCdcAcm(const Port& port) {
    if (!port.usbDriver.empty()) return port.usbDriver == "cdc_acm";
    return TtyNameOf(port).rfind("ttyACM", 0) == 0;  // the name cdc_acm gives its ttys
}

// Whether a rules file is in the first rules folder, the station's own (/etc/udev/rules.d), where
// it overrides the packages' files of the same name.
bool IsStationsOwn(const std::string& file, const Surroundings& around) {
    // With a single folder there is nothing to override, so its file counts as the package's. The
    // added "/" keeps a folder whose name merely begins the same way from matching.
    return around.udevRulesDirs.size() > 1 && file.rfind(around.udevRulesDirs.front() + "/", 0) == 0;
}

// What udev knows of the port's device: its USB IDs, links, serial, interface and driver.
void TakeUdevFacts(const platform::devices::TtyPort& tty, Port& port) {
    // Label, path, presence and role are left alone, so the facts can be added to a record that is
    // already filled in.
    port.usbVendorProduct = tty.usbVendorProduct;
    port.byIdPath = tty.byIdPath;
    port.byPathPath = tty.byPathPath;
    port.udevSerial = tty.udevSerial;
    port.usbInterface = tty.usbInterface;
    port.usbDriver = tty.usbDriver;
}

// Role and remote name stay empty, which later checks read as a local port the station gave no
// part to. Presence is tested on the node itself and not taken from its being listed.
Port FromTty(const platform::devices::TtyPort& tty) {
    Port port;
    port.label = tty.comName + " (" + tty.devicePath + ")";
    port.path = tty.devicePath;
    port.present = Exists(tty.devicePath);
    TakeUdevFacts(tty, port);
    return port;
}

// Reads the port lists afresh. The by-id check needs this when the station named its ports, since
// a port it did not name may share a link with one it did.
std::vector<Port> KnownPorts() {
    std::vector<Port> ports;
    for (const auto& tty : platform::devices::ListTtyPorts()) ports.push_back(FromTty(tty));
    return ports;
}

// One deleter serves the three kinds of libudev handle, the overload being picked by pointer type.
// unique_ptr does not call it for a null handle, so a failed creation needs no cleanup.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

// The text belongs to the device handle, so it is copied into a string that may outlive the
// handle. A missing attribute gives an empty string.
std::string Attr(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    return value != nullptr ? value : "";
}

// The whole text must be a hexadecimal number of at most 16 bits: "1a86" gives 0x1A86, while
// "1a86x" and "12345" give nullopt. The empty test is needed because strtoul leaves `end` on the
// terminating NUL of an empty text, just as after a full parse.
std::optional<unsigned> HexId(udev_device* device, const char* name) {
    const std::string text = Attr(device, name);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFF) return std::nullopt;
    return static_cast<unsigned>(value);
}

// The sysname tells the operator which socket is meant; the node is the file whose permissions are
// judged.
struct Bridge {
    std::string sysname;  // "1-2"
    std::string node;     // "/dev/bus/usb/001/003"
};

// The USB devices with the bridge's IDs; nullopt when udev cannot be read.
std::optional<std::vector<Bridge>> PresentBridges() {
    // nullopt and an empty list are different answers: CheckBridges reports the first as udev
    // being unreadable and the second as no bridge plugged in.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (context == nullptr) return std::nullopt;
    std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    if (enumerate == nullptr || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return std::nullopt;
    }
    std::vector<Bridge> bridges;
    udev_list_entry* entry = nullptr;
    // The entries belong to the enumeration, which therefore has to live through the loop. Each
    // entry's name is a sysfs path, from which the device is opened.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        std::unique_ptr<udev_device, UdevDeleter> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (device == nullptr) continue;  // left while the list was read
        // The "usb" subsystem lists the interfaces of a device beside the device itself; keeping
        // only "usb_device" entries gives one Bridge per piece of hardware.
        const char* type = udev_device_get_devtype(device.get());
        if (type == nullptr || std::string(type) != "usb_device") continue;
        // An empty optional is unequal to every ID, so a device whose attribute is missing or
        // malformed is passed over here.
        if (HexId(device.get(), "idVendor") != BRIDGE_VENDOR_ID) continue;
        if (HexId(device.get(), "idProduct") != BRIDGE_PRODUCT_ID) continue;
        Bridge bridge;
        bridge.sysname = udev_device_get_sysname(device.get());
        if (const char* devnode = udev_device_get_devnode(device.get())) {
            bridge.node = devnode;
        } else {
            // The node usbfs names after the bus and address, where udev has no record of it.
            char node[40];
            // The numbers are padded to three digits: busnum "1" and devnum "3" give
            // /dev/bus/usb/001/003.
            std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", std::atoi(Attr(device.get(), "busnum").c_str()),
                          std::atoi(Attr(device.get(), "devnum").c_str()));
            bridge.node = node;
        }
        bridges.push_back(std::move(bridge));
    }
    // A fixed order makes two reports comparable. It is the order of text and not of socket
    // numbers, so "1-10" comes before "1-2".
    std::sort(bridges.begin(), bridges.end(), [](const Bridge& a, const Bridge& b) { return a.sysname < b.sysname; });
    return bridges;
}

}  // namespace

// The path is tested first and is enough by itself. The device number is looked at only for a
// character device, because st_rdev means nothing for an ordinary file.
bool IsPseudoTerminal(mode_t mode, dev_t device, std::string_view resolvedPath) {
    if (resolvedPath.rfind("/dev/pts/", 0) == 0) return true;
    if (!S_ISCHR(mode)) return false;
    const unsigned major = ::major(device);
    // A USB converter's tty, such as ttyUSB0 with major 188, falls outside all three cases and is
    // a real port.
    return (major >= 136 && major <= 143) || (major == 5 && ::minor(device) == 2) || major == 3;
}

std::vector<std::string> ModemManagerPids(const std::string& procRoot) { return PidsNamed(procRoot, "ModemManager"); }

// The match is exact and against comm, which the kernel cuts to 15 characters, so `wanted` must be
// no longer than that; "ModemManager" has 12. A process tree that cannot be opened gives an empty
// list, as if no such process ran.
std::vector<std::string> PidsNamed(const std::string& procRoot, const std::string& wanted) {
    std::vector<std::string> pids;
    DIR* proc = opendir(procRoot.c_str());
    if (proc == nullptr) return pids;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit folders of /proc are processes; the others, such as "sys" or "self",
        // are passed over.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name;
        // A process may end between the listing and this read. Opening or reading its comm then
        // fails and the pid is left out.
        std::ifstream comm(procRoot + "/" + pid + "/comm");
        if (std::getline(comm, name) && name == wanted) pids.push_back(pid);
    }
    closedir(proc);
    // Comparing length before text puts numbers without leading zeros in numeric order: "99" comes
    // before "100", which plain text order would turn round.
    std::sort(pids.begin(), pids.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return pids;
}

// A request with ports gives one record for each, in the request's order, even for a name that
// leads nowhere. Such a record has an empty path and no remote name, and CheckPort reports it from
// that.
std::vector<Port> PortsToCheck(const DoctorRequest& request) {
    const std::vector<platform::devices::TtyPort> known = platform::devices::ListTtyPorts();
    std::vector<Port> ports;
    if (request.ports.empty()) {
        for (const auto& tty : known) ports.push_back(FromTty(tty));
        return ports;
    }
    for (const DoctorPort& wanted : request.ports) {
        Port port;
        port.role = wanted.role;
        const std::string role = wanted.role.empty() ? "" : wanted.role + " ";
        // Remote names are taken out before any local lookup. Their records keep an empty path and
        // `present` false, so checks that accept a remote port must look at `remoteName` before
        // those two fields.
        if (IsRemotePort(wanted.name)) {
            port.label = role + platform::afx::ToUtf8(wanted.name);
            port.remoteName = wanted.name;
            ports.push_back(std::move(port));
            continue;
        }
        const std::optional<std::wstring> entry = PortEntryFor(wanted.name);
        if (!entry) {
            port.label = role + platform::afx::ToUtf8(wanted.name);  // names no port: no path
            ports.push_back(std::move(port));
            continue;
        }
        port.path = platform::posix::DevicePathOfPortName(*entry).value_or("");
        // A COM name is found by its name; only a path is resolved, and each tty's with it.
        const bool comName = platform::posix::ParseComName(*entry).has_value();
        const std::string resolved = comName ? std::string() : RealPath(port.path);
        // Resolving both sides lets a by-id or by-path link find the tty it points to. Finding
        // none is no failure for a device path: /dev/pts/3, say, is in no port list but is still
        // checked.
        const auto tty = std::find_if(known.begin(), known.end(), [&](const auto& t) {
            return comName ? t.comName == platform::afx::ToUtf8(*entry) : RealPath(t.devicePath) == resolved;
        });
        if (comName) {
            // A COM name is there when the port lists have it, as the dialog sees it, and its node too.
            port.label = role + platform::afx::ToUtf8(*entry) + " (" + port.path + ")";
            port.present = tty != known.end() && Exists(port.path);
        } else {
            port.label = role + port.path;
            port.present = Exists(port.path);
        }
        // A port outside the lists keeps its udev fields empty. The later checks then compare no
        // IDs or serials for it and fall back on its tty name for the driver.
        if (tty != known.end()) TakeUdevFacts(*tty, port);
        ports.push_back(std::move(port));
    }
    return ports;
}

// The first three cases return because nothing more can be learnt about such a port. From there on
// access, terminal kind and holders are judged independently, so one port can give several
// findings in one pass.
void CheckPort(const Port& port, const Surroundings& around, Report& report) {
    if (!port.remoteName.empty()) {
        CheckRemotePort(port.label, port.remoteName, report, around.remoteTiming);
        return;
    }
    if (port.path.empty()) {
        report.Problem(port.label + " is neither a COM name nor a device path",
                       "name the port by its COM name or its device path (quintara-cli --list-ports shows them)");
        return;
    }
    if (!port.present) {
        report.Problem(port.label + " is not present",
                       "plug the DUT in, or name a port that is there (quintara-cli --list-ports shows them)");
        return;
    }
    report.Ok(port.label + " is present");

    // A denial does not end the check: the terminal kind and the holders are still reported, so
    // the operator sees every obstacle at once.
    if (const std::optional<AccessDenial> denial = ReadWriteDenial(port.path, around.user)) {
        report.Problem(port.label + ": " + denial->why, denial->fix);
    } else {
        report.Ok(port.label + ": you may read and write it");
    }

    struct stat info {};
    // The resolved path is passed because the port may be named through a link, and a link into
    // /dev/pts has to be recognised by its target.
    if (stat(port.path.c_str(), &info) == 0 && IsPseudoTerminal(info.st_mode, info.st_rdev, RealPath(port.path))) {
        report.Problem(port.label +
                           " is a pseudo-terminal with no modem lines: the Flow Control and Y-Connection stages "
                           "cannot pass on it",
                       "use a real serial port, or a virtual bench (--virtual-bench)");
    } else {
        report.Ok(port.label + " is not a pseudo-terminal");
    }

    // The scan gives both the holders it found and how much it could not see. Holders are reported
    // even from a partial scan, so a port can get a problem line and an unknown line together.
    const platform::posix::HolderScan scan = platform::posix::FindHoldersOfPath(port.path, around.procRoot);
    for (const platform::posix::Holder& holder : scan.holders) {
        const std::string pid = std::to_string(holder.pid);
        report.Problem(port.label + " is held open by process " + pid + " (" + holder.name + ")",
                       "stop " + (holder.name.empty() ? "that program" : holder.name) + " (kill " + pid +
                           "), or close the terminal session it runs in");
    }
    if (!scan.SawEveryProcess()) {
        // Not a problem of its own: a station run by an operator is rarely root, and root's
        // daemons are always there to be unseen. Saying "no other process" would be a guess.
        const std::string why = !scan.hiddenBy.empty()
                                    ? "/proc is mounted with " + scan.hiddenBy + ", which hides them from you"
                                    : "you may not read the open files of " + std::to_string(scan.unseen) +
                                          (scan.unseen == 1 ? " process" : " processes");
        report.Unknown(port.label + ": whether a process of another user holds it open cannot be seen (" + why + ")",
                       "run the check as root (sudo quintara-cli --doctor) to see every process" +
                           std::string(scan.hiddenBy.empty()
                                           ? ""
                                           : ", or mount /proc with gid= of a group you are in"));
    } else if (scan.holders.empty()) {
        // Reached only when every process was seen and none holds the port; a partial scan never
        // leads to this line.
        report.Ok(port.label + ": no other process holds it open");
    }
}

// Every path writes exactly one line. A running ModemManager still passes when no named port is of
// a kind it probes, or when the package's rule leaves no USB ID to cover; otherwise the problem
// carries the rule lines that are needed.
void CheckModemManager(const std::vector<Port>& ports, const Surroundings& around, Report& report) {
    const std::vector<std::string> pids = ModemManagerPids(around.procRoot);
    if (pids.empty()) {
        report.Ok("no ModemManager is running");
        return;
    }
    const std::string running = "ModemManager (pid " + Joined(pids, ", ") + ") is running";
    std::vector<std::string> probed;
    // Starts with the bridge so that a rule can be offered before any port exists or when a port's
    // IDs are unknown. Being a set, it gives one rule line for two ports with the same converter.
    std::set<std::string> ids{BridgeIds()};
    for (const Port& port : ports) {
        // Remote ports and names that led nowhere have no path and cannot be probed from this
        // computer.
        if (port.path.empty() || !ModemManagerProbes(port)) continue;
        probed.push_back(port.label);
        if (!port.usbVendorProduct.empty()) ids.insert(port.usbVendorProduct);
    }
    // An empty port list must not pass here: no port is probed yet, but the DUT's would be once
    // plugged in. A list of remote ports only does pass.
    if (!ports.empty() && probed.empty()) {
        report.Ok(running + ", but none of these ports is a ttyUSB or ttyACM port it would probe");
        return;
    }
    // The package's rule keeps it from the bridge's ttys; a file of the same name in /etc would
    // hide that rule, so other ports' lines go into a file of their own.
    const std::optional<std::string> packageRule = PackageRuleFile(around);
    // Only a file outside the station's own folder counts as the package's. A file of that name in
    // /etc/udev/rules.d may say something else, so the bridge's line is still offered then.
    const bool packaged = packageRule && !IsStationsOwn(*packageRule, around);
    if (packaged) ids.erase(BridgeIds());
    if (ids.empty()) {
        report.Ok(running + ", but the package's udev rule (" + *packageRule + ") keeps it from the bridge's ttys");
        return;
    }
    std::vector<std::string> rules;
    for (const std::string& id : ids) {
        // For "1a86:7523" the line matches idVendor "1a86" and idProduct "7523". ATTRS, unlike
        // ATTR, also looks at a device's parents, which is where a tty finds the IDs of its USB
        // device.
        rules.push_back("ATTRS{idVendor}==\"" + id.substr(0, id.find(':')) + "\", ATTRS{idProduct}==\"" +
                        id.substr(id.find(':') + 1) + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
    }
    // `probed` is empty here only when there are no ports at all, hence the general words for the
    // port that is still to come.
    report.Problem(running + ": it probes ttyACM and ttyUSB ports as they appear, and can hold " +
                       (probed.empty() ? std::string("the DUT's port") : Joined(probed, ", ")) +
                       " or write AT commands into it",
                   "sudo systemctl stop ModemManager, or a udev rule that keeps it away from the DUT, the line" +
                       std::string(rules.size() > 1 ? "s " : " ") + Joined(rules, " and ") +
                       " in /etc/udev/rules.d/" + (packaged ? "61-quintara-local" : "60-quintara") +
                       ".rules, then sudo udevadm control --reload && sudo udevadm trigger");
}

// The folders are searched in order of precedence, so the file found is the one udev would use
// among those of the same name. Only its existence is tested, not what it says.
std::optional<std::string> PackageRuleFile(const Surroundings& around) {
    for (const std::string& folder : around.udevRulesDirs) {
        const std::string file = folder + "/60-quintara.rules";
        if (Exists(file)) return file;
    }
    return std::nullopt;
}

// A running brltty is a problem whatever its rules name. Rules without a running process are a
// problem only when they touch an ID that matters here, and otherwise give a passing line that
// carries the fix for later.
void CheckBrltty(const std::vector<Port>& ports, const Surroundings& around, Report& report) {
    const std::vector<std::string> pids = PidsNamed(around.procRoot, "brltty");
    std::vector<std::string> rules;
    for (const std::string& folder : around.udevRulesDirs)
        for (const std::string& file : RulesFilesIn(folder, "brltty")) rules.push_back(file);
    if (pids.empty() && rules.empty()) {
        report.Ok("no brltty is running and no brltty udev rules are present");
        return;
    }
    // The ports brltty would take: CH340 and CP210x converters, and any whose IDs its rules name.
    std::vector<std::string> texts;
    // The files are read once and kept, since every ID below is searched for in all of them.
    for (const std::string& file : rules) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        texts.push_back(text.str());
    }
    // The bridge is in the set from the start, so rules that name it count even while it is
    // unplugged. Port IDs are lowered because RulesName and the converter set expect lower case.
    std::set<std::string> ids{BridgeIds()};
    for (const Port& port : ports)
        if (!port.usbVendorProduct.empty()) ids.insert(Lower(port.usbVendorProduct));
    std::vector<std::string> claimed;
    for (const std::string& id : ids) {
        const bool named = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return RulesName(t, id); });
        const bool converter = BrailleClaimedConverters().count(id) != 0;
        const bool isBridge = id == BridgeIds();
        const bool onPort = std::any_of(ports.begin(), ports.end(),
                                        [&](const Port& p) { return Lower(p.usbVendorProduct) == id; });
        // A CH340 on a port is claimed even if no rules file names it, but its ID matters only
        // while it is on a port. The bridge is called by that name only when none of the ports has
        // its IDs, because the operator would otherwise not know whose ID it is.
        if (named || (converter && onPort)) claimed.push_back(isBridge && !onPort ? "the bridge " + id : id);
    }
    const std::string fix =
        "sudo systemctl stop brltty-udev.service brltty.service && sudo systemctl mask brltty-udev.service, or "
        "sudo apt remove brltty";
    const std::string takes =
        "it takes CH340 (1a86:7523) and CP210x (10c4:ea60) converters for braille displays, and the tty vanishes "
        "(the kernel logs \"usbfs: interface 0 claimed by ch341 while 'brltty' sets config #1\")";
    if (!pids.empty()) {
        report.Problem("brltty (pid " + Joined(pids, ", ") + ") is running: " + takes, fix);
        return;
    }
    const std::string present = "brltty's udev rules are present (" + Joined(rules, ", ") + ")";
    if (!claimed.empty()) {
        report.Problem(present + " and claim USB " + Joined(claimed, ", ") + ": " + takes, fix);
    } else {
        report.Ok(present + ", but name none of these ports' USB IDs nor the bridge's, and no port is a CH340 or "
                  "CP210x converter (if one is plugged in later: " + fix + ")");
    }
}

// Each port is compared with those after it, and `told` marks the members of a group already
// reported. If ports 0, 2 and 3 share a name, the pass for 0 reports all three and the passes for
// 2 and 3 are skipped, so one collision gives one problem.
void CheckByIdNames(const std::vector<Port>& ports, Report& report) {
    std::vector<bool> told(ports.size(), false);
    bool collided = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (told[i] || !ports[i].present || !ports[i].remoteName.empty()) continue;
        std::vector<std::size_t> same{i};
        for (std::size_t j = i + 1; j < ports.size(); ++j)
            if (!told[j] && ports[j].present && SameById(ports[i], ports[j])) same.push_back(j);
        // A port always matches itself, so a collision needs at least two entries.
        if (same.size() < 2) continue;
        collided = true;
        std::vector<std::string> labels, instead;
        for (const std::size_t k : same) {
            told[k] = true;
            labels.push_back(ports[k].label);
            // The by-path link follows the USB socket, so it still tells apart devices with equal
            // serials. Where udev made none, the text says how to look up the ID_PATH instead.
            instead.push_back((ports[k].byPathPath.empty() ? "(udev made no /dev/serial/by-path/ link: udevadm info " +
                                                                  ports[k].path + " shows its ID_PATH)"
                                                            : ports[k].byPathPath) +
                              " for " + ports[k].label);
        }
        // Ports matched by serial and interface may have no link in the record, so general words
        // stand in for it.
        const std::string link = !ports[i].byIdPath.empty() ? ports[i].byIdPath : "their /dev/serial/by-id/ link";
        report.Problem(Joined(labels, " and ") + " have the same serial number (udev ID_SERIAL " +
                           (ports[i].udevSerial.empty() ? std::string("-") : ports[i].udevSerial) + "), so " + link +
                           " names only one of them",
                       "name each port by its /dev/serial/by-path/ link (--dut, --partner), which follows the USB "
                       "socket: " + Joined(instead, ", "));
    }
    if (!collided) report.Ok("no two ports share a /dev/serial/by-id/ name");
}

// A port in another role, such as the partner, is passed over silently. Only the DUT role gives a
// finding, and CheckBeforeRun depends on that to report nothing else.
void CheckCdcAcm(const std::vector<Port>& ports, Report& report) {
    for (const Port& port : ports) {
        if (!port.present || !port.remoteName.empty() || port.path.empty() || !OnCdcAcm(port)) continue;
        const std::string what = port.label + " is a CDC-ACM port (cdc_acm), which reports CTS always on";
        if (port.role == "DUT") {
            report.Problem(what + ": the Flow Control stage cannot pass on it",
                           "test a bridge whose driver reports CTS (the bridge's own driver), or expect \"DUT Failed "
                           "Flow Control Test Procedures\"");
        } else if (port.role.empty()) {
            report.Ok(what + ": as the DUT it would fail the Flow Control stage");
        }
    }
}

void CheckDriverRows(const std::vector<Port>& ports, Report& report) {
    for (const Port& port : ports) {
        if (!port.remoteName.empty()) {
            // Handled before the path test below, because a remote port's path is empty and it
            // would otherwise get no row.
            report.DriverRow(port.label + " is remote: " + journal::RowText(journal::RemoteRow()));
            continue;
        }
        if (port.path.empty()) continue;
        // The facts are looked up by the kernel's tty name, so a port given through a link is
        // resolved first.
        const std::optional<platform::comm::AdapterFacts> facts = platform::posix::ReadAdapterFacts(TtyNameOf(port));
        if (!facts) continue;  // no device behind it: CheckPort has said what it is
        // The tty's own driver comes first and the USB driver stands in when that is empty. The
        // choice affects the text only; the table lookup gets all the facts.
        const std::string driver = !facts->driver.empty() ? facts->driver : facts->usbDriver;
        if (driver.empty()) {
            report.DriverRow(port.label + ": the system names no driver: read-back is all a run has, and nothing is "
                             "known of what the driver ignores");
            continue;
        }
        const std::vector<const journal::DriverRow*> rows = journal::RowsFor(*facts);
        if (rows.empty()) {
            report.DriverRow(port.label + " (driver " + driver + "): not in the driver table: read-back is all a run "
                             "has, and nothing is known of what " + driver + " ignores");
            continue;
        }
        // More than one row can apply to an adapter, and each gets a line of its own.
        for (const journal::DriverRow* row : rows)
            report.DriverRow(port.label + " (driver " + driver + "): " + journal::RowText(*row));
    }
}

// Two separate questions are put to each bridge: whether the user in question may use its node,
// and whether the group of the udev rule may. Both must hold for a passing line, since a node that
// only the present user can open would still stop other operators.
void CheckBridges(const Surroundings& around, Report& report) {
    const std::optional<std::vector<Bridge>> bridges = PresentBridges();
    if (!bridges) {
        report.Problem("the USB devices cannot be listed: udev cannot be read",
                       "see that /sys is mounted and systemd-udevd runs (systemctl status systemd-udevd)");
        return;
    }
    if (bridges->empty()) {
        report.Problem("no bridge with USB IDs " + BridgeIds() + " is present",
                       "plug the DUT in (check the cable; lsusb -d " + BridgeIds() + ")");
        return;
    }
    // The group the package's udev rule gives the bridge's node, with mode 0660.
    const std::string group = BridgeDeviceGroup;
    // Needed for the membership test only. The access test further down gets `around.user`
    // unchanged, because an empty value there asks for this process's own access.
    const UserIds user = around.user.value_or(ThisUser());
    const struct group* bridgeGroup = getgrnam(group.c_str());
    // A computer without the group has no members, so the advice to join is then added wherever
    // the rule is needed.
    const bool member = bridgeGroup != nullptr &&
                        std::find(user.groups.begin(), user.groups.end(), bridgeGroup->gr_gid) != user.groups.end();
    const std::string join = "join the group '" + group + "' (sudo usermod -aG " + group + " $USER), then log in again";
    const std::string reload = "sudo udevadm control --reload && sudo udevadm trigger";
    const std::optional<std::string> packageRule = PackageRuleFile(around);
    // ATTR and not ATTRS here: the rule applies to the USB device itself, which carries the IDs,
    // and not to a tty below it.
    const std::string ruleLine = "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" +
                                 Hex4(BRIDGE_VENDOR_ID) + "\", ATTR{idProduct}==\"" + Hex4(BRIDGE_PRODUCT_ID) +
                                 "\", MODE=\"0660\", GROUP=\"" + group + "\"";
    // What puts the package's rule in force: udev reading it again, or the rule first.
    std::string ruleFix;
    // An installed rule only has to be applied again. When the file is the station's own,
    // reloading may not be enough, so the text also says what it has to contain.
    if (packageRule) {
        ruleFix = reload + ", then run the check again (or plug the DUT in again)";
        if (IsStationsOwn(*packageRule, around)) {
            ruleFix += "; " + *packageRule + " is the station's own, which overrides the package's: see that it says "
                       "MODE=\"0660\", GROUP=\"" + group + "\"";
        }
    } else {
        ruleFix = "install the quintara package, which brings the rule, or write the line " + ruleLine +
                  " into /etc/udev/rules.d/60-quintara.rules; then " + reload;
    }
    const std::string ruleState = packageRule ? "the udev rule in " + *packageRule + " is not in force"
                                              : "no udev rule 60-quintara.rules is installed";
    for (const Bridge& bridge : *bridges) {
        const std::string label = "the bridge " + BridgeIds() + " at " + bridge.sysname + " (" + bridge.node + ")";
        struct stat info {};
        // Without a node there are no permissions to judge, so the loop goes on to the next
        // bridge.
        if (stat(bridge.node.c_str(), &info) != 0) {
            report.Problem(label + " has no device node",
                           "udev makes it: see that systemd-udevd runs (systemctl status systemd-udevd), then plug "
                           "the DUT in again");
            continue;
        }
        // Judged again below for an imagined member of the group who has no other group and a uid
        // that owns nothing here. Mode 0660 with that group lets such a member in; mode 0644 does
        // not, whoever owns the node.
        const FileOwnership file{info.st_mode, info.st_uid, info.st_gid};
        const std::string state =
            "group '" + GroupName(info.st_gid) + "', mode " + ModeText(info.st_mode) + ", not group '" + group +
            "', mode 0660 as the package's udev rule makes it: " + ruleState;
        const std::optional<AccessDenial> denial = ReadWriteDenial(bridge.node, around.user);
        // The kernel's own nodes are root's, group root: joining root's group would be no fix.
        const bool ruleNeeded = denial && (denial->verdict == ModeAccess::Denied ||
                                           (denial->verdict == ModeAccess::JoinGroup && denial->file.gid == 0));
        // A node that the group's members may not use, though this user may (root, say): the
        // station's operators, not root, run the tests.
        const bool groupShut =
            bridgeGroup == nullptr || ReadWriteAccess(file, UserIds{static_cast<uid_t>(-2), {bridgeGroup->gr_gid}}) !=
                                          ModeAccess::ReadWrite;
        if (!denial && !groupShut) {
            report.Ok(label + " is present and you may read and write it");
        } else if (!denial) {
            report.Problem(label + " is " + state + "; you may read and write it, but the group '" + group + "' may not",
                           ruleFix);
        } else if (ruleNeeded) {
            // Someone already in the group needs only the rule. Anyone else needs both steps, as
            // the rule opens the node to members alone.
            report.Problem(label + ": " + denial->why + "; it is " + state,
                           ruleFix + (member ? std::string() : "; and " + join));
        } else {
            // Left for a denial that the rule is not needed for, such as a node whose group is not
            // root's and would let the user in as a member. The denial's own fix applies then.
            report.Problem(label + ": " + denial->why, denial->fix);
        }
    }
}

// The ports are resolved once and the same records go to every check, so all lines of a report
// speak of the same state of the port lists. The findings keep the order in which the checks ran.
std::vector<DoctorFinding> RunDoctor(const DoctorRequest& request, const Surroundings& around, std::ostream& out) {
    Report report(out);
    const std::vector<Port> ports = PortsToCheck(request);
    // The run goes on after this problem: the process, rules and bridge checks do not need a port
    // and may show why there is none.
    if (ports.empty()) {
        report.Problem("no serial ports are present",
                       "plug the DUT in; quintara-cli --list-ports shows the ports this computer has");
    }
    for (const Port& port : ports) CheckPort(port, around, report);
    CheckModemManager(ports, around, report);
    // The empty test is needed because all_of is true for an empty range; without it a computer
    // with no ports would count as all remote and its bridge would never be looked for.
    const bool allRemote = !ports.empty() && std::all_of(ports.begin(), ports.end(), [](const Port& port) {
        return !port.remoteName.empty();
    });
    if (allRemote) {
        report.Ok("every port is remote: the bridges are at the rack, not on this computer's USB bus");
    } else {
        // Of this computer's own ports; by-id names among all of them, since the one a station
        // gives may be any port's.
        CheckBrltty(ports, around, report);
        // With no ports named, `ports` is already the full list and need not be read a second
        // time.
        CheckByIdNames(request.ports.empty() ? ports : KnownPorts(), report);
        CheckCdcAcm(ports, report);
        CheckBridges(around, report);
    }
    CheckDriverRows(ports, report);
    return report.Findings();
}

}  // namespace doctor

// The default Surroundings stand for this computer: its /proc, this process's own access and the
// three usual rules folders.
std::vector<DoctorFinding> RunDoctor(const DoctorRequest& request, std::ostream& out) {
    return doctor::RunDoctor(request, doctor::Surroundings{}, out);
}

// Runs only the per-port check, so process, rules and bridge problems do not appear here. A remote
// port is really probed, which means connecting to its server.
std::vector<DoctorFinding> CheckPortsOf(const DoctorRequest& request) {
    std::ostringstream passed;  // only the problems are wanted
    doctor::Report report(passed);
    for (const doctor::Port& port : doctor::PortsToCheck(request)) doctor::CheckPort(port, doctor::Surroundings{}, report);
    return report.Findings();
}

// A port that is not there gives nothing, since the CDC-ACM check passes over absent ports;
// CheckPortsOf is the one that reports those. The request has to carry the roles, because only a
// port in the DUT role can become a finding.
std::vector<DoctorFinding> CheckBeforeRun(const DoctorRequest& request) {
    std::ostringstream passed;
    doctor::Report report(passed);
    doctor::CheckCdcAcm(doctor::PortsToCheck(request), report);
    return report.Findings();
}

}  // namespace cli
