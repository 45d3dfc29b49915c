#include "sim_flash_cpld.h"

namespace sim {

class FlashCpldUserFlash::AddressRegister : public ShiftRegister {
public:
    AddressRegister(FlashCpldUserFlash& flash, unsigned bits) : ShiftRegister(bits), m_flash(flash), m_bits(bits) {}
    void update() override { m_flash.m_address = uint32_t(reverse_bits(value_u64(), m_bits)); }

private:
    FlashCpldUserFlash& m_flash;
    unsigned m_bits;
};

class FlashCpldUserFlash::ReadRegister : public ShiftRegister {
public:
    explicit ReadRegister(FlashCpldUserFlash& flash) : ShiftRegister(16), m_flash(flash) {}
    void capture() override
    {
        load_u64(m_flash.m_background ? reverse_bits(m_flash.word(m_flash.m_address), 16) : 0);
        m_flash.m_words_read += m_flash.m_background;
    }
    void update() override { ++m_flash.m_address; }

private:
    FlashCpldUserFlash& m_flash;
};

FlashCpldUserFlash::FlashCpldUserFlash(FlashCpldOpcodes opcodes, unsigned address_bits)
    : m_opcodes(opcodes),
      m_address_register(std::make_unique<AddressRegister>(*this, address_bits ? address_bits : 1)),
      m_read_register(std::make_unique<ReadRegister>(*this))
{
}

FlashCpldUserFlash::~FlashCpldUserFlash() = default;

uint16_t FlashCpldUserFlash::word(uint32_t address) const
{
    auto it = m_words.find(address);
    return it == m_words.end() ? 0xFFFF : it->second;
}

void FlashCpldUserFlash::store_text(uint32_t address, const std::string& text)
{
    for (size_t i = 0; i < text.size(); i += 2) {
        const unsigned low = uint8_t(text[i]);
        const unsigned high = i + 1 < text.size() ? uint8_t(text[i + 1]) : 0xFF;
        set_word(address + uint32_t(i / 2), uint16_t(low | (high << 8)));
    }
}

DataRegister* FlashCpldUserFlash::data_register(uint32_t instruction)
{
    if (instruction == m_opcodes.address)
        return m_address_register.get();
    if (instruction == m_opcodes.read)
        return m_read_register.get();
    return nullptr;
}

void FlashCpldUserFlash::on_update_ir(uint32_t instruction)
{
    if (instruction == m_opcodes.bgp_enable)
        m_background = true;
    else if (instruction == m_opcodes.bgp_disable)
        m_background = false;
}

} // namespace sim
