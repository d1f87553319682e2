// What sysfs and /dev/serial say of the device behind a kernel tty: the adapter facts the port
// layer gives the journal, and the USB identity the port lists show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/comm/adapter_facts.h"

namespace platform::posix {

// The facts of the device behind kernel tty `ttyName` ("ttyUSB0"), read from
// /sys/class/tty/<name>/device and its ancestors and from the links in /dev/serial/by-id and
// /dev/serial/by-path:
// - driver: the name of the `driver` link of the tty's device (a usb-serial port's driver, the
//   cdc_acm interface's, serial8250's platform device's); for a serial-core port on the
//   serial-base bus (Linux 6.5 and later), of the UART's device above it;
// - usbDriver, usbVendorId, usbProductId, bcdDevice, serial, manufacturer, product: from the
//   nearest USB interface and USB device above the tty's device;
// - latencyTimerMs: the tty's device's latency_timer (ftdi_sio's usb-serial port);
// - chip: FtdiChip() when the driver is ftdi_sio.
// nullopt for a tty sysfs does not know or that no device backs (a pty, a console); a name with
// a '/' or that is "." or ".." names no tty. Blocking only on sysfs and /dev reads; an attribute
// that cannot be read leaves its field empty.
// The links are looked for under `devRoot` ("/dev"; tests give a folder of their own).
std::optional<comm::AdapterFacts> ReadAdapterFacts(std::string_view ttyName, std::string_view devRoot = "/dev");

// The chip ftdi_sio determines from the USB device's bcdDevice, as its ftdi_determine_type()
// does (drivers/usb/serial/ftdi_sio.c, Linux 6.1), with the driver's own names
// (ftdi_chip_name[]). bcdDevice 0x200 is an FT232A unless the driver found the latency timer
// readable on a device without a serial number string, which it then takes for an FT232B; it
// shows the latency_timer attribute on every type but the SIO and the FT232A (ftdi_is_visible()),
// so `hasLatencyTimer` tells the two apart. nullopt for a bcdDevice the driver refuses to bind
// (it then makes no port).
std::optional<std::string> FtdiChip(std::uint16_t bcdDevice, bool hasLatencyTimer);

}  // namespace platform::posix
