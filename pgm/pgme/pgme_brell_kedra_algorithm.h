// KEDRA-style flash programming for plain KEDRA devices and for those
// reached through the BRELL controller's user instructions, over one open of
// the whole chain. The engine works on the two kinds in two sweeps.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include "pgm_bit_array.h"

#include <vector>

class PGME_BRELL_KEDRA_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_BRELL_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // Opens the whole chain, checks IDCODEs and hub ids and the programming
    // files' compatibility.
    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Done word and ISP exit.
    bool end(unsigned index) override;
    void reset_flags() override;

    // Selects the elements of its families whose operation mask shares a bit
    // with `mask` (all of them, or the one at position index). Unless
    // `all_kinds`, only one kind then stays active: the plain KEDRA devices
    // in the first sweep, the devices behind the BRELL controller in the
    // second. True when some element is active.
    bool set_active_device(unsigned index, unsigned mask, bool all_kinds);
    // Closes the whole-chain handle and releases its lock; nothing to do when
    // init opened none.
    void unlock_chain();
    // Opens the whole chain as one device ("Chainlens"), locks it for the
    // object's life and resets every TAP (five clocks with TMS 1). False,
    // with the server's error posted, when any of it fails.
    bool open_chain();
    // Moves the chain to Run-Test/Idle and stays there `clocks` TCK; false,
    // with the server's error posted, when that fails.
    bool run_test_idle(unsigned clocks);
    // `count` complete data-register scans of `bits` bits each, from and back
    // to Run-Test/Idle, as one raw sequence of count x (bits + 5) clocks with
    // TDI 0: per scan TMS 1 at clock 0 (Select-DR) and at clocks bits + 2
    // and bits + 3 (Exit1-DR is left by the last shift, then Update-DR and
    // Run-Test/Idle). TDO of clocks 3 to bits + 2 of scan k is capture k.
    // False (no captures) after a server error.
    bool send_repeated_jtag_data(unsigned bits, unsigned count, std::vector<PGM_BIT_ARRAY>& captures);

    // False: the plain KEDRA devices are worked on; true: the devices behind
    // the BRELL controller. Set by the engine before each sweep.
    bool m_brell_pass = false;

private:
    // 1 for an element found to be behind the BRELL controller, by position.
    std::vector<unsigned char> m_brell_kedra;
    // The whole-chain open of init, locked while it is held.
    TAPX_OPEN* m_chain_open = nullptr;
};
