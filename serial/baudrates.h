// The seven rates of the baud-rate stage, in sweep order: every data-path run exchanges the
// message at each, and the wire check times a block at each. No dependencies, so that a library
// outside the dialog (the wire check) takes the same list.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t DataPathBaudRates[7] = {9600, 14400, 19200, 38400, 56000, 57600, 115200};
