/*
 * Routes two user instructions to the controller's virtual instruction register (VIR) and to
 * whatever the VIR selects. A scan through USER1 latches the VIR, and a later USER0 scan looks the
 * latched value up, so the VIR must be written first. The device behind the controller gets its
 * instruction from the same latch, and waits, idle clocks and resets are handed on to it.
 */
#include "sim_brell_controller.h"

namespace sim {

class BrellController::VirRegister : public ShiftRegister {
public:
    VirRegister(BrellController& controller, unsigned bits) : ShiftRegister(bits), m_controller(controller) {}
    void update() override
    {
        m_controller.m_vir = uint32_t(value_u64());
        m_controller.m_vir_log.push_back(m_controller.m_vir);
        m_controller.m_nibble = 0;
        // Only the bits below the select bit are passed on: with select bit 8, VIR 13 becomes
        // instruction 5.
        if (m_controller.m_behind && (m_controller.m_vir & m_controller.m_select_bit))
            m_controller.m_behind->on_update_ir(m_controller.m_vir & (m_controller.m_select_bit - 1));
    }

private:
    BrellController& m_controller;
};

class BrellController::RomRegister : public ShiftRegister {
public:
    explicit RomRegister(BrellController& controller) : ShiftRegister(4), m_controller(controller) {}
    void capture() override
    {
        // Nibble 9 is word 1, bits 4-7. The count moves on at each capture, even past the end.
        const size_t nibble = m_controller.m_nibble++;
        const size_t word = nibble / 8;
        load_u64(word < m_controller.m_rom.size() ? (m_controller.m_rom[word] >> (4 * (nibble % 8))) & 0xF : 0);
    }

private:
    BrellController& m_controller;
};

BrellController::BrellController(uint32_t user1, uint32_t user0, unsigned vir_bits, std::vector<uint32_t> rom)
    : m_user1(user1), m_user0(user0), m_rom(std::move(rom)),
      m_vir_register(std::make_unique<VirRegister>(*this, vir_bits ? vir_bits : 1)),
      m_rom_register(std::make_unique<RomRegister>(*this))
{
}

BrellController::~BrellController() = default;

CaptureRegister& BrellController::add_register(uint32_t vir, size_t length, uint64_t capture)
{
    BitVector bits(length);
    bits.set_u64(0, length < 64 ? unsigned(length) : 64, capture);
    auto& slot = m_registers[vir];
    // Adding the same VIR value again destroys the earlier register and any reference to it.
    slot = std::make_unique<CaptureRegister>(length, bits);
    return *slot;
}

DataRegister* BrellController::data_register(uint32_t instruction)
{
    if (instruction == m_user1)
        return m_vir_register.get();
    if (instruction != m_user0)
        return nullptr;
    if (m_vir == 0)
        return m_rom_register.get();
    // An added register takes precedence over the device behind for the same VIR value.
    auto it = m_registers.find(m_vir);
    if (it != m_registers.end())
        return it->second.get();
    if (m_behind && (m_vir & m_select_bit))
        if (DataRegister* r = m_behind->data_register(m_vir & (m_select_bit - 1)))
            return r;
    return &m_bypass;
}

void BrellController::place_behind(std::shared_ptr<DeviceModel> device, uint32_t select_bit)
{
    m_behind = std::move(device);
    m_select_bit = select_bit;
    // If the controller has no TAP yet, attach() does this later, so either order works.
    if (tap() && m_behind)
        m_behind->attach(*tap());
}

void BrellController::attach(Tap& tap)
{
    DeviceModel::attach(tap);
    if (m_behind)
        m_behind->attach(tap);
}

void BrellController::on_idle_clocks(uint64_t clocks, bool leaving)
{
    if (m_behind)
        m_behind->on_idle_clocks(clocks, leaving);
}

void BrellController::on_wait(uint64_t microseconds)
{
    if (m_behind)
        m_behind->on_wait(microseconds);
}

void BrellController::on_test_logic_reset()
{
    if (m_behind)
        m_behind->on_test_logic_reset();
}

} // namespace sim
