#include "pgme_ekp_algorithm.h"

#include "devdb.h"

namespace {

const unsigned EKP_FAMILIES[] = {6, 7, 8, 9, 15, 19, 54, 58, 64, 65, 66, 69, 70, 71};

// Opcodes are claimed by their first 10 bits; 1023 marks a role the device
// does not have.
constexpr unsigned OPCODE_BITS = 10;
constexpr unsigned NO_OPCODE = 1023;

} // namespace

PGME_JTAG_EKP_ALGORITHM::PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                 TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "EKP",
                          "JTAG multi-device EKP programming algorithm", "2.0", false)
{
    m_jtag_chain = shifter;
    for (unsigned family : EKP_FAMILIES)
        set_family_mask(family);
    reset_flags();
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        for (PGM_INSTR_NAME role = 0; role < DEVDB_INSTR_COUNT; ++role) {
            const PGM_BIT_ARRAY* opcode = element->instr(role);
            const unsigned code = opcode ? opcode->get_data_in_dword(0, OPCODE_BITS) : NO_OPCODE;
            if (code != NO_OPCODE)
                m_instruction_codes.push_back(code);
        }
        break;
    }
}

bool PGME_JTAG_EKP_ALGORITHM::set_active_device(unsigned index, unsigned)
{
    m_n_active = 0;
    m_element = nullptr;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned mask = element->get_operation_mask();
        if (mask == 0 || !pgme_in_families(element, *m_family_mask, m_device_chain->size()) ||
            !element->is_ekp(false))
            continue;
        const unsigned tap = element->get_tap_position();
        m_op_mask[tap].set_active(false);
        if (mask & PGM_OP_PROGRAM) {
            const bool selected = index == DEFAULT_STATE || index == tap;
            m_op_mask[tap].set_active(selected);
            if (selected) {
                ++m_n_active;
                if (index != DEFAULT_STATE) {
                    if (m_element)
                        MSG_INTERNAL_ERROR::report("m_n_active == 1", "PGME", __FILE__, __LINE__);
                    m_element = element;
                }
            }
        } else if (mask & (PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_EXAMINE | PGM_OP_SECURE)) {
            MSG_INTERNAL_ERROR::report("Invalid operation", "PGME", __FILE__, __LINE__);
        }
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return m_n_active != 0;
}

void PGME_JTAG_EKP_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_JTAG_EKP_ALGORITHM::init(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_JTAG_EKP_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_JTAG_EKP_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
