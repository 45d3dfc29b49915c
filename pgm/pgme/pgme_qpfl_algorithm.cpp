#include "pgme_qpfl_algorithm.h"

#include "devdb.h"

namespace {

// The element's flash-data marks: the loader was found (flag byte 1) or the
// flash was examined (flag byte 2).
constexpr unsigned char FLASH_DATA_FLAGS_1 = 0x20 | 0x40;
constexpr unsigned char FLASH_DATA_FLAGS_2 = 0x04 | 0x08;

} // namespace

PGME_QPFL_ALGORITHM::PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "QPFL", "QPFL programming algorithm", "1.0", false)
{
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

bool PGME_QPFL_ALGORITHM::set_active_device(unsigned address, unsigned device, unsigned op, unsigned)
{
    if (device == DEFAULT_STATE || device >= m_device_chain->size()) {
        MSG_INTERNAL_ERROR::report("device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())",
                                   "PGME", __FILE__, __LINE__);
        return false;
    }
    if (op == DEFAULT_STATE) {
        MSG_INTERNAL_ERROR::report("current_op_mask != DEFAULT_STATE", "PGME", __FILE__, __LINE__);
        return false;
    }
    bool active = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size())
            continue;
        m_op_mask[tap].set_active(false);
        const bool marked = (element->get_flag_byte(1) & FLASH_DATA_FLAGS_1) ||
                            (element->get_flag_byte(2) & FLASH_DATA_FLAGS_2);
        if (!marked || tap != device)
            continue;
        if (element->get_n_children() < 1) {
            MSG_INTERNAL_ERROR::report("element->get_n_children() >= 1", "PGME", __FILE__, __LINE__);
            continue;
        }
        const PGM_DEVICE* flash = element->get_sec_device(0);
        if (!flash) {
            MSG_INTERNAL_ERROR::report("device != NULL", "PGME", __FILE__, __LINE__);
            continue;
        }
        if (!m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        if (address != DEFAULT_STATE) {
            // Ranges inside the flash need the flash geometry that init reads.
            return PGME_STEP_NOT_AVAILABLE();
        }
        const int page = element->find_cfi_device_page();
        for (unsigned i = page < 0 ? element->get_n_children() : unsigned(page); i < element->get_n_children(); ++i)
            active = active || (element->get_child_operation_mask(i) & op);
        m_op_mask[tap].set_active(active);
    }
    m_n_active = active ? 1 : 0;
    m_active_device = device;
    return active;
}

bool PGME_QPFL_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_QPFL_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_QPFL_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_QPFL_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_QPFL_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_QPFL_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_QPFL_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
std::string PGME_QPFL_ALGORITHM::read_jic_device_id(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
