#include "sim_dravo.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>
#include <functional>
#include <string>

namespace sim {

namespace {

constexpr unsigned RESET_STROBES = 110;
constexpr unsigned CODE_LOW_ROWS = 15;
constexpr unsigned CODE_HIGH_ROWS = 16;
constexpr unsigned BANK_ROWS = 128;
constexpr unsigned LINES = 16;
constexpr unsigned GROUPS = 5;
constexpr uint64_t ERASE_PULSES = 100;

} // namespace

DravoPart::DravoPart(DravoConfig config)
    : m_config(std::move(config)),
      m_cells(ROWS, std::vector<uint32_t>(ROW_WORDS, 0)),
      m_weak(ROWS, std::vector<uint32_t>(ROW_WORDS, 0)),
      m_shift(ROW_WORDS, 0)
{
    const DravoConfig& c = m_config;
    for (unsigned ch : {c.ntpw, c.rck, c.sck, c.sk, c.ss, c.mt, c.tm, c.be, c.bem, c.lpt1, c.lpt2, c.edt, c.mtin, c.sdo})
        m_used.insert(ch);
    for (const std::vector<unsigned>* list : {&c.sdin, &c.rdin, &c.sco})
        m_used.insert(list->begin(), list->end());
    for (auto& row : m_cells)
        for (uint32_t& w : row)
            w = word_mask();
    write_silicon_id(c.siid_text, c.msr8, c.msr9);
}

void DravoPart::write_silicon_id(const std::string& text, uint8_t msr8, uint8_t msr9)
{
    m_config.siid_text = text;
    m_config.msr8 = msr8;
    m_config.msr9 = msr9;
    uint8_t bytes[SIID_BYTES] = {};
    for (unsigned b = 0; b < 8 && b < text.size(); ++b)
        bytes[b] = uint8_t(text[b]);
    bytes[8] = msr8;
    bytes[9] = msr9;
    std::vector<uint32_t>& row = m_cells[m_config.siid_row % ROWS];
    for (uint32_t& w : row)
        w = word_mask();
    const unsigned spread = m_config.spread ? m_config.spread : 1;
    const bool spread_by_pairs = m_config.device == 758 || m_config.device == 774;
    for (unsigned b = 0; b < SIID_BYTES; ++b) {
        const unsigned column = b / (2 * spread) + ((b & 1) ? 40 : 0);
        const unsigned p = spread_by_pairs ? ((b >> 2) | (((b >> 1) & 1) == ((b >> 2) & 1) ? 4 : 0)) : (b >> 1) % spread;
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned position = column + 35 - 5 * j;
            if (position >= ROW_WORDS)
                continue;
            if ((bytes[b] >> j) & 1)
                row[position] |= 1u << p;
            else
                row[position] &= ~(1u << p);
        }
    }
}

namespace {

uint64_t fact(const DeviceDesc& desc, const std::string& name, uint64_t fallback = 0)
{
    auto it = desc.facts.find("dravo_" + name);
    return it == desc.facts.end() ? fallback : it->second;
}

// The millivolts DAC 0 gives for a setting above 5 V: the output rises by
// 1/50 of the excess.
uint32_t vpp_on_dac(uint32_t mv) { return mv > 5000 ? mv + (mv - 5000) / 50 : mv; }
constexpr uint32_t VPP_LOW_CAP_MV = 12500, VPP_SLACK_MV = 30;

} // namespace

bool dravo_describes(const DeviceDesc& desc) { return desc.facts.count("dravo_device") != 0; }

bool dravo_socket_described(const DeviceDesc& desc)
{
    return dravo_describes(desc) && desc.facts.count("dravo_first_channel") != 0;
}

