#include "sim_register.h"

namespace sim {

ShiftRegister::ShiftRegister(size_t length) : m_length(length ? length : 1), m_ring(m_length) {}

void ShiftRegister::shift(const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    if (bits >= m_length) {
        // Everything the register held leaves first, then the first
        // bits - length input bits pass straight through; the last
        // `length` input bits stay.
        if (tdo) {
            size_t first = m_length - m_head;
            copy_bits(tdo, 0, m_ring.data(), m_head, first);
            copy_bits(tdo, first, m_ring.data(), 0, m_head);
            copy_bits(tdo, m_length, tdi, 0, bits - m_length);
        }
        copy_bits(m_ring.data(), 0, tdi, bits - m_length, m_length);
        m_head = 0;
        return;
    }
    // The bits that leave free exactly the ring places the new bits take.
    size_t first = m_length - m_head;
    if (first > bits)
        first = bits;
    if (tdo)
        copy_bits(tdo, 0, m_ring.data(), m_head, first);
    copy_bits(m_ring.data(), m_head, tdi, 0, first);
    size_t rest = bits - first;
    if (rest) {
        if (tdo)
            copy_bits(tdo, first, m_ring.data(), 0, rest);
        copy_bits(m_ring.data(), 0, tdi, first, rest);
    }
    m_head = (m_head + bits) % m_length;
}

BitVector ShiftRegister::value() const
{
    BitVector out(m_length);
    copy_value(out.data());
    return out;
}

void ShiftRegister::copy_value(uint8_t* out) const
{
    size_t first = m_length - m_head;
    copy_bits(out, 0, m_ring.data(), m_head, first);
    copy_bits(out, first, m_ring.data(), 0, m_head);
}

void ShiftRegister::load(const BitVector& bits)
{
    m_head = 0;
    size_t n = bits.size() < m_length ? bits.size() : m_length;
    copy_bits(m_ring.data(), 0, bits.data(), 0, n);
    fill_bits(m_ring.data(), n, m_length - n, false);
}

void ShiftRegister::load_u64(uint64_t bits)
{
    m_head = 0;
    const unsigned n = m_length < 64 ? unsigned(m_length) : 64;
    m_ring.set_u64(0, n, bits);
    fill_bits(m_ring.data(), n, m_length - n, false);
}

uint64_t ShiftRegister::value_u64() const
{
    // The low bits straight from the ring: from the head on, then from its
    // start.
    const unsigned n = m_length < 64 ? unsigned(m_length) : 64;
    const size_t first = m_length - m_head;
    if (first >= n)
        return m_ring.get_u64(m_head, n);
    return m_ring.get_u64(m_head, unsigned(first)) | m_ring.get_u64(0, unsigned(n - first)) << first;
}

CaptureRegister::CaptureRegister(size_t length, BitVector capture_value)
    : ShiftRegister(length), m_capture(std::move(capture_value)), m_updated(length)
{
}

void CaptureRegister::capture()
{
    load(m_capture);
}

void CaptureRegister::update()
{
    m_updated.resize(length());
    copy_value(m_updated.data());
    ++m_updates;
}

} // namespace sim
