#include "pgmio_bitfield.h"

#include <cstring>

namespace {

// Copies n_bits of `bytes` (zeros for null) into `out`, clearing the unused
// high bits of the last byte so that whole-byte compares of two copies agree.
void copy_bits(std::vector<unsigned char>& out, const unsigned char* bytes, unsigned n_bits)
{
    const std::size_t n_bytes = (std::size_t(n_bits) + 7) / 8;
    out.assign(n_bytes, 0);
    if (bytes && n_bytes)
        std::memcpy(out.data(), bytes, n_bytes);
    if (n_bits % 8)
        out[n_bytes - 1] &= static_cast<unsigned char>((1u << (n_bits % 8)) - 1);
}

}  // namespace

PGMIO_BITFIELD::PGMIO_BITFIELD(const char* name, unsigned n_bits) : m_name(name ? name : "")
{
    set_data(nullptr, n_bits);
}

void PGMIO_BITFIELD::set_data(const unsigned char* bytes, unsigned n_bits)
{
    copy_bits(m_data, bytes, n_bits);
    m_n_bits = n_bits;
}

const char* PGMIO_BITFIELD::get_sec_device_name(unsigned index) const
{
    return index < m_sec_device_names.size() ? m_sec_device_names[index].c_str() : "";
}

void PGMIO_BITFIELD::set_key_data(const unsigned char* bytes, unsigned n_bits)
{
    copy_bits(m_key, bytes, n_bits);
    m_n_key_bits = n_bits;
}

void PGMIO_BITFIELD::set_fuse_data(const unsigned char* bytes, unsigned n_bits)
{
    copy_bits(m_fuse, bytes, n_bits);
    m_n_fuse_bits = n_bits;
}

// --- Unified run

const unsigned char* PGMIO_BITFIELD::get_sec_base_address(unsigned index) const
{
    return index < m_sec_data.size() && !m_sec_data[index].empty() ? m_sec_data[index].data() : nullptr;
}

unsigned PGMIO_BITFIELD::get_sec_n_bytes(unsigned index) const
{
    return index < m_sec_data.size() ? unsigned(m_sec_data[index].size()) : 0;
}

void PGMIO_BITFIELD::set_sec_data(unsigned index, const unsigned char* bytes, unsigned n_bits)
{
    if (index >= m_sec_data.size())
        m_sec_data.resize(index + 1);
    copy_bits(m_sec_data[index], bytes, n_bits);
}

// --- End of unified run
