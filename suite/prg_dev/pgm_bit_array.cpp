#include "pgm_bit_array.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t bytes_for(unsigned n_bits) { return (std::size_t(n_bits) + 7) / 8; }

}  // namespace

PGM_BIT_ARRAY::PGM_BIT_ARRAY(unsigned n_bits) : m_n_bits(n_bits), m_bytes(bytes_for(n_bits), 0) {}

PGM_BIT_ARRAY::PGM_BIT_ARRAY(unsigned n_bits, const unsigned char* bytes) : PGM_BIT_ARRAY(n_bits)
{
    if (bytes && !m_bytes.empty())
        std::memcpy(m_bytes.data(), bytes, m_bytes.size());
    clear_tail();
}

PGM_BIT_ARRAY PGM_BIT_ARRAY::from_dword(unsigned n_bits, unsigned value)
{
    PGM_BIT_ARRAY bits(n_bits);
    bits.set_data_in_dword(0, 32, value);
    return bits;
}

void PGM_BIT_ARRAY::clear_tail()
{
    if (m_n_bits % 8)
        m_bytes.back() &= static_cast<unsigned char>((1u << (m_n_bits % 8)) - 1);
}

void PGM_BIT_ARRAY::resize(unsigned n_bits)
{
    // Shrinking first clears what the old tail held, so that growing again
    // brings back zeros and not stale bits.
    const unsigned keep = std::min(n_bits, m_n_bits);
    m_n_bits = keep;
    m_bytes.resize(bytes_for(keep));
    clear_tail();
    m_bytes.resize(bytes_for(n_bits), 0);
    m_n_bits = n_bits;
}

void PGM_BIT_ARRAY::fill(bool value)
{
    std::fill(m_bytes.begin(), m_bytes.end(), value ? 0xFF : 0x00);
    clear_tail();
}

bool PGM_BIT_ARRAY::get_bit(unsigned i) const
{
    return i < m_n_bits && ((m_bytes[i / 8] >> (i % 8)) & 1);
}

void PGM_BIT_ARRAY::set_bit(unsigned i, bool value)
{
    if (i >= m_n_bits)
        return;
    const unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
    if (value)
        m_bytes[i / 8] |= bit;
    else
        m_bytes[i / 8] &= static_cast<unsigned char>(~bit);
}

unsigned PGM_BIT_ARRAY::get_data_in_dword(unsigned offset, unsigned n) const
{
    // Only the bits before the end count, and only the bytes that hold
    // them are read (up to five).
    if (offset >= m_n_bits)
        return 0;
    n = std::min({n, 32u, m_n_bits - offset});
    if (n == 0)
        return 0;
    const std::size_t first = offset / 8, last = (std::size_t(offset) + n - 1) / 8;
    unsigned long long v = 0;
    for (std::size_t b = first; b <= last; ++b)
        v |= (unsigned long long)m_bytes[b] << (8 * (b - first));
    return unsigned((v >> (offset % 8)) & ((1ull << n) - 1));
}

void PGM_BIT_ARRAY::set_data_in_dword(unsigned offset, unsigned n, unsigned value)
{
    if (offset >= m_n_bits)
        return;
    n = std::min({n, 32u, m_n_bits - offset});
    if (n == 0)
        return;
    const unsigned shift = offset % 8;
    const unsigned long long mask = ((1ull << n) - 1) << shift;
    const unsigned long long bits = ((unsigned long long)value << shift) & mask;
    const std::size_t first = offset / 8, last = (std::size_t(offset) + n - 1) / 8;
    for (std::size_t b = first; b <= last; ++b) {
        const unsigned char m = (unsigned char)(mask >> (8 * (b - first)));
        m_bytes[b] = (unsigned char)((m_bytes[b] & ~m) | ((bits >> (8 * (b - first))) & m));
    }
}

bool PGM_BIT_ARRAY::compare(const PGM_BIT_ARRAY& other) const
{
    if (m_n_bits != other.m_n_bits)
        return false;
    const std::size_t whole = m_n_bits / 8;
    if (whole && std::memcmp(m_bytes.data(), other.m_bytes.data(), whole) != 0)
        return false;
    for (unsigned i = unsigned(whole * 8); i < m_n_bits; ++i)
        if (get_bit(i) != other.get_bit(i))
            return false;
    return true;
}

bool PGM_BIT_ARRAY::compare(const PGM_BIT_ARRAY& other, const PGM_BIT_ARRAY& mask, unsigned n) const
{
    const unsigned limit = n == 0xFFFFFFFF ? m_n_bits : n;
    // Only mask bits can make a difference, so the walk ends with the mask.
    const unsigned end = std::min(limit, mask.m_n_bits);
    for (unsigned i = 0; i < end; ++i)
        if (mask.get_bit(i) && get_bit(i) != other.get_bit(i))
            return false;
    return true;
}
