#include "pgme_farnow_algorithm.h"

#include "devdb.h"

PGME_FARNOW_ALGORITHM::PGME_FARNOW_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                             TAPX_CHAIN* tapx_chain, unsigned hardware_id, bool key_mode)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, key_mode ? "Talvi EKP" : "Talvi",
                     "JTAG ISP multi-device Talvi programming algorithm", "1.0", false),
      m_hardware_id(hardware_id),
      m_is_ekp(key_mode)
{
    set_family_mask(DEV_FAMILY_TALVI);
}

PGME_FARNOW_ALGORITHM::~PGME_FARNOW_ALGORITHM()
{
    end(DEFAULT_STATE);
}

// Until init has entered programming mode there is no engine, no device
// handle and no mode to leave.
bool PGME_FARNOW_ALGORITHM::end(unsigned)
{
    if (!m_mode_entered)
        return true;
    return PGME_STEP_NOT_AVAILABLE();
}

void PGME_FARNOW_ALGORITHM::special_end(bool, unsigned)
{
    if (m_mode_entered)
        PGME_STEP_NOT_AVAILABLE();
}

bool PGME_FARNOW_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_FARNOW_ALGORITHM::program_key(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
void PGME_FARNOW_ALGORITHM::check_icb_bits() { PGME_STEP_NOT_AVAILABLE(); }
bool PGME_FARNOW_ALGORITHM::check_speedmode() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_FARNOW_ALGORITHM::speedmode(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_FARNOW_ALGORITHM::check_active(unsigned, unsigned, unsigned, unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_FARNOW_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_FARNOW_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_FARNOW_ALGORITHM::program(unsigned, unsigned, unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_FARNOW_ALGORITHM::verify(unsigned, PGM_INSTR_NAME) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_FARNOW_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
void PGME_FARNOW_ALGORITHM::exam_end(unsigned) { PGME_STEP_NOT_AVAILABLE(); }
