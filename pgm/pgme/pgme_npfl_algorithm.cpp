#include "pgme_npfl_algorithm.h"

#include "devdb.h"
#include "pgme_pfl_algorithm.h"

PGME_NPFL_ALGORITHM::PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                         TAPX_CHAIN* tapx_chain, unsigned pid)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "NPFL", "NPFL programming algorithm",
                          "1.0", false),
      m_tapx_pid(pid)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

unsigned PGME_NPFL_ALGORITHM::n_active_npfl(unsigned op_mask, bool, bool npfl_pass)
{
    m_active_indices.clear();
    if (!npfl_pass)
        return 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if ((element->get_npfl_flag() || element->get_npfl_request_flag()) &&
            pgme_loader_flash_requested(element, op_mask))
            m_active_indices.push_back(element->get_tap_position());
    return unsigned(m_active_indices.size());
}

bool PGME_NPFL_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_NPFL_ALGORITHM::erase(unsigned, bool) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_NPFL_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_NPFL_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_NPFL_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_NPFL_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_NPFL_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
std::string PGME_NPFL_ALGORITHM::get_nand_string(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
