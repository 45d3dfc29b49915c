#include "pgme_sram_algorithm.h"

#include "devdb.h"
#include "pgme_algorithm_steps.h"

PGME_JTAG_SRAM_ALGORITHM::PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                   TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "SRAM",
                          "JTAG ISP/PASSIVE SERIAL multi-device SRAM programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    // Every family the device database configures as SRAM over JTAG.
    for (size_t i = 0; i < devdb_family_count(); ++i) {
        const DEVDB_FAMILY* family = devdb_family(i);
        if (family->code == DEV_FAMILY_NONE || !family->sram_config)
            continue;
        if (family->code >= DEV_FAMILY_MAX) {
            MSG_INTERNAL_ERROR::report("family < DEV_FAMILY_MAX", "PGME", __FILE__, __LINE__);
            continue;
        }
        set_family_mask(family->code);
    }
    reset_flags();
}

bool PGME_JTAG_SRAM_ALGORITHM::set_active_device(unsigned index, unsigned)
{
    if (index == DEFAULT_STATE)
        m_n_active = 0;
    bool ok = true;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned mask = element->get_operation_mask();
        if (mask == 0 || !pgme_in_families(element, *m_family_mask, m_device_chain->size()) ||
            element->is_farnow(false) || element->is_ekp(false))
            continue;
        const unsigned tap = element->get_tap_position();
        const bool selected = index == DEFAULT_STATE || index == tap;
        if (mask & PGM_OP_PROGRAM) {
            m_op_mask[tap].set_active(selected);
            if (index == DEFAULT_STATE)
                ++m_n_active;
        } else if ((mask & (PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE)) && element->get_device()->get_capability().status_capable) {
            m_op_mask[tap].set_active(selected);
        } else {
            MSG_INTERNAL_ERROR::report("Invalid operation", "PGME", __FILE__, __LINE__);
            ok = false;
        }
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    if (!ok)
        return false;
    return index == DEFAULT_STATE || (index < m_device_chain->size() && m_op_mask[index].active());
}

void PGME_JTAG_SRAM_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_JTAG_SRAM_ALGORITHM::read_user_code(unsigned)
{
    return false;
}

bool PGME_JTAG_SRAM_ALGORITHM::init_chain() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_JTAG_SRAM_ALGORITHM::check_need_intosc_bypass() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_JTAG_SRAM_ALGORITHM::unlock_chain() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_JTAG_SRAM_ALGORITHM::intosc_bypass(bool) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_JTAG_SRAM_ALGORITHM::program(unsigned, unsigned*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_JTAG_SRAM_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
