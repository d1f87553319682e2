// The CP210x requests as Linux's cp210x sends them (drivers/usb/serial/cp210x.c, 6.1), taken
// apart, and what an old part answers.
#include "tests/kernel/usbbench/cp210x.h"

#include <gtest/gtest.h>

#include "platform/comm/comm.h"

namespace usbbench::cp210x {
namespace {

namespace comm = platform::comm;

// An empty control marks a word that decoding must refuse; cp2101Takes is then never looked at.
struct LineCase {
    const char* name;
    std::uint16_t wValue;  // BITS_DATA_* | BITS_PARITY_* | BITS_STOP_*
    std::optional<LineControl> control;
    bool cp2101Takes;
};

// Each word is read digit by digit: 0x0501 is 5 data bits, parity code 0 and stop code 1, so
// 5N1.5. The last four rows step just outside a range (4 and 10 data bits, parity code 5, stop
// code 3). 9N1 still decodes, because what the word can say and what the CP2101 accepts are
// separate questions.
const LineCase kLineCases[] = {
    {"8N1", 0x0800, LineControl{8, comm::NOPARITY, comm::ONESTOPBIT}, true},
    {"8E1", 0x0820, LineControl{8, comm::EVENPARITY, comm::ONESTOPBIT}, true},
    {"8O1", 0x0810, LineControl{8, comm::ODDPARITY, comm::ONESTOPBIT}, true},
    {"8M1", 0x0830, LineControl{8, comm::MARKPARITY, comm::ONESTOPBIT}, false},
    {"8S1", 0x0840, LineControl{8, comm::SPACEPARITY, comm::ONESTOPBIT}, false},
    {"7N1", 0x0700, LineControl{7, comm::NOPARITY, comm::ONESTOPBIT}, false},
    {"8N2", 0x0802, LineControl{8, comm::NOPARITY, comm::TWOSTOPBITS}, false},
    {"5N1_5", 0x0501, LineControl{5, comm::NOPARITY, comm::ONE5STOPBITS}, false},
    {"9N1", 0x0900, LineControl{9, comm::NOPARITY, comm::ONESTOPBIT}, false},
    {"FourBits", 0x0400, std::nullopt, false},
    {"TenBits", 0x0A00, std::nullopt, false},
    {"ParityFive", 0x0850, std::nullopt, false},
    {"StopCodeThree", 0x0803, std::nullopt, false},
};

class LineWord : public testing::TestWithParam<LineCase> {};

TEST_P(LineWord, DecodesToTheDcbCodesAndTheOldPartTakesOnlyWhatCp210xLeavesIt) {
    const LineCase& c = GetParam();
    EXPECT_EQ(DecodeLineCtl(c.wValue), c.control);
    // A refused word holds no value to dereference, so the encoder and the part's own limits are
    // checked only for words that decode.
    if (c.control) {
        EXPECT_EQ(EncodeLineCtl(*c.control), c.wValue);
        EXPECT_EQ(Cp2101Takes(*c.control), c.cp2101Takes);
    }
}

// The row's name becomes the end of the test's name, where gtest takes only letters, digits and
// underscores and wants no duplicates; hence 5N1_5 for one and a half stop bits.
INSTANTIATE_TEST_SUITE_P(Cp210x, LineWord, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(Cp210xHandshake, WriteBitsSayWhichLinesChange) {
    // cp210x_tiocmset_port: CONTROL_DTR 0x01, CONTROL_RTS 0x02, CONTROL_WRITE_DTR 0x100, _RTS 0x200.
    EXPECT_EQ(DecodeMhs(0x0101), (Handshake{true, std::nullopt}));
    // A write bit with its level bit clear means "drive the line low", which must stay distinct
    // from an empty optional, "leave the line alone".
    EXPECT_EQ(DecodeMhs(0x0100), (Handshake{false, std::nullopt}));
    EXPECT_EQ(DecodeMhs(0x0202), (Handshake{std::nullopt, true}));
    EXPECT_EQ(DecodeMhs(0x0303), (Handshake{true, true}));
    // Different levels in one request catch a mix-up of the two lines, which 0x0303 would let
    // through.
    EXPECT_EQ(DecodeMhs(0x0301), (Handshake{true, false}));
    // A level without its write bit changes nothing.
    EXPECT_EQ(DecodeMhs(0x0003), (Handshake{}));
}

TEST(Cp210xHandshake, ModemStatusHasTheOutputsLowAndTheInputsAsTheMsBits) {
    EXPECT_EQ(ModemStatusByte(false, false, 0), 0x00);
    EXPECT_EQ(ModemStatusByte(true, false, 0), 0x01);
    EXPECT_EQ(ModemStatusByte(false, true, 0), 0x02);
    EXPECT_EQ(ModemStatusByte(false, false, comm::MS_CTS_ON), 0x10);
    EXPECT_EQ(ModemStatusByte(false, false, comm::MS_DSR_ON), 0x20);
    EXPECT_EQ(ModemStatusByte(false, false, comm::MS_RING_ON), 0x40);
    // DCD 0x80, CTS 0x10, RTS 0x02 and DTR 0x01 add up to 0x93.
    EXPECT_EQ(ModemStatusByte(true, true, comm::MS_RLSD_ON | comm::MS_CTS_ON), 0x93);
    // Bits 0x01 and 0x02 of the input would read as DTR and RTS if they were not masked off.
    EXPECT_EQ(ModemStatusByte(false, false, 0x0F), 0x00);  // no other bits leak in
}

struct FlowCase {
    const char* name;
    std::uint32_t handshake, replace;  // ulControlHandshake, ulFlowReplace
    Flow flow;
};

// In DtrDsr, 0x52 is DTR handshake 0x02, DSR handshake 0x10 and DSR sensitivity 0x40. In XonXoff,
// 0x43 is RTS active 0x40 with auto-receive 0x02 and auto-transmit 0x01.
const FlowCase kFlowCases[] = {
    // cp210x_set_termios without CRTSCTS: DTR active, RTS active.
    {"NoFlow", 0x01, 0x40, Flow{comm::DTR_CONTROL_ENABLE, comm::RTS_CONTROL_ENABLE}},
    {"LinesDown", 0x00, 0x00, Flow{}},
    // With CRTSCTS: CTS handshake, RTS under flow control.
    {"RtsCts", 0x09, 0x80, Flow{comm::DTR_CONTROL_ENABLE, comm::RTS_CONTROL_HANDSHAKE, true}},
    {"DtrDsr", 0x52, 0x40,
     Flow{comm::DTR_CONTROL_HANDSHAKE, comm::RTS_CONTROL_ENABLE, false, true, true}},
    {"XonXoff", 0x01, 0x43,
     Flow{comm::DTR_CONTROL_ENABLE, comm::RTS_CONTROL_ENABLE, false, false, false, true, true}},
};

class FlowBlock : public testing::TestWithParam<FlowCase> {};

TEST_P(FlowBlock, DecodesTheHandshakeAndReplaceWords) {
    const FlowCase& c = GetParam();
    std::vector<std::uint8_t> block(16, 0);
    // Both words go in low byte first, handshake at offset 0 and replace at offset 4; the limits
    // in bytes 8-15 stay 0.
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<std::uint8_t>(c.handshake >> (8 * i));
        block[4 + i] = static_cast<std::uint8_t>(c.replace >> (8 * i));
    }
    EXPECT_EQ(DecodeFlow(block), std::optional<Flow>(c.flow));
    const std::array<std::uint8_t, 16> encoded = EncodeFlow(c.flow);
    EXPECT_EQ(DecodeFlow(std::vector<std::uint8_t>(encoded.begin(), encoded.end())), std::optional<Flow>(c.flow));
    // Only the first 8 bytes are compared, since EncodeFlow fills in XON and XOFF limits that this
    // block leaves at 0.
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + 8),
              std::vector<std::uint8_t>(block.begin(), block.begin() + 8));
}

