/*
 * Translates between the byte layouts of CP210x control requests and the port layer's DCB-style
 * values. Words of 32 bits travel low byte first, and the flow, number and status functions share
 * one pair of helpers for them. Decoders of variable-length blocks check the size before reading
 * and return nothing when it is too short. Nothing is kept between calls, so a caller has to hold
 * the current line and flow settings itself.
 */
#include "tests/kernel/usbbench/cp210x.h"

#include "platform/comm/comm.h"

namespace usbbench::cp210x {
namespace {

namespace comm = platform::comm;

constexpr std::uint16_t kControlDtr = 0x0001;
constexpr std::uint16_t kControlRts = 0x0002;
// The high byte says which lines a request changes, the low byte what they change to.
constexpr std::uint16_t kWriteDtr = 0x0100;
constexpr std::uint16_t kWriteRts = 0x0200;

// ulControlHandshake
constexpr std::uint32_t kDtrMask = 0x03;
constexpr std::uint32_t kCtsHandshake = 1u << 3;
constexpr std::uint32_t kDsrHandshake = 1u << 4;
constexpr std::uint32_t kDsrSensitivity = 1u << 6;
// ulFlowReplace
constexpr std::uint32_t kAutoTransmit = 1u << 0;
constexpr std::uint32_t kAutoReceive = 1u << 1;
constexpr unsigned kRtsShift = 6;
constexpr std::uint32_t kRtsMask = 0x03u << kRtsShift;
// The two-bit codes of DTR and RTS: inactive, active, under flow control.
constexpr std::uint32_t kLineActive = 1;
constexpr std::uint32_t kLineFlow = 2;
// The XON and XOFF limits cp210x_set_termios writes.
constexpr std::uint32_t kFlowLimit = 128;

// The caller must have checked that block holds at + 4 bytes. Each byte is widened before its
// shift, so the top one cannot run into an int's sign bit.
std::uint32_t Get32(const std::vector<std::uint8_t>& block, std::size_t at) {
    return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
           static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}
void Put32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Code 3 has no meaning here and falls to disabled, like 0.
std::uint8_t LineControlOf(std::uint32_t code) {
    if (code == kLineActive) return comm::DTR_CONTROL_ENABLE;
    if (code == kLineFlow) return comm::DTR_CONTROL_HANDSHAKE;
    return comm::DTR_CONTROL_DISABLE;
}
std::uint32_t CodeOf(std::uint8_t control) {
    if (control == comm::DTR_CONTROL_ENABLE) return kLineActive;
    if (control == comm::DTR_CONTROL_HANDSHAKE) return kLineFlow;
    return 0;
}

}  // namespace

std::optional<LineControl> DecodeLineCtl(std::uint16_t wValue) {
    LineControl control;
    control.dataBits = static_cast<std::uint8_t>((wValue >> 8) & 0x0F);
    const unsigned parity = (wValue >> 4) & 0x0F;
    const unsigned stop = wValue & 0x0F;
    // Refusing other values keeps the codes below within the DCB's range. 0x0722 is accepted as 7
    // data bits, even parity, two stop bits.
    if (control.dataBits < 5 || control.dataBits > 9 || parity > 4 || stop > 2) return std::nullopt;
    control.parity = static_cast<std::uint8_t>(parity);  // the DCB's order: none, odd, even, mark, space
    control.stopBits = static_cast<std::uint8_t>(stop);  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    return control;
}

// Nothing is masked, so parity and stopBits must each fit in four bits or they spill into the
// field above.
std::uint16_t EncodeLineCtl(const LineControl& control) {
    return static_cast<std::uint16_t>(control.dataBits << 8 | control.parity << 4 | control.stopBits);
}

// Narrower than DecodeLineCtl: 7 data bits or mark parity decode well but are refused here.
bool Cp2101Takes(const LineControl& control) {
    return control.dataBits == 8 && control.stopBits == comm::ONESTOPBIT &&
           (control.parity == comm::NOPARITY || control.parity == comm::ODDPARITY ||
            control.parity == comm::EVENPARITY);
}

// A value bit without its write bit has no effect: 0x0101 turns DTR on and leaves rts at its
// default, while 0x0003 sets neither.
Handshake DecodeMhs(std::uint16_t wValue) {
    Handshake handshake;
    if ((wValue & kWriteDtr) != 0) handshake.dtr = (wValue & kControlDtr) != 0;
    if ((wValue & kWriteRts) != 0) handshake.rts = (wValue & kControlRts) != 0;
    return handshake;
}

// The MS_ bits already sit in the upper nibble and pass through in place; the mask stops lower
// bits from reading as DTR or RTS. DTR with modemStatus 0x10 gives 0x11.
std::uint8_t ModemStatusByte(bool dtr, bool rts, std::uint32_t modemStatus) {
    return static_cast<std::uint8_t>((dtr ? kControlDtr : 0) | (rts ? kControlRts : 0) | (modemStatus & 0xF0));
}

std::optional<Flow> DecodeFlow(const std::vector<std::uint8_t>& block) {
    // The two flow words are enough; the XON and XOFF limits that may follow are not read.
    if (block.size() < 8) return std::nullopt;
    const std::uint32_t handshake = Get32(block, 0);
    const std::uint32_t replace = Get32(block, 4);
    Flow flow;
    flow.dtrControl = LineControlOf(handshake & kDtrMask);
    flow.ctsFlow = (handshake & kCtsHandshake) != 0;
    flow.dsrFlow = (handshake & kDsrHandshake) != 0;
    flow.dsrSensitivity = (handshake & kDsrSensitivity) != 0;
    flow.outX = (replace & kAutoTransmit) != 0;
    flow.inX = (replace & kAutoReceive) != 0;
    // RTS_CONTROL_ENABLE and _HANDSHAKE have the DTR codes' values.
    flow.rtsControl = LineControlOf((replace & kRtsMask) >> kRtsShift);
    return flow;
}

// DTR enabled with RTS/CTS flow gives 0x09 in the first word and 0x80 in the second. A control
// value other than enable or handshake is written as inactive.
std::array<std::uint8_t, 16> EncodeFlow(const Flow& flow) {
    std::uint32_t handshake = CodeOf(flow.dtrControl);
    if (flow.ctsFlow) handshake |= kCtsHandshake;
    if (flow.dsrFlow) handshake |= kDsrHandshake;
    if (flow.dsrSensitivity) handshake |= kDsrSensitivity;
    std::uint32_t replace = CodeOf(flow.rtsControl) << kRtsShift;
    if (flow.outX) replace |= kAutoTransmit;
    if (flow.inX) replace |= kAutoReceive;
    std::array<std::uint8_t, 16> block{};
    Put32(&block[0], handshake);
    Put32(&block[4], replace);
    Put32(&block[8], kFlowLimit);
    Put32(&block[12], kFlowLimit);
    return block;
}

// Bytes after the fourth are ignored.
std::optional<std::uint32_t> DecodeU32(const std::vector<std::uint8_t>& block) {
    if (block.size() < 4) return std::nullopt;
    return Get32(block, 0);
}

std::array<std::uint8_t, 4> EncodeU32(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    Put32(bytes.data(), value);
    return bytes;
}

// Bytes outside the two queue counts stay zero.
std::array<std::uint8_t, 19> CommStatus(std::uint32_t inQueue, std::uint32_t outQueue) {
    std::array<std::uint8_t, 19> status{};
    Put32(&status[8], inQueue);
    Put32(&status[12], outQueue);
    return status;
}

// The result can be up to twice count bytes long, so buffers must be sized from it and not from
// count.
std::vector<std::uint8_t> EscapeReceived(const std::uint8_t* data, std::size_t count) {
    std::vector<std::uint8_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        // The zero marks the escape byte before it as received data and not the start of an event.
        if (data[i] == kEscapeChar) out.push_back(0x00);
    }
    return out;
}

}  // namespace usbbench::cp210x
