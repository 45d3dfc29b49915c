#include "sim_lorix1_socket.h"

#include "sim_cable.h"

#include <string>

namespace sim {

namespace {

constexpr uint32_t NO_DATA = 255;

bool words_of(const std::vector<uint8_t>& b, std::vector<uint32_t>& out)
{
    if (b.size() % 4 != 0)
        return false;
    out.resize(b.size() / 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                 uint32_t(b[4 * i + 3]) << 24;
    return true;
}

} // namespace

namespace {

constexpr unsigned PINS_FIRST = 16, PINS = 8;
constexpr unsigned SIID_NAME_BYTES = 8;

} // namespace

bool Lorix1Socket::describes(const DeviceDesc& desc) { return desc.facts.count("lorix1_columns") != 0; }

unsigned Lorix1Socket::revisions(const DeviceDesc& desc) { return unsigned(desc.fact("lorix1_revisions")); }

Lorix1Socket::Params Lorix1Socket::params_of(const DeviceDesc& desc, unsigned revision)
{
    auto fact = [&desc](const std::string& name) { return desc.fact("lorix1_" + name); };
    const std::string a = std::to_string(revision);
    Params p;
    p.columns = unsigned(fact("columns"));
    p.words = unsigned(fact("words"));
    const unsigned bits = unsigned(fact("word_bits"));
    p.word_mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    p.id_row = uint32_t(fact("id_row"));
    const uint64_t name = fact("name");
    for (unsigned k = 0; k < SIID_NAME_BYTES; ++k)
        p.id_bytes.push_back(uint32_t(name >> (8 * k)) & 0xFF);
    p.id_bytes.push_back(uint32_t(fact("revision_" + a)));
    p.id_bytes.push_back(uint32_t(fact("code_" + a)));
    const uint32_t vcc = uint32_t(fact("vcc_mv"));
    p.min_supply_mv = vcc - vcc / 10;
    p.max_supply_mv = vcc + vcc / 10;
    p.program_mv[3] = p.program_mv[2] = vcc;
    p.program_mv[0] = uint32_t(fact("program_vpp_mv"));
    p.program_mv[1] = uint32_t(fact("vccio_mv"));
    p.min_pulse_us = uint32_t(fact("pulse_us_" + a));
    p.upload_word = uint32_t(fact("upload_word"));
    for (unsigned c = 0; c < PINS; ++c)
        p.pins.push_back(PINS_FIRST + c);
    return p;
}

Lorix1Socket::Lorix1Socket(Params params)
    : m_p(std::move(params)), m_cells(size_t(m_p.columns) * m_p.words, m_p.word_mask)
{
}

uint32_t Lorix1Socket::word(unsigned column, unsigned index) const
{
    return column < m_p.columns && index < m_p.words ? m_cells[size_t(column) * m_p.words + index] : 0;
}

void Lorix1Socket::set_word(unsigned column, unsigned index, uint32_t value)
{
    if (column < m_p.columns && index < m_p.words)
        m_cells[size_t(column) * m_p.words + index] = value & m_p.word_mask;
}

void Lorix1Socket::reset_firmware()
{
    m_queue.clear();
    m_queue_at = 0;
    m_has_read_column = false;
    m_announced = 0;
    m_uploads.clear();
    m_status = -1;
}

ParamStatus Lorix1Socket::command(char letter, uint32_t value)
{
    switch (letter) {
    case 'F':
        if (value != 0)
            return ParamStatus::WrongKind;
        reset_firmware();
        return ParamStatus::Ok;
    case 'G':
        if (value >= m_p.columns)
            return ParamStatus::WrongKind;
        m_read_column = value;
        m_has_read_column = true;
        return ParamStatus::Ok;
    case 'I':
        if (value != m_p.columns)
            return ParamStatus::WrongKind;
        m_announced = value;
        m_uploads.clear();
        return ParamStatus::Ok;
    case 'K':
        if (value != NO_DATA || m_uploads.size() >= m_announced)
            return ParamStatus::WrongKind;
        m_uploads.emplace_back();
        return ParamStatus::Ok;
    case 'J': {
        if (!powered() || value >= m_uploads.size())
            return ParamStatus::WrongKind;
        const ProgrammingAdapter& a = *adapter();
        bool supplies = true;
        for (unsigned d = 0; d < 4; ++d)
            supplies = supplies && a.dac_mv(d) == m_p.program_mv[d];
        const uint32_t pulse = a.pulse_length();
        adapter()->wait_us(pulse);
        const std::vector<uint32_t>& upload = m_uploads[value];
        if (upload.empty()) {
            m_status = 1;
            return ParamStatus::Ok;
        }
        ++m_pulses;
        uint32_t* cells = &m_cells[size_t(value) * m_p.words];
        if (supplies && pulse >= m_p.min_pulse_us)
            for (unsigned i = 0; i < m_p.words; ++i)
                cells[i] &= upload[i] & m_p.word_mask;
        bool holds = supplies && pulse >= m_p.min_pulse_us;
        for (unsigned i = 0; i < m_p.words && holds; ++i)
            holds = cells[i] == (upload[i] & m_p.word_mask);
        m_status = holds ? 1 : 0;
        return ParamStatus::Ok;
    }
    default:
        return ParamStatus::WrongKind;
    }
}

ParamStatus Lorix1Socket::command(char letter, const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> w;
    if (!words_of(bytes, w))
        return ParamStatus::WrongKind;
    switch (letter) {
    case 'm':
        if (!powered() || w.size() != 2 || w[0] != m_p.id_row || w[1] >= m_p.id_bytes.size())
            return ParamStatus::WrongKind;
        m_queue.assign(1, m_p.id_bytes[w[1]]);
        m_queue_at = 0;
        return ParamStatus::Ok;
    case 'n': {
        if (!powered() || !m_has_read_column || w.size() < 2 || w[0] != m_read_column * m_p.words ||
            w[1] != m_p.words || w.size() != 2 + size_t(w[1]))
            return ParamStatus::WrongKind;
        m_queue.resize(m_p.words);
        for (unsigned i = 0; i < m_p.words; ++i)
            m_queue[i] = word(m_read_column, i) & w[2 + i];
        m_queue_at = 0;
        return ParamStatus::Ok;
    }
    case 'o':
        if (w.size() < 2 || w[0] != m_p.words || w[1] != m_p.upload_word || w.size() != 2 + size_t(w[0]) ||
            m_uploads.size() >= m_announced)
            return ParamStatus::WrongKind;
        m_uploads.emplace_back(w.begin() + 2, w.end());
        return ParamStatus::Ok;
    default:
        return ParamStatus::WrongKind;
    }
}

ParamStatus Lorix1Socket::read(char letter, uint32_t& value)
{
    switch (letter) {
    case 'e':
        if (m_queue_at >= m_queue.size())
            return ParamStatus::WrongKind;
        value = m_queue[m_queue_at++];
        return ParamStatus::Ok;
    case 'f':
        if (m_status < 0)
            return ParamStatus::WrongKind;
        value = uint32_t(m_status);
        return ParamStatus::Ok;
    default:
        return ParamStatus::WrongKind;
    }
}

} // namespace sim
