/*
 * Assembles 32-bit words byte by byte from a configuration block, so the checksums come out the
 * same on a host of either byte order.
 */
#include "bridge/configblock.h"

namespace {

std::uint32_t WordAt(const ConfigurationBlock& block, std::size_t offset) {
    // Each byte is widened before its shift: 78 56 34 12 gives 0x12345678.
    return static_cast<std::uint32_t>(block[offset]) | (static_cast<std::uint32_t>(block[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(block[offset + 2]) << 16) | (static_cast<std::uint32_t>(block[offset + 3]) << 24);
}

}  // namespace

std::uint32_t ConfigBlockChecksum(const ConfigurationBlock& block) {
    std::uint32_t sum = 0;  // unsigned: the additions wrap modulo 2^32
    for (std::size_t offset = 12; offset < block.size(); offset += 4) sum += WordAt(block, offset);
    return sum;
}

std::uint32_t StoredConfigChecksum(const ConfigurationBlock& block) { return WordAt(block, 8); }
