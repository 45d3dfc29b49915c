// KEDRA flash configuration devices over JTAG (the algorithm the engine uses
// when the INI switch "PGME_REVERT_KEDRA_ALGO" is on).
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

class PGME_KEDRA_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Programs the done word and leaves ISP.
    bool end(unsigned index) override;
    // The LORIX2 selection (pgme_cpld_algorithm.h).
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;
};
