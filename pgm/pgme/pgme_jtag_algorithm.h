// The algorithms that drive a JTAG chain through the chain shifter.
#pragma once

#include "pgm_bit_array.h"
#include "pgme_algorithm.h"
#include "pgme_jtag.h"

class PGME_JTAG_ALGORITHM : public PGME_ALGORITHM {
public:
    using PGME_ALGORITHM::PGME_ALGORITHM;

    // Reads the IDCODEs of the active devices (every device, or the one at
    // chain position `index`) and checks them; the number that matched, 0 on
    // any failure.
    unsigned read_id_code(unsigned index, bool display, bool report) override;
    bool set_active_device(unsigned index, unsigned op_mask) override;
    // One instruction scan over the whole chain: the active devices load
    // `instruction`, the others BYPASS; 16 idle clocks when idle_request is 1.
    virtual bool load_instruction(PGM_INSTR_NAME instruction, unsigned idle_request, unsigned* captured);

protected:
    PGME_JTAG_CHAIN* m_jtag_chain = nullptr;
};
