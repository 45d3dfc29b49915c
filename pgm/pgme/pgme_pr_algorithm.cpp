#include "pgme_pr_algorithm.h"

#include "pgme_algorithm_steps.h"
#include "sup_ini.h"

PGME_PR_ALGORITHM::PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain,
                                     unsigned hub_hardware_id)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "PR", "PR programming algorithm",
                          "1.0", false),
      m_hub_hardware_id(hub_hardware_id),
      m_double_cycle(false)
{
    m_jtag_chain = shifter;
    cfg_read_ini_file();
    m_double_cycle = cfg_is_on("pgme_pr_double_cycle", false);
}

bool PGME_PR_ALGORITHM::has_pr_file(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_pr_ip_flag() || !element->get_pr_file_path().filename().empty();
}

unsigned PGME_PR_ALGORITHM::n_active_pr(unsigned op_mask)
{
    m_pr_positions.clear();
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (has_pr_file(element) && !element->get_pr_exclusion_flag() &&
            element->get_pr_operation_mask() == op_mask)
            m_pr_positions.push_back(element->get_tap_position());
    return unsigned(m_pr_positions.size());
}

bool PGME_PR_ALGORITHM::set_active_device(unsigned op_mask, unsigned index)
{
    m_n_active = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size())
            continue;
        const unsigned mask = element->get_pr_operation_mask();
        const bool active = has_pr_file(element) && mask != 0 && (mask & op_mask) &&
                            (index == DEFAULT_STATE || index == tap);
        m_op_mask[tap].set_active(active);
        m_n_active += active;
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return m_n_active != 0;
}

bool PGME_PR_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_PR_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_PR_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
