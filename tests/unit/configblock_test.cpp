// The configuration block's checksum.
#include <gtest/gtest.h>

#include "bridge/configblock.h"

namespace {

void PutWord(ConfigurationBlock& block, std::size_t offset, std::uint32_t value) {
    // Stores the lowest byte first, so 0x7D at offset 8 becomes 7D 00 00 00; the cast keeps just
    // the low eight bits of each shift.
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ConfigBlockChecksum, SumsTheHundredTwentyFiveWordsBehindTheStoredChecksum) {
    ConfigurationBlock ones{};
    // Offsets 12 to 508 in steps of 4 make (512 - 12) / 4 = 125 words.
    for (std::size_t offset = 12; offset < 512; offset += 4) PutWord(ones, offset, 1);
    PutWord(ones, 8, 0x7D);
    EXPECT_EQ(ConfigBlockChecksum(ones), 125u);
    EXPECT_EQ(StoredConfigChecksum(ones), 125u);

    // An all-zero block also matches, since both its sum and its stored word are 0.
    const ConfigurationBlock zeros{};
    EXPECT_EQ(ConfigBlockChecksum(zeros), StoredConfigChecksum(zeros));

    ConfigurationBlock full;
    full.fill(0xFF);
    EXPECT_EQ(ConfigBlockChecksum(full), 0xFFFFFF83u);  // 125 x 0xFFFFFFFF, wrapped
    // The stored word at offset 8 reads 0xFFFFFFFF here, 124 more than the sum.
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

}  // namespace
