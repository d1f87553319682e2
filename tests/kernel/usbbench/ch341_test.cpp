// The CH341 requests as Linux's ch341 sends them (drivers/usb/serial/ch341.c, 6.1), taken apart,
// and the status the chip reports back.
#include "tests/kernel/usbbench/ch341.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/comm/comm.h"

namespace usbbench::ch341 {
namespace {

namespace comm = platform::comm;

struct RateCase {
    std::uint32_t asked;   // the termios rate
    std::uint16_t wIndex;  // what ch341_get_divisor gives for it (prescaler low, divisor high)
    std::uint32_t runsAt;  // the rate those registers give
};

// Worked out from ch341_get_divisor's rule: the highest base clock (fact 1) with a divisor
// below 512, halved when the divisor is outside 9..255, the nearer of div and div + 1, and the
// lower clock for an even divisor.
const RateCase kRateCases[] = {
    {300, 0xD900, 300},          // ps 0, fact 0, div 39
    {1200, 0xB201, 1202},        // ps 1, fact 0, div 78
    {2400, 0xD901, 2404},        // ps 1, div 39
    {9600, 0xB202, 9615},        // ps 2, div 78
    {14400, 0xCC02, 14423},      // ps 2, div 52
    {19200, 0xD902, 19231},      // ps 2, div 39
    {38400, 0x6403, 38462},      // ps 3, fact 0, div 156
    {56000, 0x9503, 56075},      // ps 3, div 107
    {57600, 0x9803, 57692},      // ps 3, div 104
    {115200, 0xCC03, 115385},    // ps 3, div 52
    {921600, 0xF307, 923077},    // ps 3, fact 1, div 13: odd, so the higher clock stays
    {2000000, 0xFD03, 2000000},  // div 3
    {3000000, 0xFE03, 3000000},  // div 2, the fastest
    {4000000, 0xFE03, 3000000},  // clamped to the fastest, and not written back by the driver
    {45, 0x0100, 46},            // clamped to the slowest: ps 0, div 255
};

class Rate : public testing::TestWithParam<RateCase> {};

TEST_P(Rate, EncodesAsCh341AndDecodesToTheRateTheRegistersGive) {
    const RateCase& c = GetParam();
    EXPECT_EQ(EncodeRate(c.asked, kVersion), c.wIndex);
    EXPECT_EQ(DecodeRate(static_cast<std::uint8_t>(c.wIndex & 0xFF), static_cast<std::uint8_t>(c.wIndex >> 8)),
              std::optional<std::uint32_t>(c.runsAt));
}

INSTANTIATE_TEST_SUITE_P(Ch341, Rate, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return "B" + std::to_string(info.param.asked);
                         });

TEST(Ch341Rate, TheImmediateBitIsForNewerChipsAndNoPartOfTheRate) {
    // ch341 sets prescaler bit 7 only for versions after 0x27.
    EXPECT_EQ(EncodeRate(9600, 0x27), 0xB202);
    EXPECT_EQ(EncodeRate(9600, 0x30), 0xB282);
    EXPECT_EQ(DecodeRate(0x82, 0xB2), DecodeRate(0x02, 0xB2));
    // A divisor below 2 is none the chip has.
    EXPECT_EQ(DecodeRate(0x03, 0xFF), std::nullopt);
    EXPECT_EQ(DecodeRate(0x03, 0x00), std::optional<std::uint32_t>(23438));  // 48 MHz / (8 * 256), rounded
}

TEST(Ch341Registers, ARequestNamesTwoRegistersLowByteFirst) {
    EXPECT_EQ(Registers(0x1312), (RegisterPair{kRegPrescaler, kRegDivisor}));
    EXPECT_EQ(Registers(0x2518), (RegisterPair{kRegLcr, kRegLcr2}));
    EXPECT_EQ(Registers(0x0706), (RegisterPair{kRegModemStatus, kRegModemStatus2}));
}

struct LcrCase {
    const char* name;
    std::uint8_t lcr;  // as ch341_set_termios builds it
    LineControl control;
};

const LcrCase kLcrCases[] = {
    {"8N1", 0xC3, {8, comm::NOPARITY, comm::ONESTOPBIT, true, true}},
    {"7E1", 0xDA, {7, comm::EVENPARITY, comm::ONESTOPBIT, true, true}},
    {"7O2", 0xCE, {7, comm::ODDPARITY, comm::TWOSTOPBITS, true, true}},
    {"8M1", 0xEB, {8, comm::MARKPARITY, comm::ONESTOPBIT, true, true}},
    {"8S1", 0xFB, {8, comm::SPACEPARITY, comm::ONESTOPBIT, true, true}},
    {"5N1", 0xC0, {5, comm::NOPARITY, comm::ONESTOPBIT, true, true}},
    {"6E2", 0xDD, {6, comm::EVENPARITY, comm::TWOSTOPBITS, true, true}},
    {"Disabled8N1", 0x03, {8, comm::NOPARITY, comm::ONESTOPBIT, false, false}},
};

class Lcr : public testing::TestWithParam<LcrCase> {};

TEST_P(Lcr, DecodesToTheDcbCodes) {
    const LcrCase& c = GetParam();
    EXPECT_EQ(DecodeLcr(c.lcr), c.control);
    EXPECT_EQ(EncodeLcr(c.control), c.lcr);
}

INSTANTIATE_TEST_SUITE_P(Ch341, Lcr, testing::ValuesIn(kLcrCases),
                         [](const testing::TestParamInfo<LcrCase>& info) { return info.param.name; });

TEST(Ch341ModemControl, TheLinesAreOnWhereTheirBitsAreClear) {
    // ch341_set_handshake(dev, ~mcr): DTR 0x20, RTS 0x40 in the driver's byte.
    EXPECT_EQ(EncodeModemControl({true, true}), 0xFF9F);
    EXPECT_EQ(EncodeModemControl({false, false}), 0xFFFF);
    EXPECT_EQ(EncodeModemControl({true, false}), 0xFFDF);
    EXPECT_EQ(EncodeModemControl({false, true}), 0xFFBF);
    for (const ModemControl control : {ModemControl{true, true}, ModemControl{false, false}, ModemControl{true, false},
                                       ModemControl{false, true}}) {
        EXPECT_EQ(DecodeModemControl(EncodeModemControl(control)), control);
    }
}

TEST(Ch341Status, TheInputsAreInvertedInTheLowNibble) {
    // ch341's probe comments: 0x9f with every input off.
    EXPECT_EQ(ModemStatusRegister(0), 0x9F);
    EXPECT_EQ(ModemStatusRegister(comm::MS_CTS_ON), 0x9E);
    EXPECT_EQ(ModemStatusRegister(comm::MS_DSR_ON), 0x9D);
    EXPECT_EQ(ModemStatusRegister(comm::MS_RING_ON), 0x9B);
    EXPECT_EQ(ModemStatusRegister(comm::MS_RLSD_ON), 0x97);
    const std::uint32_t all = comm::MS_CTS_ON | comm::MS_DSR_ON | comm::MS_RING_ON | comm::MS_RLSD_ON;
    EXPECT_EQ(ModemStatusRegister(all), 0x90);
    for (const std::uint32_t status : {0u, comm::MS_CTS_ON, comm::MS_DSR_ON | comm::MS_RLSD_ON, all}) {
        EXPECT_EQ(ModemStatusFromRegister(ModemStatusRegister(status)), status) << status;
    }
    // The interrupt packet carries the register in its third byte, where ch341_update_status reads it.
    EXPECT_EQ(StatusPacket(comm::MS_CTS_ON)[2], 0x9E);
    EXPECT_EQ(StatusPacket(comm::MS_CTS_ON).size(), 4u);
}

}  // namespace
}  // namespace usbbench::ch341