DravoConfig dravo_config(const DeviceDesc& desc)
{
    DravoConfig c;
    c.device = unsigned(fact(desc, "device"));
    c.columns = unsigned(fact(desc, "columns"));
    c.siid_row = unsigned(fact(desc, "siid_row"));
    c.spread = unsigned(fact(desc, "spread", 4));
    const uint64_t packed = fact(desc, "siid");
    for (unsigned i = 0; i < 8; ++i)
        c.siid_text += char((packed >> (8 * i)) & 0xFF);
    c.msr8 = uint8_t(fact(desc, "msr8"));
    c.msr9 = uint8_t(fact(desc, "msr9"));
    c.word_bits = unsigned(fact(desc, "word_bits", 10));
    c.tprogram_us = fact(desc, "tprogram_us");
    c.terase_us = fact(desc, "terase_us");
    if (!dravo_socket_described(desc))
        return c;
    const unsigned first = unsigned(fact(desc, "first_channel"));
    unsigned* controls[] = {&c.rck, &c.sck, &c.sk, &c.ss, &c.mt, &c.tm, &c.be, &c.bem, &c.lpt1, &c.lpt2, &c.edt, &c.mtin};
    for (unsigned k = 0; k < sizeof(controls) / sizeof(controls[0]); ++k)
        *controls[k] = first + k;
    c.ntpw = unsigned(fact(desc, "ntpw"));
    for (unsigned i = 0; i < c.word_bits && i < 32; ++i) {
        c.sdin.push_back(unsigned(fact(desc, "sdin_first")) + i);
        c.sco.push_back(unsigned(fact(desc, "sco_first")) + i);
    }
    for (unsigned i = 0; desc.facts.count("dravo_rdin_" + std::to_string(i)); ++i)
        c.rdin.push_back(unsigned(fact(desc, "rdin_" + std::to_string(i))));
    c.sdo = unsigned(fact(desc, "sdo"));
    const uint32_t vpp = uint32_t(fact(desc, "vpp_mv"));
    c.vpp_min_mv = std::min(vpp, VPP_LOW_CAP_MV) - VPP_SLACK_MV;
    c.vpp_max_mv = vpp_on_dac(vpp) + VPP_SLACK_MV;
    return c;
}

void DravoPart::set_slow(unsigned factor)
{
    m_config.tprogram_us *= factor;
}

bool DravoPart::uses_channel(unsigned channel) const { return m_used.count(channel) != 0; }

bool DravoPart::drives(unsigned channel) const
{
    if (channel == m_config.sdo)
        return true;
    for (unsigned ch : m_config.sco)
        if (ch == channel)
            return true;
    return false;
}

uint32_t DravoPart::read_word() const
{
    if (!m_reading || !m_group_open || m_row < 0 || m_line >= LINES || m_group >= GROUPS)
        return 0;
    const unsigned position = 5 * (LINES - 1 - m_line) + m_group;
    uint32_t w = m_cells[unsigned(m_row)][position];
    if (m_margin_mv >= m_config.weak_margin_mv)
        w |= m_weak[unsigned(m_row)][position];
    return w;
}

bool DravoPart::output(unsigned channel) const
{
    const uint32_t w = read_word();
    for (size_t i = 0; i < m_config.sco.size(); ++i)
        if (m_config.sco[i] == channel)
            return (w >> i) & 1;
    return false;
}

unsigned DravoPart::rdin_code() const
{
    unsigned code = 0;
    for (size_t i = 0; i < m_config.rdin.size(); ++i)
        if (level(m_config.rdin[i]))
            code |= 1u << i;
    return code;
}

void DravoPart::rck_strobe()
{
    const unsigned code = rdin_code();
    if (code == 0) {
        ++m_zero_run;
        if (m_marked)
            ++m_count;
    } else {
        const bool reset = m_zero_run >= RESET_STROBES;
        m_zero_run = 0;
        m_marked = reset && (code == CODE_LOW_ROWS || code == CODE_HIGH_ROWS);
        m_bank = code == CODE_HIGH_ROWS ? 1 : 0;
        m_count = 0;
    }
    m_row = m_marked && m_count < BANK_ROWS ? int(m_bank * BANK_ROWS + m_count) : -1;
}

void DravoPart::erase_cells()
{
    for (unsigned r = 0; r < m_config.columns && r < ROWS; ++r)
        for (unsigned p = 0; p < ROW_WORDS; ++p) {
            m_cells[r][p] = word_mask();
            m_weak[r][p] = 0;
        }
}

