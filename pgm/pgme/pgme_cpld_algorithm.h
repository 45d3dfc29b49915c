// LORIX2 configuration devices over JTAG, and the device selection that the
// LORIX2, KEDRA, BRELL-KEDRA, TORVIL and ZENTI algorithms share.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

// Step flags of a PGME_ALG_OP_MASK entry set by the shared selection.
enum PGME_CPLD_STEP_FLAG : unsigned {
    PGME_CPLD_FLAG_SELECTED_1 = 1,
    PGME_CPLD_FLAG_SELECTED_2 = 2,
    PGME_CPLD_FLAG_PROGRAM_STEP = 4,
    PGME_CPLD_FLAG_BLANK_AFTER_PROGRAM = 5,
    PGME_CPLD_FLAG_BLANK_CHECK = 6,
    PGME_CPLD_FLAG_PROGRAM_PLANNED = 7,
    PGME_CPLD_FLAG_VERIFY_AFTER_PROGRAM = 8,
    PGME_CPLD_FLAG_VERIFY = 9,
    PGME_CPLD_FLAG_VERIFY_PROGRAMMED = 10,
    PGME_CPLD_FLAG_VERIFY_ONLY = 11,
    PGME_CPLD_FLAG_EXAMINE = 12,
    PGME_CPLD_FLAG_SECURE = 13,
};

// Sets one element's entry for the next step: `selected` says whether the
// element is the one addressed (or all are), `m` is its operation mask
// restricted to the step's operation bits. `active` becomes selected when m
// is not 0; the flags of the steps m asks for become `selected`, the others
// keep their value.
void pgme_cpld_set_step_flags(PGME_ALG_OP_MASK& entry, bool selected, unsigned m);

// The shared selection over a chain: every element of the families with a
// non-zero operation mask gets its step flags for (index, mask); with index
// DEFAULT_STATE the count restarts at 0 and grows by one for each such
// element. The shifter pads around `padding_index`. True for DEFAULT_STATE,
// otherwise the `active` flag of the element at position index.
bool pgme_cpld_select_devices(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_FAMILY_MASK& families,
                              PGME_ALG_OP_MASK* entries, PGME_JTAG_CHAIN* shifter, unsigned padding_index,
                              unsigned index, unsigned mask, unsigned& n_active, unsigned& active_device);

class PGME_CPLD_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `quiet` keeps a refused open unreported (the LORIX1 compatibility probe).
    PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, bool quiet);

    bool init(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Programs the done word and leaves ISP.
    bool end(unsigned index) override;
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;
};
