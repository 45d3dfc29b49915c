// Kex byte-code output: the work a chain's elements ask for, written as a
// version 2 Kex image (pgmio_bcx_jtag.h) that the engine's Kex player plays
// back on the board.
//
// What is written: the steps of pgmio_jtag_steps.h, the JTAG SRAM
// configuration that the SVF writer expresses (pgmio_svf.h), with the same
// refusals, as the action "CONFIGURE" (Kex device type 0x08). Each step
// becomes byte code:
//   - padding: the BYPASS instruction and data bits of the devices around
//     the addressed one as DR and IR preambles (the devices between it and
//     TDO, shifted first) and postambles (those between TDI and it), from
//     read-only arrays, set only when they change;
//   - instructions: value scans of the IR length (arrays when longer than
//     32 bits); data scans: scans of read-only arrays;
//   - idle clocks and waits: WAIT in IDLE (clocks, or microseconds);
//   - read-backs: a capture into a writable array and a masked compare with
//     the expected bits; a mismatch ends the program with exit code 6 (the
//     IDCODE checks: "unrecognised device", which the driver reports as
//     the IDCODE error) or 12 (the CONF_DONE checks, reported as
//     "Configuration failed").
// The program ends with EXIT 0.
// A chain with DRAVO or SEVRIN parts to work gets their ISP program
// instead (actions PROGRAM, BLANKCHECK, VERIFY, EXAMINE, READ_CHECKSUM; Kex
// device type 0x04), the other devices in BYPASS (pgmio_kex.cpp).
#pragma once

#include "pgm_chain_element.h"
#include "sup_fio.h"

#include <string>
#include <vector>

class PGMIO_KEX {
public:
    // The image of the chain's work. False after posting why; a refused
    // chain leaves *image untouched.
    bool build(const std::vector<PGM_CHAIN_ELEMENT*>* chain, std::vector<unsigned char>* image) const;
    // Writes the image to the file (replacing it). `temporary` marks a file
    // made for one run of the player; it changes nothing of what is
    // written. False after posting why; a refused chain leaves the file
    // untouched.
    bool create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path,
                            bool temporary) const;

    // A pass of the DRAVO chain algorithm: the element at `position` (when
    // `has_examine`) is examined, and whether this is its blank-check pass.
    void set_examine(bool has_examine, unsigned position)
    {
        m_has_examine = has_examine;
        m_examine_position = position;
    }
    void set_blank_check_pass(bool on) { m_blank_check_pass = on; }

    // Exit codes of the failed read-backs.
    static constexpr int EXIT_WRONG_DEVICE = 6;
    static constexpr int EXIT_CONFIGURATION_FAILED = 12;
    // DRAVO and SEVRIN read-backs (the player reports them as the blank
    // check and verify failures).
    static constexpr int EXIT_BLANK_CHECK_FAILED = 9;
    static constexpr int EXIT_VERIFY_FAILED = 11;

private:
    // A chain with DRAVO or SEVRIN work (pgmio_kex.cpp describes it).
    bool build_dravo(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::vector<unsigned char>* image) const;

    bool m_has_examine = false;
    unsigned m_examine_position = 0;
    bool m_blank_check_pass = false;
};
