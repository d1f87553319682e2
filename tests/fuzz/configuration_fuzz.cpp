// The configuration parse on arbitrary descriptor sets.
#include <cstddef>
#include <cstdint>

#include "bridge/bridgelib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BridgeHandle handle;  // no device file: the interface-type query fails and gives type 0
    handle.configDescriptor.assign(data, data + size);
    handle.configDescriptorLength = static_cast<std::uint32_t>(size);
    const BridgeStatus status = BridgeParseConfiguration(&handle);
    if (status != BRIDGE_SUCCESS && status != BRIDGE_BAD_DESCRIPTOR) __builtin_trap();
    return 0;
}
