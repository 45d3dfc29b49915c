// Serial Vector Format (SVF) output: the work a chain's elements ask for,
// written as the JTAG scans a programmer would make, for any SVF player to
// replay on the board. It walks chain elements, so it lives with the device
// model.
//
// What is written. The chain is the vector of elements in order, element 0
// next to the cable's TDI; every element needs a device with a TAP. Elements
// whose operation mask is 0 (or that carry the exclusion flag) stay in
// BYPASS. The one operation expressed so far is the JTAG SRAM configuration
// of an FPGA: operation PGM_OP_PROGRAM alone, on a device whose family is
// configured as SRAM over JTAG (DEVDB_FAMILY::sram_config, with a
// configuration delay) and needs no special treatment around it
// (DEVDB_CAPS::special_treat 0), that is neither a FARNOW flash element nor
// a key element, and whose element holds its programming data. Any other
// operation is refused with a message, and so is a chain in which no element
// asks for anything. For each FPGA, in chain order:
//   1. HIR/TIR/HDR/TDR for its position (the BYPASS opcodes and bits of the
//      devices around it; the header is what is shifted first, so it covers
//      the devices between the FPGA and TDO, the trailer those between TDI
//      and the FPGA);
//   2. when its capability record asks for it, the power-up instruction
//      (DEVDB_INSTR_POWER_UP) with a wait of 100000 us and 100000 idle clocks;
//   3. the IDCODE check: instruction IDCODE, 16 idle clocks, a 32-bit scan
//      with TDO and MASK (the device's IDCODE under its compare mask), 1
//      idle clock;
//   4. when asked for, the pre-configuration instruction
//      (DEVDB_INSTR_PRE_CONFIG); with the element's HALT flag, the HALT
//      instruction (DEVDB_INSTR_HALT); each followed by 16 idle clocks;
//   5. the configure instruction (DEVDB_INSTR_PROGRAM) followed by 16 idle
//      clocks when the device takes idle clocks, the configuration delay
//      (DEVDB_CAPS::config_delay_us) and then 8192 idle clocks (again only
//      with DEVDB_CAPS::idle_clocks);
//   6. the bitstream as the bitstream builder makes it for a JTAG
//      configuration (PGMIO_F2P): one data scan of the programming data's
//      bits and the builder's 32 trailing ones. Family DEV_FAMILY_FPGA_71
//      at a position that is not a multiple of 8 takes 8 - position % 8
//      zero bits before the bitstream, as that family needs;
//   7. the CONF_DONE check: instruction STATUS, 16 idle clocks, a scan of the
//      status register (DEVDB_CAPS::status_bits) expecting 1 at
//      DEVDB_CAPS::conf_done_bit (TDO and MASK of that one bit), 1 idle
//      clock.
// Then, for all configured FPGAs at once (headers and trailers 0, scans over
// the whole chain with BYPASS elsewhere): the start-up instruction
// (DEVDB_INSTR_STARTUP), 16 idle clocks and the largest start-up clock count
// of the chain's devices, and the IDCODE check of every configured FPGA.
// Read-backs carry TDO and MASK only when the writer checks TDO.
//
// File layout: "!" comment lines naming the file, the chain and each step;
// FREQUENCY when a frequency is given; ENDIR IDLE, ENDDR IDLE, STATE RESET
// and STATE IDLE; then the steps above. Bits are written as SVF hexadecimal
// numbers: the rightmost digit holds the first four bits shifted. A number
// longer than a line continues on the next lines; no line is longer than
// the line width.
//
// Waits: in the time form a wait of t us is "RUNTEST t SEC" (TCK may stop);
// in the clock form it is "RUNTEST n TCK" with n = t x the frequency,
// rounded up (at 1 MHz without a frequency), for players that cannot time a
// wait.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_f2p.h"
#include "pgmio_jtag_steps.h"
#include "sup_fio.h"

#include <string>
#include <vector>

class PGMIO_SVF {
public:
    // wait_form: 0 writes waits as times, any other value as clock counts.
    // check_tdo: read-backs compare TDO (false: they only shift).
    // frequency_hz: the FREQUENCY statement (0: none).
    // line_width: the longest line, 16 to 255 characters; other values
    //   give 255 (the format allows 256).
    // append: add to the end of an existing file instead of replacing it.
    PGMIO_SVF(int wait_form, bool check_tdo, unsigned frequency_hz, int line_width, bool append);

    // Writes the chain's work to the file; `name` goes into the first
    // comment line (none when empty). False after posting why; a refused
    // chain leaves the file untouched.
    bool create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& name,
                            const FIO_PATH& path) const;
    // The text create_output_file writes. False after posting why.
    bool format(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& name, std::string* text) const;

    // The wait, clock counts and padding the writer uses, for its readers.
    static constexpr unsigned POWER_UP_WAIT_US = PGMIO_JTAG_POWER_UP_WAIT_US;
    static constexpr unsigned POWER_UP_CLOCKS = PGMIO_JTAG_POWER_UP_CLOCKS;
    static constexpr unsigned INSTRUCTION_IDLE_CLOCKS = PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS;
    static constexpr unsigned CONFIG_IDLE_CLOCKS = PGMIO_JTAG_CONFIG_IDLE_CLOCKS;
    static constexpr unsigned TRAILING_BITS = PGMIO_F2P::PAD_BITS;

private:
    bool m_clock_waits;
    bool m_check_tdo;
    unsigned m_frequency_hz;
    unsigned m_line_width;
    bool m_append;
};
