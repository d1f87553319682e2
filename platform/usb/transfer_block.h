// The driver's side of the bridge driver's requests, as a driver (or a stand-in for one) takes
// them apart: the transfer header and the control codes are bridge/protocol.h's; here are the
// checks a driver makes before it carries a BRIDGE_IOCTL_CONTROL_TRANSFER out, the statuses it
// writes back, and its reply to BRIDGE_IOCTL_NAME.
//
// Both driver stand-ins (the bench's bridges and the libusb one) read and write the block
// through these, so they refuse and answer alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "bridge/protocol.h"

namespace platform::usb::driver {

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

// A control request block the driver can carry out: its header, decoded and as it came in.
struct ControlBlock : DriverTransferHeader {
    std::uint8_t header[DriverTransferHeader::Size] = {};

    std::uint32_t BlockBytes() const { return DriverTransferHeader::Size + wLength; }
};

// Takes a BRIDGE_IOCTL_CONTROL_TRANSFER request apart. nullopt when the driver cannot take it,
// so that the request is refused as it is issued: no input or less than a header, an endpoint
// other than the control endpoint, data that do not follow the header or whose length is not
// wLength, an input shorter than header and data, or no output room for header and data (in both
// directions: the reply is the whole block).
inline std::optional<ControlBlock> ParseControlBlock(const void* in, std::uint32_t inSize, const void* out,
                                                     std::uint32_t outSize) {
    if (in == nullptr || inSize < DriverTransferHeader::Size) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    ControlBlock block;
    static_cast<DriverTransferHeader&>(block) = DriverTransferHeader::Decode(bytes);
    const std::uint32_t need = block.BlockBytes();
    if (block.endpoint != 0 || block.dataOffset != DriverTransferHeader::Size || block.dataLength != block.wLength ||
        inSize < need || out == nullptr || outSize < need) {
        return std::nullopt;
    }
    // Kept apart, since `in` and `out` may be one block that the reply overwrites.
    std::memcpy(block.header, bytes, DriverTransferHeader::Size);
    return block;
}

// The reply's header: the request's, with the two statuses and the data length moved.
inline void WriteReplyHeader(const ControlBlock& block, std::uint8_t* out, std::uint32_t driverStatus,
                             std::uint32_t usbStatus, std::uint32_t dataLength) {
    std::uint8_t header[DriverTransferHeader::Size];
    std::memcpy(header, block.header, DriverTransferHeader::Size);
    StoreLe32(header + DriverTransferHeader::DriverStatusOffset, driverStatus);
    StoreLe32(header + DriverTransferHeader::UsbStatusOffset, usbStatus);
    StoreLe32(header + DriverTransferHeader::DataLengthOffset, dataLength);
    std::memcpy(out, header, DriverTransferHeader::Size);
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
