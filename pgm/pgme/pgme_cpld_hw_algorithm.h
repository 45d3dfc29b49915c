// The programming-adapter layer for one socketed element: its preparation
// of LORIX configuration devices (the LORIX1 algorithm that programs a
// LORIX1 device through the adapter is in pgme_lorix1_algorithm.h).
#pragma once

#include "pgme_hw_algorithm.h"
#include "tapx_client.h"

#include <vector>

// Brings a socketed LORIX1 or LORIX2 device from power-off into programming
// mode. Made and deleted right after use.
class PGME_CPLD_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_CPLD_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    // Identification, continuity, power-on, then the programming mode of
    // the device's LORIX kind; each step only after the one before passed.
    bool prepare_hardware_for_programming();
    bool setup_in_normop_mode();
    bool setup_lorix1_in_prog_verf_mode();
    bool setup_lorix2_in_prog_verf_mode();
    // The programming pulse, then the set-up's supplies fed split.
    bool lorix1_program_setup(HW_PGM_SETUP setup);
};

#include "pgme_lorix1_algorithm.h"
