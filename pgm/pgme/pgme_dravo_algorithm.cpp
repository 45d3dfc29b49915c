#include "pgme_dravo_algorithm.h"

#include "devdb.h"
#include "pgme_algorithm_steps.h"

PGME_DRAVO_ALGORITHM::PGME_DRAVO_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "DRAVO",
                          "JTAG ISP multi-device DRAVO programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_DRAVO);
    set_family_mask(DEV_FAMILY_SEVRIN);
}

bool PGME_DRAVO_ALGORITHM::program_with_kex_file() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::init() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::erase() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::blank_check() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::program() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::verify() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::secure() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_DRAVO_ALGORITHM::end() { return PGME_STEP_NOT_AVAILABLE(); }
