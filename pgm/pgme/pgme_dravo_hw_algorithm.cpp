// Socket preparation of DRAVO EEPROM CPLDs: adapter identity, nominal voltage, continuity.
#include "pgme_dravo_hw_algorithm.h"

PGME_DRAVO_HW_ALGORITHM::PGME_DRAVO_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                                 TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

bool PGME_DRAVO_HW_ALGORITHM::setup_in_normop_mode() { return eeprom_normop(false); }
bool PGME_DRAVO_HW_ALGORITHM::setup_in_prog_verf_mode() { return eeprom_prog_verf(); }

// The DRAVO algorithm drives the supplies and pins itself.
bool PGME_DRAVO_HW_ALGORITHM::prepare_hardware_for_programming() { return m_element && open_socket(); }
