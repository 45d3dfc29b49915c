#include "pgme_kedra_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"

PGME_KEDRA_ALGORITHM::PGME_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "KEDRA",
                          "JTAG ISP multi-device KEDRA programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_KEDRA);
    reset_flags();
}

bool PGME_KEDRA_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, index, index, op_mask,
                                    m_n_active, m_active_device);
}

void PGME_KEDRA_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_KEDRA_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_KEDRA_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_KEDRA_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_KEDRA_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_KEDRA_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_KEDRA_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_KEDRA_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
