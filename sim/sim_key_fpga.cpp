#include "sim_key_fpga.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <functional>

namespace sim {

namespace {

// What each key family's steps set in the raw key state, and its clocks.
struct KEY_FAMILY {
    unsigned state_bits;
    uint32_t volatile_bits;
    uint32_t nonvolatile_bits;  // 0: no non-volatile key
    uint32_t secure_volatile_bits;  // 0: no security option with a volatile key
    uint32_t secure_nonvolatile_bits;
    uint64_t volatile_clocks;
    uint64_t nonvolatile_clocks;
    bool nv_setup;       // KEY_NV_SETUP before a non-volatile key
    bool nv_enable;      // KEY_NV_ENABLE before a non-volatile key (pulsed programming)
    bool vpp_pins;       // fuses need VPP on the cable pins
    bool verified_read;  // the security option is verified by the longer read
};

constexpr KEY_FAMILY FAMILIES[] = {
    {4, 1, 8, 0, 6, 256, 256, false, false, true, false},
    {4, 1, 10, 0, 4, 1024, 1024, true, false, false, false},
    {6, 1, 10, 16, 4, 1024, 1024, true, false, false, false},
    {4, 1, 0, 0, 0, 1024, 1024, false, false, false, false},
    {9, 1, 10, 16, 4, 1024, 1024, true, false, false, true},
    {21, 1, 10, 16, 16, 1000, 10000, false, true, false, false},
};
constexpr unsigned N_FAMILIES = sizeof(FAMILIES) / sizeof(FAMILIES[0]);

constexpr uint64_t SECURE_CLOCKS = 100;
constexpr uint64_t OPTION_ARM_CLOCKS = 100000;
constexpr uint64_t OPTION_CONFIRM_CLOCKS = 10000;
// Family 5's pulsed non-volatile programming: scans under KEY_NV_PROGRAM and
// the one that carries the key.
constexpr unsigned NV_PULSES = 264;
constexpr unsigned NV_KEY_PULSE = 1;
// VPP on the cable pins: pin 3 low, pin 4 high.
constexpr uint32_t VPP_MASK = 0x18;
constexpr uint32_t VPP_ON = 0x10;

const KEY_FAMILY& family_of(unsigned family)
{
    return FAMILIES[family < N_FAMILIES ? family : 0];
}

bool same_bits(const BitVector& held, const uint8_t* bits, size_t n_bits)
{
    return held.size() == n_bits && bits && held == BitVector(bits, n_bits);
}

} // namespace

// A write-only register of fixed length: it keeps the last `length` bits
// shifted in and shifts zeros out. At Update-DR it hands its bits and the
// number of bits this scan shifted (a scan of a device inside a chain carries
// the other devices' padding first) to the model.
class KeyFpga::Recorder : public ShiftRegister {
public:
    Recorder(size_t length, std::function<void(const BitVector&, size_t)> on_update)
        : ShiftRegister(length), m_on_update(std::move(on_update))
    {
    }

    void capture() override
    {
        load(BitVector());
        m_count = 0;
    }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        ShiftRegister::shift(tdi, nullptr, bits);
        if (tdo)
            fill_bits(tdo, 0, bits, false);
        m_count += bits;
    }
    void update() override { m_on_update(value(), m_count); }

private:
    std::function<void(const BitVector&, size_t)> m_on_update;
    size_t m_count = 0;
};

// The key-state register: it loads its value on Capture-DR.
class KeyFpga::StateRegister : public ShiftRegister {
public:
    StateRegister(size_t length, std::function<uint64_t()> value) : ShiftRegister(length), m_value(std::move(value)) {}
    void capture() override { load_u64(m_value()); }

private:
    std::function<uint64_t()> m_value;
};

KeyFpga::KeyFpga(const KeyFpgaConfig& config) : m_config(config), m_raw_state(config.initial_state)
{
    auto scan = [this](const BitVector& bits, size_t count) { on_scan(m_instruction, bits, count); };
    m_key_register = std::make_unique<Recorder>(m_config.key_bits, scan);
    m_fuse_register = std::make_unique<Recorder>(m_config.fuse_bits, scan);
    m_confirm_register = std::make_unique<Recorder>(1, scan);
    const unsigned bits = state_bits();
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    m_state_register = std::make_unique<StateRegister>(bits, [this, mask] { return m_raw_state & mask; });
    m_verified_register = std::make_unique<StateRegister>(bits + 1, [this] { return verified_value(); });
}

KeyFpga::~KeyFpga() = default;

unsigned KeyFpga::state_bits() const
{
    return family_of(m_config.family).state_bits;
}

uint64_t KeyFpga::verified_value()
{
    m_verify_next = false;
    const uint64_t mask = (uint64_t(1) << state_bits()) - 1;
    return ((m_raw_state & mask) << 1) | (m_secure_failed ? 1 : 0);
}

DataRegister* KeyFpga::data_register(uint32_t instruction)
{
    const KeyFpgaOpcodes& op = m_config.opcodes;
    if (instruction == op.key_state)
        return m_verify_next ? static_cast<DataRegister*>(m_verified_register.get()) : m_state_register.get();
    if (instruction == op.key_v_program || instruction == op.key_nv_program)
        return m_key_register.get();
    if (instruction == op.fuse_program)
        return m_fuse_register.get();
    if (instruction == op.secure_option_confirm)
        return m_confirm_register.get();
    return nullptr;
}

void KeyFpga::start(Pending pending, uint64_t clocks)
{
    m_pending = pending;
    m_clocks_needed = clocks;
    m_clocks = 0;
}

