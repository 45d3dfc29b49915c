#include "pgme_cpld_algorithm.h"

#include "devdb.h"

void pgme_cpld_set_step_flags(PGME_ALG_OP_MASK& entry, bool selected, unsigned m)
{
    auto mark = [&](unsigned flag) { entry.set_flag(flag, selected); };
    mark(PGME_CPLD_FLAG_SELECTED_1);
    mark(PGME_CPLD_FLAG_SELECTED_2);
    entry.set_active(selected && m != 0);
    if (m & PGM_OP_PROGRAM) {
        mark(PGME_CPLD_FLAG_PROGRAM_STEP);
        mark(PGME_CPLD_FLAG_PROGRAM_PLANNED);
    }
    if (m & PGM_OP_BLANK_CHECK)
        mark(entry.get_flag(PGME_CPLD_FLAG_PROGRAM_STEP) ? PGME_CPLD_FLAG_BLANK_AFTER_PROGRAM
                                                       : PGME_CPLD_FLAG_BLANK_CHECK);
    if (m & PGM_OP_VERIFY) {
        const bool planned = entry.get_flag(PGME_CPLD_FLAG_PROGRAM_PLANNED);
        mark(planned ? PGME_CPLD_FLAG_VERIFY_AFTER_PROGRAM : PGME_CPLD_FLAG_VERIFY);
        mark(planned ? PGME_CPLD_FLAG_VERIFY_PROGRAMMED : PGME_CPLD_FLAG_VERIFY_ONLY);
    }
    if (m & PGM_OP_EXAMINE)
        mark(PGME_CPLD_FLAG_EXAMINE);
    if (m & PGM_OP_SECURE)
        mark(PGME_CPLD_FLAG_SECURE);
}

bool pgme_cpld_select_devices(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_FAMILY_MASK& families,
                              PGME_ALG_OP_MASK* entries, PGME_JTAG_CHAIN* shifter, unsigned padding_index,
                              unsigned index, unsigned mask, unsigned& n_active, unsigned& active_device)
{
    if (index == DEFAULT_STATE)
        n_active = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        if (!pgme_in_families(element, families, chain.size()) || element->get_operation_mask() == 0)
            continue;
        const unsigned tap = element->get_tap_position();
        const bool selected = index == DEFAULT_STATE || index == tap;
        pgme_cpld_set_step_flags(entries[tap], selected, element->get_operation_mask() & mask);
        if (index == DEFAULT_STATE)
            ++n_active;
    }
    shifter->set_padding(padding_index);
    shifter->set_mask(entries);
    active_device = index;
    return index == DEFAULT_STATE || (index < chain.size() && entries[index].active());
}

PGME_CPLD_ALGORITHM::PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                         TAPX_CHAIN* tapx_chain, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "CPLD",
                          "JTAG ISP multi-device CPLD programming algorithm", "1.0", quiet)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_LORIX2);
    reset_flags();
}

bool PGME_CPLD_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, index, index, op_mask,
                                    m_n_active, m_active_device);
}

void PGME_CPLD_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_CPLD_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_CPLD_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_CPLD_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_CPLD_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_CPLD_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_CPLD_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_CPLD_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
