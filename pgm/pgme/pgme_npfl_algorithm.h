// NAND flash behind a NAND flash-loader bridge on the device's debug hub; the
// host drives the NAND command by command through the loader.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

class PGME_NPFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `pid` names the cable to the debug-hub library.
    PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, unsigned pid);

    static constexpr unsigned BUS_WIDTH = 8;

    // The devices with a NAND-loader child whose operation mask shares a bit
    // with `op_mask`; their tap positions are recorded. Counts only when
    // `npfl_pass` is set (`reserved` has no effect).
    unsigned n_active_npfl(unsigned op_mask, bool reserved, bool npfl_pass);
    std::vector<unsigned> get_active_npfl_indices() const { return m_active_indices; }

    // Finds the loader, checks the reserved block area against the
    // programming file, resets and identifies the NAND.
    bool init(unsigned index) override;
    // Erases the blocks of the selected children; `program_also` when the
    // same run programs them.
    bool erase(unsigned index, bool program_also);
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Leaves the loader and closes node and hub.
    bool end(unsigned index) override;
    // "NAND_<n>Mb" or "NAND_<n>Gb" for the NAND behind the loader of the
    // device at `index`, "" when it cannot be identified.
    std::string get_nand_string(unsigned index);

    unsigned get_tapx_pid() const { return m_tapx_pid; }

private:
    unsigned m_tapx_pid;
    std::vector<unsigned> m_active_indices;
};
