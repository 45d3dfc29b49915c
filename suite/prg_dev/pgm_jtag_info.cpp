#include "pgm_jtag_info.h"

PGM_JTAG_INFO::PGM_JTAG_INFO(unsigned ir_length, unsigned idcode, unsigned idcode_mask,
                             unsigned no_idcode, unsigned idcode_opcode, unsigned usercode_opcode)
    : m_ir_length(ir_length), m_no_idcode(no_idcode != 0)
{
    init_bypass();
    add_idcode(idcode, idcode_mask);
    if (idcode_opcode)
        set_instr(DEVDB_INSTR_IDCODE, idcode_opcode);
    if (usercode_opcode)
        set_instr(DEVDB_INSTR_USERCODE, usercode_opcode);
}

PGM_JTAG_INFO::PGM_JTAG_INFO(const DEVDB_PART& part)
    : m_ir_length(part.ir_length), m_no_idcode(!part.has_idcode)
{
    init_bypass();
    if (part.has_idcode) {
        add_idcode(part.idcode, part.idcode_mask);
        for (unsigned i = 0; i < part.n_alt_idcodes; ++i)
            add_idcode(part.alt_idcodes[i].idcode, part.alt_idcodes[i].mask);
    }
    for (unsigned i = 0; i < part.n_instrs; ++i)
        set_instr(part.instrs[i].role, part.instrs[i].opcode);
}

void PGM_JTAG_INFO::init_bypass()
{
    PGM_BIT_ARRAY bypass(m_ir_length);
    bypass.fill(true);
    m_instrs.assign(PGM_INSTR_COUNT, bypass);
    m_present.assign(PGM_INSTR_COUNT, false);
    m_present[DEVDB_INSTR_BYPASS] = m_ir_length != 0;
}

unsigned long long PGM_JTAG_INFO::idcode(unsigned i) const
{
    return i < m_idcodes.size() ? m_idcodes[i] : 0;
}

void PGM_JTAG_INFO::add_idcode(unsigned idcode, unsigned mask)
{
    m_idcodes.push_back((static_cast<unsigned long long>(mask) << 32) | idcode);
}

bool PGM_JTAG_INFO::compare_idcode(unsigned read, bool exact) const
{
    if (read == 0 && m_no_idcode)
        return true;
    for (unsigned long long entry : m_idcodes) {
        const unsigned mask = exact ? 0xFFFFFFFFu : unsigned(entry >> 32);
        if (((read ^ unsigned(entry)) & mask) == 0)
            return true;
    }
    return false;
}

bool PGM_JTAG_INFO::compare_idcode(const PGM_BIT_ARRAY& read) const
{
    return read.n_bits() >= 32 && compare_idcode(read.get_data_in_dword(0, 32), false);
}

const PGM_BIT_ARRAY* PGM_JTAG_INFO::instr(PGM_INSTR_NAME role) const
{
    return role < PGM_INSTR_COUNT ? &m_instrs[role] : nullptr;
}

bool PGM_JTAG_INFO::has_instr(PGM_INSTR_NAME role) const
{
    return role < PGM_INSTR_COUNT && m_present[role];
}

void PGM_JTAG_INFO::set_instr(PGM_INSTR_NAME role, unsigned opcode)
{
    if (role >= PGM_INSTR_COUNT)
        return;
    m_instrs[role] = PGM_BIT_ARRAY::from_dword(m_ir_length, opcode);
    m_present[role] = true;
}
