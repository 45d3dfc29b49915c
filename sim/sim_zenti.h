// A ZENTI EEPROM CPLD as its JTAG ISP port sees it: word lines of
// 80 x W + G cells behind a one-hot word-line address register.
//
// Opcodes come from the description by role ("ROLE_<n>": 5 ISP enable, 7
// ISP exit, 10 word-line select, 11 bulk erase, 12 program pulse, 15 word-line
// data access). The facts (all "zenti_" + name) give the geometry and the
// data sheet: "data_bits" W (1..32), "extra_bits" G, "extra_mask_<t>" the
// column-word bits extra bit t stands for, "address_bits" N (the number of
// word lines), "device" the device code that decides the register's row
// order, "siid_row" the read-only line of the silicon id, "siid" its eight
// characters (byte k in bits 8k..8k+7), "msr8"/"msr9" id bytes 8 and 9,
// "tprogram_us" and "terase_us" the shortest program pulse and erase,
// "no_program_advance" set for parts that do not step on after a pulse.
//
// The word-line register: bit p is the p-th bit shifted in (bit 0 ends next
// to TDO). With half = W / 2 and base = 80 x half + G, bit (half + i) of
// column word j sits at 80 x hi(i) + 79 - j, bit i at base + 80 x lo(i) +
// 79 - j, and extra bit t at base - 1 - t; lo and hi by device code (755,
// 762, 767: both (i & 7) ^ 4; 756, 763, 768: lo = (i & 3 in {1, 2} ? 8 : 0)
// | i >> 1, hi = half - 1 - lo; others lo = i, hi = half - 1 - i). Extra
// bit t stands for its mask's bits of column word 80 + k, k restarting at
// 0 whenever the mask differs from the one before. The id byte at index x
// has bit k at bit p of column word x / (2W) + (x odd ? 40 : 0) + 35 - 5k,
// p = (x >> 2) | (4 when bits 1 and 2 of x agree) for 755/762/767, else
// (x >> 1) % W.
//
// Protocol, and what the model refuses:
//   - Outside ISP (ISP enable latched; ISP exit or Test-Logic-Reset leaves)
//     the ISP instructions act as BYPASS and change nothing.
//   - Word-line select: an N-bit register; exactly one bit set (bit N-1-wl)
//     selects line wl at Update-DR, any other value selects none.
//   - Word-line data (instructions 15 and 12): Capture-DR loads the selected
//     line (zeros when none); Update-DR latches the shifted bits. A capture
//     under 15 at a line >= 2 steps the selection to the next line.
//   - Program pulse (Update-IR of 12): ANDs the latch into the selected line
//     (bits go 1 -> 0 only) when at least tprogram_us pass before the next
//     TAP activity (Capture-IR, Capture-DR of a word-line register, reset);
//     a shorter pulse changes nothing. At a line >= 2 the selection then
//     steps on, unless the part is of the no_program_advance kind. The id
//     line is never written.
//   - Bulk erase (Update-IR of 11): every line but the id line becomes all
//     ones, when at least terase_us pass the same way; shorter does nothing.
//   - In the programming adapter's socket (ProgrammingAdapter::insert) the
//     device has power in its supply window ("zenti_min_supply_mv" to
//     "zenti_max_supply_mv", default 4500-5500) and its pins on channels 16
//     up ("zenti_socket_pins" of them); its TAP is reached only while the
//     adapter connects the socket's JTAG pins, and then alone (the cable's
//     other devices are off the path); losing power leaves ISP.
#pragma once

#include "sim_adapter.h"
#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class ZentiDevice : public DeviceModel, public SocketDevice {
public:
    static constexpr unsigned COLUMN_WORDS = 80;

    explicit ZentiDevice(const DeviceDesc& desc);
    ~ZentiDevice() override;

    // Whether the description is one of these devices (has "zenti_data_bits").
    static bool describes(const DeviceDesc& desc);

    unsigned data_bits() const { return m_w; }
    unsigned register_bits() const { return COLUMN_WORDS * m_w + m_g; }
    unsigned n_lines() const { return unsigned(m_lines.size()); }
    // Column words of a line: 80 data words, then the extra words.
    std::vector<uint32_t> line_words(unsigned wl) const;
    void set_line_words(unsigned wl, const std::vector<uint32_t>& words);
    const BitVector& line_bits(unsigned wl) const { return m_lines.at(wl); }
    // The words of an erased line (every existing bit 1).
    std::vector<uint32_t> erased_words() const;
    // Sets one id byte (0-7 the characters, 8 and 9 the MSR bytes).
    void set_id_byte(unsigned index, uint8_t value);

    bool in_isp() const { return m_isp; }
    int selected_line() const { return m_selected; }
    // Each program pulse and erase as the time it was given, µs, and the line
    // a pulse was meant for (-1: none selected).
    struct Pulse {
        int line;
        uint64_t us;
        bool took;
    };
    const std::vector<Pulse>& pulses() const { return m_pulses; }
    const std::vector<uint64_t>& erases_us() const { return m_erases; }
    // Lines captured under the read instruction, in order.
    const std::vector<int>& lines_read() const { return m_reads; }
    void clear_history();

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override;
    uint64_t ir_capture_status() override;

    uint32_t min_supply_mv() const override { return m_min_supply_mv; }
    uint32_t max_supply_mv() const override { return m_max_supply_mv; }
    std::vector<unsigned> pin_channels() const override;
    void adapter_changed(bool powered) override;

private:
    class AddressRegister;
    class LineRegister;

    // Ends a pending pulse or erase at the first TAP activity after it.
    void settle();
    void step_on();
    BitVector encode(const std::vector<uint32_t>& words) const;
    std::vector<uint32_t> decode(const BitVector& bits) const;
    unsigned lo(unsigned i) const;
    unsigned hi(unsigned i) const;

    struct Opcodes {
        uint32_t isp_enable, isp_exit, select, erase, program, read;
    } m_op;
    unsigned m_w, m_g, m_device;
    unsigned m_siid_row;
    uint64_t m_tprogram_us, m_terase_us;
    bool m_program_advance;
    uint32_t m_min_supply_mv, m_max_supply_mv;
    unsigned m_socket_pins;
    std::vector<uint32_t> m_extra_masks;
    std::vector<unsigned> m_extra_word;  // per extra bit: its word past 80
    std::vector<BitVector> m_lines;

    bool m_isp = false;
    int m_selected = -1;
    BitVector m_latch;
    enum class Pending { None, Pulse, Erase } m_pending = Pending::None;
    uint64_t m_pending_since = 0;
    int m_pending_line = -1;
    BitVector m_pending_data;
    std::vector<Pulse> m_pulses;
    std::vector<uint64_t> m_erases;
    std::vector<int> m_reads;

    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<LineRegister> m_line_register;
};

} // namespace sim
