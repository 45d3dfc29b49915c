// A DRAVO or SEVRIN EEPROM CPLD: one non-volatile cell memory, reached in
// the programming adapter's socket through its CSU pins.
//
// Cells: rows 0-255 of 80 words (word_bits bits each; erased = all ones).
// Data columns are rows 0 .. columns - 1; the silicon-id row holds ten
// bytes spread as devdb.h describes (written at construction, never erased).
//
// The CSU pin protocol the socket part takes (levels as the adapter drives
// them; "strobe" is a rise then a fall):
//   row select  RCK strobes sample the row code on the RDIN pins (bit i on
//               rdin[i]): at least 110 strobes with code 0 reset the row
//               register, one strobe with code 15 (rows 0-127) or 16 (rows
//               128-255) marks it, and each further strobe with code 0 adds
//               one to the row. A marker without the reset, any other code,
//               or a count past 127 leaves no row selected.
//   shift       an SCK rise while neither MT nor LPT1 is high shifts the
//               SDIN word (bit i on sdin[i]) into the 80-word register:
//               position 79 falls out, every word moves one up, the new word
//               is position 0. 80 shifts thus leave the first word shifted
//               at position 79.
//   program     NTPW low with TM and SS (SBI) high and BE low: on its rise
//               every 0 bit of the register programs that cell of the
//               selected row to 0, provided Vpp (DAC 0) lay within
//               [vpp_min_mv, vpp_max_mv] and the pulse lasted at least
//               tprogram_us (adapter time). A shorter pulse leaves the new
//               0 bits weak: they read 1 whenever the margin supply (DAC 2)
//               is at least weak_margin_mv.
//   erase       NTPW low with TM and BE high for at least 100 x terase_us
//               (Vpp in range): every data column erased, weak bits
//               cleared; a shorter pulse changes nothing.
//   read        MT or LPT1 rising starts a read of the selected row: SS
//               rising while SK is high starts a group of 16 lines (line 0),
//               an SK rise while SS is high moves to the next line, an SCK
//               rise while SS is low closes the group (the next group is the
//               next word of each line). The SCO pins show the word at
//               position 5 x (15 - line) + group; 0 outside a read.
// Refused (by the adapter, for the part): pin actions on channels it does
// not use. Every pulse and the row of every read are logged.
//
// The same cells on a JTAG chain (DravoIsp, on the part's TAP): the ISP
// instructions by role of the device table ("ROLE_<n>": 5 ISP enable, 7 ISP
// disable, 10 address, 11 erase, 12 program, 15 read). Outside ISP mode
// (before ISP enable, after ISP disable or Test-Logic-Reset) nothing
// changes and reads capture zeros.
//   address   8-bit register (bit 0 first): the row, at Update-DR
//   program   168-bit register: the row (8 bits), then 16 words of 10 bits
//             (word 0 first, bit 0 first), latched at Update-DR, which
//             selects the row and starts a pulse; the pulse lasts until the
//             next Update-IR, program Update-DR or Test-Logic-Reset (cable
//             time); its 0 bits program the row's words as a socket pulse
//             of that length would (no supply to check: the part makes its
//             own Vpp)
//   erase     Update-IR starts a bulk erase that ends the same way and
//             takes when it lasted at least 100 x terase_us
//   read      160 bits captured: the row's 16 words as stored, weak bits
//             reading 1 (ISP reads are margin reads)
#pragma once

#include "sim_adapter.h"
#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct DravoConfig {
    unsigned device = 0;
    unsigned columns = 0;
    unsigned siid_row = 0;
    unsigned spread = 4;
    std::string siid_text;  // eight characters
    uint8_t msr8 = 0, msr9 = 0;
    unsigned word_bits = 10;

    // Channels.
    unsigned ntpw = 0, rck = 0, sck = 0, sk = 0, ss = 0, mt = 0, tm = 0, be = 0, bem = 0, lpt1 = 0, lpt2 = 0,
             edt = 0, mtin = 0, sdo = 0;
    std::vector<unsigned> sdin, rdin, sco;

    // What the cells need (adapter time).
    uint64_t tprogram_us = 0;
    uint64_t terase_us = 0;
    uint32_t vpp_min_mv = 0, vpp_max_mv = 0;
    uint32_t weak_margin_mv = 5400;
};

// The cells of a DRAVO or SEVRIN part from the facts of its description
// ("dravo_" + name, as the part resolver gives them: "device", "columns",
// "siid_row", "spread", "siid" (eight characters, byte k in bits 8k..8k+7),
// "msr8", "msr9", "word_bits", "tprogram_us" and "terase_us" the pulses its
// MSR bytes promise). When it also has the socket's facts
// ("first_channel": the control pins RCK ... MTIN from there in a row;
// "ntpw", "sdin_first", "sco_first", "rdin_0".."rdin_4", "sdo"; "vpp_mv"
// the programming supply its MSR bytes ask for) the config gets those
// channels and a Vpp window from that supply (at most 12.5 V) to that
// supply as the adapter's output above 5 V raises it (by 1/50 of the
// excess), 30 mV either way. Without them only a TAP reaches the cells.
DravoConfig dravo_config(const DeviceDesc& desc);
// Whether the description is a DRAVO or SEVRIN part (has "dravo_device"),
// and whether it has the socket's facts.
bool dravo_describes(const DeviceDesc& desc);
bool dravo_socket_described(const DeviceDesc& desc);

