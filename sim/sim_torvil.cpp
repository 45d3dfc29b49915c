/*
 * Simulates the programming port of a flash CPLD on top of a TAP. Latched instructions reach
 * on_update_ir, which switches ISP mode and starts erases, while data_register hands the TAP
 * either the address register or the word register. The first sets m_address; the second reads or
 * programs the cell there and moves the address on. An erase is only noted when it starts:
 * settle_erase decides its outcome at the next access from the cable's clock, and so has to run
 * before that access touches the cells or the mode.
 */
#include "sim_torvil.h"

#include "sim_boundary_scan.h"
#include "sim_cable.h"
#include "sim_tap.h"

namespace sim {

namespace {

constexpr unsigned WORD_BITS = 16;
// One erase of the CFM, or of a UFM half of a current revision; a
// revision-0 UFM half takes ten shorter pulses instead.
constexpr uint64_t ERASE_US = 400000;
constexpr uint64_t REV0_UFM_PULSE_US = 40000;
constexpr unsigned REV0_UFM_PULSES = 10;
// The silicon-id area lies this many words past the UFM's end.
constexpr uint32_t SIID_GAP = 32;
constexpr unsigned SIID_WORDS = 5;

uint32_t role_opcode(const DeviceDesc& desc, unsigned role)
{
    return desc.opcode("ROLE_" + std::to_string(role));
}


} // namespace

class TorvilDevice::AddressRegister : public ShiftRegister {
public:
    AddressRegister(TorvilDevice& d, unsigned bits) : ShiftRegister(bits), m_d(d), m_bits(bits) {}
    // The address arrives most significant bit first, so it sits reversed in the register: with 3
    // bits, address 6 (110) is held as 011 and reversed back to 6.
    void update() override { m_d.m_address = uint32_t(reverse_bits(value_u64(), m_bits)); }

private:
    TorvilDevice& m_d;
    unsigned m_bits;
};

// The program and read registers: both 16 bits at the address.
class TorvilDevice::WordRegister : public ShiftRegister {
public:
    explicit WordRegister(TorvilDevice& d) : ShiftRegister(WORD_BITS), m_d(d) {}
    void capture() override
    {
        const uint32_t instruction = m_d.tap()->instruction();
        // Under PROGRAM nothing is loaded, so the register keeps its old content and no cell is
        // read.
        if (instruction != m_d.m_op.program)
            load_u64(m_d.read_word(m_d.m_address, instruction));
    }
    void update() override
    {
        if (m_d.tap()->instruction() == m_d.m_op.program)
            m_d.program_word(uint16_t(value_u64()));
        else
            ++m_d.m_address;
    }

private:
    TorvilDevice& m_d;
};

// The role numbers fill Opcodes by position, so their order must match the order of that struct's
// fields. Both flash arrays start erased, at 0xFFFF.
TorvilDevice::TorvilDevice(const DeviceDesc& desc)
    : m_op{role_opcode(desc, 5),  role_opcode(desc, 7),  role_opcode(desc, 10), role_opcode(desc, 11),
           role_opcode(desc, 12), role_opcode(desc, 13), role_opcode(desc, 14), role_opcode(desc, 15),
           role_opcode(desc, 25), role_opcode(desc, 26)},
      m_cfm(size_t(desc.fact("torvil_cfm_words")), 0xFFFF),
      m_ufm(size_t(desc.fact("torvil_ufm_words")), 0xFFFF),
      m_ufm_start(uint32_t(desc.fact("torvil_ufm_start"))),
      m_address_bits(unsigned(desc.fact("torvil_address_bits", 23))),
      m_done_bit(unsigned(desc.fact("torvil_done_bit"))),
      m_security_bits{unsigned(desc.fact("torvil_security_bit0")), unsigned(desc.fact("torvil_security_bit1"))},
      m_address_register(std::make_unique<AddressRegister>(*this, m_address_bits ? m_address_bits : 1)),
      m_word_register(std::make_unique<WordRegister>(*this))
{
    const uint64_t packed = desc.fact("torvil_siid");
    std::string text;
    for (unsigned i = 0; i < 8; ++i)
        text += char((packed >> (8 * i)) & 0xFF);
    set_silicon_id(text, unsigned(desc.fact("torvil_siid_revision", 1)));
}

// Defined here because the unique_ptr members need the complete register classes to destroy them.
TorvilDevice::~TorvilDevice() = default;

bool TorvilDevice::describes(const DeviceDesc& desc)
{
    return desc.fact("torvil_cfm_words") != 0;
}

void TorvilDevice::set_cfm(unsigned w, uint16_t value)
{
    if (w < m_cfm.size())
        m_cfm[w] = value;
}

void TorvilDevice::set_ufm(unsigned u, uint16_t value)
{
    if (u < m_ufm.size())
        m_ufm[u] = value;
}

int TorvilDevice::pin(unsigned cell) const
{
    const BoundaryScan* bsr = tap() ? tap()->model<BoundaryScan>() : nullptr;
    if (!bsr || cell >= bsr->cells() / 3)
        return -1;
    if (!m_isp || m_background)
        return m_design_level;
    const BitVector& latched = bsr->preload();
    // Cell n owns bits 3n to 3n + 2, so for cell 2 the output is bit 7 and its enable bit 8. A
    // cleared enable leaves the pin undriven.
    if (latched.size() < bsr->cells() || !latched.get(3 * cell + 2))
        return -1;
    return latched.get(3 * cell + 1) ? 1 : 0;
}

bool TorvilDevice::cfm_bit_programmed(unsigned position) const
{
    const unsigned w = position / WORD_BITS;
    // Position 18 is host bit 2 of word 1, which is stored as bit 13. A programmed bit is a 0; a
    // position past the CFM counts as unprogrammed.
    return w < m_cfm.size() && !((m_cfm[w] >> (WORD_BITS - 1 - position % WORD_BITS)) & 1);
}

// An entry of ten bytes (eight characters, 0, the revision), read as five
// words; each word leaves the device bit-reversed against the host's bytes.
void TorvilDevice::set_silicon_id(const std::string& text, unsigned revision)
{
    uint8_t bytes[SIID_WORDS * 2] = {};
    for (size_t i = 0; i < 8 && i < text.size(); ++i)
        bytes[i] = uint8_t(text[i]);
    bytes[9] = uint8_t(revision);
    // The low byte of each pair comes first: "AB" gives 0x4241, stored reversed as 0x8242. Shorter
    // texts are padded with zeros.
    for (unsigned i = 0; i < SIID_WORDS; ++i)
        m_siid[i] = uint16_t(reverse_bits(bytes[2 * i] | (bytes[2 * i + 1] << 8), WORD_BITS));
    m_revision = revision;
}

TorvilDevice::Sector TorvilDevice::sector_of(uint32_t address) const
{
    if (address < m_cfm.size())
        return CFM;
    // An odd word count gives the first half the extra word, so 5 words split into 3 and 2.
    // settle_erase computes the same split and must stay in step with it.
    if (address >= m_ufm_start && address < m_ufm_start + m_ufm.size())
        return address - m_ufm_start < (m_ufm.size() + 1) / 2 ? UFM_FIRST : UFM_SECOND;
    return NONE;
}

uint16_t* TorvilDevice::cell(uint32_t address)
{
    if (address < m_cfm.size())
        return &m_cfm[address];
    if (address >= m_ufm_start && address < m_ufm_start + m_ufm.size())
        return &m_ufm[address - m_ufm_start];
    return nullptr;
}

uint16_t TorvilDevice::read_word(uint32_t address, uint32_t instruction)
{
    // This test comes first, so read protection hides the silicon id as well as the cells.
    if (!m_isp || m_read_protected)
        return 0;
    const uint32_t siid_start = m_ufm_start + uint32_t(m_ufm.size()) + SIID_GAP;
    if (address >= siid_start && address < siid_start + SIID_WORDS)
        return m_siid[address - siid_start];
    const uint16_t* c = cell(address);
    if (!c)
        return 0xFFFF;
    const bool margin = instruction == m_op.read_low || instruction == m_op.read_high;
    return uint16_t(margin && address < m_cfm.size() && m_weak.count(address) ? *c ^ 1 : *c);
}

void TorvilDevice::program_word(uint16_t value)
{
    if (!m_isp)
        return;
    const uint64_t now = tap()->cable().now_us();
    // A lost word leaves m_address where it was, so the next accepted word lands in the cell the
    // lost one was meant for. A word arriving exactly at m_busy_until is accepted.
    if (now < m_busy_until) {
        ++m_lost;
        return;
    }
    // Programming can only clear bits: 0xFF0F programmed with 0x0FFF becomes 0x0F0F.
    if (uint16_t* c = cell(m_address))
        *c &= value;
    ++m_address;
    m_busy_until = now + m_word_time_us;
}

void TorvilDevice::settle_erase()
{
    if (!m_erase_pending)
        return;
    m_erase_pending = false;
    const uint64_t needed = m_erase_sector != CFM && m_revision == 0 ? REV0_UFM_PULSE_US : ERASE_US;
    // The verdict uses all cable time since the erase was latched; m_erase_waited goes into the
    // log only.
    const bool completed = tap()->cable().now_us() - m_erase_started >= needed;
    m_erase_log.push_back({m_erase_sector, m_erase_waited, completed});
    if (!completed) {
        ++m_erases_abandoned;
        return;
    }
    if (m_erase_sector == CFM) {
        m_cfm.assign(m_cfm.size(), 0xFFFF);
        m_read_protected = false;
    } else {
        const unsigned half = m_erase_sector == UFM_FIRST ? 0 : 1;
        // Pulses 1 to 9 return here with the cells unchanged, and the tenth erases the half. The
        // ten together add one to m_erases_done.
        if (m_revision == 0 && ++m_ufm_pulses[half] < REV0_UFM_PULSES)
            return;
        m_ufm_pulses[half] = 0;
        const size_t first = half == 0 ? 0 : (m_ufm.size() + 1) / 2;
        const size_t last = half == 0 ? (m_ufm.size() + 1) / 2 : m_ufm.size();
        for (size_t u = first; u < last; ++u)
            m_ufm[u] = 0xFFFF;
    }
    ++m_erases_done;
}

DataRegister* TorvilDevice::data_register(uint32_t instruction)
{
    if (instruction == m_op.address) {
        settle_erase();
        return m_address_register.get();
    }
    if (instruction == m_op.program || instruction == m_op.read || instruction == m_op.read_low ||
        instruction == m_op.read_high) {
        settle_erase();
        return m_word_register.get();
    }
    return nullptr;
}

void TorvilDevice::on_update_ir(uint32_t instruction)
{
    // Settling before the mode changes lets an ISP entry judge the security bits on the cells as
    // the finished erase left them.
    settle_erase();
    if (instruction == m_op.isp_enable || instruction == m_op.bgp_enable) {
        m_isp = true;
        m_background = instruction == m_op.bgp_enable;
        if (!m_background)
            m_user_mode = false;
        // Sampled at entry only, so a security bit programmed during a session does not block
        // reads until ISP is entered again.
        m_read_protected = secured();
    } else if (instruction == m_op.isp_exit || instruction == m_op.bgp_exit) {
        // A real-time session keeps a running design in user mode even if the done bit is now
        // erased. An exit outside ISP changes nothing here.
        if (m_isp)
            m_user_mode = done_programmed() || (m_background && m_user_mode);
        m_isp = false;
    } else if (instruction == m_op.erase && m_isp) {
        m_erase_sector = sector_of(m_address);
        if (m_erase_sector != NONE) {
            m_erase_pending = true;
            m_erase_started = tap()->cable().now_us();
            m_erase_waited = 0;
        }
    }
}

void TorvilDevice::on_wait(uint64_t microseconds)
{
    if (m_erase_pending)
        m_erase_waited += microseconds;
}

void TorvilDevice::on_test_logic_reset()
{
    // The pending erase is dropped without a log entry, and the cells, the address and the pulse
    // counts stay as they are.
    m_erase_pending = false;
    m_isp = false;
}

} // namespace sim
