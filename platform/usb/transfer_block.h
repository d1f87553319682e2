// The blocks of the bridge driver's requests, as a driver (or a stand-in for one) takes them
// apart: control code 0x220020 carries one USB control request in a 38-byte transfer header
// followed by its data, and 0x220040 asks for the driver's name of the device. The header is a
// little-endian wire format at fixed offsets:
//
//   0 bmRequestType   1 bRequest   2 wValue   4 wIndex   6 wLength   8 time-out (32 bits)
//   12 reserved       13 endpoint  14 driver status (32)  18 USB status (32)
//   22, 26 reserved (32 each)      30 data offset (32)    34 data length (32)   38 data
//
// The driver writes its completion status and the USB transfer status back into the reply's
// header, and the data length it moved. Both driver stand-ins (the bench's bridges and the libusb
// one) read and write the block through this header, so they refuse and answer alike.
//
// Header-only: the bench's model and the libusb backend both include it without linking each
// other; the bridge library, which builds the blocks, reads and writes them with the same
// little-endian helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

namespace platform::usb::driver {

inline constexpr std::uint32_t kControlTransferCode = 0x220020;
inline constexpr std::uint32_t kNameQueryCode = 0x220040;
inline constexpr std::uint32_t kNameBlockBytes = 256;
inline constexpr std::uint32_t kHeaderBytes = 38;

// Driver statuses (the NTSTATUS values a Windows driver completes with).
inline constexpr std::uint32_t kDriverStatusSuccess = 0;
inline constexpr std::uint32_t kDriverStatusUnsuccessful = 0xC0000001;
inline constexpr std::uint32_t kDriverStatusNoSuchDevice = 0xC000000E;
inline constexpr std::uint32_t kDriverStatusIoTimeout = 0xC00000B5;
inline constexpr std::uint32_t kDriverStatusCancelled = 0xC0000120;

// USB transfer statuses (the USBD values of a Windows USB stack).
inline constexpr std::uint32_t kUsbStatusSuccess = 0;
inline constexpr std::uint32_t kUsbStatusStall = 0xC0000004;
inline constexpr std::uint32_t kUsbStatusNotResponding = 0xC0000005;
inline constexpr std::uint32_t kUsbStatusDataOverrun = 0xC0000008;
inline constexpr std::uint32_t kUsbStatusTimeout = 0xC0006000;
inline constexpr std::uint32_t kUsbStatusDeviceGone = 0xC0007000;
inline constexpr std::uint32_t kUsbStatusCancelled = 0xC0010000;

inline std::uint16_t Get16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
inline void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A control request block the driver can carry out.
struct ControlBlock {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    // The header's time-out, read in seconds: the descriptor requests carry 5 there (their only
    // bound, since they are sent synchronously), the class and vendor requests their caller's
    // wait, which the caller enforces itself. 0: no time-out of the driver's own.
    std::uint32_t timeoutSeconds = 0;
    std::uint8_t header[kHeaderBytes] = {};  // the request's header as it came in

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    std::uint32_t BlockBytes() const { return kHeaderBytes + wLength; }
};

// Takes a 0x220020 request apart. nullopt when the driver cannot take it, so that the request is
// refused as it is issued: no input or less than a header, an endpoint other than the control
// endpoint, data that do not follow the header or whose length is not wLength, an input shorter
// than header and data, or no output room for header and data (in both directions: the reply is
// the whole block).
inline std::optional<ControlBlock> ParseControlBlock(const void* in, std::uint32_t inSize, const void* out,
                                                     std::uint32_t outSize) {
    if (in == nullptr || inSize < kHeaderBytes) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    ControlBlock block;
    block.bmRequestType = bytes[0];
    block.bRequest = bytes[1];
    block.wValue = Get16(bytes + 2);
    block.wIndex = Get16(bytes + 4);
    block.wLength = Get16(bytes + 6);
    block.timeoutSeconds = Get32(bytes + 8);
    const std::uint32_t need = block.BlockBytes();
    if (bytes[13] != 0 || Get32(bytes + 30) != kHeaderBytes || Get32(bytes + 34) != block.wLength ||
        inSize < need || out == nullptr || outSize < need) {
        return std::nullopt;
    }
    // Kept apart, since `in` and `out` may be one block that the reply overwrites.
    std::memcpy(block.header, bytes, kHeaderBytes);
    return block;
}

// The reply's header: the request's, with the two statuses and the data length moved.
inline void WriteReplyHeader(const ControlBlock& block, std::uint8_t* out, std::uint32_t driverStatus,
                             std::uint32_t usbStatus, std::uint32_t dataLength) {
    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, block.header, kHeaderBytes);
    Put32(header + 14, driverStatus);
    Put32(header + 18, usbStatus);
    Put32(header + 34, dataLength);
    std::memcpy(out, header, kHeaderBytes);
}

// The name query's reply: `name` NUL-terminated (cut to fit) and the rest of the block zeroed.
// Returns the bytes written (the whole block), 0 when there is no room for even the NUL.
inline std::uint32_t WriteName(const char* name, std::size_t length, void* out, std::uint32_t outSize) {
    if (out == nullptr || outSize == 0) return 0;
    auto* bytes = static_cast<std::uint8_t*>(out);
    const std::size_t n = length < outSize - 1 ? length : outSize - 1;
    std::memcpy(bytes, name, n);
    std::memset(bytes + n, 0, outSize - n);
    return outSize;
}

}  // namespace platform::usb::driver
