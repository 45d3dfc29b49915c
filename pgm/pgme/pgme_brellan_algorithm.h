// TORVIL and TORVIN flash CPLDs over JTAG: the configuration flash (CFM) and
// the two halves of the user flash (UFM), addressed as sectors.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

// The sectors a TORVIL device is addressed by; each selects its devices by
// the operation mask of its child partitions.
enum PGME_BRELL_SECTOR : unsigned {
    PGME_BRELL_SECTOR_CFM = 0,
    PGME_BRELL_SECTOR_UFM_FIRST = 1,
    PGME_BRELL_SECTOR_UFM_SECOND = 2,
    PGME_BRELL_SECTOR_SILICON_ID = 3,
    PGME_BRELL_SECTOR_DEVICE = 5,
};

class PGME_TORVIL_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_TORVIL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, bool quiet);

    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned secure(unsigned index) override;
    // Reads back with `read_instruction`: 15 the normal read, 14 and 13 the
    // high and low margin reads. The number of devices that passed.
    unsigned verify(unsigned index, PGM_INSTR_NAME read_instruction);
    // Writes and checks the first four CFM words and leaves ISP.
    bool end(unsigned index) override;

    // The whole-device form of the sector selection.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;
    // Selects the devices of the families that take part in `mask` on the
    // sector: the sector's child mask ORed with the element's own operation
    // mask decides, and of those only the devices with more than `words` CFM
    // words stay selected. True when some device ended up active.
    bool set_active_device(PGME_BRELL_SECTOR sector, unsigned words, unsigned index, unsigned mask);

private:
    // Some device's CFM word count equals the `words` of the last selection.
    bool m_exact_size_seen = false;
};
