// The transfer header's decode and encode: every field survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bridge/bridgelib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < DriverTransferHeader::Size) return 0;
    const DriverTransferHeader header = DriverTransferHeader::Decode(data);
    std::uint8_t encoded[DriverTransferHeader::Size];
    header.Encode(encoded);
    if (!(DriverTransferHeader::Decode(encoded) == header)) __builtin_trap();
    return 0;
}
