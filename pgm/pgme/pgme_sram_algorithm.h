// Configuration of the volatile (SRAM) configuration memory of FPGAs over
// JTAG: the whole bitstream of a device in one data-register scan through
// the chain (in pieces only on cables that cannot take it at once), a
// CONF_DONE check, and a common start-up of every configured device at the
// end. Devices that need it get their special treatment around that: the
// done-bit check of flash-based FPGAs, the I/O configuration reload and the
// internal-oscillator bypass (pgme_sram_special.cpp).
#pragma once

#include "pgme_jtag_algorithm.h"
#include "pgmio_bit_vector.h"

class PGME_JTAG_SRAM_ALGORITHM;

// What the JTAG server's progress callback gets back during a
// configuration shift: the algorithm and the bits of the whole shift.
struct PGME_SRAM_PROGRESS_CONTEXT {
    PGME_JTAG_SRAM_ALGORITHM* algorithm;
    unsigned total_bits;
};

class PGME_JTAG_SRAM_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The frame's program stays out of reach: configuration hands back the
    // done-bit probe through its second argument.
    using PGME_ALGORITHM::program;

public:
    PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // Claims the chain: one open per active device, claiming the first
    // active device's instructions; HALT mode when an active element asks
    // for it (or INI "HALT_ON_CHIP_CC").
    bool init_chain();
    // Prepares the device at chain position `index` for its configuration:
    // cable limits, the JTAG-clock cap of HALT mode, the device lock, the
    // power-up instruction and the IDCODE check. Called by jtag_program.
    bool init(unsigned index) override;
    // Configures every active device in chain order; the number configured,
    // 0 after any failure. `out` keeps the done-bit probe's result in bit 0.
    // The index is not used.
    unsigned program(unsigned index, unsigned* out);
    // Configures the device at chain position `index` with `bits` (the
    // shift covers PGMIO_F2P::PAD_BITS bits beyond the bitstream).
    bool jtag_program(PGMIO_BIT_VECTOR* bits, unsigned* out, unsigned index);
    // CONF_DONE of the device at `index`: 1 when high, 0 (after posting why)
    // otherwise.
    unsigned status(unsigned index) override;
    // Start-up of every device (the engine passes DEFAULT_STATE), then the
    // IOCSR reload and the oscillator switched back on; puts the JTAG clock
    // back when init lowered it.
    bool end(unsigned index) override;
    // Start-up of one device between the two passes of a two-pass device.
    bool end_startup(unsigned index);

    // Allows the second configuration pass of devices that need one; the
    // engine copies its own two-pass flag here before program.
    void set_two_pass(bool on) { m_two_pass = on; }
    bool get_two_pass() const { return m_two_pass; }

    bool read_user_code(unsigned index) override;
    // The operation bits are not used: an element with a non-zero operation
    // mask, of the families, that is neither a FARNOW nor a key-programming
    // element takes part when it is addressed (index DEFAULT_STATE: all).
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    // The JTAG server's progress callback; `context` is a
    // PGME_SRAM_PROGRESS_CONTEXT, `done_bits` the bits shifted so far.
    static void progress_indicator(void* context, unsigned done_bits);
    using PGME_ALGORITHM::progress_indicator;

    // --- Special devices (pgme_sram_special.cpp).
    // 1 when the device at `index` may be configured, 0 after a failure.
    // Bit 0 of *out (when given) is cleared, and set when the done-bit words
    // of a flash-based FPGA were rewritten.
    unsigned check_for_qx_done_bit(unsigned index, unsigned* out);
    // Reloads the IOCSR chain of every active device of the IOCSR group
    // from its bitstream; the index is not used.
    bool reconfigure_iocsr(unsigned index);
    // Switches the internal oscillator of every active device of the
    // oscillator group off (false, before configuration) or on (true).
    bool intosc_bypass(bool on);
    // Some active device belongs to the oscillator group.
    bool check_need_intosc_bypass();
    // Ends the claims of init_chain.
    bool unlock_chain();
    bool delay_and_flush(TAPX_OPEN* open, unsigned microseconds);

    // --- State, for tests and the engine's debug lines.
    bool is_first_gen_lanprobe() const { return m_first_gen_lanprobe; }
    bool is_halt_mode() const { return m_halt_mode; }
    unsigned get_cable_piece_limit() const { return m_cable_piece_limit; }
    unsigned get_configured_chunk_size() const { return m_configured_chunk_size; }

private:
    // The element at chain position `tap`, or null.
    PGM_CHAIN_ELEMENT* element_at(unsigned tap) const;
    // The open of the device at chain position `tap` (null when none).
    TAPX_OPEN* open_of(unsigned tap);
    // Reads `n_bits` of the selected device's data register into `bytes`
    // and sends the queue, so that the bits are there on return.
    bool read_now(unsigned n_bits, unsigned char* bytes, TAPX_OPEN* open, unsigned idle);
    // The flash-address register of a flash-based FPGA: the value in
    // reversed bit order over 23 bits, one idle clock after it.
    bool load_flash_address(unsigned value, TAPX_OPEN* open);

    bool m_first_gen_lanprobe = false;
    bool m_halt_mode = false;
    bool m_two_pass = false;
    bool m_lock_at_init = true;
    bool m_unlock_at_end = true;
    bool m_clock_changed = false;
    TAPX_OPEN* m_locked_open = nullptr;    // the device lock init took
    unsigned m_saved_jtag_clock = 0;       // Hz
    unsigned m_cable_piece_limit = 0;      // bits
    unsigned m_configured_chunk_size = 0;  // bits
};
