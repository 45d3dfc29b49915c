// A bit vector of programming data: bit i in byte i / 8 at bit i % 8 (least
// significant bit first), as the cable shifts it.
#pragma once

#include <cstdint>
#include <vector>

class PGMIO_BIT_VECTOR {
public:
    PGMIO_BIT_VECTOR() = default;
    explicit PGMIO_BIT_VECTOR(unsigned n_bits) : m_n_bits(n_bits), m_bytes((n_bits + 7) / 8) {}

    unsigned get_length() const { return m_n_bits; }
    const unsigned char* get_data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    // Bits the buffer holds beyond the length (see pad_buffer).
    unsigned get_padding() const { return unsigned(m_bytes.size() * 8 - (m_n_bits + 7) / 8 * 8); }

    // Room for `n_bits` bits of buffer without moving it again.
    void reserve_bits(uint64_t n_bits) { m_bytes.reserve(size_t((n_bits + 7) / 8)); }

    // Makes the buffer hold `n_bits` bits of `value` after the last whole
    // byte of the vector, without changing its length: the trailing bits a
    // shift may carry beyond the data. The bits between the length and the
    // byte boundary are set too. Appending afterwards drops the padding.
    void pad_buffer(unsigned n_bits, bool value)
    {
        const size_t data_bytes = (m_n_bits + 7) / 8;
        m_bytes.resize(data_bytes);
        if (value && m_n_bits % 8)
            m_bytes[data_bytes - 1] = static_cast<unsigned char>(m_bytes[data_bytes - 1] | (0xFFu << (m_n_bits % 8)));
        m_bytes.resize(data_bytes + (n_bits + 7) / 8, value ? 0xFF : 0x00);
    }

    // Appends `n_bits` bits of `bytes`.
    void append(const unsigned char* bytes, unsigned n_bits)
    {
        m_bytes.resize((m_n_bits + 7) / 8);
        if (m_n_bits % 8)
            m_bytes.back() = static_cast<unsigned char>(m_bytes.back() & ((1u << (m_n_bits % 8)) - 1));
        if (m_n_bits % 8 == 0) {
            m_bytes.insert(m_bytes.end(), bytes, bytes + (n_bits + 7) / 8);
            m_n_bits += n_bits;
            m_bytes.resize((m_n_bits + 7) / 8);
            return;
        }
        m_bytes.resize((m_n_bits + n_bits + 7) / 8);
        for (unsigned i = 0; i < n_bits; ++i, ++m_n_bits)
            if ((bytes[i / 8] >> (i % 8)) & 1)
                m_bytes[m_n_bits / 8] = static_cast<unsigned char>(m_bytes[m_n_bits / 8] | (1u << (m_n_bits % 8)));
    }

    // Copies `n_bits` bits from bit `source_bit` of `source` to bit
    // `target_bit` of `target`; with `reverse` the group's order is turned
    // round (source bit source_bit + i goes to target bit target_bit +
    // n_bits - 1 - i). The other bits of the target are kept.
    static void reverse_bit_copy(const unsigned char* source, uint64_t source_bit, unsigned char* target,
                                 uint64_t target_bit, unsigned n_bits, bool reverse)
    {
        for (unsigned i = 0; i < n_bits; ++i) {
            const uint64_t from = source_bit + i;
            const uint64_t to = target_bit + (reverse ? n_bits - 1 - i : i);
            const unsigned char mask = static_cast<unsigned char>(1u << (to % 8));
            if ((source[from / 8] >> (from % 8)) & 1)
                target[to / 8] = static_cast<unsigned char>(target[to / 8] | mask);
            else
                target[to / 8] = static_cast<unsigned char>(target[to / 8] & ~mask);
        }
    }

private:
    unsigned m_n_bits = 0;
    std::vector<unsigned char> m_bytes;
};
