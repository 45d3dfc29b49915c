// Configuration of the volatile (SRAM) configuration memory of FPGAs over
// JTAG: the whole bitstream of a device in one data-register scan through
// the chain, a CONF_DONE check, and a common start-up of every configured
// device at the end.
#pragma once

#include "pgme_jtag_algorithm.h"

class PGME_JTAG_SRAM_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // Claims the chain: one open per active device.
    bool init_chain();
    // Some active device needs its internal oscillator bypassed around
    // configuration.
    bool check_need_intosc_bypass();
    bool unlock_chain();
    bool intosc_bypass(bool restore);
    // Configures every active device in chain order; the number configured,
    // 0 after any failure. `out` keeps the done-bit probe's result in bit 0.
    unsigned program(unsigned index, unsigned* out);
    // Start-up of every device; the engine passes DEFAULT_STATE.
    bool end(unsigned index) override;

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

private:
    bool m_two_pass = false;
};
