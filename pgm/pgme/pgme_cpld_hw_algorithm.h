// The programming-adapter layer for one socketed element, its preparation of
// LORIX configuration devices, and the LORIX1 algorithm that programs a
// LORIX1 device through the adapter.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_hw_algorithm.h"
#include "pgme_jtag.h"
#include "tapx_client.h"

#include <vector>

// Brings a socketed LORIX1 or LORIX2 device from power-off into programming
// mode. Made and deleted right after use.
class PGME_CPLD_HW_ALGORITHM : public PGME_HW_ALGORITHM {
public:
    PGME_CPLD_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);
    // Identification, continuity, power-on, then the programming mode of
    // the device's LORIX kind; each step only after the one before passed.
    bool prepare_hardware_for_programming();
    bool setup_in_normop_mode();
    bool setup_lorix1_in_prog_verf_mode();
    bool setup_lorix2_in_prog_verf_mode();
    // The programming pulse, then the set-up's supplies fed split.
    bool lorix1_program_setup(HW_PGM_SETUP setup);
};

// One LORIX1 configuration device in the adapter's socket.
class PGME_LORIX1_ALGORITHM : public PGME_ALGORITHM {
public:
    PGME_LORIX1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // A new one-element chain holding a LORIX2 device with the operation mask
    // of this object's element, for the compatibility probe; the caller owns
    // the vector and its element.
    std::vector<PGM_CHAIN_ELEMENT*>* create_cpld_device_chain();

    bool init(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Restores the saved adapter parameter block and unlocks.
    bool end(unsigned index) override;
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    unsigned char get_step_flags_a() const { return m_flags_a; }
    unsigned char get_step_flags_b() const { return m_flags_b; }

private:
    // The first (only) element of the chain; null on an empty chain.
    PGM_CHAIN_ELEMENT* m_element;
    // Pending steps of the element: A bit 0 is `active`.
    unsigned char m_flags_a = 0;
    unsigned char m_flags_b = 0;
};
