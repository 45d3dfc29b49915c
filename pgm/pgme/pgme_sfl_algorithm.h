// Serial configuration flash behind an FPGA's serial-flash-loader bridge, a
// node of the device's debug hub reached over virtual JTAG.
#pragma once

#include "pgme_algorithm_steps.h"

#include <string>
#include <vector>

class PGME_SFL_ALGORITHM : public PGME_ALGORITHM {
public:
    // `chain` is the chain with its dummy JTAG-bit elements; `pid` the
    // cable's persistent id, which names the cable to the debug-hub library.
    PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain,
                       unsigned pid);

    // Finds each active device's loader, opens and locks the chain and reads
    // the flash ids.
    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Leaves the loaders and closes the chain.
    bool end();
    // The part name of the flash behind the loader of device `device` ("name*count"
    // for cascaded flashes), "" on failure; the 8-bit silicon id and the
    // 24-bit JEDEC id come back in the out-arguments.
    std::string read_jic_silicon_id(unsigned device, unsigned& silicon_id, unsigned& jedec_id);

    unsigned get_tapx_pid() const { return m_tapx_pid; }

    // While set, resetting the loader's serial-interface request loads the
    // loader instruction 3840 instead of 1.
    bool m_request_protocol = false;

private:
    unsigned m_tapx_pid;
};
