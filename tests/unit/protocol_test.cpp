// The bridge's wire protocol: the transfer header, the configuration block's checksum and the
// port command.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/protocol.h"

namespace {

// Writes the word low byte first, so 0x7D at offset 8 becomes 7D 00 00 00. The index is not
// checked here: the caller keeps offset + 3 inside the block.
void PutWord(ConfigurationBlock& block, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ConfigBlockChecksum, SumsTheHundredTwentyFiveWordsBehindTheStoredChecksum) {
    ConfigurationBlock ones{};
    // Offsets 12 to 508 in steps of four are 125 words of one each, so the sum is 125, or 0x7D,
    // the value then stored at offset 8.
    for (std::size_t offset = 12; offset < 512; offset += 4) PutWord(ones, offset, 1);
    PutWord(ones, 8, 0x7D);
    EXPECT_EQ(ConfigBlockChecksum(ones), 125u);
    EXPECT_EQ(StoredConfigChecksum(ones), 125u);

    // With nothing to add up, the sum is zero and equals the stored word, so a block of zeros
    // matches its own checksum.
    const ConfigurationBlock zeros{};
    EXPECT_EQ(ConfigBlockChecksum(zeros), StoredConfigChecksum(zeros));

    // Here the sum and the stored word differ. 0xFFFFFFFF counts as -1 modulo 2^32, so 125 of them
    // give -125, which is 0xFFFFFF83, while the word at offset 8 reads 0xFFFFFFFF.
    ConfigurationBlock full;
    full.fill(0xFF);
    EXPECT_EQ(ConfigBlockChecksum(full), 0xFFFFFF83u);  // 125 x 0xFFFFFFFF, wrapped
    EXPECT_NE(ConfigBlockChecksum(full), StoredConfigChecksum(full));

    // Bytes 0 to 7 are outside the sum.
    ConfigurationBlock head = ones;
    // Only the first eight bytes change, to A0 up to A7; the copy keeps the stored 0x7D at offset
    // 8, so the two values still have to agree.
    for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(ConfigBlockChecksum(head), StoredConfigChecksum(head));

    // Little-endian words: one byte at offset 13 weighs 256.
    ConfigurationBlock one{};
    // Offset 13 is the second byte of the first summed word. Read in big-endian order it would
    // count 65536 instead.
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
    // The filler makes a byte that Encode leaves unwritten show up as 0xEE where the expected
    // array has a zero, as at offsets 12 and 22 to 29.
    std::memset(bytes, 0xEE, sizeof(bytes));
    header.Encode(bytes);
    const std::uint8_t expected[38] = {0xC0, 0xB5, 0x34, 0x12, 0x78, 0x56, 0x00, 0x02, 0x88, 0x13, 0, 0, 0,
                                       0x82, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0,    0, 0, 0,
                                       0,    0,    0,    0,    38,   0,    0,    0,    0x00, 0x02, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 38));
    EXPECT_EQ(DriverTransferHeader::Decode(bytes), header);
}

// Each header survives its encoding whole, whatever the buffer held before: the reserved bytes
// come out zero and every field comes back from its own offset.
TEST(DriverTransferHeader, RoundTripsEveryField) {
    auto header = [](UsbSetup setup, std::uint32_t timeout, std::uint8_t endpoint, std::uint32_t driverStatus,
                     std::uint32_t usbStatus, std::uint32_t dataOffset, std::uint32_t dataLength) {
        DriverTransferHeader h;
        // The request fields live in the UsbSetup base, so assigning through a base reference sets
        // all five and leaves the fields of the derived type alone.
        static_cast<UsbSetup&>(h) = setup;
        h.timeout = timeout;
        h.endpoint = endpoint;
        h.driverStatus = driverStatus;
        h.usbStatus = usbStatus;
        h.dataOffset = dataOffset;
        h.dataLength = dataLength;
        return h;
    };
    // In the "distinct bytes" case no two field bytes are alike, so two swapped fields or a wrong
    // byte order cannot cancel out. "all ones" fills each field to its full width and would show a
    // truncated one.
    const struct {
        const char* what;
        DriverTransferHeader header;
    } cases[] = {
        {"all zero", {}},
        {"all ones", header({0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFFFFFF, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0xFFFFFFFF)},
        {"descriptor request", header({0x80, 6, 0x0100, 0, 18}, 5, 0, 0, 0, 38, 18)},
        {"stalled reply", header({0xC0, 0xB5, 0, 0, 512}, 5000, 0, 0xC0000001, 0xC0000004, 38, 0)},
        {"distinct bytes", header({0x21, 0x22, 0x0102, 0x0304, 0x0506}, 0x0708090A, 0x0B, 0x0C0D0E0F, 0x10111213,
                                  0x14151617, 0x18191A1B)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A zeroed buffer would hide a reserved byte that was skipped; the 0xEE pass reveals it.
        for (const std::uint8_t before : {0x00, 0xEE}) {
            std::uint8_t bytes[DriverTransferHeader::Size];
            std::memset(bytes, before, sizeof(bytes));
            c.header.Encode(bytes);
            // These nine bytes and the 29 that carry fields make up the 38 of the header.
            for (const std::size_t reserved : {12, 22, 23, 24, 25, 26, 27, 28, 29})
                EXPECT_EQ(bytes[reserved], 0) << reserved;
            EXPECT_EQ(DriverTransferHeader::Decode(bytes), c.header);
        }
    }
}

// The header of a control request points at its data right behind it, as long as wLength.
TEST(DriverTransferHeader, ForARequestPointsAtItsData) {
    // The last case has no data stage: its length is zero, yet the data offset is still expected
    // to be 38.
    const struct {
        UsbSetup setup;
        std::uint32_t timeout;
    } cases[] = {
        {{0x80, 6, 0x0300, 0x0409, 255}, 5},
        {{0xC0, 0xD4, 0x8000, 0, 1}, 5000},
        {{0x40, 0xE2, 0x1234, 0x5678, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.setup.bRequest));
        const DriverTransferHeader header = DriverTransferHeader::For(c.setup, c.timeout);
        // The cast limits the comparison to the request part; the remaining fields are checked one
        // by one below.
        EXPECT_EQ(static_cast<const UsbSetup&>(header), c.setup);
        EXPECT_EQ(header.timeout, c.timeout);
        EXPECT_EQ(header.endpoint, 0);
        EXPECT_EQ(header.driverStatus, 0u);
        EXPECT_EQ(header.usbStatus, 0u);
        EXPECT_EQ(header.dataOffset, 38u);
        EXPECT_EQ(header.dataLength, c.setup.wLength);
    }
}

// The port command's input is the build's word, low byte first: its low half, then the guard word.
TEST(PortCommand, InputIsTheWordLittleEndian) {
    // The casts to int match the left sides, where the bytes are promoted to int before they are
    // shifted and joined.
    const std::array<std::uint8_t, PortCommandBytes> input = PortCommandInput();
    EXPECT_EQ(input[0] | (input[1] << 8), static_cast<int>(PortCommandWord & 0xFFFF));
    EXPECT_EQ(input[2] | (input[3] << 8), static_cast<int>(ConfigAccessGuardWord));
}

}  // namespace
