// The user flash of a flash CPLD as its real-time (background) read port
// sees it: the silicon-ID text and other words a host reads while the device
// keeps running.
//
// Protocol:
//   - BGP_ENABLE enters background mode, BGP_DISABLE (or Test-Logic-Reset)
//     leaves it. Outside background mode the read register captures zeros.
//   - ADDRESS: an address register of `address_bits` bits. The device takes
//     the address most significant bit first, so bit 0 of the scan is
//     address bit address_bits - 1. Update-DR sets the read address.
//   - READ: a 16-bit register that loads the word at the read address on
//     Capture-DR, most significant bit first (bit 0 of the scan is word bit
//     15), and moves the read address on by one at Update-DR.
// Words are 16 bits; a word never written reads as 0xFFFF (erased flash).
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

struct FlashCpldOpcodes {
    uint32_t bgp_enable = 0xFFFFFFFF;
    uint32_t bgp_disable = 0xFFFFFFFF;
    uint32_t address = 0xFFFFFFFF;
    uint32_t read = 0xFFFFFFFF;
};

class FlashCpldUserFlash : public DeviceModel {
public:
    FlashCpldUserFlash(FlashCpldOpcodes opcodes, unsigned address_bits);
    ~FlashCpldUserFlash() override;

    void set_word(uint32_t address, uint16_t value) { m_words[address] = value; }
    uint16_t word(uint32_t address) const;
    // Stores a text two characters to a word from `address` on, the first
    // character in the low byte (an odd length pads with 0xFF).
    void store_text(uint32_t address, const std::string& text);

    bool in_background_mode() const { return m_background; }
    uint32_t read_address() const { return m_address; }
    // Words read out through READ since construction.
    unsigned words_read() const { return m_words_read; }

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override { m_background = false; }

private:
    class AddressRegister;
    class ReadRegister;

    FlashCpldOpcodes m_opcodes;
    std::map<uint32_t, uint16_t> m_words;
    bool m_background = false;
    uint32_t m_address = 0;
    unsigned m_words_read = 0;
    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<ReadRegister> m_read_register;
};

} // namespace sim
