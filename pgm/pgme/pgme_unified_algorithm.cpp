#include "pgme_unified_algorithm.h"

#include "sup_msg.h"

namespace {

// Stands in for a missing chain so that the object stays harmless.
const std::vector<PGM_CHAIN_ELEMENT*> k_no_chain;

} // namespace

PGME_UNIFIED_ALGORITHM::PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                               TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain ? chain : &k_no_chain, tapx_chain, "Unified",
                     "Collaboration between PGME engine and PGMALGO engine", "1.0", false),
      m_chain(chain)
{
    if (!chain)
        MSG_INTERNAL_ERROR::report("Device chain cannot be null", "PGME", __FILE__, __LINE__);
}

PGME_UNIFIED_ALGORITHM::~PGME_UNIFIED_ALGORITHM()
{
    end(DEFAULT_STATE);
}

// No element is a secure-device-manager element in this build: the engine
// records are empty, every engine type finds no key to run and the chain
// never changes.
bool PGME_UNIFIED_ALGORITHM::init(unsigned)
{
    end(DEFAULT_STATE);
    return true;
}

bool PGME_UNIFIED_ALGORITHM::program(unsigned, bool* chain_changed, unsigned)
{
    if (chain_changed)
        *chain_changed = false;
    return m_chain != nullptr;
}

bool PGME_UNIFIED_ALGORITHM::end(unsigned)
{
    return true;
}
