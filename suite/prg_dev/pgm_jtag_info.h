// JTAG information of a device: instruction-register length, the IDCODEs it
// answers with (each with its compare mask) and its instruction opcodes by
// role.
//
// Instruction roles (PGM_INSTR_NAME) are the DEVDB_INSTR_* numbers of the
// device database, 0 to PGM_INSTR_COUNT - 1. Every role has an opcode image
// of IR-length bits: a role the device does not implement reads as BYPASS
// (all ones), which is also how the algorithms recognise a missing one (1023
// in the first ten bits of an IR-10 device).
#pragma once

#include "devdb.h"
#include "pgm_bit_array.h"

#include <vector>

typedef unsigned PGM_INSTR_NAME;
constexpr unsigned PGM_INSTR_COUNT = DEVDB_INSTR_COUNT;

class PGM_JTAG_INFO {
public:
    // A device known only from the chain: one IDCODE with its mask; no_idcode
    // non-zero when it may answer with IDCODE 0; the IDCODE and USERCODE
    // opcodes when known (0: the role is missing). Every other role is BYPASS.
    PGM_JTAG_INFO(unsigned ir_length, unsigned idcode, unsigned idcode_mask, unsigned no_idcode,
                  unsigned idcode_opcode, unsigned usercode_opcode);
    // A part of the device database (no TAP: IR length 0, no IDCODE).
    explicit PGM_JTAG_INFO(const DEVDB_PART& part);

    unsigned get_ir_length() const { return m_ir_length; }

    // IDCODE entries, in order: entry i as (mask << 32) | IDCODE; 0 past the
    // end.
    unsigned get_n_idcodes() const { return unsigned(m_idcodes.size()); }
    unsigned long long idcode(unsigned i) const;
    unsigned get_idcode(unsigned i) const { return unsigned(idcode(i)); }
    unsigned get_idcode_mask(unsigned i) const { return unsigned(idcode(i) >> 32); }
    void add_idcode(unsigned idcode, unsigned mask);

    // The device may answer with IDCODE 0 (it has no IDCODE register).
    bool has_no_idcode() const { return m_no_idcode; }

    // Whether a read IDCODE belongs to this device: it matches an entry under
    // the entry's mask, or it is 0 and the device has no IDCODE register. The
    // bit-array form reads the first 32 bits and refuses shorter arrays;
    // `exact` compares all 32 bits whatever the masks say.
    bool compare_idcode(const PGM_BIT_ARRAY& read) const;
    bool compare_idcode(unsigned read, bool exact) const;

    // The opcode image of a role, IR-length bits; null for a role outside
    // 0 to PGM_INSTR_COUNT - 1.
    const PGM_BIT_ARRAY* instr(PGM_INSTR_NAME role) const;
    // False for roles that read as BYPASS because the device lacks them.
    bool has_instr(PGM_INSTR_NAME role) const;
    void set_instr(PGM_INSTR_NAME role, unsigned opcode);

private:
    void init_bypass();
    unsigned m_ir_length;
    bool m_no_idcode;
    std::vector<unsigned long long> m_idcodes;
    std::vector<PGM_BIT_ARRAY> m_instrs;
    std::vector<bool> m_present;
};
