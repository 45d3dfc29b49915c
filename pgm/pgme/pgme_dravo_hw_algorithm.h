// Socket preparation of DRAVO EEPROM CPLDs in the programming adapter.
#pragma once

#include "pgme_cpld_hw_algorithm.h"

// Identifies the adapter, sets the nominal voltage and checks pin
// continuity; the DRAVO algorithm drives voltages and pins itself afterwards.
class PGME_DRAVO_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_DRAVO_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    bool prepare_hardware_for_programming();
    bool setup_in_normop_mode();
    bool setup_in_prog_verf_mode();
};
