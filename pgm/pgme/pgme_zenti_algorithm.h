// ZENTI EEPROM CPLDs over JTAG ISP, one device at a time: the engine passes
// the element's tap position as the index of every step.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

class PGME_ZENTI_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_ZENTI_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // ISP clamp, ISP enable and 1000 µs.
    bool init(unsigned tap) override;
    unsigned read_silicon_id(unsigned tap) override;
    bool erase(unsigned tap) override;
    unsigned blank_check(unsigned tap) override;
    unsigned program(unsigned tap) override;
    unsigned exam(unsigned tap) override;
    unsigned verify(unsigned tap) override;
    unsigned secure(unsigned tap) override;
    // The margin read-back after programming.
    bool program_verify(unsigned tap);
    // Deselects every device and closes the opens.
    void release_device_lock(unsigned tap);
    // Programs the program-done column of each programmed device, leaves ISP.
    bool end(unsigned index) override;
    // The LORIX2 selection (pgme_cpld_algorithm.h) without bypass padding:
    // every scan covers the whole chain.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;
};
