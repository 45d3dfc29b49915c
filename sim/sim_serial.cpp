#include "sim_serial.h"

namespace sim {

PassiveSerialFpga::PassiveSerialFpga(std::string name, size_t configuration_bits)
    : m_name(std::move(name)), m_length(configuration_bits)
{
}

bool PassiveSerialFpga::reset()
{
    m_received.resize(0);
    m_error = fail_reset;
    return !fail_reset;
}

size_t PassiveSerialFpga::bits_wanted() const
{
    return m_error ? 0 : m_length - m_received.size();
}

size_t PassiveSerialFpga::accept(const uint8_t* data, size_t first, size_t count)
{
    if (m_error)
        return 0;
    size_t have = m_received.size();
    size_t take = count;
    if (reject_after_bits != SIZE_MAX && have + take > reject_after_bits) {
        take = reject_after_bits > have ? reject_after_bits - have : 0;
        m_error = true;
    }
    m_received.resize(have + take);
    copy_bits(m_received.data(), have, data, first, take);
    return take;
}

bool PassiveSerialFpga::conf_done() const
{
    return !m_error && !conf_done_stuck_low && m_received.size() == m_length;
}

} // namespace sim
