// Bit helpers of the Kex player: bit i of a buffer is bit i % 8 of byte
// i / 8, bit 0 shifted first.
#pragma once

#include <cstdint>

namespace pgme_bcx {

inline bool bit_of(const unsigned char* bytes, uint64_t i)
{
    return (bytes[i >> 3] >> (i & 7)) & 1;
}

inline void put_bit(unsigned char* bytes, uint64_t i, bool value)
{
    const unsigned char mask = static_cast<unsigned char>(1u << (i & 7));
    if (value)
        bytes[i >> 3] = static_cast<unsigned char>(bytes[i >> 3] | mask);
    else
        bytes[i >> 3] = static_cast<unsigned char>(bytes[i >> 3] & ~mask);
}

} // namespace pgme_bcx
