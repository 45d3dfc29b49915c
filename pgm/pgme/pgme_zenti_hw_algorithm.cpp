// Socket preparation of ZENTI EEPROM CPLDs: power-off to programming mode.
#include "pgme_zenti_hw_algorithm.h"

PGME_ZENTI_HW_ALGORITHM::PGME_ZENTI_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                                 TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

bool PGME_ZENTI_HW_ALGORITHM::setup_in_normop_mode() { return eeprom_normop(true); }
bool PGME_ZENTI_HW_ALGORITHM::setup_in_prog_verf_mode() { return eeprom_prog_verf(); }

// The steps are chained so that the first failure, a null element included, skips all later ones,
// and no voltage step runs on a socket that did not open. end() stands outside the chain, so
// begin() is matched on failure too.
bool PGME_ZENTI_HW_ALGORITHM::prepare_hardware_for_programming()
{
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    const bool ok = m_element && open_socket() && adjust_voltages({0, 0, 0}) && setup_in_normop_mode() &&
                    adjust_voltages({1, 1, 0}) && setup_in_prog_verf_mode();
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    return ok;
}