INSTANTIATE_TEST_SUITE_P(Cp210x, FlowBlock, testing::ValuesIn(kFlowCases),
                         [](const testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

TEST(Cp210xBlocks, ShortBlocksAreRefused) {
    // Seven bytes is one short of the two words that decoding needs.
    EXPECT_EQ(DecodeFlow(std::vector<std::uint8_t>(7, 0)), std::nullopt);
    EXPECT_EQ(DecodeU32({0x80, 0x25, 0x00}), std::nullopt);
    // 0x80 + 0x25 * 256 = 128 + 9472 = 9600.
    EXPECT_EQ(DecodeU32({0x80, 0x25, 0x00, 0x00}), std::optional<std::uint32_t>(9600));
    EXPECT_EQ(DecodeU32({0x00, 0x10, 0x0E, 0x00}), std::optional<std::uint32_t>(921600));
    EXPECT_EQ(EncodeU32(115200), (std::array<std::uint8_t, 4>{0x00, 0xC2, 0x01, 0x00}));
}

TEST(Cp210xBlocks, CommStatusCarriesTheQueuesWhereCp210xReadsThem) {
    // struct cp210x_comm_status: ulErrors, ulHoldReasons, ulAmountInInQueue, ulAmountInOutQueue, ...
    const std::array<std::uint8_t, 19> status = CommStatus(0x0102, 0x0304);
    // The four bytes of the two counts all differ, so swapped queues or a swapped byte order would
    // show.
    EXPECT_EQ(status[8], 0x02);
    EXPECT_EQ(status[9], 0x01);
    EXPECT_EQ(status[12], 0x04);
    EXPECT_EQ(status[13], 0x03);
    // Bytes 10, 11, 14 and 15, the high halves of the counts, are not in this list; the index is
    // printed when a check fails.
    for (const int zero : {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18}) EXPECT_EQ(status[zero], 0) << zero;
}

TEST(Cp210xEvents, TheEscapeCharacterIsFollowedByAZero) {
    const std::uint8_t data[] = {0x41, kEscapeChar, 0x00, kEscapeChar};
    // A data byte of 0 passes through unchanged, so after the first escape character one 0 belongs
    // to the pair and the next is data.
    EXPECT_EQ(EscapeReceived(data, sizeof data),
              (std::vector<std::uint8_t>{0x41, kEscapeChar, 0x00, 0x00, kEscapeChar, 0x00}));
    // A count of 1 must stop before the escape character that follows in the array.
    EXPECT_EQ(EscapeReceived(data, 1), (std::vector<std::uint8_t>{0x41}));
}

}  // namespace
}  // namespace usbbench::cp210x
