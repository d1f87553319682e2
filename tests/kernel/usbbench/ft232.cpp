/*
 * Translates between the 16-bit wValue and wIndex fields of the chip's vendor requests and plain
 * structs, and builds the two status bytes. Nothing here keeps state, so calls may come in any
 * order. Decoders for reset, baud rate and data format return nothing for values they refuse,
 * while the modem and flow decoders accept every input.
 */
#include "tests/kernel/usbbench/ft232.h"

namespace usbbench::ft232 {
namespace {

// The eighths of a divisor by the code the chip's divisor carries, and back.
constexpr std::uint8_t kEighthsOfCode[8] = {0, 4, 2, 1, 3, 5, 6, 7};
// Each table undoes the other, so they must change together: one eighth is code 3, and code 3
// gives one eighth.
constexpr std::uint8_t kCodeOfEighths[8] = {0, 3, 2, 4, 1, 5, 6, 7};

constexpr std::uint16_t kDtrMask = 0x0100;
constexpr std::uint16_t kRtsMask = 0x0200;
constexpr std::uint16_t kDtrLevel = 0x0001;
constexpr std::uint16_t kRtsLevel = 0x0002;

}  // namespace

std::optional<Reset> DecodeReset(std::uint16_t wValue) {
    switch (wValue) {
        case 0: return Reset{true, true};
        case 1: return Reset{true, false};
        case 2: return Reset{false, true};
        default: return std::nullopt;
    }
}

ModemControl DecodeModemControl(std::uint16_t wValue) {
    ModemControl control;
    // A level bit without its mask bit is ignored and the line stays unset. For example 0x0301
    // gives DTR on and RTS off.
    if ((wValue & kDtrMask) != 0) control.dtr = (wValue & kDtrLevel) != 0;
    if ((wValue & kRtsMask) != 0) control.rts = (wValue & kRtsLevel) != 0;
    return control;
}

std::uint16_t EncodeModemControl(bool setDtr, bool setRts, bool clearDtr, bool clearRts) {
    std::uint16_t value = 0;
    if (clearDtr) value |= kDtrMask;
    if (clearRts) value |= kRtsMask;
    // The set bits are or'ed in as well, so a line asked to be both set and cleared ends up set.
    if (setDtr) value |= kDtrMask | kDtrLevel;
    if (setRts) value |= kRtsMask | kRtsLevel;
    return value;
}

FlowControl DecodeFlowControl(std::uint16_t wValue, std::uint16_t wIndex) {
    FlowControl flow;
    const std::uint8_t mode = static_cast<std::uint8_t>(wIndex >> 8);
    flow.rtsCts = (mode & 0x01) != 0;
    flow.dtrDsr = (mode & 0x02) != 0;
    flow.xonXoff = (mode & 0x04) != 0;
    if (flow.xonXoff) {
        flow.xon = static_cast<char>(wValue & 0xFF);
        flow.xoff = static_cast<char>(wValue >> 8);
    }
    return flow;
}

std::optional<std::uint32_t> DecodeBaudRate(std::uint16_t wValue, std::uint16_t wIndex) {
    const std::uint32_t divisor = wValue | (static_cast<std::uint32_t>(wIndex & 0x0001) << 16);
    if (divisor == 0) return kBaudClock;
    // This must come before the general formula, which would read 1 as eight eighths and give 3
    // MBd.
    if (divisor == 1) return kBaudClock * 2 / 3;
    const std::uint32_t eighths =
        ((divisor & 0x3FFF) << 3) | kEighthsOfCode[(divisor >> 14) & 0x7];
    // Below one whole the chip has only the two special cases above.
    if (eighths < 8) return std::nullopt;
    // Adding half the divisor rounds to nearest. For 0x4138 the whole part is 312 and code 1 adds
    // four eighths, so 2500 eighths give 9600.
    return (kBaudClock * 8 + eighths / 2) / eighths;
}

// The rate must not be zero, since twice the rate divides the clock.
std::array<std::uint16_t, 2> EncodeBaudRate(std::uint32_t baud) {
    // ftdi_sio: the divisor in eighths of the 48 MHz clock over 16, rounded to the nearest, at
    // most 17 bits.
    std::uint32_t eighths = (48000000u + baud) / (2 * baud);
    // At 183 baud the quotient is 131147, past 17 bits, so it becomes 131071, which is 16383 and
    // seven eighths.
    if (eighths > 0x1FFFF) eighths = 0x1FFFF;
    std::uint32_t divisor = (eighths >> 3) | (static_cast<std::uint32_t>(kCodeOfEighths[eighths & 7]) << 14);
    if (divisor == 1) {
        divisor = 0;
    } else if (divisor == 0x4001) {
        // 2 MBd gives 12 eighths, or 1.5, whose ordinary encoding is 0x4001; the chip wants 1 for
        // it.
        divisor = 1;
    }
    return {static_cast<std::uint16_t>(divisor & 0xFFFF), static_cast<std::uint16_t>(divisor >> 16)};
}

std::optional<DataFormat> DecodeData(std::uint16_t wValue) {
    DataFormat format;
    format.dataBits = static_cast<std::uint8_t>(wValue & 0xFF);
    format.parity = static_cast<std::uint8_t>((wValue >> 8) & 0x7);
    format.stopBits = static_cast<std::uint8_t>((wValue >> 11) & 0x7);
    format.breakOn = (wValue & 0x4000) != 0;
    if (format.dataBits < 5 || format.dataBits > 8 || format.parity > 4 || format.stopBits > 2) return std::nullopt;
    return format;
}

// Fields are not masked, so they must already be within the ranges DecodeData accepts, or they
// spill into their neighbours.
std::uint16_t EncodeData(const DataFormat& format) {
    return static_cast<std::uint16_t>(format.dataBits | (format.parity << 8) | (format.stopBits << 11) |
                                      (format.breakOn ? 0x4000 : 0));
}

std::uint8_t ModemStatusByte(std::uint32_t modemStatus) {
    return static_cast<std::uint8_t>((modemStatus & 0xF0) | 0x01);
}

std::uint8_t LineStatusByte(const LineErrors& errors, bool transmitterEmpty) {
    // Both transmitter bits move together, so an idle line without errors reads 0x60.
    std::uint8_t status = transmitterEmpty ? (kLineThre | kLineTemt) : 0;
    if (errors.overrun) status |= kLineOverrun;
    if (errors.parity) status |= kLineParity;
    if (errors.framing) status |= kLineFraming;
    if (errors.brk) status |= kLineBreak;
    return status;
}

}  // namespace usbbench::ft232
