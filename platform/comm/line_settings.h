// Line settings as plain values, and the names of the parity codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/comm/comm.h"

namespace platform::comm {

// Rate, framing and control lines of one side of a line, with the DCB's codes: what a data-path
// exchange asks for, what a port reports back, what a virtual UART runs at.
struct LineSettings {
    std::uint32_t baud = 0;
    std::uint8_t dataBits = 8;            // 5 to 8
    std::uint8_t parity = NOPARITY;       // NOPARITY .. SPACEPARITY
    std::uint8_t stopBits = ONESTOPBIT;   // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    bool controlLines = false;            // DTR and RTS held on, else off

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// The parity names by code, as bench files and reports spell them.
inline constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
inline constexpr std::size_t kParityCount = std::size(kParityNames);

// The name of a parity code; "unknown" for a code past SPACEPARITY.
constexpr const char* ParityName(std::uint8_t parity) {
    return parity < kParityCount ? kParityNames[parity] : "unknown";
}

// The parity as a sentence says it before "parity": "no" for NOPARITY, else its name.
constexpr const char* ParityWord(std::uint8_t parity) {
    return parity == NOPARITY ? "no" : ParityName(parity);
}

// The code of a parity name; nothing for a text that names no parity.
constexpr std::optional<std::uint8_t> ParityCode(std::string_view name) {
    for (std::size_t code = 0; code < kParityCount; ++code) {
        if (name == kParityNames[code]) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

}  // namespace platform::comm
