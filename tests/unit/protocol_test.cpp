// The bridge's wire protocol: the transfer header, the configuration block's checksum and the
// port command.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/protocol.h"

namespace {

void PutWord(ConfigurationBlock& block, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ConfigBlockChecksum, SumsTheHundredTwentyFiveWordsBehindTheStoredChecksum) {
    ConfigurationBlock ones{};
    for (std::size_t offset = 12; offset < 512; offset += 4) PutWord(ones, offset, 1);
    PutWord(ones, 8, 0x7D);
    EXPECT_EQ(ConfigBlockChecksum(ones), 125u);
    EXPECT_EQ(StoredConfigChecksum(ones), 125u);

    const ConfigurationBlock zeros{};
    EXPECT_EQ(ConfigBlockChecksum(zeros), StoredConfigChecksum(zeros));

    ConfigurationBlock full;
    full.fill(0xFF);
    EXPECT_EQ(ConfigBlockChecksum(full), 0xFFFFFF83u);  // 125 x 0xFFFFFFFF, wrapped
    EXPECT_NE(ConfigBlockChecksum(full), StoredConfigChecksum(full));

    // Bytes 0 to 7 are outside the sum.
    ConfigurationBlock head = ones;
    for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(ConfigBlockChecksum(head), StoredConfigChecksum(head));

    // Little-endian words: one byte at offset 13 weighs 256.
    ConfigurationBlock one{};
    one[13] = 1;
    EXPECT_EQ(ConfigBlockChecksum(one), 256u);
}

TEST(DriverTransferHeader, IsLittleEndianAtTheGivenOffsets) {
    DriverTransferHeader header;
    header.bmRequestType = 0xC0;
    header.bRequest = 0xB5;
    header.wValue = 0x1234;
    header.wIndex = 0x5678;
    header.wLength = 512;
    header.timeout = 5000;
    header.endpoint = 0x82;
    header.driverStatus = 0x01020304;
    header.usbStatus = 0xA0B0C0D0;
    header.dataOffset = 38;
    header.dataLength = 512;
    std::uint8_t bytes[38];
    std::memset(bytes, 0xEE, sizeof(bytes));
    header.Encode(bytes);
    const std::uint8_t expected[38] = {0xC0, 0xB5, 0x34, 0x12, 0x78, 0x56, 0x00, 0x02, 0x88, 0x13, 0, 0, 0,
                                       0x82, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0,    0, 0, 0,
                                       0,    0,    0,    0,    38,   0,    0,    0,    0x00, 0x02, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 38));
    EXPECT_EQ(DriverTransferHeader::Decode(bytes), header);
}

}  // namespace
