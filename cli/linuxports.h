// What quintara-cli adds for Linux users: the port listing, naming a port by its device path,
// and a hint when a port cannot be opened for want of permission.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// Prints every port the port lists know, one per line: COM name, device path, its
// /dev/serial/by-id name, USB vendor:product, manufacturer, product and serial number, and
// whether another process holds it open. Returns the number of ports.
int ListPorts(std::ostream& out);

// The processes (other than this one) that have `devicePath` open, as "pid (name)" texts. Only
// the processes this user may look into are seen.
std::vector<std::string> HoldersOf(const std::string& devicePath);

// The entry a port option names in the port lists: a COM name stands for itself; a device path
// (a /dev/serial/by-id link, /dev/ttyUSB0) whose tty has a COM number is that COM name; any other
// absolute path is taken as it stands (a pty, a tty without a COM number). nullopt when the
// name is neither a COM name nor an absolute path.
std::optional<std::wstring> PortEntryFor(const std::wstring& option);

// One line for the operator when the port's device file exists but this user may not open it
// for reading and writing: which group to join. nullopt when access is not the problem.
std::optional<std::string> PermissionHint(const std::wstring& portName);

}  // namespace cli
