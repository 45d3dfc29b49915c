#include "sim_lorix2.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <cstdlib>

namespace sim {

namespace {

constexpr unsigned ADDRESS_BITS = 15;
constexpr unsigned WORD_BITS = 64;
constexpr unsigned STATUS_BITS = 3;
constexpr unsigned STATUS_BUSY = 0x4;
// An "A9800" device's read address falls back to 0 at this boundary.
constexpr uint32_t REV_A_READ_BLOCK = 128;

uint32_t role_opcode(const DeviceDesc& desc, unsigned role)
{
    return desc.opcode("ROLE_" + std::to_string(role));
}

} // namespace

class Lorix2Device::AddressRegister : public ShiftRegister {
public:
    explicit AddressRegister(Lorix2Device& d) : ShiftRegister(ADDRESS_BITS), m_d(d) {}
    void update() override { m_d.m_address = uint32_t(value_u64()); }

private:
    Lorix2Device& m_d;
};

// DATA LOAD latches; under PROGRAM every update programs.
class Lorix2Device::DataLoadRegister : public ShiftRegister {
public:
    explicit DataLoadRegister(Lorix2Device& d) : ShiftRegister(WORD_BITS), m_d(d) {}
    void update() override
    {
        if (m_d.tap()->instruction() == m_d.m_op.program)
            m_d.program_word(value_u64());
        else
            m_d.m_latched = value_u64();
    }

private:
    Lorix2Device& m_d;
};

class Lorix2Device::ReadRegister : public ShiftRegister {
public:
    explicit ReadRegister(Lorix2Device& d) : ShiftRegister(WORD_BITS), m_d(d) {}
    void capture() override { load_u64(m_d.m_isp ? m_d.word(m_d.m_address) : 0); }
    void update() override { m_d.advance_read(); }

private:
    Lorix2Device& m_d;
};

class Lorix2Device::StatusRegister : public ShiftRegister {
public:
    explicit StatusRegister(Lorix2Device& d) : ShiftRegister(STATUS_BITS), m_d(d) {}
    void capture() override { load_u64((m_d.busy() ? STATUS_BUSY : 0) | m_d.m_failure | m_d.m_forced_failure); }

private:
    Lorix2Device& m_d;
};

class Lorix2Device::SiliconIdRegister : public ShiftRegister {
public:
    explicit SiliconIdRegister(Lorix2Device& d) : ShiftRegister(32), m_d(d) {}
    void capture() override { load_u64(m_d.silicon_id_value()); }

private:
    Lorix2Device& m_d;
};

Lorix2Device::Lorix2Device(const DeviceDesc& desc)
    : m_op{role_opcode(desc, 5),  role_opcode(desc, 7),  role_opcode(desc, 8),  role_opcode(desc, 9),
           role_opcode(desc, 10), role_opcode(desc, 11), role_opcode(desc, 12), role_opcode(desc, 15),
           role_opcode(desc, 16), role_opcode(desc, 17), role_opcode(desc, 18)},
      m_words(size_t(desc.fact("lorix2_words")), 0xFFFFFFFFFFFFFFFFull),
      m_address_register(std::make_unique<AddressRegister>(*this)),
      m_data_register(std::make_unique<DataLoadRegister>(*this)),
      m_read_register(std::make_unique<ReadRegister>(*this)),
      m_status_register(std::make_unique<StatusRegister>(*this)),
      m_silicon_id_register(std::make_unique<SiliconIdRegister>(*this))
{
}

Lorix2Device::~Lorix2Device() = default;

bool Lorix2Device::describes(const DeviceDesc& desc)
{
    return desc.fact("lorix2_words") != 0;
}

void Lorix2Device::set_word(size_t index, uint64_t value)
{
    if (index < m_words.size())
        m_words[index] = value;
}

std::vector<uint8_t> Lorix2Device::image() const
{
    std::vector<uint8_t> bytes(m_words.size() * 8);
    for (size_t w = 0; w < m_words.size(); ++w)
        for (unsigned b = 0; b < 8; ++b)
            bytes[w * 8 + b] = uint8_t(m_words[w] >> (8 * b));
    return bytes;
}

void Lorix2Device::load_image(const std::vector<uint8_t>& bytes)
{
    for (size_t w = 0; w < m_words.size(); ++w) {
        uint64_t value = 0;
        for (unsigned b = 0; b < 8; ++b)
            value |= uint64_t(w * 8 + b < bytes.size() ? bytes[w * 8 + b] : 0xFF) << (8 * b);
        m_words[w] = value;
    }
}

bool Lorix2Device::busy() const
{
    return m_stuck_busy || tap()->cable().now_us() < m_busy_until;
}

void Lorix2Device::program_word(uint64_t value)
{
    if (!m_isp)
        return;
    if (busy()) {
        ++m_lost;
        m_failure = 3;
        return;
    }
    if (m_address < m_words.size())
        m_words[m_address] &= value;
    ++m_address;
    ++m_programmed;
    m_busy_until = tap()->cable().now_us() + m_word_time_us;
}

void Lorix2Device::advance_read()
{
    ++m_address;
    if (m_silicon_id == "A9800" && m_address % REV_A_READ_BLOCK == 0)
        m_address = 0;
}

uint32_t Lorix2Device::silicon_id_value() const
{
    uint32_t value = 0;
    for (size_t i = 0; i < 3; ++i)
        value |= uint32_t(i < m_silicon_id.size() ? uint8_t(m_silicon_id[i]) : 0) << (24 - 8 * i);
    const std::string tail = m_silicon_id.size() > 3 ? m_silicon_id.substr(3, 2) : "";
    return value | uint32_t(std::strtoul(tail.c_str(), nullptr, 16) & 0xFF);
}

DataRegister* Lorix2Device::data_register(uint32_t instruction)
{
    if (instruction == m_op.address)
        return m_address_register.get();
    if (instruction == m_op.data_load || instruction == m_op.program)
        return m_data_register.get();
    if (instruction == m_op.read)
        return m_read_register.get();
    if (instruction == m_op.status)
        return m_status_register.get();
    if (instruction == m_op.silicon_id)
        return m_silicon_id_register.get();
    return nullptr;
}

void Lorix2Device::on_update_ir(uint32_t instruction)
{
    if (instruction == m_op.isp_enable) {
        m_isp = true;
        m_configuring = false;
    } else if (instruction == m_op.isp_exit) {
        m_isp = false;
    } else if (!m_isp) {
        if (instruction == m_op.start_config && done_programmed())
            m_configuring = true;
    } else if (instruction == m_op.mode) {
        m_address = 0;
    } else if (instruction == m_op.erase) {
        if (busy()) {
            m_failure = 3;
            return;
        }
        m_words.assign(m_words.size(), 0xFFFFFFFFFFFFFFFFull);
        m_failure = 0;
        ++m_erases;
        m_busy_until = tap()->cable().now_us() + m_erase_time_us;
    } else if (instruction == m_op.program) {
        program_word(m_latched);
    }
}

void Lorix2Device::on_test_logic_reset()
{
    m_isp = false;
}

} // namespace sim
