// The on-chip flash of a flash-based FPGA as far as its SRAM-mode done check
// reaches it: the done-bit words, the flash ID, and the instructions that
// read and rewrite them. Plug it in beside an SramFpga on the same TAP.
//
// What the model reads of its description (DeviceDesc opcodes):
//   "ISP_ENABLE", "ISP_DISABLE"  enter and leave flash (ISP) mode
//   "ADDRESS"       a 23-bit address register; the host loads the address
//                   in reversed bit order (address bit b goes to register
//                   bit 22 - b, register bit 0 shifted first)
//   "READ"          a 32-bit register that captures the word at the address
//   "DONE_PROGRAM"  a 32-bit register; Update-DR programs it into the word at
//                   the address (flash programming only clears bits)
//   "DONE_ERASE"    erases every done-bit word (all ones) when loaded
//   "FLASH_STATUS"  a 1-bit register that captures 1 while the flash works
// Programming and erasing need ISP mode. The device shows its done state
// (every done-bit word holds its value) in bit 2 of its Capture-IR, except
// in the first instruction scan after Test-Logic-Reset, whose capture shows
// only the IEEE 1149.1 01 (so that a chain scan reads plain captures).
// Words that were never written read as all ones.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class FlashFpgaDoneBits : public DeviceModel {
public:
    struct Word {
        uint32_t address;
        uint32_t value;
        bool operator==(const Word& o) const { return address == o.address && value == o.value; }
    };

    // `done_words`: the words whose values make the done state; `flash_id`:
    // the read-only word the flash identifies itself with.
    FlashFpgaDoneBits(const DeviceDesc& desc, std::vector<Word> done_words, Word flash_id);

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override;
    uint64_t ir_capture_status() override;

    uint32_t word(uint32_t address) const;
    void set_word(uint32_t address, uint32_t value) { m_flash[address] = value; }
    bool done() const;
    bool isp_mode() const { return m_isp; }
    // The programs made, in order, and the done-bit erases.
    const std::vector<Word>& programs() const { return m_programs; }
    unsigned erases() const { return m_erases; }

    // Fault knob: the status bit reads 0 once this many programs were made.
    size_t fail_after_programs = SIZE_MAX;

private:
    class Address;
    class Program;
    class ReadWord;
    class StatusBit;

    uint32_t op(const char* role) const { return m_desc.opcode(role); }
    bool status() const { return m_programs.size() < fail_after_programs; }

    DeviceDesc m_desc;
    std::vector<Word> m_done_words;
    Word m_flash_id;
    std::map<uint32_t, uint32_t> m_flash;
    uint32_t m_address = 0;
    bool m_isp = false;
    bool m_after_reset = true;
    std::vector<Word> m_programs;
    unsigned m_erases = 0;
    std::vector<std::unique_ptr<DataRegister>> m_registers; // address, program, read, status
};

} // namespace sim
