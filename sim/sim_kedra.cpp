#include "sim_kedra.h"

#include "sim_brell_controller.h"
#include "sim_cable.h"
#include "sim_tap.h"

namespace sim {

namespace {

constexpr unsigned STATUS_READY = 2, STATUS_BUSY = 1, STATUS_FAILED = 0;
// Mode and address registers capture 0 then 1 in their first two bits.
constexpr uint64_t CAPTURE_MARK = 0x2;

uint32_t role_opcode(const DeviceDesc& desc, unsigned role)
{
    return desc.opcode("ROLE_" + std::to_string(role));
}

} // namespace

// One register per instruction; the device decides what it captures and
// what an update does.
class KedraDevice::Register : public ShiftRegister {
public:
    Register(KedraDevice& d, uint32_t instruction, size_t bits)
        : ShiftRegister(bits), m_d(d), m_instruction(instruction)
    {
    }
    void capture() override { load_u64(m_d.capture(m_instruction)); }
    void update() override { m_d.update(m_instruction, value_u64()); }
    uint32_t instruction() const { return m_instruction; }

private:
    KedraDevice& m_d;
    uint32_t m_instruction;
};

KedraDevice::KedraDevice(const DeviceDesc& desc)
    : m_op{role_opcode(desc, 5),  role_opcode(desc, 7),  role_opcode(desc, 10), role_opcode(desc, 11),
           role_opcode(desc, 12), role_opcode(desc, 15), role_opcode(desc, 18), role_opcode(desc, 21),
           role_opcode(desc, 43)},
      m_words(size_t(desc.fact("kedra_words")), 0xFFFF),
      m_silicon_id(unsigned(desc.fact("kedra_silicon_id"))),
      m_sector_words(uint32_t(desc.fact("kedra_sector_words", 0x8000)))
{
    const std::pair<uint32_t, size_t> sizes[] = {{m_op.isp_enable, 2}, {m_op.address, 23}, {m_op.erase, 23},
                                                 {m_op.program, 16},   {m_op.read, 18},    {m_op.silicon_id, 18},
                                                 {m_op.erase_setup, 2}};
    for (const auto& s : sizes)
        m_registers.push_back(std::make_unique<Register>(*this, s.first, s.second));
}

KedraDevice::~KedraDevice() = default;

bool KedraDevice::describes(const DeviceDesc& desc)
{
    return desc.fact("kedra_words") != 0;
}

unsigned KedraDevice::status() const
{
    if (m_failure)
        return STATUS_FAILED;
    return m_busy_forever || tap()->cable().now_us() < m_busy_until ? STATUS_BUSY : STATUS_READY;
}

uint64_t KedraDevice::capture(uint32_t instruction)
{
    if (instruction == m_op.isp_enable || instruction == m_op.address)
        return CAPTURE_MARK;
    if (instruction == m_op.erase || instruction == m_op.program)
        return status();
    if (instruction == m_op.read)
        return status() | (m_isp && (m_mode == 3 || (m_behind && m_mode == 2)) ? uint64_t(word(m_address)) << 2 : 0);
    if (instruction == m_op.silicon_id)
        return CAPTURE_MARK | (uint64_t(m_address == 0 ? m_silicon_id >> 8 : m_silicon_id) & 0xFF) << 2;
    return 0;
}

void KedraDevice::update(uint32_t instruction, uint64_t value)
{
    if (!m_isp)
        return;
    if (instruction == m_op.isp_enable) {
        // Behind the controller only program mode is taken.
        if (m_mode_open && (value & 3) != 0 && !(m_behind && (value & 3) == 1))
            m_mode = unsigned(value & 3);
        m_mode_open = false;
    } else if (instruction == m_op.address) {
        m_address = uint32_t(value);
    } else if (instruction == m_op.erase || instruction == m_op.program) {
        m_armed = true;
        m_armed_instruction = instruction;
        m_armed_value = value;
    } else if (instruction == m_op.read) {
        ++m_address;
    } else if (instruction == m_op.erase_setup && m_behind) {
        m_erase_setup = m_erase_setup || (value & 1);
    }
}

void KedraDevice::on_idle_clocks(uint64_t, bool leaving)
{
    if (!m_armed || leaving)
        return;
    m_armed = false;
    const uint64_t now = tap()->cable().now_us();
    if (m_armed_instruction == m_op.erase) {
        const uint32_t start = uint32_t(m_armed_value);
        if (m_behind && !m_erase_setup) {
            if (m_mode == 2 && start < m_words.size())
                m_unlocked.insert(start / m_sector_words);
            return;
        }
        if ((m_behind ? m_mode == 3 : m_mode != 1) || status() != STATUS_READY || start % m_sector_words || start >= m_words.size())
            return;
        for (uint32_t w = start; w < start + m_sector_words && w < m_words.size(); ++w)
            m_words[w] = 0xFFFF;
        ++m_erases;
        m_busy_until = now + m_erase_time_us;
        m_busy_forever = start == m_stuck_sector;
        return;
    }
    if (m_mode != 2 || status() != STATUS_READY) {
        ++m_ignored;
        return;
    }
    if (m_behind && !m_unlocked.count(m_address / m_sector_words))
        ++m_refused;
    else if (m_address < m_words.size())
        m_words[m_address] &= uint16_t(m_armed_value);
    ++m_address;
    m_busy_until = now + m_word_time_us;
}

DataRegister* KedraDevice::data_register(uint32_t instruction)
{
    m_armed = false;
    // The mode register answers only right after ISP enable.
    if (instruction == m_op.isp_enable && !m_mode_open)
        return nullptr;
    for (auto& r : m_registers)
        if (r->instruction() == instruction)
            return r.get();
    return nullptr;
}

void KedraDevice::on_update_ir(uint32_t instruction)
{
    m_mode_open = false;
    m_armed = false;
    if (instruction == m_op.isp_enable || instruction == m_op.isp_exit) {
        m_erase_setup = false;
        m_unlocked.clear();
    }
    if (instruction == m_op.isp_enable) {
        m_isp = true;
        m_mode = 3;
        m_mode_open = true;
        m_configuring = false;
    } else if (instruction == m_op.isp_exit) {
        // Leaving ISP abandons an erase that never finishes.
        m_isp = false;
        m_busy_forever = false;
    } else if (instruction == m_op.start_config && !m_isp && done_programmed()) {
        m_configuring = true;
    }
}

std::shared_ptr<KedraDevice> attach_kedra(Tap& tap, const DeviceDesc& desc)
{
    auto kedra = std::make_shared<KedraDevice>(desc);
    if (!desc.fact("kedra_behind_controller")) {
        tap.attach(kedra);
        return kedra;
    }
    // Virtual instructions carry the KEDRA opcode in bits 0-9 and the select
    // bit 10 in the controller's 11-bit VIR.
    constexpr uint32_t SELECT = 0x400;
    kedra->set_behind_controller(true);
    auto controller = std::make_shared<BrellController>(
        uint32_t(desc.fact("brell_user1")), uint32_t(desc.fact("brell_user0")), 11,
        std::vector<uint32_t>{uint32_t(desc.fact("brell_rom_0")), uint32_t(desc.fact("brell_rom_1"))});
    controller->add_register(SELECT | uint32_t(desc.fact("kedra_idcode_opcode")), 32, desc.fact("kedra_virtual_idcode"));
    controller->place_behind(kedra, SELECT);
    tap.attach(controller);
    return kedra;
}

} // namespace sim
