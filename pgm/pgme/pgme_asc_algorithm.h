// One serial configuration flash on the cable's active-serial port (and in
// the programming adapter's socket). The steps take no device index: there is
// only the one flash.
#pragma once

#include "pgme_algorithm.h"

#include <vector>

class PGME_ASC_ALGORITHM : public PGME_ALGORITHM {
public:
    PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);

    // Claims the hardware, opens the chain as an active-serial chain, takes
    // the active-serial pins and reads the flash id.
    bool init();
    // Enter / leave 4-byte addressing on the parts that need it.
    bool enable_4byte_addressing();
    bool disable_4byte_addressing();
    // Sets the flash's configuration registers by the PGM_LORIXQ_* INI keys.
    bool lorixq_initialize();
    // The status register's block-protect bits against the part's mask.
    bool check_block_protection();
    bool erase();
    bool exam();
    bool blank_check();
    bool program();
    bool verify();
    // Re-reads the flash id and releases the pins, the chain and the lock.
    bool end();
};
