#include "sim_bits.h"

#include <cstring>

namespace sim {

namespace {

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Exactly n bytes (1 to 8) at p as a little-endian word, in two loads that
// may overlap (the bytes they share are the same, so OR joins them).
inline uint64_t load_bytes(const uint8_t* p, unsigned n)
{
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return uint64_t(lo) | uint64_t(hi) << (8 * (n - 4));
    }
    uint64_t v = p[0];
    if (n >= 2) {
        uint16_t hi;
        std::memcpy(&hi, p + n - 2, 2);
        v |= uint64_t(hi) << (8 * (n - 2));
    }
    return v;
}

// The low n bytes (1 to 8) of v to exactly n bytes at p, the same way.
inline void store_bytes(uint8_t* p, unsigned n, uint64_t v)
{
    if (n >= 4) {
        const uint32_t lo = uint32_t(v), hi = uint32_t(v >> (8 * (n - 4)));
        std::memcpy(p, &lo, 4);
        std::memcpy(p + n - 4, &hi, 4);
        return;
    }
    p[0] = uint8_t(v);
    if (n >= 2) {
        const uint16_t hi = uint16_t(v >> (8 * (n - 2)));
        std::memcpy(p + n - 2, &hi, 2);
    }
}

// get_bits and set_bits, inlined where the moves below need them.
inline uint64_t read_field(const uint8_t* bits, size_t pos, unsigned count)
{
    if (count == 0)
        return 0;
    if (count > 64)
        count = 64;
    // Only the bytes that hold the range are read: up to nine of them.
    const uint8_t* p = bits + (pos >> 3);
    const unsigned shift = pos & 7;
    const unsigned bytes = (shift + count + 7) / 8;
    uint64_t v = load_bytes(p, bytes < 8 ? bytes : 8) >> shift;
    if (bytes == 9)
        v |= uint64_t(p[8]) << (64 - shift);
    return count == 64 ? v : v & ((uint64_t(1) << count) - 1);
}

inline void write_field(uint8_t* bits, size_t pos, unsigned count, uint64_t value)
{
    if (count == 0)
        return;
    if (count > 64)
        count = 64;
    const uint64_t mask = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    value &= mask;
    uint8_t* p = bits + (pos >> 3);
    const unsigned shift = pos & 7;
    const unsigned bytes = (shift + count + 7) / 8;
    // The range as a 72-bit field: `low` holds its bytes 0-7, `high` byte 8.
    const uint64_t low = value << shift, low_mask = mask << shift;
    const uint8_t high = shift ? uint8_t(value >> (64 - shift)) : 0;
    const uint8_t high_mask = shift ? uint8_t(mask >> (64 - shift)) : 0;
    const unsigned first = bytes < 8 ? bytes : 8;
    store_bytes(p, first, (load_bytes(p, first) & ~low_mask) | (low & low_mask));
    if (bytes == 9)
        p[8] = uint8_t((p[8] & ~high_mask) | (high & high_mask));
}

} // namespace

uint64_t get_bits(const uint8_t* bits, size_t pos, unsigned count)
{
    return read_field(bits, pos, count);
}

void set_bits(uint8_t* bits, size_t pos, unsigned count, uint64_t value)
{
    write_field(bits, pos, count, value);
}

void copy_bits(uint8_t* dst, size_t dst_pos, const uint8_t* src, size_t src_pos, size_t count)
{
    // Up to a word at once through a register (the short registers of
    // instruction and bypass scans).
    if (count <= 64) {
        write_field(dst, dst_pos, unsigned(count), read_field(src, src_pos, unsigned(count)));
        return;
    }
    // Head: the bits up to the destination's next byte boundary.
    if (dst_pos & 7) {
        const unsigned head = 8 - unsigned(dst_pos & 7);
        write_field(dst, dst_pos, head, read_field(src, src_pos, head));
        dst_pos += head;
        src_pos += head;
        count -= head;
    }
    uint8_t* d = dst + (dst_pos >> 3);
    const uint8_t* s = src + (src_pos >> 3);
    unsigned shift = src_pos & 7;
    size_t whole_bytes = count >> 3;
    if (shift == 0) {
        std::memcpy(d, s, whole_bytes);
        d += whole_bytes;
        s += whole_bytes;
    } else {
        // 64 destination bits need source bits shift..shift+63, that is 9
        // source bytes; they exist as long as more than 64 bits remain to be
        // read from s (shift + count > 64).
        while (count >= 64) {
            uint64_t v = (load64(s) >> shift) | (uint64_t(s[8]) << (64 - shift));
            std::memcpy(d, &v, 8);
            d += 8;
            s += 8;
            count -= 64;
        }
        whole_bytes = count >> 3;
        for (size_t i = 0; i < whole_bytes; ++i)
            d[i] = uint8_t((s[i] >> shift) | (s[i + 1] << (8 - shift)));
        d += whole_bytes;
        s += whole_bytes;
    }
    count &= 7;
    if (count)
        write_field(d, 0, unsigned(count), read_field(s, shift, unsigned(count)));
}

