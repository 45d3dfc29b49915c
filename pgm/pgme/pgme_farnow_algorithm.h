// TALVI flash FPGAs, through the outside JTAG access engine: the key mode
// programs the key backup and ICB data, the normal mode the flash blocks
// (blocks 1 to 5 are the flash, block 0 the ICB).
#pragma once

#include "pgme_algorithm_steps.h"

#include <vector>

class PGME_FARNOW_ALGORITHM : public PGME_ALGORITHM {
public:
    // `hardware_id` is the cable's persistent id (used by speed mode).
    PGME_FARNOW_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                          TAPX_CHAIN* tapx_chain, unsigned hardware_id, bool key_mode);
    // Runs end first.
    ~PGME_FARNOW_ALGORITHM();

    static constexpr unsigned ICB_BLOCK = 0;
    static constexpr unsigned FIRST_FLASH_BLOCK = 1;
    static constexpr unsigned LAST_FLASH_BLOCK = 5;

    // Creates the JTAG access engine for the active devices, enters
    // programming mode, reads flash ids and the block layout.
    bool init(unsigned index) override;
    // Key mode: chip erase, key backup and ICB data, then the done memory.
    bool program_key(unsigned index);
    // Closes the engine's device handles and deletes the engine.
    bool end(unsigned index) override;

    // Reads and checks the ICB backup words of each active device.
    void check_icb_bits();
    // The speed-mode INI switch is on (default on) and every active device
    // has a speed-mode image.
    bool check_speedmode();
    // The whole programming through an IP inside the running design.
    bool speedmode(unsigned index);
    // Some device (or the one at index) is active for `op_mask` and holds one
    // of the blocks first_block to last_block.
    bool check_active(unsigned op_mask, unsigned index, unsigned first_block, unsigned last_block);

    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    // 0 is failure.
    unsigned program(unsigned index, unsigned first_block, unsigned last_block);
    unsigned verify(unsigned index, PGM_INSTR_NAME read_instruction);
    // The examined device's index; 0xFFFFFFFF on failure.
    unsigned exam(unsigned index) override;
    // Leaves programming mode on the examined device.
    void exam_end(unsigned device);
    // Programs the done bits of the finished devices (when `program_done`)
    // and leaves programming mode.
    void special_end(bool program_done, unsigned index);

    unsigned get_hardware_id() const { return m_hardware_id; }
    bool is_key_mode() const { return m_is_ekp; }

private:
    unsigned m_hardware_id;
    bool m_is_ekp;
    // Programming mode was entered on the devices by init.
    bool m_mode_entered = false;
};
