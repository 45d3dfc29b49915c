#include "pgme_pfl_algorithm.h"

#include "devdb.h"

bool pgme_loader_flash_requested(const PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    const PGM_DEVICE* flash = element->get_sec_device(0);
    const int page = element->find_cfi_device_page();
    if (!flash || flash->get_user_family_type() != DEV_FAMILY_FLASH_LOADER || page < 0)
        return false;
    for (unsigned i = unsigned(page); i < element->get_n_children(); ++i)
        if (element->get_child_kind(i) == PGM_POF_BLOCK_PARTITION && (element->get_child_operation_mask(i) & op_mask))
            return true;
    return false;
}

PGME_PFL_ALGORITHM::PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                       TAPX_CHAIN* tapx_chain, unsigned pid, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "PFL", "PFL programming algorithm",
                          "1.0", quiet),
      m_tapx_pid(pid)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

unsigned PGME_PFL_ALGORITHM::n_active_pfl(unsigned op_mask, bool qpfl_pass, bool npfl_pass)
{
    m_active_indices.clear();
    if (qpfl_pass || npfl_pass || !m_family_mask->is_set(DEV_FAMILY_FLASH_LOADER))
        return 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const bool parallel = element->is_pfl() || element->get_pfl_flag() || element->get_pfl_request_flag();
        const bool other_loader = element->get_qpfl_flag() || element->get_qpfl_request_flag() ||
                                  element->get_npfl_flag() || element->get_npfl_request_flag();
        if (parallel && !other_loader && !element->get_exclusion_flag() &&
            pgme_loader_flash_requested(element, op_mask))
            m_active_indices.push_back(element->get_tap_position());
    }
    return unsigned(m_active_indices.size());
}

bool PGME_PFL_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_PFL_ALGORITHM::program(unsigned, bool) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_PFL_ALGORITHM::verify(unsigned, bool) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_PFL_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_PFL_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
std::string PGME_PFL_ALGORITHM::get_cfi_string(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
void PGME_PFL_ALGORITHM::get_cfi_string_list(std::vector<std::string>*, unsigned, unsigned)
{
    PGME_STEP_NOT_AVAILABLE();
}
unsigned PGME_PFL_ALGORITHM::get_n_cfi_flash(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
