// The CH341 side of a bench port served as a USB device: the vendor requests Linux's ch341 sends
// on ep0 (drivers/usb/serial/ch341.c, 6.1), taken apart into the port layer's values, and the
// status the chip reports back. The chip is an old one (version 0x27): ch341 never writes its
// line-control register, so its line keeps 8 data bits, no parity, one stop bit whatever termios
// asks. Pure values, no FunctionFS, so that a unit test checks them without a kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace usbbench::ch341 {

// bmRequestType of the chip's vendor requests (device recipient).
inline constexpr std::uint8_t kRequestOut = 0x40;
inline constexpr std::uint8_t kRequestIn = 0xC0;

// bRequest codes.
inline constexpr std::uint8_t kReadVersion = 0x5F;
inline constexpr std::uint8_t kReadRegister = 0x95;
inline constexpr std::uint8_t kWriteRegister = 0x9A;
inline constexpr std::uint8_t kSerialInit = 0xA1;
inline constexpr std::uint8_t kModemControl = 0xA4;

// Registers: a register request names two, one in each byte of wValue (the low byte first); a
// write carries their values in wIndex's bytes in the same order, a read answers two bytes.
inline constexpr std::uint8_t kRegBreak = 0x05;
inline constexpr std::uint8_t kRegModemStatus = 0x06;  // the modem inputs, inverted
inline constexpr std::uint8_t kRegModemStatus2 = 0x07;
inline constexpr std::uint8_t kRegPrescaler = 0x12;
inline constexpr std::uint8_t kRegDivisor = 0x13;
inline constexpr std::uint8_t kRegLcr = 0x18;
inline constexpr std::uint8_t kRegLcr2 = 0x25;

// The device the gadget claims to be: QinHeng's CH340 (ch341 takes it by ID), release 2.54.
inline constexpr std::uint16_t kVendorId = 0x1a86;
inline constexpr std::uint16_t kProductId = 0x7523;
inline constexpr std::uint16_t kBcdDevice = 0x0254;
// The chip's version as its version request gives it: below 0x30, ch341 returns from setting
// the rate before it writes the line-control register.
inline constexpr std::uint8_t kVersion = 0x27;
inline constexpr std::uint8_t kFirstVersionWithLcr = 0x30;

// The clock the prescaler and divisor divide.
inline constexpr std::uint32_t kClock = 48000000;

// The two registers of one register request, from its wValue; and their values, from wIndex.
struct RegisterPair {
    std::uint8_t first = 0, second = 0;
    friend bool operator==(const RegisterPair&, const RegisterPair&) = default;
};
RegisterPair Registers(std::uint16_t wValue);

// The rate the prescaler and divisor registers give, rounded to the nearest bit per second:
// 48 MHz / (2^(12 - 3 ps - fact) * div), with ps the prescaler's bits 0-1, fact its bit 2 and
// div 256 less the divisor register. Bit 7 of the prescaler (send a short packet at once) is no
// part of the rate. Nothing for a divisor below 2.
std::optional<std::uint32_t> DecodeRate(std::uint8_t prescaler, std::uint8_t divisor);
// The prescaler and divisor ch341 writes for `baud` to a chip of `version` (its
// ch341_get_divisor: clamped to 46..3000000, the highest base clock that gives a divisor below
// 512, the nearer of two divisors, the lower clock for an even one), as wIndex.
std::uint16_t EncodeRate(std::uint32_t baud, std::uint8_t version);

// The line-control register of a chip from version 0x30, with the DCB's codes.
struct LineControl {
    std::uint8_t dataBits = 8;
    std::uint8_t parity = 0;    // NOPARITY .. SPACEPARITY
    std::uint8_t stopBits = 0;  // ONESTOPBIT or TWOSTOPBITS
    bool receiverOn = true;
    bool transmitterOn = true;
    friend bool operator==(const LineControl&, const LineControl&) = default;
};
LineControl DecodeLcr(std::uint8_t lcr);
std::uint8_t EncodeLcr(const LineControl& control);

// Modem control: wValue is the complement of the driver's control byte (DTR 0x20, RTS 0x40),
// so a line is on when its bit is clear.
struct ModemControl {
    bool dtr = false;
    bool rts = false;
    friend bool operator==(const ModemControl&, const ModemControl&) = default;
};
ModemControl DecodeModemControl(std::uint16_t wValue);
std::uint16_t EncodeModemControl(const ModemControl& control);

// The modem status register (0x06): the port layer's MS_ bits as the chip reports them, CTS
// 0x01, DSR 0x02, RI 0x04, DCD 0x08, each inverted, over the chip's constant high bits.
std::uint8_t ModemStatusRegister(std::uint32_t modemStatus);
// The register's inputs back as MS_ bits, as ch341 reads them (~value & 0x0f).
std::uint32_t ModemStatusFromRegister(std::uint8_t value);
// The interrupt endpoint's 4-byte status packet: the modem status register in its third byte.
std::array<std::uint8_t, 4> StatusPacket(std::uint32_t modemStatus);

}  // namespace usbbench::ch341
