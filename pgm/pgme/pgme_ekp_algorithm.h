// Design-security key programming of FPGAs over JTAG, from the user's key
// file: a volatile or a non-volatile key, optionally with the security
// option that restricts the device to secured bitstreams.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

class PGME_JTAG_EKP_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // Reads and reports the key state of the selected device and prepares it.
    bool init(unsigned index) override;
    // Every active device, one at a time (index must be DEFAULT_STATE); the
    // number programmed, 0 after any failure.
    unsigned program(unsigned index) override;
    bool end(unsigned index) override;
    // A key-programming element of the families with program in its
    // operation mask takes part when it is addressed; a single index also
    // makes it the selected element.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    PGM_CHAIN_ELEMENT* get_selected_element() const { return m_element; }
    // The instruction codes every lock claims, from the first active element.
    const std::vector<unsigned>& get_instruction_codes() const { return m_instruction_codes; }

private:
    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::vector<unsigned> m_instruction_codes;
};
