// Socket preparation of the serial configuration flash (active-serial port)
// and of KEDRA devices in the programming adapter.
#pragma once

#include "pgme_hw_algorithm.h"

// Made and deleted right after use, like the other preparations.
class PGME_ASC_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_ASC_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    bool prepare_hardware_for_programming();
};

class PGME_KEDRA_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_KEDRA_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    bool prepare_hardware_for_programming();
};

// The preparation of the element's device family in the socket; false for a
// family without a socket. A command of the preparation that fails is
// posted where it fails.
bool pgme_prepare_socket(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
