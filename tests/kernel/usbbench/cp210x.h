// The CP210x side of a bench port served as a USB device: the requests Linux's cp210x sends
// (drivers/usb/serial/cp210x.c, 6.1), taken apart into the port layer's values. The part is the
// oldest, a CP2101: its line takes 8 data bits and one stop bit only, and no mark or space parity
// (cp210x forces CS8, clears CSTOPB and CMSPAR for it, so the termios the host reads back says
// so). Pure values, no FunctionFS, so that a unit test checks them without a kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace usbbench::cp210x {

// bmRequestType: the UART's requests go to the interface, the part-number request to the device.
inline constexpr std::uint8_t kHostToInterface = 0x41;
inline constexpr std::uint8_t kInterfaceToHost = 0xC1;
inline constexpr std::uint8_t kDeviceToHost = 0xC0;

// bRequest codes.
inline constexpr std::uint8_t kIfcEnable = 0x00;
inline constexpr std::uint8_t kSetBaudDiv = 0x01;
inline constexpr std::uint8_t kGetBaudDiv = 0x02;
inline constexpr std::uint8_t kSetLineCtl = 0x03;
inline constexpr std::uint8_t kGetLineCtl = 0x04;
inline constexpr std::uint8_t kSetBreak = 0x05;
inline constexpr std::uint8_t kSetMhs = 0x07;
inline constexpr std::uint8_t kGetMdmSts = 0x08;
inline constexpr std::uint8_t kSetXon = 0x09;
inline constexpr std::uint8_t kSetXoff = 0x0A;
inline constexpr std::uint8_t kSetEventMask = 0x0B;
inline constexpr std::uint8_t kGetEventMask = 0x0C;
inline constexpr std::uint8_t kGetChars = 0x0E;
inline constexpr std::uint8_t kGetCommStatus = 0x10;
inline constexpr std::uint8_t kPurge = 0x12;
inline constexpr std::uint8_t kSetFlow = 0x13;
inline constexpr std::uint8_t kGetFlow = 0x14;
inline constexpr std::uint8_t kEmbedEvents = 0x15;
inline constexpr std::uint8_t kSetChars = 0x19;
inline constexpr std::uint8_t kGetBaudRate = 0x1D;
inline constexpr std::uint8_t kSetBaudRate = 0x1E;
inline constexpr std::uint8_t kVendorSpecific = 0xFF;
// wValue of the vendor-specific request that gives the part number (one byte).
inline constexpr std::uint16_t kGetPartNumber = 0x370B;
inline constexpr std::uint8_t kPartCp2101 = 0x01;

// The device the gadget claims to be: Silicon Labs' CP210x ID, release 1.00.
inline constexpr std::uint16_t kVendorId = 0x10c4;
inline constexpr std::uint16_t kProductId = 0xea60;
inline constexpr std::uint16_t kBcdDevice = 0x0100;

// The clock SET_BAUDDIV divides.
inline constexpr std::uint32_t kBaudDivClock = 0x384000;

// The escape character cp210x asks for in event-insertion mode (EMBED_EVENTS): a data byte of
// that value reaches the host as the character and a 0.
inline constexpr std::uint8_t kEscapeChar = 0xEC;

// The line-control word, with the DCB's codes.
struct LineControl {
    std::uint8_t dataBits = 8;
    std::uint8_t parity = 0;    // NOPARITY .. SPACEPARITY
    std::uint8_t stopBits = 0;  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    friend bool operator==(const LineControl&, const LineControl&) = default;
};
// Bits 8-11 data bits (5-9), 4-7 parity (none, odd, even, mark, space), 0-3 stop bits (1, 1.5,
// 2). Nothing for a code past the last.
std::optional<LineControl> DecodeLineCtl(std::uint16_t wValue);
std::uint16_t EncodeLineCtl(const LineControl& control);
// Whether a CP2101 takes the framing: 8 data bits, one stop bit, no mark or space parity.
bool Cp2101Takes(const LineControl& control);

// SET_MHS: each line that the request's write bit names, with its new level.
struct Handshake {
    std::optional<bool> dtr;
    std::optional<bool> rts;
    friend bool operator==(const Handshake&, const Handshake&) = default;
};
Handshake DecodeMhs(std::uint16_t wValue);
// GET_MDMSTS: the outputs (DTR 0x01, RTS 0x02) and the inputs, whose bits are the port layer's
// MS_ bits (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80).
std::uint8_t ModemStatusByte(bool dtr, bool rts, std::uint32_t modemStatus);

// SET_FLOW / GET_FLOW: the 16-byte block's handshake and flow-replace words, as a DCB's.
struct Flow {
    std::uint8_t dtrControl = 0;  // DTR_CONTROL_DISABLE, _ENABLE or _HANDSHAKE
    std::uint8_t rtsControl = 0;  // RTS_CONTROL_DISABLE, _ENABLE or _HANDSHAKE
    bool ctsFlow = false;
    bool dsrFlow = false;
    bool dsrSensitivity = false;
    bool outX = false;  // auto-transmit: XON/XOFF on what the port sends
    bool inX = false;   // auto-receive
    friend bool operator==(const Flow&, const Flow&) = default;
};
// Nothing for a block shorter than 8 bytes.
std::optional<Flow> DecodeFlow(const std::vector<std::uint8_t>& block);
// The block GET_FLOW answers (the XON and XOFF limits as the part gives them after a reset).
std::array<std::uint8_t, 16> EncodeFlow(const Flow& flow);

// A little-endian 32-bit value (SET_BAUDRATE's data stage); nothing for fewer than 4 bytes.
std::optional<std::uint32_t> DecodeU32(const std::vector<std::uint8_t>& block);
std::array<std::uint8_t, 4> EncodeU32(std::uint32_t value);

// GET_COMM_STATUS's 19 bytes: no errors or hold reasons, the queues' byte counts.
std::array<std::uint8_t, 19> CommStatus(std::uint32_t inQueue, std::uint32_t outQueue);

// Received bytes as the part sends them in event-insertion mode: the escape character doubled
// into the character and a 0 (cp210x_process_char takes that pair back to one byte).
std::vector<std::uint8_t> EscapeReceived(const std::uint8_t* data, std::size_t count);

}  // namespace usbbench::cp210x
