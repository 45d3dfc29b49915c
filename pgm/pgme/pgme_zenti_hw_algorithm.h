// Socket preparation of ZENTI EEPROM CPLDs in the programming adapter.
#pragma once

#include "pgme_cpld_hw_algorithm.h"

// Brings a socketed ZENTI device from power-off into programming mode. Made
// and deleted right after use.
class PGME_ZENTI_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_ZENTI_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    bool prepare_hardware_for_programming();
    bool setup_in_normop_mode();
    bool setup_in_prog_verf_mode();
};
