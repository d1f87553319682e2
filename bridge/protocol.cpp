/*
 * Converts the driver's transfer header between its fields and its 38 wire bytes, and reads or
 * builds the other little-endian values of the protocol. For fills a header from a setup packet,
 * Encode lays it out ahead of the data, and Decode takes the same offsets apart again, so a header
 * survives the round trip unchanged.
 */
#include "bridge/protocol.h"

#include <cstring>

DriverTransferHeader DriverTransferHeader::For(const UsbSetup& setup, std::uint32_t timeout) {
    DriverTransferHeader header;
    // Assigns only the setup packet's part of the header; the endpoint and both status fields keep
    // their zero defaults.
    static_cast<UsbSetup&>(header) = setup;
    header.timeout = timeout;
    header.dataOffset = Size;
    header.dataLength = setup.wLength;
    return header;
}

void DriverTransferHeader::Encode(std::uint8_t* out) const {
    // Clears the reserved bytes 12 and 22 to 29, which no store below touches.
    std::memset(out, 0, Size);
    out[0] = bmRequestType;
    out[1] = bRequest;
    StoreLe16(out + 2, wValue);
    StoreLe16(out + 4, wIndex);
    StoreLe16(out + 6, wLength);
    StoreLe32(out + 8, timeout);
    out[EndpointOffset] = endpoint;
    StoreLe32(out + DriverStatusOffset, driverStatus);
    StoreLe32(out + UsbStatusOffset, usbStatus);
    StoreLe32(out + DataOffsetOffset, dataOffset);
    StoreLe32(out + DataLengthOffset, dataLength);
}

// Reads Size bytes without checking them, so the caller must supply a whole header.
DriverTransferHeader DriverTransferHeader::Decode(const std::uint8_t* in) {
    DriverTransferHeader header;
    header.bmRequestType = in[0];
    header.bRequest = in[1];
    header.wValue = LoadLe16(in + 2);
    header.wIndex = LoadLe16(in + 4);
    header.wLength = LoadLe16(in + 6);
    header.timeout = LoadLe32(in + 8);
    header.endpoint = in[EndpointOffset];
    header.driverStatus = LoadLe32(in + DriverStatusOffset);
    header.usbStatus = LoadLe32(in + UsbStatusOffset);
    header.dataOffset = LoadLe32(in + DataOffsetOffset);
    header.dataLength = LoadLe32(in + DataLengthOffset);
    return header;
}

std::uint32_t ConfigBlockChecksum(const ConfigurationBlock& block) {
    std::uint32_t sum = 0;  // unsigned: the additions wrap modulo 2^32
    // The last word starts at 508 and ends with the block.
    for (std::size_t offset = ConfigSummedOffset; offset < block.size(); offset += 4)
        sum += LoadLe32(block.data() + offset);
    return sum;
}

std::uint32_t StoredConfigChecksum(const ConfigurationBlock& block) {
    return LoadLe32(block.data() + ConfigChecksumOffset);
}

std::array<std::uint8_t, PortCommandBytes> PortCommandInput() {
    std::array<std::uint8_t, PortCommandBytes> input{};
    StoreLe32(input.data(), PortCommandWord);
    return input;
}
