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
    size_t first = m_length - m_head;
    copy_bits(out.data(), 0, m_ring.data(), m_head, first);
    copy_bits(out.data(), first, m_ring.data(), 0, m_head);
    return out;
}

void ShiftRegister::load(const BitVector& bits)
{
    m_head = 0;
    m_ring.resize(0);
    m_ring.resize(m_length);
    size_t n = bits.size() < m_length ? bits.size() : m_length;
    copy_bits(m_ring.data(), 0, bits.data(), 0, n);
}

void ShiftRegister::load_u64(uint64_t bits)
{
    BitVector v(m_length);
    v.set_u64(0, m_length < 64 ? unsigned(m_length) : 64, bits);
    load(v);
}

uint64_t ShiftRegister::value_u64() const
{
    return value().get_u64(0, m_length < 64 ? unsigned(m_length) : 64);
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
    m_updated = value();
    ++m_updates;
}

} // namespace sim
