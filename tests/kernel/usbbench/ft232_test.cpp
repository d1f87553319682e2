// The FT232 requests as ftdi_sio sends them, taken apart, and the status bytes it reads back.
// The wire values are ftdi_sio's own (drivers/usb/serial/ftdi_sio.c and ftdi_sio.h).
#include "tests/kernel/usbbench/ft232.h"

#include <gtest/gtest.h>

#include "platform/comm/comm.h"

namespace usbbench::ft232 {
namespace {

namespace comm = platform::comm;

struct BaudCase {
    std::uint32_t asked;     // the termios rate
    std::uint16_t wValue;    // what ftdi_sio sends for an FT232B
    std::uint16_t wIndex;
    std::uint32_t runsAt;    // the rate that divisor gives
};

// Divisors worked out by hand from ftdi_sio's rule (48 MHz / 16, in eighths, to the nearest).
const BaudCase kBaudCases[] = {
    {9600, 0x4138, 0, 9600},        // 312.5
    {14400, 0x00D0, 1, 14397},      // 208.375: the eighths' code needs wIndex bit 0
    {19200, 0x809C, 0, 19200},      // 156.25
    {38400, 0xC04E, 0, 38400},      // 78.125
    {56000, 0x4035, 1, 55944},      // 53.625
    {57600, 0xC034, 0, 57554},      // 52.125
    {115200, 0x001A, 0, 115385},    // 26
    {300, 0x2710, 0, 300},          // 10000
    {183, 0xFFFF, 1, 183},          // past the largest divisor: the largest, 16383.875
    {1500000, 0x0002, 0, 1500000},  // 2
    {2000000, 0x0001, 0, 2000000},  // 1.5, a special case
    {3000000, 0x0000, 0, 3000000},  // 1, a special case
};

class BaudRate : public testing::TestWithParam<BaudCase> {};

TEST_P(BaudRate, EncodesAsFtdiSioAndDecodesToTheRateTheDivisorGives) {
    const BaudCase& c = GetParam();
    const std::array<std::uint16_t, 2> wire = EncodeBaudRate(c.asked);
    EXPECT_EQ(wire[0], c.wValue);
    EXPECT_EQ(wire[1], c.wIndex);
    EXPECT_EQ(DecodeBaudRate(c.wValue, c.wIndex), std::optional<std::uint32_t>(c.runsAt));
}

INSTANTIATE_TEST_SUITE_P(Ft232, BaudRate, testing::ValuesIn(kBaudCases),
                         [](const testing::TestParamInfo<BaudCase>& info) {
                             return "B" + std::to_string(info.param.asked);
                         });

TEST(Ft232BaudRate, RefusesFractionsOfNothing) {
    // An integer part of 0 with eighths is no divisor the chip has (0 and 1 are its specials).
    for (const std::uint16_t code : {0x4000, 0x8000, 0xC000}) {
        EXPECT_EQ(DecodeBaudRate(code, 0), std::nullopt) << code;
    }
    EXPECT_EQ(DecodeBaudRate(0x0000, 1), std::nullopt);
    // Only bit 0 of wIndex belongs to the divisor (the rest names the interface on other chips).
    EXPECT_EQ(DecodeBaudRate(0x001A, 0x0200), std::optional<std::uint32_t>(115385));
}

struct DataCase {
    const char* name;
    std::uint16_t wValue;
    std::optional<DataFormat> format;
};

const DataCase kDataCases[] = {
    {"8N1", 0x0008, DataFormat{8, comm::NOPARITY, comm::ONESTOPBIT, false}},
    {"7E1", 0x0207, DataFormat{7, comm::EVENPARITY, comm::ONESTOPBIT, false}},
    {"7O2", 0x1107, DataFormat{7, comm::ODDPARITY, comm::TWOSTOPBITS, false}},
    {"8M1", 0x0308, DataFormat{8, comm::MARKPARITY, comm::ONESTOPBIT, false}},
    {"8S1", 0x0408, DataFormat{8, comm::SPACEPARITY, comm::ONESTOPBIT, false}},
    {"5N1_5", 0x0805, DataFormat{5, comm::NOPARITY, comm::ONE5STOPBITS, false}},
    {"6E2", 0x1206, DataFormat{6, comm::EVENPARITY, comm::TWOSTOPBITS, false}},
    {"8N1Break", 0x4008, DataFormat{8, comm::NOPARITY, comm::ONESTOPBIT, true}},
    {"NineBits", 0x0009, std::nullopt},
    {"FourBits", 0x0004, std::nullopt},
    {"ParityFive", 0x0508, std::nullopt},
    {"StopCodeThree", 0x1808, std::nullopt},
};

class DataWord : public testing::TestWithParam<DataCase> {};

TEST_P(DataWord, DecodesToTheDcbCodes) {
    const DataCase& c = GetParam();
    EXPECT_EQ(DecodeData(c.wValue), c.format);
    if (c.format) {
        EXPECT_EQ(EncodeData(*c.format), c.wValue);
    }
}

INSTANTIATE_TEST_SUITE_P(Ft232, DataWord, testing::ValuesIn(kDataCases),
                         [](const testing::TestParamInfo<DataCase>& info) { return info.param.name; });

struct ModemControlCase {
    const char* name;
    std::uint16_t wValue;  // ftdi_sio's FTDI_SIO_SET_*_HIGH / _LOW, or'ed as update_mctrl does
    bool setDtr, setRts, clearDtr, clearRts;
    ModemControl control;
};

const ModemControlCase kModemControlCases[] = {
    {"DtrOn", 0x0101, true, false, false, false, {true, std::nullopt}},
    {"DtrOff", 0x0100, false, false, true, false, {false, std::nullopt}},
    {"RtsOn", 0x0202, false, true, false, false, {std::nullopt, true}},
    {"RtsOff", 0x0200, false, false, false, true, {std::nullopt, false}},
    {"BothOn", 0x0303, true, true, false, false, {true, true}},
    {"BothOff", 0x0300, false, false, true, true, {false, false}},
    {"DtrOnRtsOff", 0x0301, true, false, false, true, {true, false}},
    {"Nothing", 0x0000, false, false, false, false, {std::nullopt, std::nullopt}},
};

class ModemControlWord : public testing::TestWithParam<ModemControlCase> {};

TEST_P(ModemControlWord, MasksSayWhichLinesChange) {
    const ModemControlCase& c = GetParam();
    EXPECT_EQ(EncodeModemControl(c.setDtr, c.setRts, c.clearDtr, c.clearRts), c.wValue);
    EXPECT_EQ(DecodeModemControl(c.wValue), c.control);
}

INSTANTIATE_TEST_SUITE_P(Ft232, ModemControlWord, testing::ValuesIn(kModemControlCases),
                         [](const testing::TestParamInfo<ModemControlCase>& info) { return info.param.name; });

TEST(Ft232Requests, ResetPurgesWhatItNames) {
    EXPECT_EQ(DecodeReset(0), (Reset{true, true}));
    EXPECT_EQ(DecodeReset(1), (Reset{true, false}));
    EXPECT_EQ(DecodeReset(2), (Reset{false, true}));
    EXPECT_EQ(DecodeReset(3), std::nullopt);
}

TEST(Ft232Requests, FlowControlFromTheIndexHighByte) {
    EXPECT_EQ(DecodeFlowControl(0, 0x0000), FlowControl{});
    EXPECT_EQ(DecodeFlowControl(0, 0x0100), (FlowControl{true, false, false, 0, 0}));
    EXPECT_EQ(DecodeFlowControl(0, 0x0200), (FlowControl{false, true, false, 0, 0}));
    EXPECT_EQ(DecodeFlowControl(0x1311, 0x0400), (FlowControl{false, false, true, 0x11, 0x13}));
    // The characters count only with XON/XOFF; the low byte of wIndex is the interface.
    EXPECT_EQ(DecodeFlowControl(0x1311, 0x0101), (FlowControl{true, false, false, 0, 0}));
}

TEST(Ft232StatusBytes, ModemStatusCarriesTheLinesAndTheLowBit) {
    EXPECT_EQ(ModemStatusByte(0), 0x01);
    EXPECT_EQ(ModemStatusByte(comm::MS_CTS_ON), 0x11);
    EXPECT_EQ(ModemStatusByte(comm::MS_DSR_ON), 0x21);
    EXPECT_EQ(ModemStatusByte(comm::MS_RING_ON), 0x41);
    EXPECT_EQ(ModemStatusByte(comm::MS_RLSD_ON), 0x81);
    EXPECT_EQ(ModemStatusByte(comm::MS_CTS_ON | comm::MS_DSR_ON | comm::MS_RING_ON | comm::MS_RLSD_ON), 0xF1);
    EXPECT_EQ(ModemStatusByte(0x0F), 0x01);  // no other bits leak in
}

TEST(Ft232StatusBytes, LineStatusCarriesErrorsAndTheEmptyTransmitter) {
    EXPECT_EQ(LineStatusByte({}, true), 0x60);
    EXPECT_EQ(LineStatusByte({}, false), 0x00);
    EXPECT_EQ(LineStatusByte({true, false, false, false}, false), 0x02);
    EXPECT_EQ(LineStatusByte({false, true, false, false}, false), 0x04);
    EXPECT_EQ(LineStatusByte({false, false, true, false}, false), 0x08);
    EXPECT_EQ(LineStatusByte({false, false, false, true}, false), 0x10);
    EXPECT_EQ(LineStatusByte({true, true, true, true}, true), 0x7E);
}

}  // namespace
}  // namespace usbbench::ft232
