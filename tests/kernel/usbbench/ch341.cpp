/*
 * Translates between the raw bytes of CH341 vendor requests and the port layer's values. Each
 * decoder has an encoder that builds the same bytes the driver would, so the two directions can be
 * checked against each other. Register pairs are split first, and their bytes then go to the rate
 * or line-control decoder. Modem inputs run the other way, from MS_ bits to the inverted register
 * and on into the status packet. The functions keep no state and can be called in any order.
 */
#include "tests/kernel/usbbench/ch341.h"

#include <algorithm>

#include "platform/comm/comm.h"

namespace usbbench::ch341 {
namespace {

namespace comm = platform::comm;

constexpr std::uint8_t kBitCts = 0x01;
constexpr std::uint8_t kBitDsr = 0x02;
constexpr std::uint8_t kBitRi = 0x04;
constexpr std::uint8_t kBitDcd = 0x08;

constexpr std::uint8_t kMcrDtr = 0x20;
constexpr std::uint8_t kMcrRts = 0x40;

// The parity bits depend on each other: mark/space and even count only while parity is enabled,
// and with mark/space set the even bit picks space over mark.
constexpr std::uint8_t kLcrEnableRx = 0x80;
constexpr std::uint8_t kLcrEnableTx = 0x40;
constexpr std::uint8_t kLcrMarkSpace = 0x20;
constexpr std::uint8_t kLcrParityEven = 0x10;
constexpr std::uint8_t kLcrEnableParity = 0x08;
constexpr std::uint8_t kLcrStopBits2 = 0x04;

// The base clock's divider for a prescaler code and the factor bit.
constexpr std::uint32_t ClockDivider(unsigned ps, unsigned fact) { return 1u << (12 - 3 * ps - fact); }

}  // namespace

RegisterPair Registers(std::uint16_t wValue) {
    return {static_cast<std::uint8_t>(wValue & 0xFF), static_cast<std::uint8_t>(wValue >> 8)};
}

std::optional<std::uint32_t> DecodeRate(std::uint8_t prescaler, std::uint8_t divisor) {
    const unsigned ps = prescaler & 0x03;
    const unsigned fact = (prescaler >> 2) & 0x01;
    // The register holds 256 less the divisor, so 0 means 256 and 0xFF means 1, which is refused.
    const std::uint32_t div = 0x100 - divisor;
    if (div < 2) return std::nullopt;
    const std::uint32_t clockDiv = ClockDivider(ps, fact) * div;
    // Adding half the divider rounds to nearest: 0x02 and 0xB2 give 64 * 78 = 4992, and 48000000 /
    // 4992 becomes 9615.
    return (kClock + clockDiv / 2) / clockDiv;
}

std::uint16_t EncodeRate(std::uint32_t baud, std::uint8_t version) {
    // Rounded up to 46, just above the limit of 45 that the loop tests at ps 0, so the loop breaks
    // before ps turns negative.
    const std::uint32_t minBps = (kClock + ClockDivider(0, 0) * 256 - 1) / (ClockDivider(0, 0) * 256);
    const std::uint32_t maxBps = kClock / (ClockDivider(3, 0) * 2);
    const std::uint32_t speed = std::clamp(baud, minBps, maxBps);
    unsigned fact = 1;
    int ps = 3;
    for (; ps >= 0; --ps) {
        if (speed > kClock / (ClockDivider(static_cast<unsigned>(ps), 1) * 512)) break;
    }
    std::uint32_t clockDiv = ClockDivider(static_cast<unsigned>(ps), fact);
    std::uint32_t div = kClock / (clockDiv * speed);
    // Halving the divisor while doubling the clock divider keeps the rate: 3000000 starts at 4 * 4
    // and ends at 8 * 2.
    if (div < 9 || div > 255) {
        div /= 2;
        clockDiv *= 2;
        fact = 0;
    }
    // The division above rounds down, so div runs no slower than asked and div + 1 slower; neither
    // unsigned difference can wrap. The factor 16 keeps fractions of a bit per second in the
    // comparison.
    if (16 * kClock / (clockDiv * div) - 16 * speed >= 16 * speed - 16 * kClock / (clockDiv * (div + 1))) ++div;
    // For 9600, ps 2 gives div 156, which becomes 78 with fact 0, hence 0xB202.
    if (fact == 1 && div % 2 == 0) {
        div /= 2;
        fact = 0;
    }
    std::uint16_t value = static_cast<std::uint16_t>((0x100 - div) << 8 | fact << 2 | static_cast<unsigned>(ps));
    // Chips after 0x27 send a short packet at once only with bit 7 set (it is inverted on 0x27).
    if (version > 0x27) value |= 0x80;
    return value;
}

LineControl DecodeLcr(std::uint8_t lcr) {
    LineControl control;
    control.dataBits = static_cast<std::uint8_t>(5 + (lcr & 0x03));
    if ((lcr & kLcrEnableParity) == 0) {
        control.parity = comm::NOPARITY;
    } else if ((lcr & kLcrMarkSpace) != 0) {
        control.parity = (lcr & kLcrParityEven) != 0 ? comm::SPACEPARITY : comm::MARKPARITY;
    } else {
        control.parity = (lcr & kLcrParityEven) != 0 ? comm::EVENPARITY : comm::ODDPARITY;
    }
    control.stopBits = (lcr & kLcrStopBits2) != 0 ? comm::TWOSTOPBITS : comm::ONESTOPBIT;
    control.receiverOn = (lcr & kLcrEnableRx) != 0;
    control.transmitterOn = (lcr & kLcrEnableTx) != 0;
    return control;
}

// dataBits must be 5 to 8, as two bits hold it. An unknown parity code encodes as none, and any
// stop code but TWOSTOPBITS as one stop bit.
std::uint8_t EncodeLcr(const LineControl& control) {
    std::uint8_t lcr = static_cast<std::uint8_t>((control.dataBits - 5) & 0x03);
    if (control.receiverOn) lcr |= kLcrEnableRx;
    if (control.transmitterOn) lcr |= kLcrEnableTx;
    switch (control.parity) {
        case comm::ODDPARITY: lcr |= kLcrEnableParity; break;
        case comm::EVENPARITY: lcr |= kLcrEnableParity | kLcrParityEven; break;
        case comm::MARKPARITY: lcr |= kLcrEnableParity | kLcrMarkSpace; break;
        case comm::SPACEPARITY: lcr |= kLcrEnableParity | kLcrMarkSpace | kLcrParityEven; break;
        default: break;
    }
    if (control.stopBits == comm::TWOSTOPBITS) lcr |= kLcrStopBits2;
    return lcr;
}

ModemControl DecodeModemControl(std::uint16_t wValue) {
    return {(wValue & kMcrDtr) == 0, (wValue & kMcrRts) == 0};
}

std::uint16_t EncodeModemControl(const ModemControl& control) {
    const std::uint8_t mcr = (control.dtr ? kMcrDtr : 0) | (control.rts ? kMcrRts : 0);
    // ch341_set_handshake passes ~control, a u8 widened to the u16 wValue.
    return static_cast<std::uint16_t>(~mcr);
}

std::uint8_t ModemStatusRegister(std::uint32_t modemStatus) {
    std::uint8_t bits = 0;
    if ((modemStatus & comm::MS_CTS_ON) != 0) bits |= kBitCts;
    if ((modemStatus & comm::MS_DSR_ON) != 0) bits |= kBitDsr;
    if ((modemStatus & comm::MS_RING_ON) != 0) bits |= kBitRi;
    if ((modemStatus & comm::MS_RLSD_ON) != 0) bits |= kBitDcd;
    // The mask keeps the complement out of the constant high nibble: CTS alone gives 0x9E.
    return static_cast<std::uint8_t>(0x90 | (~bits & 0x0F));
}

std::uint32_t ModemStatusFromRegister(std::uint8_t value) {
    const std::uint8_t bits = ~value & 0x0F;
    std::uint32_t status = 0;
    if ((bits & kBitCts) != 0) status |= comm::MS_CTS_ON;
    if ((bits & kBitDsr) != 0) status |= comm::MS_DSR_ON;
    if ((bits & kBitRi) != 0) status |= comm::MS_RING_ON;
    if ((bits & kBitDcd) != 0) status |= comm::MS_RLSD_ON;
    return status;
}

std::array<std::uint8_t, 4> StatusPacket(std::uint32_t modemStatus) {
    return {0x08, 0x7D, ModemStatusRegister(modemStatus), 0xEE};
}

}  // namespace usbbench::ch341
