// The collaboration with the outside algorithm engine for devices programmed
// through their secure device manager: for each engage pass it runs the
// operation keys of one engine type. It never shifts JTAG data itself.
#pragma once

#include "pgme_algorithm.h"

#include <vector>

class PGME_UNIFIED_ALGORITHM : public PGME_ALGORITHM {
public:
    // `chain` is the engine's working chain; the unified algorithm inserts
    // and removes elements in it when a device joins or leaves the chain.
    PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                           TAPX_CHAIN* tapx_chain);
    ~PGME_UNIFIED_ALGORITHM();

    // Builds the engine's records of the chain's elements.
    bool init(unsigned index) override;
    // Runs the operation keys of one engine type (a PGMALGO_ENGINE_TYPE
    // number) for the devices at `index` (DEFAULT_STATE: all). `chain_changed`,
    // when given, tells whether the chain gained or lost an element. False on
    // failure.
    bool program(unsigned engine_type, bool* chain_changed, unsigned index);
    // Releases what the runs made.
    bool end(unsigned index) override;

private:
    std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
};
