// The FT232 side of a bench port served as a USB device: the vendor requests ftdi_sio sends on
// ep0, taken apart into the port layer's values, and the two status bytes that head every bulk-in
// packet. Pure values, no FunctionFS, so that a unit test checks them without a kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace usbbench::ft232 {

// bmRequestType of the chip's vendor requests (device recipient).
inline constexpr std::uint8_t kRequestOut = 0x40;
inline constexpr std::uint8_t kRequestIn = 0xC0;

// bRequest codes.
inline constexpr std::uint8_t kReset = 0x00;
inline constexpr std::uint8_t kModemControl = 0x01;
inline constexpr std::uint8_t kSetFlowControl = 0x02;
inline constexpr std::uint8_t kSetBaudRate = 0x03;
inline constexpr std::uint8_t kSetData = 0x04;
inline constexpr std::uint8_t kGetModemStatus = 0x05;
inline constexpr std::uint8_t kSetEventChar = 0x06;
inline constexpr std::uint8_t kSetErrorChar = 0x07;
inline constexpr std::uint8_t kSetLatencyTimer = 0x09;
inline constexpr std::uint8_t kGetLatencyTimer = 0x0A;

// The device the gadget claims to be: an FT232 cable; release 4.00 makes ftdi_sio take it for an
// FT232B, which has no GPIO and whose EEPROM the driver never reads.
inline constexpr std::uint16_t kVendorId = 0x0403;
inline constexpr std::uint16_t kProductId = 0x6001;
inline constexpr std::uint16_t kBcdDevice = 0x0400;

// The clock the baud divisor divides: 3 MBd at divisor 1.
inline constexpr std::uint32_t kBaudClock = 3000000;

// What a reset request asks for. The chip's "RX" is its receive side, the bytes on their way to
// the host; "TX" the bytes from the host not yet sent on the line.
struct Reset {
    bool purgeRx = false;
    bool purgeTx = false;
    friend bool operator==(const Reset&, const Reset&) = default;
};
// wValue 0 resets the port (both queues), 1 purges RX, 2 purges TX; nothing for another value.
std::optional<Reset> DecodeReset(std::uint16_t wValue);

// Modem control: each line that the request's mask bit names, with its new level.
struct ModemControl {
    std::optional<bool> dtr;
    std::optional<bool> rts;
    friend bool operator==(const ModemControl&, const ModemControl&) = default;
};
ModemControl DecodeModemControl(std::uint16_t wValue);
// The request's wValue, as ftdi_sio builds it: what to set and what to clear.
std::uint16_t EncodeModemControl(bool setDtr, bool setRts, bool clearDtr, bool clearRts);

struct FlowControl {
    bool rtsCts = false;
    bool dtrDsr = false;
    bool xonXoff = false;
    char xon = 0;   // with xonXoff, from wValue's low byte
    char xoff = 0;  // and its high byte
    friend bool operator==(const FlowControl&, const FlowControl&) = default;
};
// The handshake is in wIndex's high byte (its low byte names the interface).
FlowControl DecodeFlowControl(std::uint16_t wValue, std::uint16_t wIndex);

// The rate a baud divisor gives, rounded to the nearest bit per second: the divisor's low 14
// bits are the integer part, bits 14-15 of wValue and bit 0 of wIndex a code for eighths. 0 and
// 1 are the chip's special cases (3 and 2 MBd). Nothing for a divisor below 1 that is not one
// of them.
std::optional<std::uint32_t> DecodeBaudRate(std::uint16_t wValue, std::uint16_t wIndex);
// The divisor ftdi_sio sends for an FT232B at `baud` (wValue, wIndex), for the tests and the log.
std::array<std::uint16_t, 2> EncodeBaudRate(std::uint32_t baud);

// The data word, with the DCB's codes for parity and stop bits.
struct DataFormat {
    std::uint8_t dataBits = 8;
    std::uint8_t parity = 0;    // NOPARITY .. SPACEPARITY
    std::uint8_t stopBits = 0;  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    bool breakOn = false;
    friend bool operator==(const DataFormat&, const DataFormat&) = default;
};
// Bits 0-7 data bits, 8-10 parity (none, odd, even, mark, space), 11-13 stop bits (1, 1.5, 2),
// 14 break. Nothing for a width outside 5-8, a parity or stop code past the last.
std::optional<DataFormat> DecodeData(std::uint16_t wValue);
std::uint16_t EncodeData(const DataFormat& format);

// The first status byte: the modem lines (the port layer's MS_ bits are the chip's: CTS 0x10,
// DSR 0x20, RI 0x40, DCD 0x80) with the low bit the chip always sets.
std::uint8_t ModemStatusByte(std::uint32_t modemStatus);

// Line errors seen since the previous packet.
struct LineErrors {
    bool overrun = false;
    bool parity = false;
    bool framing = false;
    bool brk = false;
};
inline constexpr std::uint8_t kLineOverrun = 0x02;
inline constexpr std::uint8_t kLineParity = 0x04;
inline constexpr std::uint8_t kLineFraming = 0x08;
inline constexpr std::uint8_t kLineBreak = 0x10;
inline constexpr std::uint8_t kLineThre = 0x20;
inline constexpr std::uint8_t kLineTemt = 0x40;
// The second status byte: the errors, and THRE|TEMT while nothing waits to be sent.
std::uint8_t LineStatusByte(const LineErrors& errors, bool transmitterEmpty);

}  // namespace usbbench::ft232
