// The builder of the algorithm engine's long-lived objects for other
// components (the extension's device API, the key-provisioning engine): it
// turns a chain into the engine's records, one per element and holding only
// the device's identity, and asks the engine for a custom object of an
// engine type over them.
//
// The object keeps the address of the record list, so this builder must
// outlive it; the object belongs to whoever asked for it.
#pragma once

#include "pgm_chain_element.h"
#include "pgmalgo.h"
#include "tapx_client.h"

#include <vector>

class PGME_UNIFIED_CUSTOM_ALGORITHM {
public:
    // `chain` is the caller's and must outlive the builder; `tapx_chain` is
    // null when simulating. A null chain is an internal error and every
    // later init fails.
    PGME_UNIFIED_CUSTOM_ALGORITHM(std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);
    ~PGME_UNIFIED_CUSTOM_ALGORITHM();
    PGME_UNIFIED_CUSTOM_ALGORITHM(const PGME_UNIFIED_CUSTOM_ALGORITHM&) = delete;
    PGME_UNIFIED_CUSTOM_ALGORITHM& operator=(const PGME_UNIFIED_CUSTOM_ALGORITHM&) = delete;

    // Rebuilds the records from the chain; false (no records) when the chain
    // is missing or an element has no device. The index is ignored.
    bool init(unsigned index);
    // One placeholder record per element (simulation). The index is ignored.
    bool init_sim(unsigned index);
    bool create_pgmalgo_elements();
    void remove_pgmalgo_elements();
    // A new engine object of that type for the device at `index`, or null.
    PGMALGO* get_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, unsigned index);
    bool end(unsigned index);

    const std::vector<PGMALGO_ELEMENT*>& get_records() const { return m_records; }

private:
    TAPX_CHAIN* m_tapx_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
    std::vector<PGMALGO_ELEMENT*> m_records;
};

// Ends a custom engine's object (finish with false) and then the algorithm
// whose records it points to; both pointers are null afterwards.
void close_custom_engine(PGME_UNIFIED_CUSTOM_ALGORITHM*& algorithm, PGMALGO*& object);
