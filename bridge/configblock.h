// The bridge's 512-byte configuration block and its checksum.
#pragma once

#include <array>
#include <cstdint>

// Bytes 0 to 7 are not examined; 8 to 11 hold the stored checksum; 12 to 511 are 125 words that
// the checksum sums. Every multi-byte value is little-endian.
using ConfigurationBlock = std::array<std::uint8_t, 512>;

// The sum, modulo 2^32, of the 125 little-endian 32-bit words at bytes 12 to 511.
std::uint32_t ConfigBlockChecksum(const ConfigurationBlock& block);

// The checksum the block carries at bytes 8 to 11.
std::uint32_t StoredConfigChecksum(const ConfigurationBlock& block);
