#include "platform/posix/ttydevices.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::posix {
namespace {

// The members of udev's "tty" subsystem, as links to their devices.
constexpr std::string_view kTtyClass = "/sys/class/tty/";

// The last part of a sysfs link `path`; nullopt when it is no link.
std::optional<std::string> LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

// A tty without a parent device is virtual: the kernel puts it under /devices/virtual. The serial
// core registers a tty for every port its driver declares, found or not: the 8250 driver alone
// declares a fixed number of ttyS ports, and a port where no UART answered has UART type 0
// (PORT_UNKNOWN) in its "type" attribute; opening it fails. Only serial-core ports have that
// attribute, and no real UART has type 0, so the rule holds for every serial-core driver and
// leaves USB ttys alone.
bool IsBackedByDevice(std::string_view ttyName) {
    std::string entry(kTtyClass);
    entry += ttyName;
    const std::optional<std::string> target = LinkTarget(entry);
    if (!target || target->find("/devices/virtual/") != std::string::npos) return false;
    const int fd = open((entry + "/type").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // not a serial-core port
    char type[16];
    const ssize_t got = read(fd, type, sizeof type);
    close(fd);
    return !(got >= 1 && type[0] == '0' && (got == 1 || type[1] == '\n'));
}

std::optional<std::string> TtyNameOfDevice(dev_t device) {
    const std::optional<std::string> target =
        LinkTarget("/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    if (!target) return std::nullopt;
    return target->substr(target->rfind('/') + 1);
}

}  // namespace platform::posix