void fill_bits(uint8_t* dst, size_t pos, size_t count, bool value)
{
    while (count && (pos & 7)) {
        set_bit(dst, pos++, value);
        --count;
    }
    std::memset(dst + (pos >> 3), value ? 0xFF : 0x00, count >> 3);
    pos += count & ~size_t(7);
    for (size_t i = 0; i < (count & 7); ++i)
        set_bit(dst, pos + i, value);
}



void reverse_each_byte(uint8_t* bytes, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t v = load64(bytes + i);
        v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
        v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
        v = (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
        std::memcpy(bytes + i, &v, 8);
    }
    for (; i < count; ++i)
        bytes[i] = reverse_byte(bytes[i]);
}

bool equal_bits(const uint8_t* a, const uint8_t* b, size_t count)
{
    const size_t whole = count >> 3;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = count & 7;
    return rest == 0 || ((a[whole] ^ b[whole]) & ((1u << rest) - 1)) == 0;
}

bool zero_bits(const uint8_t* bits, size_t count)
{
    const size_t whole = count >> 3;
    size_t i = 0;
    for (; i + 8 <= whole; i += 8)
        if (load64(bits + i) != 0)
            return false;
    for (; i < whole; ++i)
        if (bits[i] != 0)
            return false;
    const unsigned rest = count & 7;
    return rest == 0 || (bits[whole] & ((1u << rest) - 1)) == 0;
}

BitVector::BitVector(const uint8_t* bits, size_t count)
{
    if (!bits || count == 0) {
        resize(count);
        return;
    }
    // Copied whole (no clearing first) into storage that already holds the
    // spare bytes, then the bits past the count and the spare bytes made
    // zero.
    m_bytes.reserve(bytes_for(count) + 8);
    m_bytes.assign(bits, bits + bytes_for(count));
    if (count & 7)
        m_bytes.back() = uint8_t(m_bytes.back() & ((1u << (count & 7)) - 1));
    m_bytes.resize(bytes_for(count) + 8, 0);
    m_bits = count;
}

BitVector::BitVector(const uint8_t* bits, size_t pos, size_t count)
{
    resize(count);
    if (count)
        copy_bits(m_bytes.data(), 0, bits, pos, count);
}

void BitVector::resize(size_t bits, bool value)
{
    if (bits == 0 && m_bytes.empty()) {
        m_bits = 0;
        return;
    }
    size_t old = m_bits;
    m_bytes.resize(bytes_for(bits) + 8, 0);
    m_bits = bits;
    if (bits > old)
        fill_bits(m_bytes.data(), old, bits - old, value);
    // Keep the bits past the end zero so that comparisons and spare-byte
    // reads see a clean tail.
    if (bits & 7)
        m_bytes[bits >> 3] &= uint8_t((1u << (bits & 7)) - 1);
    std::memset(m_bytes.data() + bytes_for(bits), 0, m_bytes.size() - bytes_for(bits));
}

void BitVector::assign(size_t bits, bool value)
{
    if (bits == 0 && m_bytes.empty()) {
        m_bits = 0;
        return;
    }
    m_bytes.assign(bytes_for(bits) + 8, value ? 0xFF : 0x00);
    m_bits = bits;
    if (!value)
        return;
    if (bits & 7)
        m_bytes[bits >> 3] &= uint8_t((1u << (bits & 7)) - 1);
    std::memset(m_bytes.data() + bytes_for(bits), 0, m_bytes.size() - bytes_for(bits));
}

bool BitVector::operator==(const BitVector& other) const
{
    return m_bits == other.m_bits && equal_bits(data(), other.data(), m_bits);
}

} // namespace sim
