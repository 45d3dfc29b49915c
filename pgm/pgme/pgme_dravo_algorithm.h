// DRAVO EEPROM CPLDs: in the socket through the programming adapter, or on a
// JTAG chain through a Kex byte-code file written for the chain.
#pragma once

#include "pgme_jtag_algorithm.h"

class PGME_DRAVO_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_DRAVO_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // JTAG mode: writes a temporary Kex file for the chain, plays it with the
    // Kex player and removes it.
    bool program_with_kex_file();

    // Socket mode, through the adapter's command queue.
    bool init();
    bool erase();
    bool blank_check();
    bool program();
    bool verify();
    bool secure();
    // Ends the adapter session.
    bool end();
};
