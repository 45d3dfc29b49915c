// Bit buffers of the simulated hardware.
//
// These helpers check nothing: every caller passes buffers that hold the bits
// it names (the cable sizes its TDO buffers from the scan's length, each
// register from its own). Protocol rules are enforced by the models that use
// them, never here.
//
// Every bit stream in the simulator is a byte buffer with bit i in byte i / 8
// at bit position i % 8 (least significant bit first): bit 0 is the first bit
// clocked into TDI or out of TDO. The moves below work a 64-bit word at a time
// so that a long scan costs about as much as a memory copy, whatever the bit
// offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

inline bool get_bit(const uint8_t* bits, size_t i)
{
    return (bits[i >> 3] >> (i & 7)) & 1;
}

inline void set_bit(uint8_t* bits, size_t i, bool value)
{
    uint8_t mask = uint8_t(1u << (i & 7));
    if (value)
        bits[i >> 3] |= mask;
    else
        bits[i >> 3] &= uint8_t(~mask);
}

// Copies `count` bits from src (starting at bit src_pos) to dst (starting at
// bit dst_pos). The two ranges must not overlap. Bits of dst outside the range
// keep their values.
void copy_bits(uint8_t* dst, size_t dst_pos, const uint8_t* src, size_t src_pos, size_t count);

// Sets `count` bits of dst from bit pos to `value`.
void fill_bits(uint8_t* dst, size_t pos, size_t count, bool value);

// Bytes needed for `bits` bits.
constexpr size_t bytes_for(size_t bits)
{
    return (bits + 7) / 8;
}

// The low `count` (at most 64) bits starting at bit pos, bit pos in bit 0.
uint64_t get_bits(const uint8_t* bits, size_t pos, unsigned count);
// The low `count` (at most 64) bits of value in the opposite order (bit 0
// becomes bit count - 1); the bits above count are dropped.
inline uint64_t reverse_bits(uint64_t value, unsigned count)
{
    if (count == 0)
        return 0;
    uint64_t v = __builtin_bswap64(value);
    v = (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
    v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
    v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
    return v >> (64 - (count < 64 ? count : 64));
}
// The byte with its bits in the opposite order (SPI sends bit 7 first).
inline uint8_t reverse_byte(uint8_t b)
{
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
// Reverses the bits within each of `count` bytes, eight bytes at a time
// (between the buffer order here and SPI's most significant bit first).
void reverse_each_byte(uint8_t* bytes, size_t count);
// Stores the low `count` (at most 64) bits of value from bit pos on.
void set_bits(uint8_t* bits, size_t pos, unsigned count, uint64_t value);
// Whether the first `count` bits of a and b agree.
bool equal_bits(const uint8_t* a, const uint8_t* b, size_t count);
// Whether the first `count` bits are all zero.
bool zero_bits(const uint8_t* bits, size_t count);

// A growable bit vector in the buffer convention above.
class BitVector {
public:
    BitVector() = default;
    explicit BitVector(size_t bits, bool value = false) { resize(bits, value); }
    // `count` bits taken from a buffer.
    BitVector(const uint8_t* bits, size_t count);
    // `count` bits of a buffer from bit pos on.
    BitVector(const uint8_t* bits, size_t pos, size_t count);

    size_t size() const { return m_bits; }
    void resize(size_t bits, bool value = false);
    // `bits` bits, all `value`, on the storage the vector already has.
    void assign(size_t bits, bool value = false);
    bool get(size_t i) const { return get_bit(data(), i); }
    void set(size_t i, bool value) { set_bit(data(), i, value); }
    uint64_t get_u64(size_t pos, unsigned count) const { return get_bits(data(), pos, count); }
    void set_u64(size_t pos, unsigned count, uint64_t value) { set_bits(data(), pos, count, value); }
    uint8_t* data() { return m_bytes.empty() ? spare_zeros() : m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.empty() ? spare_zeros() : m_bytes.data(); }
    bool none() const { return zero_bits(data(), m_bits); }
    bool operator==(const BitVector& other) const;
    bool operator!=(const BitVector& other) const { return !(*this == other); }

private:
    // The spare bytes of a vector that never held bits: shared, all zero,
    // never written (an empty vector has no bits to set).
    static uint8_t* spare_zeros()
    {
        alignas(8) static uint8_t zeros[16] = {};
        return zeros;
    }
    size_t m_bits = 0;
    // bytes_for(m_bits) + 8 bytes, so that word reads near the end stay
    // inside the buffer; the spare bytes are kept zero. Empty (no
    // allocation) until the vector first holds bits.
    std::vector<uint8_t> m_bytes;
};

} // namespace sim
