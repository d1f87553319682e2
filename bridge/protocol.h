// The bridge's wire protocol, written once for every side that speaks it: the bridge library
// that builds the requests, the driver stand-ins that take them apart (the libusb backend, the
// bench's bridges, the tests' scripted bus) and the serial-port driver command.
//
// Standard library and the generated build constants only, so that platform/usb, sim/ and the
// tests use it without linking the bridge library. Every multi-byte value is little-endian at a
// fixed offset; nothing here is a C++ layout of a wire record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bridge/bridgeconstants.h"

// ---- little-endian fields ----

inline std::uint16_t LoadLe16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
inline std::uint32_t LoadLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
inline void StoreLe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void StoreLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---- driver control codes ----

// One USB control request: a DriverTransferHeader followed by its data, in and out.
inline constexpr std::uint32_t BRIDGE_IOCTL_CONTROL_TRANSFER = 0x220020;
// The driver's name of the device, NUL-terminated in a block of BRIDGE_NAME_BLOCK_BYTES.
inline constexpr std::uint32_t BRIDGE_IOCTL_NAME = 0x220040;
inline constexpr std::uint32_t BRIDGE_NAME_BLOCK_BYTES = 256;

// ---- USB requests ----

// bmRequestType: the direction bit and the request kinds (standard is 0).
inline constexpr std::uint8_t USB_DIR_IN = 0x80;
inline constexpr std::uint8_t USB_TYPE_CLASS = 0x20;
inline constexpr std::uint8_t USB_TYPE_VENDOR = 0x40;
// The recipient bits: 0 the device.
inline constexpr std::uint8_t USB_RECIPIENT_INTERFACE = 0x01;
// The kind and recipient of a request, without its direction.
inline constexpr std::uint8_t UsbRequestKind(std::uint8_t bmRequestType) {
    return static_cast<std::uint8_t>(bmRequestType & 0x7F);
}

// Standard and class requests.
inline constexpr std::uint8_t USB_REQUEST_GET_DESCRIPTOR = 6;
inline constexpr std::uint8_t USB_REQUEST_SET_CONTROL_LINE_STATE = 0x22;
// The line-state bits of SET_CONTROL_LINE_STATE's wValue.
inline constexpr std::uint8_t USB_LINE_DTR = 0x01;
inline constexpr std::uint8_t USB_LINE_RTS = 0x02;

// The bridge's vendor requests. The configuration-access and restart requests carry
// ConfigAccessGuardWord in wValue and their word (enable, disable, RestartWord) in wIndex.
inline constexpr std::uint8_t BRIDGE_REQUEST_INTERFACE_TYPE = 0xD4;     // IN, 1 byte: the type
inline constexpr std::uint8_t BRIDGE_REQUEST_READ_CONFIG_BLOCK = 0xB5;  // IN, the 512-byte block
inline constexpr std::uint8_t BRIDGE_REQUEST_CONFIG_ACCESS = 0xE2;      // OUT, no data
inline constexpr std::uint8_t BRIDGE_REQUEST_RESTART = 0xE3;            // OUT, no data

// An interface of this class answers BRIDGE_REQUEST_INTERFACE_TYPE; any other gives its type as
// its subclass.
inline constexpr std::uint8_t BRIDGE_TYPE_QUERY_CLASS = 0x0F;
// Interface types.
inline constexpr std::uint8_t BRIDGE_INTERFACE_UART = 1;
inline constexpr std::uint8_t BRIDGE_INTERFACE_SPI = 2;
// The interface a request names in bit 15 of its wValue (the type query, and DTR's line state).
inline constexpr std::uint16_t BridgeInterfaceBit(std::uint8_t interfaceNumber) {
    return static_cast<std::uint16_t>((interfaceNumber << 15) & 0xFFFF);
}

// One USB setup packet.
struct UsbSetup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;  // the data stage's length

    bool DeviceToHost() const { return (bmRequestType & USB_DIR_IN) != 0; }
    friend bool operator==(const UsbSetup&, const UsbSetup&) = default;
};

// ---- the transfer header ----

// The 38-byte record ahead of the data of every BRIDGE_IOCTL_CONTROL_TRANSFER request:
//
//   0 bmRequestType   1 bRequest   2 wValue   4 wIndex   6 wLength   8 time-out (32 bits)
//   12 reserved       13 endpoint  14 driver status (32)  18 USB status (32)
//   22, 26 reserved (32 each)      30 data offset (32)    34 data length (32)   38 data
//
// The driver writes its completion status, the USB transfer status and the data length it moved
// back into the reply's header.
struct DriverTransferHeader : UsbSetup {
    static constexpr std::uint32_t Size = 38;
    static constexpr std::size_t EndpointOffset = 13;
    static constexpr std::size_t DriverStatusOffset = 14;
    static constexpr std::size_t UsbStatusOffset = 18;
    static constexpr std::size_t DataOffsetOffset = 30;
    static constexpr std::size_t DataLengthOffset = 34;

    // Read in seconds: the descriptor requests carry 5 there (their only bound, since they are
    // sent synchronously), the class and vendor requests their caller's wait, which the caller
    // enforces itself. 0: no time-out of the driver's own.
    std::uint32_t timeout = 0;
    std::uint8_t endpoint = 0;       // 0: the control endpoint
    std::uint32_t driverStatus = 0;  // written back by the driver
    std::uint32_t usbStatus = 0;     // written back by the driver
    std::uint32_t dataOffset = 0;
    std::uint32_t dataLength = 0;

    // The header of a control request whose data follow right behind it.
    static DriverTransferHeader For(const UsbSetup& setup, std::uint32_t timeout);

    void Encode(std::uint8_t* out) const;  // Size bytes; the reserved fields are 0
    static DriverTransferHeader Decode(const std::uint8_t* in);
    friend bool operator==(const DriverTransferHeader&, const DriverTransferHeader&) = default;
};

// ---- the configuration block ----

// Bytes 0 to 7 are not examined; 8 to 11 hold the stored checksum; 12 to 511 are 125 words that
// the checksum sums.
inline constexpr std::size_t ConfigBlockBytes = 512;
inline constexpr std::size_t ConfigChecksumOffset = 8;
inline constexpr std::size_t ConfigSummedOffset = 12;
using ConfigurationBlock = std::array<std::uint8_t, ConfigBlockBytes>;

// The sum, modulo 2^32, of the 125 little-endian 32-bit words at bytes 12 to 511.
std::uint32_t ConfigBlockChecksum(const ConfigurationBlock& block);
// The checksum the block carries at bytes 8 to 11.
std::uint32_t StoredConfigChecksum(const ConfigurationBlock& block);

// ---- the serial-port driver command ----

// Control code 0x1B2000 (device type 0x1B, function 0x800, buffered, any access) with
// PortCommandWord, little-endian, as its 4-byte input.
inline constexpr std::uint32_t IOCTL_PORT_COMMAND = 0x1B2000;
inline constexpr std::uint32_t PortCommandBytes = 4;
std::array<std::uint8_t, PortCommandBytes> PortCommandInput();
