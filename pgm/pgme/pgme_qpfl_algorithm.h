// Quad-SPI flash behind a quad-SPI loader bridge on the device's debug hub,
// one device at a time.
#pragma once

#include "pgme_algorithm_steps.h"

#include <vector>

class PGME_QPFL_ALGORITHM : public PGME_ALGORITHM {
public:
    PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);

    // Decides whether `device` takes part in `op` for the bytes [address,
    // address + length) of its flash (address DEFAULT_STATE: the whole
    // flash); the device becomes the only active one. True when it does.
    bool set_active_device(unsigned address, unsigned device, unsigned op, unsigned length);

    // Opens the loader node of the device, checks the programming file,
    // reads the flash id and sets the children's operation masks.
    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Releases the node's request and closes node and hub.
    bool end(unsigned index) override;
    // The part name of the flash behind the quad-SPI loader of the device at
    // `index` ("name*count" for several flashes), "" when it cannot be read.
    std::string read_jic_device_id(unsigned index);
};
