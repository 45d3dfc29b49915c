// A KEDRA flash configuration device as its JTAG ISP port sees it: 16-bit
// words addressed in 23 bits, erased sector by sector and programmed word by
// word in ISC modes set at ISP entry.
//
// Opcodes come from the description by role ("ROLE_<n>": 5 ISP enable with
// the ISC mode, 7 ISP exit, 10 address, 11 sector erase, 12 program, 15
// read, 18 start configuration, 21 silicon id); its facts kedra_words,
// kedra_silicon_id and kedra_sector_words give the array, the id and the
// sector size (in words).
//
// Protocol, and what the model refuses:
//   - ISP enable enters ISP in read mode (3); a 2-bit ISC-mode scan right
//     after it sets mode 1 (erase) or 2 (program). The mode and address
//     registers capture bit 0 = 0, bit 1 = 1. A scan in the wrong mode does
//     nothing.
//   - ADDRESS (23 bits, bit 0 first) sets the word address.
//   - ERASE and PROGRAM act on the Run-Test/Idle clocks that follow their
//     data scan (a scan followed by another scan, an instruction or nothing
//     acts not; that is how a status read differs from a command). Their
//     captures are the status: bits 0-1 = 2 ready, 1 busy, 0 failure (knob).
//   - ERASE (23 bits) in erase mode erases exactly the sector that starts at
//     the given word address (an address that starts no sector is ignored),
//     busy for erase_time_us (2 s; a stuck sector stays busy until ISP
//     is left).
//   - PROGRAM (16 bits) in program mode ANDs the word into the cell at the
//     address and moves on, busy for word_time_us (a knob; by default the
//     device is ready again by the next scan); a word whose idle clocks come
//     while the device is busy is ignored (counted).
//   - READ (18 bits) in read mode captures the status in bits 0-1 and the
//     word at the address in bits 2-17, and moves the address on.
//   - SILICON ID (18 bits) captures bit 1 = 1 and, in bits 2-9, the id's
//     high byte at address 0 and its low byte at address 1.
//   - START CONFIGURATION outside ISP with the done bit (bit 13 of word
//     0x8000) programmed starts configuring the FPGA it feeds.
//   - Behind a BRELL controller (set_behind_controller) the device works in
//     program mode only (a request for erase mode leaves it in read mode),
//     and guards its array by set-ups made in the same
//     ISP entry: ERASE SETUP (43, 2 bits, bit 0 set) turns the following
//     ERASE scans into sector erases; without it an ERASE scan in program
//     mode sets up the sector holding its address for programming, and a
//     PROGRAM word outside such a sector is refused (counted). READ works in
//     program mode. Leaving or entering ISP drops every set-up.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace sim {

class KedraDevice : public DeviceModel {
public:
    static constexpr uint32_t DONE_WORD = 0x8000;
    static constexpr unsigned DONE_BIT = 13;

    explicit KedraDevice(const DeviceDesc& desc);
    ~KedraDevice() override;
    static bool describes(const DeviceDesc& desc);

    size_t n_words() const { return m_words.size(); }
    uint16_t word(size_t w) const { return w < m_words.size() ? m_words[w] : 0; }
    void set_word(size_t w, uint16_t value)
    {
        if (w < m_words.size())
            m_words[w] = value;
    }
    bool in_isp() const { return m_isp; }
    bool configuring() const { return m_configuring; }
    bool done_programmed() const { return !((word(DONE_WORD) >> DONE_BIT) & 1); }
    unsigned sector_erases() const { return m_erases; }
    unsigned words_ignored() const { return m_ignored; }
    unsigned words_refused() const { return m_refused; }

    // Knobs.
    void set_silicon_id(unsigned id) { m_silicon_id = id; }
    void set_stuck_sector(uint32_t start) { m_stuck_sector = start; }
    void set_failure_status(bool on) { m_failure = on; }
    void set_word_time_us(uint64_t us) { m_word_time_us = us; }
    void set_erase_time_us(uint64_t us) { m_erase_time_us = us; }
    void set_behind_controller(bool on) { m_behind = on; }

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    // Only clocks spent in Run-Test/Idle act; the one that leaves it does not.
    void on_idle_clocks(uint64_t clocks, bool leaving) override;
    void on_test_logic_reset() override { m_isp = false; }

private:
    class Register;
    unsigned status() const;
    void update(uint32_t instruction, uint64_t value);
    uint64_t capture(uint32_t instruction);

    struct Opcodes {
        uint32_t isp_enable, isp_exit, address, erase, program, read, start_config, silicon_id, erase_setup;
    } m_op;
    std::vector<uint16_t> m_words;
    unsigned m_silicon_id;
    uint32_t m_sector_words;
    uint64_t m_word_time_us = 0;
    uint64_t m_erase_time_us = 2000000;
    uint32_t m_stuck_sector = 0xFFFFFFFF;
    bool m_failure = false;
    bool m_behind = false;
    bool m_erase_setup = false;
    std::set<uint32_t> m_unlocked; // sectors set up for programming, by index
    unsigned m_refused = 0;

    bool m_isp = false;
    bool m_mode_open = false; // the mode scan may follow
    unsigned m_mode = 3;
    bool m_configuring = false;
    uint32_t m_address = 0;
    bool m_armed = false;
    uint32_t m_armed_instruction = 0;
    uint64_t m_armed_value = 0;
    uint64_t m_busy_until = 0;
    bool m_busy_forever = false;
    unsigned m_erases = 0;
    unsigned m_ignored = 0;
    std::vector<std::unique_ptr<Register>> m_registers;
};

// Plugs the KEDRA its description names into the TAP: as the TAP's own
// model, or (fact kedra_behind_controller) behind a BRELL controller built
// from the facts brell_user1, brell_user0, brell_rom_0/1 and
// kedra_virtual_idcode (what the virtual instruction kedra_idcode_opcode
// reads). Returns
// the KEDRA.
std::shared_ptr<KedraDevice> attach_kedra(Tap& tap, const DeviceDesc& desc);

} // namespace sim