class DravoPart : public SocketPart {
public:
    static constexpr unsigned ROWS = 256;
    static constexpr unsigned ROW_WORDS = 80;
    static constexpr unsigned SIID_BYTES = 10;

    explicit DravoPart(DravoConfig config);

    bool uses_channel(unsigned channel) const override;
    void drive(unsigned channel, bool level, const ProgrammingAdapter& adapter) override;
    bool drives(unsigned channel) const override;
    bool output(unsigned channel) const override;

    struct PULSE {
        bool erase;
        int row;  // program pulses; -1 when none was selected
        uint64_t us;
        uint32_t vpp_mv;
        bool took;  // met the cells' time and supply
    };

    // --- What the part holds.
    const DravoConfig& config() const { return m_config; }
    // The stored word (weak bits read 0 here).
    uint32_t cell(unsigned row, unsigned position) const { return m_cells[row][position]; }
    uint32_t weak(unsigned row, unsigned position) const { return m_weak[row][position]; }
    // Word i (0-15) of a data column.
    uint32_t column_word(unsigned column, unsigned i) const { return cell(column, 5 * i); }
    const std::vector<PULSE>& pulses() const { return m_pulses; }
    // The selected row (-1: none) and the margin supply (DAC 2) at the
    // start of every read.
    struct READ {
        int row;
        uint32_t margin_mv;
    };
    const std::vector<READ>& reads() const { return m_read_log; }
    int selected_row() const { return m_row; }

    // --- The cells as the ISP reaches them.
    void isp_program(int row, const uint32_t* words, uint64_t us);
    void isp_erase(uint64_t us);
    uint32_t isp_read(int row, unsigned i) const;

    // --- Bench set-up.
    void set_column_word(unsigned column, unsigned i, uint32_t value) { m_cells[column][5 * i] = value & word_mask(); }
    // Fault knob: the cells need `factor` times the pulse their MSR bytes
    // promise.
    void set_slow(unsigned factor);
    // Rewrites the silicon-id row (text of eight characters, MSR bytes).
    void write_silicon_id(const std::string& text, uint8_t msr8, uint8_t msr9);

private:
    uint32_t word_mask() const { return m_config.word_bits >= 32 ? ~0u : (1u << m_config.word_bits) - 1; }
    bool level(unsigned channel) const { return m_levels.count(channel) != 0; }
    unsigned rdin_code() const;
    void rck_strobe();
    void pulse_end(const ProgrammingAdapter& adapter);
    uint32_t read_word() const;
    // Programs the 0 bits of `zeros[p]` into the row's positions p.
    void program_cells(int row, const std::vector<uint32_t>& zeros, bool strong);
    void erase_cells();

    DravoConfig m_config;
    std::set<unsigned> m_used;
    std::set<unsigned> m_levels;  // channels at 1
    std::vector<std::vector<uint32_t>> m_cells, m_weak;
    std::vector<uint32_t> m_shift;

    // Row register.
    unsigned m_zero_run = 0;
    bool m_marked = false;
    unsigned m_bank = 0, m_count = 0;
    int m_row = -1;
    std::vector<READ> m_read_log;

    // Pulse in progress (NTPW low).
    bool m_pulse_erase = false, m_pulse_program = false;
    uint64_t m_pulse_start = 0;
    std::vector<PULSE> m_pulses;

    // Read in progress.
    bool m_reading = false, m_group_open = false;
    unsigned m_line = 0, m_group = 0;
    uint32_t m_margin_mv = 0;
};

// The ISP port of a DRAVO or SEVRIN part's TAP over the part's cells.
class DravoIsp : public DeviceModel {
public:
    static constexpr unsigned ADDRESS_BITS = 8;
    static constexpr unsigned WORDS = 16;

    DravoIsp(const DeviceDesc& desc, std::shared_ptr<DravoPart> part);
    ~DravoIsp() override;

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override;

    bool in_isp() const { return m_isp; }
    // The cells the port reaches.
    DravoPart& part() const { return *m_part; }

private:
    class Register;
    void end_pulse();
    uint64_t now() const;

    std::shared_ptr<DravoPart> m_part;
    uint32_t m_enable, m_disable, m_address, m_erase, m_program, m_read;
    std::unique_ptr<Register> m_address_reg, m_data_reg, m_read_reg;
    bool m_isp = false;
    int m_row = -1;
    enum class PULSE { NONE, PROGRAM, ERASE } m_pulse = PULSE::NONE;
    uint64_t m_pulse_start = 0;
    std::vector<uint32_t> m_latched;
};

} // namespace sim
