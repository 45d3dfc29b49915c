// The on-chip flash of a flash-based FPGA as far as its SRAM-mode done check
// reaches it: the done-bit words, the flash ID, and the instructions that
// read and rewrite them. Plug it in beside an SramFpga on the same TAP. (A
// TALVI device whose flash is also programmed over its ISP port takes the
// TalviFlash below instead, which serves the done check on the same words.)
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

// The whole on-chip flash of a TALVI flash FPGA as its JTAG ISP port sees
// it: the DSM (ICB data and done-bit words), the UFM and CFM blocks, and the
// flash id, 32-bit words in one word address space.
//
// Opcodes by role ("ROLE_<n>"): 5 ISP enable, 6 ISP enable with the I/O
// clamp, 7 ISP exit, 10 address, 11 erase, 13/14/15 low-margin, high-margin
// and normal read, 25 real-time ISP enable, 26 its exit, 44 flash-word
// program, 45 DSM-word program, 47 DSM clear, 48 DSM check.
//
// Protocol, and what the model refuses:
//   - Words change only in ISP mode (5, 6 or 25; left by 7, 26 or
//     Test-Logic-Reset). Real-time ISP keeps the running design running.
//   - The address register is 23 bits, address bit i at register bit 22 - i;
//     Update-DR sets the word address.
//   - Erase (11, latched at Update-IR): at a block address ((block << 20) |
//     0x7FFFF, block 1 to 5) the whole block, at any other address the
//     2,048-byte page holding it. DSM clear (47) erases the whole flash and
//     the DSM. An erase completes only if the device's next access (an
//     instruction or a data scan) comes at least 350,000 µs of cable time
//     later; an earlier access abandons it (counted).
//   - Program (44, 45): every 32-bit Update-DR ANDs the word into the flash
//     at the address and moves the address on; the flash is then busy for
//     320 µs and a word arriving earlier is lost (counted). 44 reaches the
//     blocks 1 to 5 only, 45 the DSM only; a word elsewhere is refused
//     (counted, not written).
//   - Reads capture the word at the address; Update-DR moves it on. The flash
//     id word reads at 0x80001 + 4 * (flash width / 64).
//   - The DSM check captures 1, or 0 while `secure_mode` is set.
//   - Leaving ISP boots the design from the flash only when both done words
//     hold the done pattern.
//   - Words never written read as all ones.
//   - ISP entry with the I/O clamp (6) holds the pins at the values the
//     boundary-scan model on the same TAP last latched (none: nothing held).
//   - The status register (49, 16 bits) captures bit 0 = both done words
//     hold the done pattern, bit 1 = the key ICB (the DSM's first 128 bytes)
//     is programmed (some word not all ones).
//
// The SRAM load's done check reaches the same flash: its instructions are
// these roles under their SRAM-load names (ISP_ENABLE 5, ISP_DISABLE 7,
// ADDRESS 10, READ 15, DONE_PROGRAM 45, DONE_ERASE 47, FLASH_STATUS 48), so
// its done-word rewrite is a DSM clear of the whole flash followed by DSM
// programs of its four words (all inside the DSM), as on the device. The done
// state (both done words hold the pattern) shows in bit 2 of Capture-IR,
// except in the first instruction scan after Test-Logic-Reset, whose capture
// shows only the IEEE 1149.1 01 (so that a chain scan reads plain captures).
class TalviFlash : public DeviceModel {
public:
    struct Block {
        unsigned slot;     // 0 DSM, 1 to 5 the flash blocks
        uint32_t start;    // byte address
        uint32_t bytes;
    };
    // `done_word`: byte address of the first done word (the second follows
    // after flash width / 8 bytes); `width`: the flash width in bits.
    TalviFlash(const DeviceDesc& desc, std::vector<Block> blocks, uint32_t done_word, unsigned width,
               uint32_t flash_id, uint32_t done_pattern);
    ~TalviFlash() override;
    // The flash its description lays out: the facts "talvi_slot<n>_start"
    // and "talvi_slot<n>_bytes" (n 0 to 5, bytes), "talvi_done_word" (byte
    // address), "talvi_width" (bits), "talvi_flash_id" and
    // "talvi_done_pattern", as `part=` gives them for the TALVI parts.
    explicit TalviFlash(const DeviceDesc& desc);
    static bool describes(const DeviceDesc& desc) { return desc.fact("talvi_width") != 0; }
    // The slots of a description's flash (those with bytes), slot order.
    static std::vector<Block> described_blocks(const DeviceDesc& desc);
    const std::vector<Block>& blocks() const { return m_blocks; }

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override;
    uint64_t ir_capture_status() override;

    // The byte at flash byte address a (0xFF when erased or never written).
    uint8_t byte(uint32_t address) const;
    uint32_t word(uint32_t word_address) const;
    void set_word(uint32_t word_address, uint32_t value) { slot(word_address) = value; }
    bool isp_mode() const { return m_isp; }
    bool real_time_isp() const { return m_bgp; }
    // The pins held by the I/O clamp (the latched boundary-scan register) and
    // the cable time of the clamped ISP entry (µs); empty when the last ISP
    // entry was not clamped.
    const BitVector& clamp_held() const { return m_clamp_held; }
    uint64_t clamp_entry_us() const { return m_clamp_entry_us; }
    // The design runs (booted from the flash at the last ISP exit, or kept
    // running through real-time ISP).
    bool running() const { return m_running; }
    bool done() const;
    unsigned lost_words() const { return m_lost_words; }
    unsigned refused_words() const { return m_refused_words; }
    unsigned abandoned_erases() const { return m_abandoned_erases; }
    unsigned completed_erases() const { return m_completed_erases; }
    // The programming core of the speed-mode design erases from inside the
    // device (sim_talvi_core.h); word addresses.
    void core_erase(uint32_t first_word, uint32_t words) { erase_range(first_word, words); }

    // Knob: the DSM check reads 0 (JTAG secure mode).
    bool secure_mode = false;
    // Knob: the word at this address reads 0 whatever it holds.
    uint32_t stuck_word = 0xFFFFFFFFu;

private:
    class Address;
    class Word;
    class Check;
    class Status;

    uint32_t op(unsigned role) const { return role < m_ops.size() ? m_ops[role] : 0xFFFFFFFFu; }
    uint32_t& slot(uint32_t word_address);
    void access();
    void erase_range(uint32_t first_word, uint32_t words);
    bool in_block(uint32_t word_address, bool dsm) const;
    void program(uint32_t value);

    DeviceDesc m_desc;
    std::vector<Block> m_blocks;
    uint32_t m_done_word, m_width, m_flash_id, m_done_pattern;
    // The words from address 0 to the end of the highest block (all ones
    // when erased); the store grows for a word a test sets beyond it.
    std::vector<uint32_t> m_flash;
    // The opcode of each role, looked up once (0xFFFFFFFF: none).
    std::vector<uint32_t> m_ops;
    uint32_t m_address = 0;
    bool m_isp = false, m_bgp = false, m_running = false;
    bool m_after_reset = true;
    // The erase waiting for its time: 0 none, 1 at the address, 2 DSM clear.
    int m_pending_erase = 0;
    uint32_t m_erase_address = 0;
    uint64_t m_erase_started = 0;
    uint64_t m_busy_until = 0;
    unsigned m_lost_words = 0, m_refused_words = 0, m_abandoned_erases = 0, m_completed_erases = 0;
    BitVector m_clamp_held;
    uint64_t m_clamp_entry_us = 0;
    std::unique_ptr<DataRegister> m_address_reg, m_word_reg, m_check_reg, m_status_reg;
};

} // namespace sim
