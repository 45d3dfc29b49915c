#include "sim_fpga.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <cstring>

namespace sim {

namespace {

// The 64 bits from bit `pos` on; reads bytes pos / 8 to pos / 8 + 8.
inline uint64_t word_at(const uint8_t* bits, size_t pos)
{
    const uint8_t* p = bits + (pos >> 3);
    unsigned shift = pos & 7;
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (shift)
        v = (v >> shift) | (uint64_t(p[8]) << (64 - shift));
    return v;
}

// Whether `count` bits of a from bit apos on equal those of b from bpos on.
// Single bits until a's position is on a byte boundary, then whole words
// (only b's shifted) while at least 72 bits remain, so that no byte past
// either range is read.
bool equal_bits(const uint8_t* a, size_t apos, const uint8_t* b, size_t bpos, size_t count)
{
    for (; count && (apos & 7); --count, ++apos, ++bpos)
        if (get_bit(a, apos) != get_bit(b, bpos))
            return false;
    if ((bpos & 7) == 0) {
        const size_t bytes = count >> 3;
        if (std::memcmp(a + (apos >> 3), b + (bpos >> 3), bytes) != 0)
            return false;
        apos += bytes * 8;
        bpos += bytes * 8;
        count -= bytes * 8;
    }
    while (count >= 72) {
        uint64_t va;
        std::memcpy(&va, a + (apos >> 3), 8);
        if (va != word_at(b, bpos))
            return false;
        apos += 64;
        bpos += 64;
        count -= 64;
    }
    for (; count; --count, ++apos, ++bpos)
        if (get_bit(a, apos) != get_bit(b, bpos))
            return false;
    return true;
}

// The position of the first 1 bit among `count` bits, or count.
size_t first_one(const uint8_t* bits, size_t count)
{
    size_t i = 0;
    while (i < count && (i & 7)) {
        if (get_bit(bits, i))
            return i;
        ++i;
    }
    while (i + 8 <= count && bits[i >> 3] == 0)
        i += 8;
    for (; i < count; ++i)
        if (get_bit(bits, i))
            return i;
    return count;
}

// The Run-Test/Idle clocks that follow the load of an instruction the host
// loads with its idle clocks; start-up counts only the clocks after them.
constexpr uint64_t INSTRUCTION_IDLE_CLOCKS = 16;
// The power-up: clocks and cable time under POWER_UP.
constexpr uint64_t POWER_UP_CLOCKS = 100000;
constexpr uint64_t POWER_UP_US = 100000;
// The IOCSR reload: clocks under HALT before the scan, under BYPASS after it.
constexpr uint64_t IOCSR_HALT_CLOCKS = 4096;
constexpr uint64_t IOCSR_BYPASS_CLOCKS = 1024;

} // namespace

std::vector<uint8_t> example_bitstream(size_t bytes, unsigned seed)
{
    std::vector<uint8_t> out(bytes);
    for (uint8_t& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    if (!out.empty())
        out[0] = 0xFF;
    return out;
}

// The configuration port: a stream sink of one bit whose TDO stays 0.
class SramFpga::Port : public DataRegister {
public:
    explicit Port(SramFpga& fpga) : m_fpga(fpga) {}
    size_t length() const override { return 1; }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        if (tdo)
            fill_bits(tdo, 0, bits, false);
        m_fpga.take(tdi, bits);
    }

private:
    SramFpga& m_fpga;
};

// The status register: CONF_DONE at its bit, every other bit 0.
class SramFpga::Status : public ShiftRegister {
public:
    Status(SramFpga& fpga, size_t bits, size_t conf_done_bit)
        : ShiftRegister(bits), m_fpga(fpga), m_conf_done_bit(conf_done_bit)
    {
    }
    void capture() override
    {
        BitVector v(length());
        if (m_conf_done_bit < length())
            v.set(m_conf_done_bit, m_fpga.conf_done());
        load(v);
    }

private:
    SramFpga& m_fpga;
    size_t m_conf_done_bit;
};

// The I/O configuration chain, loaded under HALT in user mode.
class SramFpga::Iocsr : public ShiftRegister {
public:
    Iocsr(SramFpga& fpga, size_t bits) : ShiftRegister(bits), m_fpga(fpga) {}
    void update() override { m_fpga.iocsr_loaded(value()); }

private:
    SramFpga& m_fpga;
};

SramFpga::SramFpga(const DeviceDesc& desc)
    : design_usercode(desc.usercode), m_desc(desc), m_port(new Port(*this))
{
    const uint64_t status_bits = desc.fact("status_bits", 1);
    m_status.reset(new Status(*this, status_bits ? status_bits : 1, desc.fact("conf_done_bit")));
    if (uint64_t iocsr = desc.fact("iocsr_bits"))
        m_iocsr.reset(new Iocsr(*this, iocsr));
}

SramFpga::~SramFpga() = default;

bool SramFpga::describes(const DeviceDesc& desc)
{
    return desc.has_opcode("CONFIG") && desc.fact("config_bits") != 0;
}

void SramFpga::expect(const uint8_t* bits, size_t count)
{
    m_has_expected = true;
    const size_t first = bits ? first_one(bits, count) : count;
    m_expected_lead = first;
    m_expected = BitVector(count - first);
    if (count > first)
        copy_bits(m_expected.data(), 0, bits, first, count - first);
}

size_t SramFpga::stream_bits() const
{
    return m_has_expected ? m_expected.size() : size_t(m_desc.fact("config_bits"));
}

DataRegister* SramFpga::data_register(uint32_t instruction)
{
    if (instruction == op("CONFIG"))
        return m_port.get();
    if (instruction == op("STATUS"))
        return m_status.get();
    if (m_user_mode) {
        if (instruction == op("HALT") && m_iocsr)
            return m_iocsr.get();
        if (instruction == m_desc.opcode("IDCODE") && idcode_after_startup) {
            BitVector v(32);
            v.set_u64(0, 32, idcode_after_startup);
            m_idcode.set_capture_value(v);
            return &m_idcode;
        }
        if (instruction == m_desc.opcode("USERCODE")) {
            BitVector v(32);
            v.set_u64(0, 32, design_usercode);
            m_usercode.set_capture_value(v);
            return &m_usercode;
        }
    }
    return nullptr;
}

void SramFpga::start_configuration()
{
    ++m_started;
    m_checked = false;
    m_refusal.clear();
    m_config_at_us = tap() ? tap()->cable().now_us() : 0;
    m_config_idle = 0;
    m_prepared = m_pre_configured;
    m_halted_config = m_halted;
    m_pre_configured = m_halted = false;
    m_configuring = true;
    m_synced = m_complete = m_error = false;
    m_conf_done = m_user_mode = false;
    m_got = 0;
    m_leading = m_taken = 0;
    m_received = BitVector(keep_received ? stream_bits() : 0);
}

void SramFpga::on_update_ir(uint32_t instruction)
{
    const uint64_t now = tap() ? tap()->cable().now_us() : 0;
    if (m_instruction == op("POWER_UP") && m_power_up_idle >= POWER_UP_CLOCKS &&
        now - m_power_up_at_us >= POWER_UP_US)
        m_powered_up = true;
    m_instruction = instruction;
    m_bypass_idle = 0;
    if (instruction == op("CONFIG")) {
        // A device still in power-on reset does not hear the instruction.
        if (tap() && tap()->cable().now_us() < power_on_reset_us)
            ++m_ignored;
        else
            start_configuration();
    } else if (instruction == op("STARTUP")) {
        m_startup_clocks = 0;
    } else if (instruction == op("HALT")) {
        m_halted = true;
        m_halt_idle = 0;
    } else if (instruction == op("PRE_CONFIG")) {
        m_pre_configured = true;
    } else if (instruction == op("POWER_UP")) {
        m_power_up_at_us = now;
        m_power_up_idle = 0;
    } else if (instruction == op("CONFIG_ABORT")) {
        m_configuring = false;
        m_conf_done = false;
    } else if (instruction == op("INTOSC_OFF")) {
        m_osc_bypassed = true;
    } else if (instruction == op("INTOSC_ON")) {
        m_osc_bypassed = false;
    }
}

void SramFpga::on_run_test_idle(uint64_t clocks)
{
    if (m_instruction == op("CONFIG"))
        m_config_idle += clocks;
    else if (m_instruction == op("HALT"))
        m_halt_idle += clocks;
    else if (m_instruction == op("POWER_UP"))
        m_power_up_idle += clocks;
    if (m_iocsr_pending && tap() && tap()->in_bypass()) {
        m_bypass_idle += clocks;
        if (m_bypass_idle >= IOCSR_BYPASS_CLOCKS) {
            m_iocsr_pending = false;
            ++m_iocsr_good;
        }
    }
    if (m_instruction != op("STARTUP") || !conf_done() || m_user_mode)
        return;
    m_startup_clocks += clocks;
    if (m_startup_clocks >= m_desc.fact("startup_clocks") + INSTRUCTION_IDLE_CLOCKS) {
        m_user_mode = true;
        m_configuring = false;
    }
}

void SramFpga::on_test_logic_reset()
{
    // The reset selects IDCODE; the configuration itself stays.
    m_instruction = m_desc.opcode("IDCODE");
}

void SramFpga::take(const uint8_t* tdi, size_t bits)
{
    m_taken += bits;
    if (!m_configuring || m_complete || m_error || stream_bits() == 0 || !tdi)
        return;
    if (!m_checked) {
        m_checked = true;
        if (!ready_for_data()) {
            m_error = true;
            return;
        }
    }
    size_t pos = 0;
    if (!m_synced) {
        pos = first_one(tdi, bits);
        m_leading += pos;
        if (pos == bits)
            return;
        m_synced = true;
    }
    if (m_desc.fact("intosc_bypass") && !m_osc_bypassed) {
        m_error = true;
        m_refusal = "data while the internal oscillator runs";
        return;
    }
    size_t k = stream_bits() - m_got;
    if (k > bits - pos)
        k = bits - pos;
    if (keep_received)
        copy_bits(m_received.data(), m_got, tdi, pos, k);
    if (m_has_expected && !equal_bits(tdi, pos, m_expected.data(), m_got, k)) {
        m_error = true;
        return;
    }
    m_got += k;
    if (m_got == stream_bits()) {
        m_complete = true;
        m_conf_done = true;
        ++m_done_count;
    }
}

bool SramFpga::ready_for_data()
{
    const uint64_t now = tap() ? tap()->cable().now_us() : 0;
    if (now - m_config_at_us < m_desc.fact("config_delay_us"))
        m_refusal = "data before the configuration delay";
    else if (m_config_idle < m_desc.fact("config_idle_clocks"))
        m_refusal = "data before the configuration's idle clocks";
    else if (m_desc.fact("pre_config") && !m_prepared)
        m_refusal = "CONFIG without PRE_CONFIG before it";
    else if (m_desc.fact("power_up") && !m_powered_up)
        m_refusal = "CONFIG before the power-up";
    else if (m_halted_config && m_desc.fact("halt_max_tck_hz") && tap() &&
             tap()->cable().jtag_clock_hz() > m_desc.fact("halt_max_tck_hz"))
        m_refusal = "halted configuration at a TCK above the device's limit";
    return m_refusal.empty();
}

void SramFpga::iocsr_loaded(const BitVector& value)
{
    // The chain takes the first bits of the configuration data, leading
    // zeros and all, after its clocks under HALT.
    ++m_iocsr_loads;
    const size_t n = value.size();
    bool good = m_halt_idle >= IOCSR_HALT_CLOCKS;
    if (good && m_has_expected) {
        const size_t zeros = n < m_expected_lead ? n : m_expected_lead;
        good = n <= m_expected_lead + m_expected.size() && first_one(value.data(), zeros) == zeros &&
               equal_bits(value.data(), zeros, m_expected.data(), 0, n - zeros);
    }
    m_iocsr_pending = good;
}

} // namespace sim
