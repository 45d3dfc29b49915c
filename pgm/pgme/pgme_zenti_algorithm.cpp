#include "pgme_zenti_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"

PGME_ZENTI_ALGORITHM::PGME_ZENTI_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "ZENTI",
                          "JTAG ISP multi-device ZENTI programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_ZENTI);
    set_family_mask(DEV_FAMILY_ZENTI_48);
    set_family_mask(DEV_FAMILY_ZENTI_45);
    reset_flags();
}

bool PGME_ZENTI_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, DEFAULT_STATE, index,
                                    op_mask, m_n_active, m_active_device);
}

void PGME_ZENTI_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

void PGME_ZENTI_ALGORITHM::release_device_lock(unsigned tap)
{
    set_active_device(tap, DEFAULT_STATE);
    unlock(true);
}

bool PGME_ZENTI_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::read_silicon_id(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ZENTI_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_ZENTI_ALGORITHM::secure(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ZENTI_ALGORITHM::program_verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ZENTI_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
