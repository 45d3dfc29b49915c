// Partial reconfiguration: streams a PR bitstream into the PR controller IP
// of a running design, reached as a node of the design's debug hub. Its
// devices are found by their PR files, not by family.
#pragma once

#include "pgme_jtag_algorithm.h"

#include <vector>

class PGME_PR_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `hub_hardware_id` names the cable to the debug-hub library (the cable's
    // persistent id).
    PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain,
                      unsigned hub_hardware_id);

    // Counts the elements with a PR file (or a PR controller found) that are
    // not excluded and whose PR operation mask is exactly `op_mask`, and
    // records their tap positions.
    unsigned n_active_pr(unsigned op_mask);
    std::vector<unsigned> get_active_pr_indices() const { return m_pr_positions; }

    // The first argument is the operation mask, the second the device index.
    bool set_active_device(unsigned op_mask, unsigned index) override;

    bool init(unsigned index) override;
    unsigned program(unsigned index) override;
    bool end(unsigned index) override;

    unsigned get_hub_hardware_id() const { return m_hub_hardware_id; }
    bool get_double_cycle() const { return m_double_cycle; }

private:
    static bool has_pr_file(const PGM_CHAIN_ELEMENT* element);

    unsigned m_hub_hardware_id;
    // INI "pgme_pr_double_cycle": the controller's double-PR-cycle handling.
    bool m_double_cycle;
    std::vector<unsigned> m_pr_positions;
};
