// Parallel (CFI) flash behind a parallel flash-loader bridge on the device's
// debug hub, one loader device at a time.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

// Whether the element's flash behind a loader (its first secondary device, a
// flash device) holds a child, from the first flash page on, whose operation
// mask shares a bit with `op_mask`. The parallel and NAND loaders count
// their devices by it.
bool pgme_loader_flash_requested(const PGM_CHAIN_ELEMENT* element, unsigned op_mask);

class PGME_PFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `pid` names the cable to the debug-hub library; `quiet` keeps a refused
    // open unreported.
    PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, unsigned pid,
                       bool quiet);

    // The parallel-loader devices (neither quad-SPI nor NAND loaders, not
    // excluded) whose flash holds a child selected by `op_mask`; their tap
    // positions are recorded. Counts only with both flags false.
    unsigned n_active_pfl(unsigned op_mask, bool qpfl_pass, bool npfl_pass);
    std::vector<unsigned> get_active_pfl_indices() const { return m_active_indices; }

    // Finds the loader, gets flash access and identifies each flash.
    bool init(unsigned index) override;
    // `program` false erases only. The number of devices that passed.
    unsigned program(unsigned index, bool program);
    // `verify` false blank-checks. The number of devices that passed.
    unsigned verify(unsigned index, bool verify);
    // 1 on success.
    unsigned exam(unsigned index) override;
    // Closes node and hub, resets the flash and leaves the loader.
    bool end(unsigned index) override;
    // "CFI_<n>Mb" or "CFI_<n>Gb" ("2*CFI_..." for two 16-bit flashes side
    // by side) for the flash behind the loader of the device at `index`, ""
    // when it cannot be identified.
    std::string get_cfi_string(unsigned index);
    // The same for each of the `count` flashes behind the loader, one name
    // appended to `names` per flash.
    void get_cfi_string_list(std::vector<std::string>* names, unsigned index, unsigned count);
    // How many flashes sit behind the loader of the device at `index`; 0
    // without a loader.
    unsigned get_n_cfi_flash(unsigned index);

    unsigned get_tapx_pid() const { return m_tapx_pid; }

private:
    unsigned m_tapx_pid;
    std::vector<unsigned> m_active_indices;
};
