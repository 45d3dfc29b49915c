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
    // Every pin falls back to low, and the part sees it.
    std::vector<unsigned> seen;
    for (const auto& c : m_seen)
        seen.push_back(c.first);
    m_chan_data.clear();
    m_chan_dir.clear();
    for (unsigned c : seen)
        update_channel(c);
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
        (letter == 'i' ? m_chan_dir : m_chan_data)[high] = low != 0;
        update_channel(high);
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
        set_group_bits(value >> 16, letter == 'v', set, clear);
        break;
    }
    case 'x':
        if (value > 1)
            return ParamStatus::WrongKind;
        m_switch = value;
        break;
    case 'y':
        wait(value);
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

void ProgrammingAdapter::wait(uint64_t microseconds)
{
    m_now_us += microseconds;
    if (m_wait)
        m_wait(microseconds);
}

bool ProgrammingAdapter::channel_level(unsigned channel) const
{
    auto it = m_chan_data.find(channel);
    return it != m_chan_data.end() && it->second;
}

bool ProgrammingAdapter::channel_input(unsigned channel) const
{
    auto it = m_chan_dir.find(channel);
    return it != m_chan_dir.end() && !it->second;
}

void ProgrammingAdapter::update_channel(unsigned channel)
{
    if (!m_part || !m_part->uses_channel(channel) || channel_input(channel))
        return;
    const bool level = channel_level(channel);
    auto it = m_seen.find(channel);
    const bool before = it != m_seen.end() && it->second;
    m_seen[channel] = level;
    if (level != before)
        m_part->drive(channel, level, *this);
}

namespace {

// The channels of a group, or none (groups 8-10 and below 3 have none).
bool group_channels(unsigned group, unsigned& first)
{
    if (group >= 3 && group <= 7)
        first = (group - 3) * 8;
    else if (group >= 11)
        first = 40 + (group - 11) * 8;
    else
        return false;
    return first + 8 <= ProgrammingAdapter::MAX_CHANNELS;
}

} // namespace

void ProgrammingAdapter::set_group_bits(unsigned group, bool direction, uint8_t set, uint8_t clear)
{
    unsigned first = 0;
    if (!group_channels(group, first))
        return;
    for (unsigned b = 0; b < 8; ++b) {
        const uint8_t bit = uint8_t(1u << b);
        if (!((set | clear) & bit))
            continue;
        (direction ? m_chan_dir : m_chan_data)[first + b] = (set & bit) != 0;
    }
    for (unsigned b = 0; b < 8; ++b)
        update_channel(first + b);
}

uint8_t ProgrammingAdapter::port(unsigned group) const
{
    unsigned first = 0;
    if (!group_channels(group, first))
        return 0;
    uint8_t v = 0;
    for (unsigned b = 0; b < 8; ++b) {
        const unsigned ch = first + b;
        const bool level = m_part && m_part->drives(ch) ? m_part->output(ch) : channel_level(ch);
        if (level)
            v = uint8_t(v | (1u << b));
    }
    return v;
}

namespace {

// Payload bytes of a record kind; 0 for an unknown letter ('a' is sized
// by its first byte).
size_t record_size(char letter)
{
    switch (letter) {
    case 'L':
    case 'j':
    case 'i':
    case 'N':
    case 'y':
        return 4;
    case 'k':
    case 'l':
        return 8;
    case 'a':
        return 1;
    default:
        return 0;
    }
}

} // namespace

ParamStatus ProgrammingAdapter::batch(const std::string& name, std::vector<uint8_t>& bytes)
{
    if (refused_now())
        return ParamStatus::WrongKind;
    if (name.size() < 2 || name.back() != 'M' || name.size() - 1 > MAX_BATCH_RECORDS ||
        bytes.size() > MAX_BATCH_BYTES)
        return ParamStatus::WrongKind;
    // The whole batch is checked before anything is done.
    size_t at = 0;
    for (size_t r = 0; r + 1 < name.size(); ++r) {
        const char letter = name[r];
        size_t n = record_size(letter);
        if (n == 0 || at + n > bytes.size())
            return ParamStatus::WrongKind;
        if (letter == 'a')
            n += bytes[at];
        if (at + n > bytes.size())
            return ParamStatus::WrongKind;
        if (letter == 'L' || letter == 'j' || letter == 'i') {
            const uint32_t v = u32_le(bytes, at);
            const uint32_t channel = v >> 8;
            if (channel >= MAX_CHANNELS || (m_part && !m_part->uses_channel(channel)))
                return ParamStatus::WrongKind;
            if (letter != 'L' && (v & 0xFF) > 1)
                return ParamStatus::WrongKind;
        }
        at += n;
    }
    if (at != bytes.size())
        return ParamStatus::WrongKind;

    m_batches.push_back(BATCH{name, bytes});
    std::vector<uint8_t> reply;
    at = 0;
    for (size_t r = 0; r + 1 < name.size(); ++r) {
        const char letter = name[r];
        const size_t n = letter == 'a' ? 1 + size_t(bytes[at]) : record_size(letter);
        run_record(letter, &bytes[at], reply);
        at += n;
    }
    std::copy(reply.begin(), reply.end(), bytes.begin());
    return ParamStatus::Ok;
}

void ProgrammingAdapter::run_record(char letter, const uint8_t* payload, std::vector<uint8_t>& reply)
{
    auto u32 = [&](size_t at) {
        return uint32_t(payload[at]) | uint32_t(payload[at + 1]) << 8 | uint32_t(payload[at + 2]) << 16 |
               uint32_t(payload[at + 3]) << 24;
    };
    const uint32_t v = letter == 'a' ? payload[0] : u32(0);
    m_log.push_back(COMMAND{letter, v, {}, false});
    switch (letter) {
    case 'L':
        for (uint32_t k = 0; k < (v & 0xFF); ++k) {
            m_chan_data[v >> 8] = true;
            update_channel(v >> 8);
            m_chan_data[v >> 8] = false;
            update_channel(v >> 8);
        }
        m_pin_data[v >> 8] = 0;
        break;
    case 'j':
    case 'i':
        (letter == 'i' ? m_pin_dir : m_pin_data)[v >> 8] = int(v & 1);
        (letter == 'i' ? m_chan_dir : m_chan_data)[v >> 8] = (v & 1) != 0;
        update_channel(v >> 8);
        break;
    case 'N': {
        const uint8_t set = uint8_t(v >> 8), clear = uint8_t(v);
        uint8_t& g = m_group_data[v >> 16];
        g = uint8_t((g | set) & ~clear);
        set_group_bits(v >> 16, false, set, uint8_t(clear & ~set));
        break;
    }
    case 'k':
    case 'l': {
        const uint8_t bits = uint8_t(u32(4));
        (letter == 'k' ? m_group_dir : m_group_data)[v] = bits;
        set_group_bits(v, letter == 'k', bits, uint8_t(~bits));
        break;
    }
    case 'y':
        wait(v);
        break;
    case 'a':
        for (uint32_t i = 0; i < v; ++i)
            reply.push_back(port(payload[1 + i]));
        break;
    default:
        break;
    }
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
