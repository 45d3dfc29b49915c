// A device's boundary-scan description as the ISP algorithms use it: its
// cells and the I/O clamp an ISP file (.ips) asks for.
//
// The boundary-scan register has three bits per cell (pin), cell i at bits
// 3i (input: the pin's state, loaded at capture), 3i + 1 (output value) and
// 3i + 2 (output enable), cell 0 next to TDO.
//
// ISP clamp file (own text format). One setting per line, '#' starts a
// comment, blank lines are skipped:
//     PIN <cell> HIGH|LOW|TRI|SAMPLE
// <cell> a decimal cell number below the cell count. HIGH and LOW drive the
// pin to that level during ISP, TRI leaves it undriven, SAMPLE holds the
// level it had when ISP began (also what every cell without a line does).
// A cell named twice, an unknown word or a cell past the count makes the
// file bad.
#pragma once

#include "pgm_bit_array.h"
#include "sup_fio.h"

#include <string>
#include <vector>

class PGM_JTAG_BSR {
public:
    enum CLAMP : unsigned char { CLAMP_SAMPLE, CLAMP_HIGH, CLAMP_LOW, CLAMP_TRI };

    explicit PGM_JTAG_BSR(unsigned cells) : m_settings(cells, CLAMP_SAMPLE) {}

    unsigned n_bsr_cells() const { return unsigned(m_settings.size()); }
    // An ISP clamp file was read for the device.
    bool use_isp_clamp() const { return m_clamp; }
    CLAMP get_clamp(unsigned cell) const { return cell < m_settings.size() ? CLAMP(m_settings[cell]) : CLAMP_SAMPLE; }
    // A cell's output and output-enable bits, counted from its first bit
    // (the same for every cell).
    unsigned get_output_offset(unsigned) const { return 1; }
    unsigned get_oe_offset(unsigned) const { return 2; }
    // The pin of a cell: "IO<cell>".
    std::string get_pin_name(unsigned cell) const { return "IO" + std::to_string(cell); }

    // Reads the settings of an ISP clamp file; false with *why (and nothing
    // changed) for a file that cannot be read or is bad.
    bool read_ips_text(const std::string& text, std::string* why);
    // Turns a captured register (3 bits per cell) into the clamp values in
    // place: every pin driven as its setting says. The flag is kept for
    // callers. False when the register is not 3 bits per cell.
    bool make_bsr_vector(PGM_BIT_ARRAY& bits, bool reserved) const;

private:
    std::vector<unsigned char> m_settings;
    bool m_clamp = false;
};
