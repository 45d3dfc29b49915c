// Bit container of the device model: register images (instructions, IDCODEs,
// status) and small data-register contents. Bit i lives in byte i / 8 at bit
// i % 8, least significant bit first, which is also the order the bits go
// out on TDI. Bits past n_bits() in the last byte are kept zero by every
// operation except raw writes through set_data(); compares ignore them.
#pragma once

#include <vector>

class PGM_BIT_ARRAY {
public:
    PGM_BIT_ARRAY() = default;
    // n_bits zero bits.
    explicit PGM_BIT_ARRAY(unsigned n_bits);
    // n_bits copied from `bytes` ((n_bits + 7) / 8 of them); null gives zeros.
    PGM_BIT_ARRAY(unsigned n_bits, const unsigned char* bytes);
    // n_bits taken from `value`, bit 0 first (bits past 32 are zero).
    static PGM_BIT_ARRAY from_dword(unsigned n_bits, unsigned value);

    unsigned n_bits() const { return m_n_bits; }
    unsigned n_bytes() const { return unsigned(m_bytes.size()); }
    // Keeps the first min(old, new) bits; new bits are zero.
    void resize(unsigned n_bits);
    // Sets every bit to `value`.
    void fill(bool value);

    // The bytes, for scans; null when the array is empty.
    const unsigned char* get_data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    unsigned char* set_data() { return m_bytes.empty() ? nullptr : m_bytes.data(); }

    // Bit i; false past the end.
    bool get_bit(unsigned i) const;
    // Sets bit i; nothing past the end.
    void set_bit(unsigned i, bool value);
    // Up to 32 bits from bit `offset`, bit `offset` into bit 0 of the result;
    // bits past the end read as 0; n above 32 is taken as 32.
    unsigned get_data_in_dword(unsigned offset, unsigned n) const;
    // Writes the low n bits of `value` from bit `offset`; bits past the end
    // are dropped; n above 32 is taken as 32.
    void set_data_in_dword(unsigned offset, unsigned n, unsigned value);

    // Same length and same bits.
    bool compare(const PGM_BIT_ARRAY& other) const;
    // Agreement on every bit where `mask` is 1, over the first n bits
    // (0xFFFFFFFF: all bits of this array). A bit past the end of either data
    // array reads as 0; mask bits past the mask's end are 0 (not compared).
    bool compare(const PGM_BIT_ARRAY& other, const PGM_BIT_ARRAY& mask, unsigned n = 0xFFFFFFFF) const;
    bool operator==(const PGM_BIT_ARRAY& other) const { return compare(other); }
    bool operator!=(const PGM_BIT_ARRAY& other) const { return !compare(other); }

private:
    void clear_tail();
    unsigned m_n_bits = 0;
    std::vector<unsigned char> m_bytes;
};
