#include "sim_fpga_flash.h"

#include <memory>

namespace sim {

namespace {

constexpr unsigned ADDRESS_BITS = 23;
constexpr uint64_t DONE_STATE_BIT = 0x4;

uint32_t reversed_address(uint64_t reg)
{
    uint32_t address = 0;
    for (unsigned b = 0; b < ADDRESS_BITS; ++b)
        if ((reg >> (ADDRESS_BITS - 1 - b)) & 1)
            address |= 1u << b;
    return address;
}

} // namespace

class FlashFpgaDoneBits::Address : public ShiftRegister {
public:
    explicit Address(FlashFpgaDoneBits& f) : ShiftRegister(ADDRESS_BITS), m_f(f) {}
    void update() override { m_f.m_address = reversed_address(value_u64()); }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::Program : public ShiftRegister {
public:
    explicit Program(FlashFpgaDoneBits& f) : ShiftRegister(32), m_f(f) {}
    void update() override
    {
        if (!m_f.m_isp)
            return;
        uint32_t v = uint32_t(value_u64());
        m_f.m_programs.push_back(Word{m_f.m_address, v});
        m_f.m_flash[m_f.m_address] = m_f.word(m_f.m_address) & v;
    }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::ReadWord : public ShiftRegister {
public:
    explicit ReadWord(FlashFpgaDoneBits& f) : ShiftRegister(32), m_f(f) {}
    void capture() override { load_u64(m_f.word(m_f.m_address)); }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::StatusBit : public ShiftRegister {
public:
    explicit StatusBit(FlashFpgaDoneBits& f) : ShiftRegister(1), m_f(f) {}
    void capture() override { load_u64(m_f.status() ? 1 : 0); }

private:
    FlashFpgaDoneBits& m_f;
};

FlashFpgaDoneBits::FlashFpgaDoneBits(const DeviceDesc& desc, std::vector<Word> done_words, Word flash_id)
    : m_desc(desc), m_done_words(std::move(done_words)), m_flash_id(flash_id)
{
    m_registers.emplace_back(new Address(*this));
    m_registers.emplace_back(new Program(*this));
    m_registers.emplace_back(new ReadWord(*this));
    m_registers.emplace_back(new StatusBit(*this));
}

DataRegister* FlashFpgaDoneBits::data_register(uint32_t instruction)
{
    const char* roles[] = {"ADDRESS", "DONE_PROGRAM", "READ", "FLASH_STATUS"};
    for (size_t i = 0; i < 4; ++i)
        if (m_desc.has_opcode(roles[i]) && instruction == op(roles[i]))
            return m_registers[i].get();
    return nullptr;
}

void FlashFpgaDoneBits::on_update_ir(uint32_t instruction)
{
    m_after_reset = false;
    if (instruction == op("ISP_ENABLE")) {
        m_isp = true;
    } else if (instruction == op("ISP_DISABLE")) {
        m_isp = false;
    } else if (instruction == op("DONE_ERASE") && m_isp) {
        ++m_erases;
        for (const Word& w : m_done_words)
            m_flash[w.address] = 0xFFFFFFFFu;
    }
}

void FlashFpgaDoneBits::on_test_logic_reset()
{
    m_after_reset = true;
    m_isp = false;
}

uint64_t FlashFpgaDoneBits::ir_capture_status()
{
    return !m_after_reset && done() ? DONE_STATE_BIT : 0;
}

uint32_t FlashFpgaDoneBits::word(uint32_t address) const
{
    if (address == m_flash_id.address)
        return m_flash_id.value;
    auto it = m_flash.find(address);
    return it == m_flash.end() ? 0xFFFFFFFFu : it->second;
}

bool FlashFpgaDoneBits::done() const
{
    for (const Word& w : m_done_words)
        if (word(w.address) != w.value)
            return false;
    return !m_done_words.empty();
}

} // namespace sim