void KeyFpga::on_update_ir(uint32_t instruction)
{
    const KeyFpgaOpcodes& op = m_config.opcodes;
    const KEY_FAMILY& family = family_of(m_config.family);
    m_instruction = instruction;
    // A step takes only while its instruction stays loaded.
    start(Pending::None, 0);
    if ((family.nv_setup && instruction == op.key_nv_setup) || (family.nv_enable && instruction == op.key_nv_enable))
        m_nv_armed = true;
    if (instruction == op.key_nv_program) {
        m_pulses = 0;
        m_pulses_good = true;
        m_candidate.resize(0);
    }
    if (m_config.family == 5) {
        if (instruction == op.secure_option)
            start(Pending::OptionArm, OPTION_ARM_CLOCKS);
        return;
    }
    if (instruction == op.key_secure_v || instruction == op.key_secure_nv) {
        m_secure_volatile = instruction == op.key_secure_v;
        m_verify_next = family.verified_read && m_config.verified_read;
        m_secure_failed = true;
        start(family.vpp_pins ? Pending::SecureArm : Pending::Secure, SECURE_CLOCKS);
    } else if (family.vpp_pins && instruction == op.key_secure_confirm && m_secure_armed) {
        start(Pending::SecureConfirm, SECURE_CLOCKS);
    }
}

void KeyFpga::on_scan(uint32_t instruction, const BitVector& bits, size_t count)
{
    const KeyFpgaOpcodes& op = m_config.opcodes;
    const KEY_FAMILY& family = family_of(m_config.family);
    if (instruction == op.key_v_program) {
        if (count >= m_config.key_bits) {
            m_candidate = bits;
            start(Pending::VolatileKey, family.volatile_clocks);
        }
    } else if (instruction == op.key_nv_program && family.nv_enable) {
        const unsigned pulse = m_pulses++;
        if (pulse == NV_KEY_PULSE) {
            m_pulses_good = m_pulses_good && count >= m_config.key_bits;
            m_candidate = bits;
        } else {
            m_pulses_good = m_pulses_good && count < m_config.key_bits;
        }
        if (m_pulses == NV_PULSES && m_pulses_good)
            start(Pending::NvKey, family.nonvolatile_clocks);
    } else if (instruction == op.key_nv_program) {
        if (count >= m_config.key_bits) {
            m_candidate = bits;
            start(Pending::NvKey, family.nonvolatile_clocks);
        }
    } else if (instruction == op.fuse_program) {
        if (m_config.fuse_bits != 0 && count >= m_config.fuse_bits) {
            m_candidate = bits;
            start(Pending::Fuses, family.nonvolatile_clocks);
        }
    } else if (instruction == op.secure_option_confirm && m_option_armed) {
        start(Pending::OptionConfirm, OPTION_CONFIRM_CLOCKS);
    }
}

void KeyFpga::on_run_test_idle(uint64_t clocks)
{
    if (m_pending == Pending::None)
        return;
    m_clocks += clocks;
    if (m_clocks >= m_clocks_needed)
        commit();
}

bool KeyFpga::fuses_may_take() const
{
    const KEY_FAMILY& family = family_of(m_config.family);
    if (m_config.required_tck_hz != 0 && tap() && tap()->cable().jtag_clock_hz() != m_config.required_tck_hz)
        return false;
    return !family.vpp_pins || (tap() && (tap()->cable().pins() & VPP_MASK) == VPP_ON);
}

void KeyFpga::commit()
{
    const KEY_FAMILY& family = family_of(m_config.family);
    const Pending pending = m_pending;
    start(Pending::None, 0);
    switch (pending) {
    case Pending::None:
        return;
    case Pending::VolatileKey:
        // A volatile key lives in battery-backed registers, not in fuses.
        if (m_refuse_key)
            return;
        m_volatile_key = m_candidate;
        m_raw_state |= family.volatile_bits;
        break;
    case Pending::NvKey:
        if (m_refuse_key || ((family.nv_setup || family.nv_enable) && !m_nv_armed) || family.nonvolatile_bits == 0 ||
            !fuses_may_take())
            return;
        m_nonvolatile_key = m_candidate;
        m_raw_state |= family.nonvolatile_bits;
        break;
    case Pending::Fuses:
        if (!fuses_may_take())
            return;
        m_fuses = m_candidate;
        break;
    case Pending::SecureArm:
        if (!m_refuse_security && fuses_may_take())
            m_secure_armed = true;
        return;
    case Pending::Secure:
    case Pending::SecureConfirm: {
        const uint32_t bits = m_secure_volatile ? family.secure_volatile_bits : family.secure_nonvolatile_bits;
        if (m_refuse_security || bits == 0 || !fuses_may_take())
            return;
        m_raw_state |= bits;
        m_secure_failed = false;
        m_secure_armed = false;
        break;
    }
    case Pending::OptionArm:
        if (!m_refuse_security && fuses_may_take())
            m_option_armed = true;
        return;
    case Pending::OptionConfirm:
        m_option_armed = false;
        if (m_refuse_security || !fuses_may_take())
            return;
        // Family 5 sets the same bit whatever the key.
        m_raw_state |= family.secure_nonvolatile_bits;
        break;
    }
    ++m_programs_taken;
}

void KeyFpga::on_test_logic_reset()
{
    start(Pending::None, 0);
    m_instruction = 0xFFFFFFFF;
    m_nv_armed = false;
    m_secure_armed = false;
    m_option_armed = false;
}

bool KeyFpga::holds_volatile_key(const uint8_t* bits, size_t n_bits) const
{
    return same_bits(m_volatile_key, bits, n_bits);
}

bool KeyFpga::holds_nonvolatile_key(const uint8_t* bits, size_t n_bits) const
{
    return same_bits(m_nonvolatile_key, bits, n_bits);
}

bool KeyFpga::holds_fuses(const uint8_t* bits, size_t n_bits) const
{
    return same_bits(m_fuses, bits, n_bits);
}

} // namespace sim
