// A TORVIL or TORVIN flash CPLD as its JTAG ISP port sees it: the
// configuration flash (CFM), the user flash (UFM, two halves erased apart)
// and the silicon-id area, all 16-bit words in one address space.
//
// Opcodes come from the description by role ("ROLE_<n>": 5 ISP enable, 7
// ISP exit, 10 address, 11 erase, 12 program, 13 low-margin read, 14
// high-margin read, 15 read, 25 real-time ISP enable, 26 real-time ISP
// exit). The description's facts (set for the device table's flash CPLDs):
//   torvil_cfm_words, torvil_ufm_words, torvil_ufm_start (the UFM's first
//   word address), torvil_address_bits, torvil_done_bit and
//   torvil_security_bit0/1 (position p: bit p % 16 of CFM word p / 16 as the
//   host's data holds it), torvil_siid (the eight silicon-id characters, the
//   first in the low byte) and torvil_siid_revision.
//
// Words are kept as they are shifted: bit 0 of a cell is the first bit in
// and out. The host's data holds each word bit-reversed against that, so
// host bit b of a word is cell bit 15 - b.
//
// Protocol, and what the model refuses:
//   - Cells change only in ISP mode (entered by ISP enable or real-time ISP
//     enable, left by either exit or Test-Logic-Reset).
//   - ADDRESS is torvil_address_bits wide, most significant bit first in
//     (register bit width - 1 - i holds address bit i); Update-DR sets it.
//     Address ranges: CFM [0, cfm words), UFM [ufm start, + ufm words), the
//     silicon id five words at ufm start + ufm words + 32.
//   - ERASE (latched at Update-IR) erases the sector holding the address
//     (the CFM, or the UFM half) to all ones, but only if the device's next
//     access (an instruction or a data scan) comes at least the erase time
//     after it (400,000 µs of cable time for the CFM and for the UFM halves
//     of a current revision; 40,000 µs for each of the ten pulses a
//     revision-0 device's UFM half needs); an earlier access abandons it.
//     Every pulse is logged (`erase_log`: the sector, the microseconds the
//     cable waited with TCK stopped until the next access, and whether it
//     completed). Erasing the CFM lifts the read protection.
//   - PROGRAM: every 16-bit Update-DR while it is in force ANDs the word into
//     the cell at the address and moves the address on; the device is then
//     busy for word_time_us (80 µs), and a word arriving while it is busy is
//     lost (counted).
//   - READ (and the margin reads) capture the cell at the address; Update-DR
//     moves the address on. A weak word reads right with the normal read and
//     wrong (bit 0 flipped) with either margin read. After an ISP entry with
//     a security bit programmed (0), reads capture zeros.
//   - Leaving ISP puts the device in user mode only when its done bit is
//     programmed; real-time ISP keeps a running design running throughout.
//   - Pins (with a BoundaryScan model on the same TAP, 3 bits per cell: input,
//     output, output enable): in ISP (not real-time) each pin holds what the
//     boundary-scan register last latched; otherwise the design drives it.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim {

class TorvilDevice : public DeviceModel {
public:
    explicit TorvilDevice(const DeviceDesc& desc);
    ~TorvilDevice() override;

    enum Sector { CFM, UFM_FIRST, UFM_SECOND, NONE };
    struct ErasePulse {
        Sector sector;
        uint64_t wait_us;
        bool completed;
        bool operator==(const ErasePulse& o) const
        {
            return sector == o.sector && wait_us == o.wait_us && completed == o.completed;
        }
    };

    static bool describes(const DeviceDesc& desc);

    unsigned cfm_words() const { return unsigned(m_cfm.size()); }
    unsigned ufm_words() const { return unsigned(m_ufm.size()); }
    uint16_t cfm(unsigned w) const { return w < m_cfm.size() ? m_cfm[w] : 0; }
    uint16_t ufm(unsigned u) const { return u < m_ufm.size() ? m_ufm[u] : 0; }
    void set_cfm(unsigned w, uint16_t value);
    void set_ufm(unsigned u, uint16_t value);
    // A position of the host's layout (bit p % 16 of CFM word p / 16) reads 0.
    bool cfm_bit_programmed(unsigned position) const;
    bool done_programmed() const { return cfm_bit_programmed(m_done_bit); }
    bool secured() const { return cfm_bit_programmed(m_security_bits[0]) || cfm_bit_programmed(m_security_bits[1]); }

    bool in_isp() const { return m_isp; }
    // A pin's level: 0 or 1, -1 when undriven (held off in ISP, or no
    // boundary-scan model). Outside ISP the design drives `design_level`.
    int pin(unsigned cell) const;
    void set_design_level(int level) { m_design_level = level; }
    bool user_mode() const { return m_user_mode; }
    unsigned words_lost() const { return m_lost; }
    unsigned erases_done() const { return m_erases_done; }
    unsigned erases_abandoned() const { return m_erases_abandoned; }
    const std::vector<ErasePulse>& erase_log() const { return m_erase_log; }

    // Knobs.
    void set_silicon_id(const std::string& text, unsigned revision);
    void set_word_time_us(uint64_t us) { m_word_time_us = us; }
    void set_weak_word(unsigned cfm_word) { m_weak.insert(cfm_word); }
    void set_user_mode(bool on) { m_user_mode = on; }

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_wait(uint64_t microseconds) override;
    void on_test_logic_reset() override;

private:
    class AddressRegister;
    class WordRegister;

    Sector sector_of(uint32_t address) const;
    uint16_t* cell(uint32_t address);
    uint16_t read_word(uint32_t address, uint32_t instruction);
    void program_word(uint16_t value);
    // The erase started last is completed or abandoned by the next access.
    void settle_erase();

    struct Opcodes {
        uint32_t isp_enable, isp_exit, address, erase, program, read_low, read_high, read, bgp_enable, bgp_exit;
    } m_op;
    std::vector<uint16_t> m_cfm, m_ufm;
    uint32_t m_ufm_start;
    unsigned m_address_bits;
    unsigned m_done_bit;
    unsigned m_security_bits[2];
    uint16_t m_siid[5] = {};
    unsigned m_revision = 1;
    uint64_t m_word_time_us = 80;
    std::set<unsigned> m_weak;

    bool m_isp = false;
    bool m_background = false;
    int m_design_level = 1;
    bool m_user_mode = false;
    bool m_read_protected = false;
    uint32_t m_address = 0;
    uint64_t m_busy_until = 0;
    bool m_erase_pending = false;
    Sector m_erase_sector = NONE;
    uint64_t m_erase_started = 0;
    uint64_t m_erase_waited = 0;
    std::vector<ErasePulse> m_erase_log;
    unsigned m_ufm_pulses[2] = {0, 0};
    unsigned m_lost = 0;
    unsigned m_erases_done = 0;
    unsigned m_erases_abandoned = 0;

    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<WordRegister> m_word_register;
};

} // namespace sim
