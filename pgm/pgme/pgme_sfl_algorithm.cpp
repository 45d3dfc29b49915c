#include "pgme_sfl_algorithm.h"

#include "devdb.h"

PGME_SFL_ALGORITHM::PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       TAPX_CHAIN* tapx_chain, unsigned pid)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "SFL", "SFL programming algorithm", "1.0", false),
      m_tapx_pid(pid)
{
    set_family_mask(DEV_FAMILY_ASC);
}

bool PGME_SFL_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_SFL_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_SFL_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_SFL_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_SFL_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_SFL_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_SFL_ALGORITHM::end() { return PGME_STEP_NOT_AVAILABLE(); }

std::string PGME_SFL_ALGORITHM::read_jic_silicon_id(unsigned, unsigned& silicon_id, unsigned& jedec_id)
{
    silicon_id = 0;
    jedec_id = 0;
    return PGME_STEP_NOT_AVAILABLE();
}
