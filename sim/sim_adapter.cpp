#include "sim_adapter.h"

#include "sim_cable.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t ALL = 255;
constexpr unsigned MAX_PATTERN_WORDS = 128;

uint32_t u32_le(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

void ProgrammingAdapter::reset()
{
    for (uint32_t& v : m_dac_mv)
        v = 0;
    m_nominal_mv = m_header_level = m_header_control = m_switch = m_pin_map = m_pulse_length = 0;
    m_jtag_pins = m_zenti_pins = false;
    m_pin_data.clear();
    m_pin_dir.clear();
    m_group_data.clear();
    m_group_dir.clear();
    m_pattern.clear();
    m_answered.clear();
    m_words_read = 0;
    m_has_pattern = false;
}

bool ProgrammingAdapter::refused_now()
{
    if (m_refuse_at != m_log.size())
        return false;
    m_refuse_at = SIZE_MAX;
    return true;
}

ParamStatus ProgrammingAdapter::command(char letter, uint32_t value)
{
    if (refused_now())
        return ParamStatus::WrongKind;
    const uint32_t low = value & 0xFF;
    const uint32_t high = value >> 8;
    switch (letter) {
    case 'A':
    case 'B':
    case 'D':
    case 'E':
        if (value != ALL)
            return ParamStatus::WrongKind;
        if (letter == 'A')
            m_jtag_pins = true;
        else if (letter == 'D')
            m_zenti_pins = true;
        else if (letter == 'E') {
            reset();
            if (m_socket)
                m_socket->adapter_reset();
        }
        break;
    case 'C':
        m_pin_map = value;
        break;
    case 'H':
        m_pulse_length = value;
        break;
    case 'i':
    case 'j':
        if (low > 1 || high >= MAX_CHANNELS)
            return ParamStatus::WrongKind;
        (letter == 'i' ? m_pin_dir : m_pin_data)[high] = int(low);
        break;
    case 't':
        if (high < 2 || high > 4)
            return ParamStatus::WrongKind;
        m_header_level = low;
        m_header_control = high;
        break;
    case 'u':
        if (low > 3 || high > MAX_MV)
            return ParamStatus::WrongKind;
        m_dac_mv[low] = high;
        break;
    case 'v':
    case 'w': {
        const uint8_t set = uint8_t(value >> 8), clear = uint8_t(value);
        if ((set & clear) != 0)
            return ParamStatus::WrongKind;
        uint8_t& g = (letter == 'v' ? m_group_dir : m_group_data)[value >> 16];
        g = uint8_t((g | set) & ~clear);
        break;
    }
    case 'x':
        if (value > 1)
            return ParamStatus::WrongKind;
        m_switch = value;
        break;
    case 'y':
        if (m_wait)
            m_wait(value);
        break;
    case 'z':
        if (value > MAX_MV)
            return ParamStatus::WrongKind;
        m_nominal_mv = value;
        break;
    default:
        if (!m_socket || m_socket->command(letter, value) != ParamStatus::Ok)
            return ParamStatus::WrongKind;
        break;
    }
    m_log.push_back(COMMAND{letter, value, {}, false});
    changed();
    return ParamStatus::Ok;
}

ParamStatus ProgrammingAdapter::command(char letter, const std::vector<uint8_t>& bytes)
{
    if (refused_now())
        return ParamStatus::WrongKind;
    if (letter != 'g') {
        if (!m_socket || m_socket->command(letter, bytes) != ParamStatus::Ok)
            return ParamStatus::WrongKind;
        m_log.push_back(COMMAND{letter, 0, bytes, false});
        return ParamStatus::Ok;
    }
    if (bytes.size() < 6)
        return ParamStatus::WrongKind;
    const uint32_t n = u32_le(bytes, 0);
    if (n < 1 || n > MAX_PATTERN_WORDS || bytes.size() != 4 + 2 * size_t(n))
        return ParamStatus::WrongKind;
    m_pattern.assign(n, 0);
    m_answered.assign(n, 0);
    for (uint32_t w = 0; w < n; ++w) {
        m_pattern[w] = uint16_t(bytes[4 + 2 * w] | bytes[5 + 2 * w] << 8);
        for (unsigned b = 0; b < 16; ++b)
            if (m_answering[w * 16 + b])
                m_answered[w] = uint16_t(m_answered[w] | (1u << b));
    }
    m_words_read = 0;
    m_has_pattern = true;
    m_log.push_back(COMMAND{letter, 0, bytes, false});
    return ParamStatus::Ok;
}

ParamStatus ProgrammingAdapter::read(char letter, uint32_t& value)
{
    if (refused_now())
        return ParamStatus::WrongKind;
    switch (letter) {
    case 'b':
        value = uint32_t(m_id);
        break;
    case 'c': {
        if (!m_has_pattern)
            return ParamStatus::WrongKind;
        // Every channel of the pattern answered, and nothing else did.
        value = m_answered == m_pattern ? 0 : 1;
        break;
    }
    case 'd':
        if (!m_has_pattern || m_words_read >= m_answered.size())
            return ParamStatus::WrongKind;
        value = m_answered[m_words_read++];
        break;
    default:
        if (!m_socket || m_socket->read(letter, value) != ParamStatus::Ok)
            return ParamStatus::WrongKind;
        break;
    }
    m_log.push_back(COMMAND{letter, value, {}, true});
    return ParamStatus::Ok;
}

ParamStatus SocketDevice::command(char, uint32_t) { return ParamStatus::WrongKind; }
ParamStatus SocketDevice::command(char, const std::vector<uint8_t>&) { return ParamStatus::WrongKind; }
ParamStatus SocketDevice::read(char, uint32_t&) { return ParamStatus::WrongKind; }

void ProgrammingAdapter::insert(std::shared_ptr<SocketDevice> device, SocketContents contents)
{
    if (m_socket)
        m_socket->m_adapter = nullptr;
    m_socket = std::move(device);
    if (m_socket)
        m_socket->m_adapter = this;
    m_contents = m_socket ? contents : SocketContents::Empty;
    seat();
    m_powered = false;
    changed();
}

void ProgrammingAdapter::set_contents(SocketContents contents)
{
    m_contents = m_socket ? contents : SocketContents::Empty;
    seat();
    changed();
}

void ProgrammingAdapter::seat()
{
    std::fill(m_answering.begin(), m_answering.end(), false);
    if (!m_socket || m_contents == SocketContents::Empty)
        return;
    for (unsigned c = BOARD_FIRST_CHANNEL; c <= BOARD_LAST_CHANNEL; ++c)
        set_answering_channel(c, true);
    for (unsigned c : m_socket->pin_channels())
        set_answering_channel(c, true);
    if (m_contents == SocketContents::Backwards) {
        set_answering_channel(VCC_CHANNEL, false);
        set_answering_channel(GND_CHANNEL, false);
    } else if (m_contents == SocketContents::TwoDevices) {
        for (unsigned c : {1u, 16u, 17u})
            set_answering_channel(c, true);
    }
}

bool ProgrammingAdapter::socket_powered() const
{
    return m_socket && m_contents == SocketContents::Seated && m_switch == 1 &&
           m_dac_mv[3] >= m_socket->min_supply_mv() && m_dac_mv[3] <= m_socket->max_supply_mv();
}

bool ProgrammingAdapter::socket_jtag_connected() const
{
    return socket_powered() && m_pin_map == BOARD_PIN_MAP;
}

void ProgrammingAdapter::changed()
{
    m_powered = socket_powered();
    if (m_socket)
        m_socket->adapter_changed(m_powered);
}

void ProgrammingAdapter::set_answering_channel(unsigned channel, bool answers)
{
    if (channel < MAX_CHANNELS)
        m_answering[channel] = answers;
}

int ProgrammingAdapter::pin_data(unsigned channel) const
{
    auto it = m_pin_data.find(channel);
    return it == m_pin_data.end() ? -1 : it->second;
}

int ProgrammingAdapter::pin_dir(unsigned channel) const
{
    auto it = m_pin_dir.find(channel);
    return it == m_pin_dir.end() ? -1 : it->second;
}

uint8_t ProgrammingAdapter::group_data(unsigned group) const
{
    auto it = m_group_data.find(group);
    return it == m_group_data.end() ? 0 : it->second;
}

uint8_t ProgrammingAdapter::group_dir(unsigned group) const
{
    auto it = m_group_dir.find(group);
    return it == m_group_dir.end() ? 0 : it->second;
}

} // namespace sim
