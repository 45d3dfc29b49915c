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

PGME_LORIX1_ALGORITHM::PGME_LORIX1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                             TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "LORIX1",
                     "single-device LORIX1 programming algorithm", "1.0", false),
      m_element(shifter->get_device_chain()->empty() ? nullptr : shifter->get_device_chain()->front())
{
    set_family_mask(DEV_FAMILY_LORIX1);
    reset_flags();
}

bool PGME_LORIX1_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    enum : unsigned char {
        A_ACTIVE = 0x01,
        A_SELECTED = 0x06,
        A_PROGRAM_STEP = 0x10,
        A_BLANK_AFTER_PROGRAM = 0x20,
        A_BLANK = 0x40,
        A_PROGRAM_PLANNED = 0x80,
        B_VERIFY_PLANNED = 0x05,   // read-back after programming, with the programming set-up
        B_VERIFY_UNPLANNED = 0x0A,
        B_EXAMINE = 0x10,
        B_SECURE = 0x20,
    };
    m_active_device = index;
    const unsigned mask = m_element ? m_element->get_operation_mask() : 0;
    if (mask != 0) {
        const unsigned m = mask & op_mask;
        m_flags_a = static_cast<unsigned char>((m_flags_a & ~A_ACTIVE) | (m != 0 ? A_ACTIVE : 0) | A_SELECTED);
        const bool program = m & PGM_OP_PROGRAM;
        const bool blank = m & PGM_OP_BLANK_CHECK;
        if (program)
            m_flags_a |= A_PROGRAM_STEP | A_PROGRAM_PLANNED | (blank ? A_BLANK_AFTER_PROGRAM : 0);
        else if (blank)
            m_flags_a |= (m_flags_a & A_PROGRAM_STEP) ? A_BLANK_AFTER_PROGRAM : A_BLANK;
        if (m & PGM_OP_VERIFY) {
            const bool planned = (program && !blank) || (m_flags_a & A_PROGRAM_PLANNED);
            m_flags_b |= planned ? B_VERIFY_PLANNED : B_VERIFY_UNPLANNED;
        }
        if (m & PGM_OP_EXAMINE)
            m_flags_b |= B_EXAMINE;
        if (m & PGM_OP_SECURE)
            m_flags_b |= B_SECURE;
    }
    m_n_active = (m_flags_a & A_ACTIVE) ? 1 : 0;
    return index == DEFAULT_STATE || (m_flags_a & A_ACTIVE);
}

void PGME_LORIX1_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

std::vector<PGM_CHAIN_ELEMENT*>* PGME_LORIX1_ALGORITHM::create_cpld_device_chain()
{
    return PGME_STEP_NOT_AVAILABLE();
}

bool PGME_LORIX1_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_LORIX1_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_LORIX1_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_LORIX1_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_LORIX1_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_LORIX1_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
