// What the system says of the adapter behind a local port: its driver, its USB identity, its
// names. Plain values for the journal, filled by the port layers (Ports::GetAdapterFacts).
//
// Each field holds what the system gave, as it gave it; a field the system said nothing of stays
// empty (or nullopt). Nothing is guessed: `chip` is set only where the bound driver's own rule
// names the chip from what the system shows, and never from the IDs alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::comm {

struct AdapterFacts {
    // The driver bound to the port's device. Linux: the name sysfs gives the driver of the tty's
    // device: a usb-serial driver ("ftdi_sio", "cp210x", "ch341-uart", "pl2303"), "cdc_acm",
    // "serial8250" or "serial" (8250 on a platform or PNP device). Windows: the port's driver
    // service (SPDRP_SERVICE: "usbser", "Serial", a vendor's service).
    std::string driver;
    // Linux: the driver of the USB interface the port belongs to, the module's own name
    // ("ftdi_sio", "ch341", "cdc_acm"); empty for a port that is not on USB.
    std::string usbDriver;
    // The USB device's descriptor: idVendor, idProduct and bcdDevice.
    std::optional<std::uint16_t> usbVendorId, usbProductId, bcdDevice;
    // The chip as the driver determines it ("FT232R"); empty where the driver tells nothing the
    // system shows (a CH34x version or a cp210x part number needs a request of the device's own).
    std::string chip;
    // The USB device's strings: iSerialNumber, iManufacturer, iProduct.
    std::string serial, manufacturer, product;
    // The links in /dev/serial/by-id and /dev/serial/by-path that name the port's tty.
    std::vector<std::string> byId, byPath;
    // ftdi_sio's latency_timer of the port, in milliseconds.
    std::optional<std::uint32_t> latencyTimerMs;
    // Windows: the port's hardware IDs (SPDRP_HARDWAREID), most specific first.
    std::vector<std::string> hardwareIds;

    friend bool operator==(const AdapterFacts&, const AdapterFacts&) = default;
};

}  // namespace platform::comm
