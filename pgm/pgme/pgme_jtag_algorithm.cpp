// The base of the algorithms that drive a JTAG chain through the chain shifter.
#include "pgme_jtag_algorithm.h"

#include "pgme_msgs.h"
#include "vordan_fmt.h"

namespace {

constexpr PGM_INSTR_NAME INSTR_BYPASS = 0;
constexpr PGM_INSTR_NAME INSTR_IDCODE = 3;
constexpr unsigned IDLE_AFTER_INSTRUCTION = 16;

std::string hex8(unsigned value)
{
    const char* format = "%08X";
    return VORDAN::fmt_sprintf(format, value);
}

} // namespace

bool PGME_JTAG_ALGORITHM::set_active_device(unsigned, unsigned)
{
    report_undefined(__LINE__);
    return false;
}

bool PGME_JTAG_ALGORITHM::load_instruction(PGM_INSTR_NAME instruction, unsigned idle_request, unsigned* captured)
{
    unsigned after, after_bits, before, before_bits;
    m_jtag_chain->get_padding(after, after_bits, before, before_bits);
    m_jtag_chain->set_padding(0, 0, 0, 0);

    std::vector<const PGM_BIT_ARRAY*> instructions;
    std::vector<TAPX_OPEN*> handles;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        const bool active = tap < m_device_chain->size() && m_op_mask[tap].active();
        instructions.push_back(element->instr(active ? instruction : INSTR_BYPASS));
        if (active) {
            unsigned slot = get_id_index(tap);
            handles.push_back(m_open_ids && slot < m_device_chain->size() ? m_open_ids[slot] : nullptr);
        }
    }
    bool ok = m_jtag_chain->load_ir(instructions, 0, handles.data(),
                                    idle_request == 1 ? IDLE_AFTER_INSTRUCTION : 0, captured);
    m_jtag_chain->set_padding(after, after_bits, before, before_bits);
    return ok;
}

unsigned PGME_JTAG_ALGORITHM::read_id_code(unsigned index, bool display, bool report)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    const bool all = index == DEFAULT_STATE;
    if (!all && index >= chain.size())
        return 0;
    set_active_device(index, 0xFFFFFFFF);

    auto is_active = [&](const PGM_CHAIN_ELEMENT* element) {
        unsigned tap = element->get_tap_position();
        return tap < chain.size() && m_op_mask[tap].active();
    };
    const size_t first = all ? 0 : index;
    const size_t last = all ? chain.size() : index + 1;
    std::vector<PGM_BIT_ARRAY*> arrays;
    for (size_t i = first; i < last; ++i) {
        PGM_BIT_ARRAY& bits = chain[i]->get_idcode_bits();
        bits.resize(is_active(chain[i]) ? 32 : 1);
        arrays.push_back(&bits);
    }

    if (!load_instruction(INSTR_IDCODE, 1, nullptr))
        return 0;
    bool ok;
    if (all) {
        ok = m_jtag_chain->read_dr(arrays, false, 0, m_open_ids, 1);
    } else {
        PGM_BIT_ARRAY& bits = *arrays[0];
        unsigned slot = get_id_index(chain[index]->get_tap_position());
        TAPX_OPEN* handle = m_open_ids && slot < chain.size() ? m_open_ids[slot] : nullptr;
        ok = m_jtag_chain->read_dr(bits.n_bits(), bits.set_data(), false, 0, handle, 1);
    }
    if (!ok)
        return 0;
    TAPX_ERROR error = tapx_flush(m_open_ids ? m_open_ids[0] : nullptr);
    if (error != 0) {
        decode_error(error);
        return 0;
    }

    unsigned matched = 0;
    for (size_t i = first; i < last; ++i) {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (!is_active(element))
            continue;
        const PGM_BIT_ARRAY& bits = element->get_idcode_bits();
        const unsigned read = bits.get_data_in_dword(0, 32);
        const PGM_JTAG_INFO& info = *element->get_device()->get_jtag_info();
        const int position = int(element->get_tap_position() + 1);
        if (info.compare_idcode(bits)) {
            if (display)
                pgme_post_msg(MSG_PGME::I::DISPLAY_IDCODE(position, hex8(read)));
            ++matched;
        } else {
            if (report)
                pgme_post_msg(MSG_PGME::E::DEVICE_IDCODE_ERROR(position, hex8(info.get_idcode(0)), hex8(read)));
            return 0;
        }
    }
    return matched;
}
