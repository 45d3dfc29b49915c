#include "pgme_asc_algorithm.h"

#include "devdb.h"
#include "pgme_algorithm_steps.h"

PGME_ASC_ALGORITHM::PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "ASP", "ASP programming algorithm", "1.0", false)
{
    set_family_mask(DEV_FAMILY_ASC);
}

bool PGME_ASC_ALGORITHM::init() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::enable_4byte_addressing() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::disable_4byte_addressing() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::lorixq_initialize() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::check_block_protection() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::erase() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::exam() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::blank_check() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::program() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::verify() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_ASC_ALGORITHM::end() { return PGME_STEP_NOT_AVAILABLE(); }
