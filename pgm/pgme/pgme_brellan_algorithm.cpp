#include "pgme_brellan_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"

namespace {

constexpr unsigned CFM_WORD_BITS = 16;

// The operation bits a sector of the element asks for, before the element's
// own operation mask is added: child 0 is the CFM, child 1 the UFM.
unsigned sector_mask(const PGM_CHAIN_ELEMENT* element, PGME_BRELL_SECTOR sector)
{
    switch (sector) {
    case PGME_BRELL_SECTOR_CFM:
        return element->get_child_operation_mask(0);
    case PGME_BRELL_SECTOR_UFM_FIRST:
    case PGME_BRELL_SECTOR_UFM_SECOND:
        return element->get_child_operation_mask(1);
    default: {
        unsigned mask = 0;
        for (unsigned i = 0; i < element->get_n_children(); ++i)
            if (element->get_child_kind(i) == PGM_POF_BLOCK_PARTITION)
                mask |= element->get_child_operation_mask(i);
        return mask;
    }
    }
}

} // namespace

PGME_TORVIL_ALGORITHM::PGME_TORVIL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                             TAPX_CHAIN* tapx_chain, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "TORVIL",
                          "JTAG ISP multi-device TORVIL programming algorithm", "1.0", quiet)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_TORVIL);
    set_family_mask(DEV_FAMILY_TORVIN);
    reset_flags();
}

bool PGME_TORVIL_ALGORITHM::set_active_device(PGME_BRELL_SECTOR sector, unsigned words, unsigned index,
                                              unsigned mask)
{
    if (index == DEFAULT_STATE)
        m_n_active = 0;
    m_exact_size_seen = false;
    bool any_active = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!pgme_in_families(element, *m_family_mask, m_device_chain->size()))
            continue;
        const unsigned tap = element->get_tap_position();
        const unsigned selection = sector_mask(element, sector) | element->get_operation_mask();
        bool selected = index == DEFAULT_STATE || index == tap;
        if (selection != 0) {
            const unsigned cfm_words = element->get_device()->get_config_bits() / CFM_WORD_BITS;
            if (cfm_words == words)
                m_exact_size_seen = true;
            selected = selected && cfm_words > words;
        }
        pgme_cpld_set_step_flags(m_op_mask[tap], selected, selection & mask);
        any_active = any_active || m_op_mask[tap].active();
        if (index == DEFAULT_STATE)
            ++m_n_active;
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return any_active;
}

bool PGME_TORVIL_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, index, op_mask);
}

void PGME_TORVIL_ALGORITHM::reset_flags()
{
    set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_TORVIL_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_TORVIL_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_TORVIL_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_TORVIL_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_TORVIL_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_TORVIL_ALGORITHM::secure(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_TORVIL_ALGORITHM::verify(unsigned, PGM_INSTR_NAME) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_TORVIL_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
