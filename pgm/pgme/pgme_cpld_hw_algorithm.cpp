// Socket preparation of LORIX configuration devices in the programming adapter.
#include "pgme_cpld_hw_algorithm.h"

#include "devdb.h"

PGME_CPLD_HW_ALGORITHM::PGME_CPLD_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                               TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

namespace {

// Header levels are sent as control << 8 | level.
constexpr uint32_t header(uint32_t level, uint32_t control) { return control << 8 | level; }

const SOCKET_STEP k_cpld_normop[] = {
    {HW_SET_HEADER_LEVEL, header(255, 4)}, {HW_TURN_SWITCH, SWITCH_ON}, {HW_DELAY, 10000},
    {HW_MOD_GROUP_DATA, 0x305FA},          {HW_MOD_GROUP_DATA, 0x400FF}, {HW_MOD_GROUP_DATA, 0x504FB},
    {HW_MOD_GROUP_DIR, 0x30DF2},           {HW_MOD_GROUP_DIR, 0x400FF},  {HW_MOD_GROUP_DIR, 0x504FB},
    {HW_DELAY, 200000},                    {HW_MOD_GROUP_DATA, 0x30001}, {HW_DELAY, 1000},
    {HW_MOD_GROUP_DATA, 0x30100},          {HW_DELAY, 200000},
};

const SOCKET_STEP k_lorix1_prog_verf[] = {
    {HW_TURN_SWITCH, SWITCH_ON},  {HW_DELAY, 10000},           {HW_MOD_GROUP_DATA, 0x305FA},
    {HW_MOD_GROUP_DATA, 0x400FF}, {HW_MOD_GROUP_DATA, 0x504FB}, {HW_MOD_GROUP_DIR, 0x30DF2},
    {HW_MOD_GROUP_DIR, 0x400FF},  {HW_MOD_GROUP_DIR, 0x507F8},  {HW_SET_HEADER_LEVEL, header(1, 3)},
    {HW_DELAY, 1000},
};

const SOCKET_STEP k_lorix2_prog_verf[] = {
    {HW_MOD_GROUP_DATA, 0x30400},         {HW_MOD_GROUP_DATA, 0x40000},         {HW_MOD_GROUP_DATA, 0x50400},
    {HW_MOD_GROUP_DIR, 0x30DF2},          {HW_MOD_GROUP_DIR, 0x400FF},          {HW_MOD_GROUP_DIR, 0x507F8},
    {HW_DELAY, 1000},                     {HW_MOD_GROUP_DATA, 0x30500},         {HW_DELAY, 1000},
    {HW_SET_HEADER_LEVEL, header(1, 2)},  {HW_SET_HEADER_LEVEL, header(2, 3)},  {HW_DELAY, 1000},
};

} // namespace

bool PGME_CPLD_HW_ALGORITHM::setup_in_normop_mode() { return run_steps(k_cpld_normop) == 0; }

TAPX_ERROR PGME_HW_ALGORITHM::cpld_power_on_steps()
{
    return run_steps(k_cpld_normop, sizeof(k_cpld_normop) / sizeof(k_cpld_normop[0]) - 1);
}

bool PGME_HW_ALGORITHM::lorix2_prog_verf() { return run_steps(k_lorix2_prog_verf) == 0; }
bool PGME_CPLD_HW_ALGORITHM::setup_lorix1_in_prog_verf_mode() { return run_steps(k_lorix1_prog_verf) == 0; }
bool PGME_CPLD_HW_ALGORITHM::setup_lorix2_in_prog_verf_mode() { return lorix2_prog_verf(); }

bool PGME_CPLD_HW_ALGORITHM::lorix1_program_setup(HW_PGM_SETUP setup)
{
    if (set_pulse_length(int(setup.pulse_length)) != 0)
        return false;
    return adjust_voltages({setup.setup, SPLIT_SUPPLY, 0});
}

bool PGME_CPLD_HW_ALGORITHM::prepare_hardware_for_programming()
{
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    const PGM_DEVICE* device = m_element ? m_element->get_device() : nullptr;
    bool ok = device && open_socket() && adjust_voltages({0, 0, 0}) && setup_in_normop_mode() &&
              adjust_voltages({1, 1, 0});
    if (ok)
        ok = device->get_base_family_type() == DEV_FAMILY_LORIX1 ? setup_lorix1_in_prog_verf_mode()
                                                                  : setup_lorix2_in_prog_verf_mode();
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    return ok;
}
