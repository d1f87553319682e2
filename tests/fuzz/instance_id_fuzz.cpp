// The instance-ID rule on arbitrary text: the first bytes choose the wanted IDs' form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring id;
    for (std::size_t i = 0; i < size; ++i) id += static_cast<wchar_t>(data[i] == 0 ? '&' : data[i]);
    const bool decimal = size > 0 && (data[0] & 1) != 0;
    InstanceIdMatches(id.data(), decimal ? L"61605" : L"0xF0A5", decimal ? L"23063" : L"0x5A17");
    return 0;
}
