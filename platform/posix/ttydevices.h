// Which ttys a real device backs, from sysfs: the rule the port lists count ports by, and the port
// layer's way from an open tty's device number to that rule.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// Whether a real device backs the kernel tty `ttyName` ("ttyUSB0"): false for a tty sysfs does not
// know, for a virtual one (a console, a pty master, the controlling terminal's tty) and for a
// serial-core port where no UART answered (UART type 0, such as the 8250 driver's placeholder
// ttyS ports). Reads /sys/class/tty; blocking only on sysfs.
bool IsBackedByDevice(std::string_view ttyName);

// The kernel name of the tty whose character device number is `device` ("ttyUSB0" for 188:0),
// through /sys/dev/char; nullopt for a number sysfs does not know (a pty slave has no entry).
std::optional<std::string> TtyNameOfDevice(dev_t device);

}  // namespace platform::posix
