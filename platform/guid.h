// A 128-bit interface class identifier with the Win32 GUID layout.
#pragma once

#include <cstdint>

namespace platform {

struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace platform
