// A bit vector of programming data: bit i in byte i / 8 at bit i % 8 (least
// significant bit first), as the cable shifts it.
#pragma once

#include <vector>

class PGMIO_BIT_VECTOR {
public:
    PGMIO_BIT_VECTOR() = default;
    explicit PGMIO_BIT_VECTOR(unsigned n_bits) : m_n_bits(n_bits), m_bytes((n_bits + 7) / 8) {}

    unsigned get_length() const { return m_n_bits; }
    const unsigned char* get_data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }

    // Appends `n_bits` bits of `bytes`.
    void append(const unsigned char* bytes, unsigned n_bits)
    {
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

private:
    unsigned m_n_bits = 0;
    std::vector<unsigned char> m_bytes;
};
