#include "pgme_brell_kedra_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"

PGME_BRELL_KEDRA_ALGORITHM::PGME_BRELL_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                       TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "BRELLAN KEDRA",
                          "JTAG ISP multi-device KEDRA/BRELLAN KEDRA programming algorithm", "1.0", false),
      m_brell_kedra(shifter->get_device_chain()->size(), 0)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_KEDRA);
    reset_flags();
}

void PGME_BRELL_KEDRA_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
}

bool PGME_BRELL_KEDRA_ALGORITHM::set_active_device(unsigned index, unsigned mask, bool all_kinds)
{
    const size_t size = m_device_chain->size();
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= size)
            continue;
        if (!pgme_in_families(element, *m_family_mask, size)) {
            m_op_mask[tap].clear();
            continue;
        }
        if (element->get_operation_mask() == 0)
            continue;
        pgme_cpld_set_step_flags(m_op_mask[tap], index == DEFAULT_STATE || index == tap,
                                 element->get_operation_mask() & mask);
        count += m_op_mask[tap].active();
    }
    m_active_device = index;
    if (count >= 1 && !all_kinds) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= size || !m_op_mask[tap].active())
                continue;
            const bool behind_controller = m_brell_kedra[tap] != 0;
            if (behind_controller != m_brell_pass) {
                m_op_mask[tap].set_active(false);
                --count;
            }
        }
    }
    m_n_active = count;
    return m_n_active != 0;
}

void PGME_BRELL_KEDRA_ALGORITHM::unlock_chain()
{
    pgme_release_open(m_chain_open);
}

bool PGME_BRELL_KEDRA_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BRELL_KEDRA_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BRELL_KEDRA_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