void DravoPart::program_cells(int row, const std::vector<uint32_t>& zeros, bool strong)
{
    if (row < 0 || unsigned(row) >= ROWS)
        return;
    for (unsigned p = 0; p < ROW_WORDS && p < zeros.size(); ++p) {
        const uint32_t z = zeros[p] & word_mask();
        uint32_t& cell = m_cells[unsigned(row)][p];
        uint32_t& weak = m_weak[unsigned(row)][p];
        if (strong)
            weak &= ~z;
        else
            weak |= z & cell;
        cell &= ~z;
    }
}

void DravoPart::pulse_end(const ProgrammingAdapter& adapter)
{
    const uint64_t us = adapter.now_us() - m_pulse_start;
    const uint32_t vpp = adapter.dac_mv(0);
    const bool supply = vpp >= m_config.vpp_min_mv && vpp <= m_config.vpp_max_mv;
    const bool still_erase = level(m_config.tm) && level(m_config.be);
    const bool still_program = level(m_config.tm) && level(m_config.ss) && !level(m_config.be);
    if (m_pulse_erase && still_erase) {
        const bool took = supply && us >= ERASE_PULSES * m_config.terase_us;
        m_pulses.push_back(PULSE{true, -1, us, vpp, took});
        if (took)
            erase_cells();
    } else if (m_pulse_program && still_program) {
        const bool strong = us >= m_config.tprogram_us;
        m_pulses.push_back(PULSE{false, m_row, us, vpp, supply && strong});
        if (supply && us > 0) {
            std::vector<uint32_t> zeros(ROW_WORDS);
            for (unsigned p = 0; p < ROW_WORDS; ++p)
                zeros[p] = ~m_shift[p];
            program_cells(m_row, zeros, strong);
        }
    }
    m_pulse_erase = m_pulse_program = false;
}

void DravoPart::isp_program(int row, const uint32_t* words, uint64_t us)
{
    const bool strong = us >= m_config.tprogram_us;
    m_pulses.push_back(PULSE{false, row, us, 0, strong});
    if (us == 0)
        return;
    std::vector<uint32_t> zeros(ROW_WORDS, 0);
    for (unsigned i = 0; i < LINES; ++i)
        zeros[5 * i] = ~words[i];
    program_cells(row, zeros, strong);
}

void DravoPart::isp_erase(uint64_t us)
{
    const bool took = us >= ERASE_PULSES * m_config.terase_us;
    m_pulses.push_back(PULSE{true, -1, us, 0, took});
    if (took)
        erase_cells();
}

uint32_t DravoPart::isp_read(int row, unsigned i) const
{
    if (row < 0 || unsigned(row) >= ROWS || i >= LINES)
        return 0;
    return m_cells[unsigned(row)][5 * i] | m_weak[unsigned(row)][5 * i];
}

void DravoPart::drive(unsigned channel, bool high, const ProgrammingAdapter& adapter)
{
    const bool was = level(channel);
    if (high)
        m_levels.insert(channel);
    else
        m_levels.erase(channel);
    m_margin_mv = adapter.dac_mv(2);
    if (was == high)
        return;
    const DravoConfig& c = m_config;

    if (channel == c.ntpw) {
        if (!high) {
            m_pulse_start = adapter.now_us();
            m_pulse_erase = level(c.tm) && level(c.be);
            m_pulse_program = level(c.tm) && level(c.ss) && !level(c.be);
        } else {
            pulse_end(adapter);
        }
        return;
    }
    if (channel == c.mt || channel == c.lpt1) {
        const bool reading = level(c.mt) || level(c.lpt1);
        if (reading && !m_reading) {
            m_read_log.push_back(READ{m_row, m_margin_mv});
            m_group = 0;
            m_line = 0;
            m_group_open = false;
        }
        m_reading = reading;
        return;
    }
    if (!high)
        return;
    if (channel == c.rck) {
        rck_strobe();
    } else if (channel == c.sck) {
        if (m_reading) {
            if (!level(c.ss) && m_group_open) {
                ++m_group;
                m_group_open = false;
            }
            return;
        }
        uint32_t in = 0;
        for (size_t i = 0; i < c.sdin.size(); ++i)
            if (level(c.sdin[i]))
                in |= 1u << i;
        for (unsigned p = ROW_WORDS - 1; p > 0; --p)
            m_shift[p] = m_shift[p - 1];
        m_shift[0] = in;
    } else if (channel == c.ss) {
        if (m_reading && level(c.sk)) {
            m_group_open = true;
            m_line = 0;
        }
    } else if (channel == c.sk) {
        if (m_reading && m_group_open && level(c.ss))
            ++m_line;
    }
}

