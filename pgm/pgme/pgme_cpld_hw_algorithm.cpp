#include "pgme_cpld_hw_algorithm.h"

#include "devdb.h"

PGME_CPLD_HW_ALGORITHM::PGME_CPLD_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                               TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

bool PGME_CPLD_HW_ALGORITHM::prepare_hardware_for_programming() { return PGME_STEP_NOT_AVAILABLE(); }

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