// --- The ISP port --------------------------------------------------------------------------

class DravoIsp::Register : public ShiftRegister {
public:
    Register(size_t length, std::function<void(Register&)> on_capture, std::function<void(Register&)> on_update)
        : ShiftRegister(length), m_on_capture(std::move(on_capture)), m_on_update(std::move(on_update))
    {
    }
    void capture() override
    {
        if (m_on_capture)
            m_on_capture(*this);
    }
    void update() override
    {
        if (m_on_update)
            m_on_update(*this);
    }

private:
    std::function<void(Register&)> m_on_capture, m_on_update;
};

namespace {

uint32_t isp_role(const DeviceDesc& desc, unsigned role) { return desc.opcode("ROLE_" + std::to_string(role)); }

constexpr unsigned WORD_BITS = 10;

} // namespace

DravoIsp::DravoIsp(const DeviceDesc& desc, std::shared_ptr<DravoPart> part)
    : m_part(std::move(part)),
      m_enable(isp_role(desc, 5)),
      m_disable(isp_role(desc, 7)),
      m_address(isp_role(desc, 10)),
      m_erase(isp_role(desc, 11)),
      m_program(isp_role(desc, 12)),
      m_read(isp_role(desc, 15))
{
    m_address_reg = std::make_unique<Register>(ADDRESS_BITS, nullptr, [this](Register& r) {
        if (m_isp)
            m_row = int(r.value_u64() & 0xFF);
    });
    m_data_reg = std::make_unique<Register>(ADDRESS_BITS + WORDS * WORD_BITS, nullptr, [this](Register& r) {
        if (!m_isp)
            return;
        end_pulse();
        const BitVector bits = r.value();
        m_row = int(bits.get_u64(0, ADDRESS_BITS));
        m_latched.assign(WORDS, 0);
        for (unsigned i = 0; i < WORDS; ++i)
            m_latched[i] = uint32_t(bits.get_u64(ADDRESS_BITS + i * WORD_BITS, WORD_BITS));
        m_pulse = PULSE::PROGRAM;
        m_pulse_start = now();
    });
    m_read_reg = std::make_unique<Register>(WORDS * WORD_BITS, [this](Register& r) {
        BitVector bits(WORDS * WORD_BITS);
        if (m_isp)
            for (unsigned i = 0; i < WORDS; ++i)
                bits.set_u64(i * WORD_BITS, WORD_BITS, m_part->isp_read(m_row, i));
        r.load(bits);
    }, nullptr);
}

DravoIsp::~DravoIsp() = default;

uint64_t DravoIsp::now() const { return tap() ? tap()->cable().now_us() : 0; }

DataRegister* DravoIsp::data_register(uint32_t instruction)
{
    if (instruction == m_address)
        return m_address_reg.get();
    if (instruction == m_program)
        return m_data_reg.get();
    if (instruction == m_read)
        return m_read_reg.get();
    return nullptr;
}

void DravoIsp::end_pulse()
{
    const uint64_t us = now() - m_pulse_start;
    if (m_pulse == PULSE::PROGRAM)
        m_part->isp_program(m_row, m_latched.data(), us);
    else if (m_pulse == PULSE::ERASE)
        m_part->isp_erase(us);
    m_pulse = PULSE::NONE;
}

void DravoIsp::on_update_ir(uint32_t instruction)
{
    end_pulse();
    if (instruction == m_enable)
        m_isp = true;
    else if (instruction == m_disable)
        m_isp = false;
    else if (instruction == m_erase && m_isp) {
        m_pulse = PULSE::ERASE;
        m_pulse_start = now();
    }
}

void DravoIsp::on_test_logic_reset()
{
    end_pulse();
    m_isp = false;
}

} // namespace sim
