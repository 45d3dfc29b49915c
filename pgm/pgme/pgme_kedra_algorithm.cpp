// KEDRA flash configuration devices over JTAG, and what both KEDRA algorithms share.
#include "pgme_kedra_algorithm.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgm_pcf_container.h"
#include "pgme_cpld_algorithm.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace pgme_kedra;

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned CLAIMED_INSTRUCTIONS = 78;
constexpr unsigned NO_INSTRUCTION = 1023;
// Mode, address and silicon-id captures carry 0 then 1 in their first bits.
constexpr unsigned CAPTURE_MARK = 0x2;

bool posted_error(TAPX_ERROR error)
{
    return pgme_posted_error(error);
}

void debug_line(const char* text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text);
}


// Bytes of the element's programming data from `offset`; 0xFF past its end.
void copy_data(const PGM_CHAIN_ELEMENT* element, size_t offset, unsigned char* out, size_t bytes)
{
    pgme_cpld_copy_data(element, offset, out, bytes);
}

} // namespace

const PGMIO_PCF_FILE_INFO* pgme_kedra_record(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* records =
        device ? PGM_PCF_CONTAINER::instance()->get_pcf_file_info(device->get_pcf_name()) : nullptr;
    return records && !records->empty() ? &records->front() : nullptr;
}

unsigned pgme_kedra_array_bits(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_FILE_INFO* record = pgme_kedra_record(element);
    return record ? unsigned(record->get_device_bit_count()) : 0;
}

PGME_KEDRA_ALGORITHM::PGME_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "KEDRA",
                          "JTAG ISP multi-device KEDRA programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_KEDRA);
    reset_flags();
}

bool PGME_KEDRA_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, index, index, op_mask,
                                    m_n_active, m_active_device);
}

void PGME_KEDRA_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_KEDRA_ALGORITHM::read_user_code(unsigned) { return false; }
unsigned PGME_KEDRA_ALGORITHM::secure(unsigned) { return 0; }
unsigned PGME_KEDRA_ALGORITHM::status(unsigned) { return 0; }

bool PGME_KEDRA_ALGORITHM::load_instruction(PGM_INSTR_NAME instruction, unsigned idle_request, unsigned*)
{
    m_last_instruction = instruction;
    return PGME_JTAG_ALGORITHM::load_instruction(instruction, idle_request, nullptr);
}

bool PGME_KEDRA_ALGORITHM::delay(unsigned us, TAPX_OPEN* handle)
{
    return !posted_error(tapx_delay(handle, us));
}

bool PGME_KEDRA_ALGORITHM::compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check)
{
    return pgme_cpld_compare(*m_device_chain, m_op_mask, read, expected, bytes, blank_check);
}

bool PGME_KEDRA_ALGORITHM::all_ones_block(const unsigned char* bytes, unsigned n)
{
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0xFF; });
}

template <class FILL>
std::vector<PGM_BIT_ARRAY> PGME_KEDRA_ALGORITHM::registers(unsigned bits, bool idle_value, FILL fill) const
{
    std::vector<PGM_BIT_ARRAY> out;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap < m_device_chain->size() && m_op_mask[tap].active()) {
            out.emplace_back(bits);
            fill(element, out.back());
        } else {
            out.emplace_back(1);
            out.back().set_bit(0, idle_value);
        }
    }
    return out;
}

namespace {

std::vector<const PGM_BIT_ARRAY*> scan_of(const std::vector<PGM_BIT_ARRAY>& registers)
{
    std::vector<const PGM_BIT_ARRAY*> out;
    for (const PGM_BIT_ARRAY& r : registers)
        out.push_back(&r);
    return out;
}

std::vector<PGM_BIT_ARRAY*> capture_of(std::vector<PGM_BIT_ARRAY>& registers)
{
    std::vector<PGM_BIT_ARRAY*> out;
    for (PGM_BIT_ARRAY& r : registers)
        out.push_back(&r);
    return out;
}

} // namespace

bool PGME_KEDRA_ALGORITHM::get_count_and_lock(TAPX_OPEN** handles, unsigned& bit_count, unsigned& lock_slot)
{
    bit_count = 0;
    bool first = true;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        bit_count = std::max(bit_count, pgme_kedra_array_bits(element));
        if (first)
            lock_slot = get_id_index(tap);
        first = false;
    }
    const unsigned count = pgme_cpld_active_opens(*this, handles);
    // The server locks per open, so every device of the scans is locked.
    if (count == 0 || !pgme_cpld_lock_opens(handles, count))
        return false;
    m_locked.assign(handles, handles + count);
    if (bit_count % 8) {
        MSG_INTERNAL_ERROR::report("(lorix_bit_count % 8) == 0", "PGME", __FILE__, __LINE__);
        release_lock();
        return false;
    }
    return true;
}

bool PGME_KEDRA_ALGORITHM::release_lock()
{
    if (m_locked.empty())
        return true;
    const bool ok = pgme_cpld_unlock_opens(m_locked.data(), unsigned(m_locked.size()));
    m_locked.clear();
    return ok;
}

bool PGME_KEDRA_ALGORITHM::unlock_all(bool ok)
{
    ok = release_lock() && ok;
    if (!ok)
        unlock(true);
    return ok;
}

bool PGME_KEDRA_ALGORITHM::set_bypass_device(unsigned index, unsigned mask)
{
    if (index == ALL) {
        MSG_INTERNAL_ERROR::report("device_index != DEFAULT_STATE", "PGME", __FILE__, __LINE__);
        return false;
    }
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!pgme_in_families(element, *m_family_mask, m_device_chain->size()) || element->get_operation_mask() == 0 ||
            !m_op_mask[tap].active())
            continue;
        m_op_mask[tap].set_active((element->get_operation_mask() & mask) && tap != index);
        m_op_mask[tap].set_flag(PGME_CPLD_FLAG_SELECTED_1, tap != index);
        m_op_mask[tap].set_flag(PGME_CPLD_FLAG_SELECTED_2, tap != index);
    }
    m_jtag_chain->set_mask(m_op_mask);
    return index >= m_device_chain->size() || !m_op_mask[index].active();
}

bool PGME_KEDRA_ALGORITHM::enable_isp(TAPX_OPEN** handles, ISC_CONFIG_MODE mode, unsigned)
{
    bool ok = load_instruction(INSTR_ISP_ENABLE, 13, nullptr);
    if (ok && mode == ISC_READ) {
        ok = !posted_error(tapx_run_test_idle(handles[0], 2));
    } else if (ok) {
        auto set_mode = [mode](const PGM_CHAIN_ELEMENT*, PGM_BIT_ARRAY& r) { r.set_data_in_dword(0, MODE_BITS, mode); };
        std::vector<PGM_BIT_ARRAY> regs = registers(MODE_BITS, false, set_mode);
        std::vector<PGM_BIT_ARRAY> captured(regs.size(), PGM_BIT_ARRAY(1));
        for (size_t i = 0; i < regs.size(); ++i)
            captured[i] = PGM_BIT_ARRAY(regs[i].n_bits());
        ok = m_jtag_chain->swap_dr(scan_of(regs), capture_of(captured), 0, handles, 1) &&
             !posted_error(tapx_flush(handles[0]));
        for (size_t i = 0; ok && i < m_device_chain->size(); ++i) {
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (m_op_mask[tap].active() && captured[i].get_data_in_dword(0, MODE_BITS) != CAPTURE_MARK) {
                pgme_post_msg(MSG_PGME::E::OPERATION_FAILED());
                ok = false;
            }
        }
    }
    ok = delay(ISP_ENTRY_WAIT_US, handles[0]) && ok;
    return !posted_error(tapx_flush(handles[0])) && ok;
}

bool PGME_KEDRA_ALGORITHM::disable_isp(TAPX_OPEN** handles, unsigned)
{
    const bool loaded = load_instruction(INSTR_ISP_EXIT, IDLE_16, nullptr);
    const bool waited = delay(ISP_EXIT_WAIT_US, handles[0]);
    return !posted_error(tapx_flush(handles[0])) && loaded && waited;
}

bool PGME_KEDRA_ALGORITHM::set_address(unsigned address, TAPX_OPEN** handles, unsigned)
{
    if (!handles)
        handles = m_open_ids;
    auto set = [address](const PGM_CHAIN_ELEMENT*, PGM_BIT_ARRAY& r) { r.set_data_in_dword(0, ADDRESS_BITS, address); };
    std::vector<PGM_BIT_ARRAY> regs = registers(ADDRESS_BITS, false, set);
    std::vector<PGM_BIT_ARRAY> captured(regs.size(), PGM_BIT_ARRAY(1));
    for (size_t i = 0; i < regs.size(); ++i)
        captured[i] = PGM_BIT_ARRAY(regs[i].n_bits());
    bool ok = load_instruction(INSTR_ADDRESS, 15, nullptr) &&
              m_jtag_chain->swap_dr(scan_of(regs), capture_of(captured), 0, handles, 1) &&
              !posted_error(tapx_flush(handles[0]));
    for (size_t i = 0; ok && i < m_device_chain->size(); ++i) {
        const unsigned tap = (*m_device_chain)[i]->get_tap_position();
        if (m_op_mask[tap].active() && captured[i].get_data_in_dword(0, 2) != CAPTURE_MARK) {
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED());
            ok = false;
        }
    }
    return ok;
}

bool PGME_KEDRA_ALGORITHM::poll_status(unsigned budget_us, TAPX_OPEN** handles, bool reenter, unsigned index)
{
    if (!handles)
        handles = m_open_ids;
    const unsigned total = budget_us + 9;
    const unsigned long_waits = total / 1000000;
    if (posted_error(tapx_run_test_idle(handles[0], 1)) || posted_error(tapx_flush(handles[0])))
        return false;
    const unsigned bits = m_last_instruction == INSTR_ERASE ? ADDRESS_BITS : STATUS_BITS;
    std::vector<PGM_BIT_ARRAY> status = registers(bits, false, [](const PGM_CHAIN_ELEMENT*, PGM_BIT_ARRAY&) {});
    bool result = false, failed = false;
    for (unsigned attempt = 0; attempt < POLL_ATTEMPTS && !result && !failed; ++attempt) {
        for (unsigned i = 0; total > 999999 && i < long_waits; ++i)
            if (!delay(LONG_WAIT_US, handles[0]))
                return false;
        for (PGM_BIT_ARRAY& r : status)
            r.fill(false);
        if (!m_jtag_chain->read_dr(capture_of(status), false, 0, handles, 0) ||
            posted_error(tapx_flush(handles[0])))
            return false;
        bool busy = false;
        for (size_t i = 0; i < m_device_chain->size() && !busy && !failed; ++i) {
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (!m_op_mask[tap].active() || (index != ALL && tap != index))
                continue;
            const unsigned s = status[i].get_data_in_dword(0, 2);
            busy = s == STATUS_BUSY;
            failed = s != STATUS_BUSY && s != STATUS_READY;
        }
        result = !busy && !failed;
    }
    if (!reenter || failed)
        return result && !failed;
    if (m_last_instruction != INSTR_ERASE) {
        MSG_INTERNAL_ERROR::report("m_current_instruction == ERASE", "PGME", __FILE__, __LINE__);
        return false;
    }
    return disable_isp(handles, index) && enable_isp(handles, ISC_ERASE, index);
}

bool PGME_KEDRA_ALGORITHM::program_with_polling(unsigned, unsigned address, TAPX_OPEN** handles)
{
    std::vector<const unsigned char*> data(m_device_chain->size(), nullptr);
    std::vector<std::vector<unsigned char>> blocks(m_device_chain->size());
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        // The block read with the erased value past the data, so that no
        // read goes beyond it.
        blocks[tap].resize(BLOCK_BYTES);
        copy_data(element, size_t(address) * 2, blocks[tap].data(), BLOCK_BYTES);
        data[tap] = blocks[tap].data();
    }
    return m_jtag_chain->load_dr_loop(data.data(), WORD_BITS, handles, BLOCK_WORDS, 3);
}

bool PGME_KEDRA_ALGORITHM::program_with_delay(unsigned, unsigned address, TAPX_OPEN** handles)
{
    for (unsigned i = 0; i < BLOCK_WORDS; ++i) {
        if (m_programmer && m_programmer->get_user_stop())
            return false;
        std::vector<PGM_BIT_ARRAY> regs =
            registers(WORD_BITS, false, [address, i](const PGM_CHAIN_ELEMENT* element, PGM_BIT_ARRAY& r) {
                copy_data(element, (size_t(address) + i) * 2, r.set_data(), 2);
            });
        if (!m_jtag_chain->load_dr(scan_of(regs), 0, handles, 3) || !delay(WORD_WAIT_US, handles[0]))
            return false;
    }
    return true;
}

bool PGME_KEDRA_ALGORITHM::init(unsigned index)
{
    set_active_device(index, ALL);
    std::vector<unsigned> opcodes;
    bool any = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        for (unsigned i = 0; i < CLAIMED_INSTRUCTIONS; ++i) {
            const PGM_BIT_ARRAY* bits = element->instr(i);
            const unsigned opcode = bits ? bits->get_data_in_dword(0, std::min(10u, bits->n_bits())) : NO_INSTRUCTION;
            if (opcode != NO_INSTRUCTION)
                opcodes.push_back(opcode);
        }
        any = true;
        break;
    }
    // Nine claims, or as many as were found when fewer.
    if (any && !lock(opcodes.data(), std::min(9u, unsigned(opcodes.size())), TAPX_PACK_QUEUE)) {
        unlock(true);
        return false;
    }
    bool ok = any && m_n_open && pgme_cpld_lock_opens(m_open_ids, m_n_open);
    if (ok)
        m_locked.assign(m_open_ids, m_open_ids + m_n_open);
    if (ok && !delay(ISP_ENTRY_WAIT_US, m_open_ids[0])) {
        pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR("Unable to delay"));
        ok = false;
    }
    const unsigned n = n_active(ALL, false, false, ALL);
    ok = ok && read_id_code(ALL, true, true) == n;
    ok = ok && read_silicon_id(ALL) == n;
    return unlock_all(ok);
}

unsigned PGME_KEDRA_ALGORITHM::read_silicon_id(unsigned index)
{
    std::vector<unsigned> ids(m_device_chain->size(), 0);
    unsigned count = 0;
    bool ok = enable_isp(m_open_ids, ISC_PROGRAM, index);
    for (unsigned a = 0; ok && a < 2; ++a) {
        ok = set_address(a, m_open_ids, ALL);
        std::vector<PGM_BIT_ARRAY> regs = registers(READ_BITS, false, [](const PGM_CHAIN_ELEMENT*, PGM_BIT_ARRAY&) {});
        ok = ok && load_instruction(INSTR_SILICON_ID, IDLE_16, nullptr) &&
             m_jtag_chain->read_dr(capture_of(regs), false, 0, m_open_ids, 1) &&
             !posted_error(tapx_flush(m_open_ids[0]));
        for (size_t i = 0; ok && i < m_device_chain->size(); ++i) {
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (!m_op_mask[tap].active() || (index != ALL && tap != index))
                continue;
            if (!regs[i].get_bit(1)) {
                pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
                ok = false;
                break;
            }
            const unsigned byte = regs[i].get_data_in_dword(2, 8);
            ids[tap] = a == 0 ? byte << 8 : ids[tap] | byte;
        }
    }
    for (size_t i = 0; ok && i < m_device_chain->size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        if (!m_op_mask[tap].active() || (index != ALL && tap != index))
            continue;
        const PGMIO_PCF_FILE_INFO* record = pgme_kedra_record(element);
        const std::vector<unsigned> none;
        const std::vector<unsigned>& known = record ? record->get_kedra_silicon_ids() : none;
        if (std::find(known.begin(), known.end(), ids[tap]) == known.end()) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
            m_silicon_ids = ids;
            return 0;
        }
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), VORDAN::fmt_sprintf("0x%X", ids[tap])));
        ++count;
    }
    m_silicon_ids = ids;
    if (!ok || !disable_isp(m_open_ids, index))
        return 0;
    return count;
}

bool PGME_KEDRA_ALGORITHM::begin_step(unsigned index, unsigned operation, ISC_CONFIG_MODE mode,
                                      std::vector<TAPX_OPEN*>& handles, unsigned& bits)
{
    set_active_device(index, operation);
    handles.assign(std::max(1u, m_n_open), nullptr);
    unsigned slot = 0;
    if (!get_count_and_lock(handles.data(), bits, slot)) {
        unlock(true);
        return false;
    }
    return enable_isp(handles.data(), mode, index) || unlock_all(false);
}

bool PGME_KEDRA_ALGORITHM::erase(unsigned index)
{
    debug_line("erase");
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    std::vector<TAPX_OPEN*> handles;
    unsigned bits = 0;
    if (!begin_step(index, PGM_OP_ERASE | PGM_OP_PROGRAM, ISC_ERASE, handles, bits))
        return false;
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_ERASE("LORIX4/8/16"); },
                  [](int device) { return MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(device); });
    // Boot data: some device's file holds other than 0xFF in its first 64 KiB.
    bool boot_data = false;
    std::vector<unsigned char> boot(BOOT_BYTES);
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        copy_data(element, 0, boot.data(), BOOT_BYTES);
        if (!element->get_bitfield() || !all_ones_block(boot.data(), BOOT_BYTES)) {
            boot_data = true;
            break;
        }
    }
    const bool erase_blocks = cfg_is_on("erase_blocks", false);
    bool reenter = true, ok = true;
    for (unsigned s = 0; ok; ++s) {
        // Every device takes part in every sector it has; with "erase_blocks"
        // one that skipped a sector is back for the next. Taking one device
        // out keeps the others that asked for an erase, not only those that
        // program after it.
        set_active_device(index, PGM_OP_ERASE | PGM_OP_PROGRAM);
        bool last = true, needed = false;
        std::vector<const PGMIO_KEDRA_CONSTANTS*> constants(m_device_chain->size(), nullptr);
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
                continue;
            const PGMIO_PCF_FILE_INFO* record = pgme_kedra_record(element);
            const PGMIO_KEDRA_CONSTANTS* k = record ? record->get_kedra_constants(get_silicon_id(tap)) : nullptr;
            if (!k) {
                MSG_INTERNAL_ERROR::report("tree != NULL", "PGME", __FILE__, __LINE__);
                ok = false;
                break;
            }
            constants[tap] = k;
            const unsigned count = unsigned(std::max<int>(0, k->sector_count));
            last = last && s + 1 >= count;
            if (s >= count) {
                set_bypass_device(tap, ERASE_STEP);
                continue;
            }
            if (!erase_blocks) {
                needed = true;
                continue;
            }
            const size_t start = size_t(k->sectors[s]) * 2;
            const size_t end = s + 1 < count ? size_t(k->sectors[s + 1]) * 2 : pgme_kedra_array_bits(element) / 8;
            if (start >= end) {
                MSG_INTERNAL_ERROR::report("next_block > start_block", "PGME", __FILE__, __LINE__);
                ok = false;
                break;
            }
            std::vector<unsigned char> sector(end - start);
            copy_data(element, start, sector.data(), sector.size());
            if (element->get_bitfield() && all_ones_block(sector.data(), unsigned(sector.size())))
                set_bypass_device(tap, ERASE_STEP);
            else
                needed = true;
        }
        if (!ok)
            break;
        if (needed) {
            std::vector<PGM_BIT_ARRAY> regs =
                registers(ADDRESS_BITS, false, [&](const PGM_CHAIN_ELEMENT* element, PGM_BIT_ARRAY& r) {
                    const PGMIO_KEDRA_CONSTANTS* k = constants[element->get_tap_position()];
                    r.set_data_in_dword(0, ADDRESS_BITS, k->sectors[s]);
                    reenter = reenter && !boot_data && k->sectors[s] < k->boot_limit;
                });
            std::vector<TAPX_OPEN*> list(std::max(1u, m_n_open), nullptr);
            pgme_cpld_active_opens(*this, list.data());
            ok = load_instruction(INSTR_ERASE, 8, nullptr) &&
                 m_jtag_chain->load_dr(scan_of(regs), 0, list.data(), 3) &&
                 poll_status(ERASE_BUDGET_US, list.data(), reenter, ALL);
        }
        if (last)
            break;
    }
    set_active_device(index, PGM_OP_ERASE | PGM_OP_PROGRAM);
    ok = ok && disable_isp(handles.data(), index);
    return unlock_all(ok);
}

unsigned PGME_KEDRA_ALGORITHM::program(unsigned index)
{
    debug_line("program");
    std::vector<TAPX_OPEN*> handles;
    unsigned bits = 0;
    if (!begin_step(index, PGM_OP_PROGRAM, ISC_PROGRAM, handles, bits))
        return 0;
    const unsigned start = cfg_is_on("kedra_skip_bottom_boot_during_program", false) ? SKIP_BOOT_WORDS : 0;
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                       [](int device) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(device); });
    const char* cable = m_programmer ? m_programmer->get_tapx_hardware_name() : nullptr;
    const bool fixed_waits = (m_programmer && (m_programmer->get_tapx_feautures() & FEATURE_FIXED_WAITS)) ||
                             (cable && std::strncmp(cable, FIXED_WAIT_CABLE, std::strlen(FIXED_WAIT_CABLE)) == 0);
    const unsigned total = bits / 16;
    bool ok = true;
    std::vector<unsigned char> block(BLOCK_BYTES);
    for (unsigned a = start; ok && a < total; a += BLOCK_WORDS) {
        const unsigned n = 16 * (total - a) < 32776 ? 2 * (total - a) : BLOCK_BYTES;
        bool all_ones = true;
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
                continue;
            if (a >= pgme_kedra_array_bits(element) / 16) {
                set_bypass_device(tap, PGM_OP_PROGRAM);
                continue;
            }
            copy_data(element, size_t(a) * 2, block.data(), n);
            all_ones = all_ones && all_ones_block(block.data(), n);
        }
        if (!all_ones) {
            std::vector<PGM_BIT_ARRAY> ones =
                registers(READ_BITS, true, [](const PGM_CHAIN_ELEMENT*, PGM_BIT_ARRAY& r) { r.fill(true); });
            std::vector<TAPX_OPEN*> list(std::max(1u, m_n_open), nullptr);
            pgme_cpld_active_opens(*this, list.data());
            ok = load_instruction(m_read_instruction, NO_IDLE, nullptr) &&
                 m_jtag_chain->load_dr(scan_of(ones), 0, list.data(), 3) && set_address(a, list.data(), ALL) &&
                 load_instruction(INSTR_PROGRAM, NO_IDLE, nullptr);
            ok = ok && (fixed_waits ? program_with_delay(index, a, list.data())
                                    : program_with_polling(index, a, list.data()));
            if (m_programmer)
                m_programmer->set_percent_complete(unsigned(uint64_t(a + BLOCK_WORDS) * 100 / total));
        }
        if (m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    set_active_device(index, PGM_OP_PROGRAM);
    m_programmed = ok;
    ok = ok && disable_isp(handles.data(), index);
    if (!unlock_all(ok)) {
        m_programmed = false;
        return 0;
    }
    return n_active(PGM_OP_PROGRAM, false, false, ALL);
}

unsigned PGME_KEDRA_ALGORITHM::verify(unsigned index)
{
    std::vector<TAPX_OPEN*> handles;
    unsigned bits = 0;
    if (!begin_step(index, PGM_OP_VERIFY, ISC_READ, handles, bits))
        return 0;
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_VERIFY(""); },
                       [](int device) { return MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", device); });
    const unsigned total = bits / 16;
    const size_t n_elements = m_device_chain->size();
    // One block per element: what was read and what it should hold.
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, BLOCK_BYTES);
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, BLOCK_BYTES);
    bool ok = true;
    for (unsigned a = 0; ok && a < total; a += BLOCK_WORDS) {
        const unsigned n = 16 * (total - a) < 32776 ? 2 * (total - a) : BLOCK_BYTES;
        bool all_ones = true;
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= n_elements || !m_op_mask[tap].active())
                continue;
            if (a >= pgme_kedra_array_bits(element) / 16) {
                set_bypass_device(tap, PGM_OP_VERIFY);
                continue;
            }
            // Words past the device's data are expected erased; only whole
            // blocks of the device are read.
            copy_data(element, size_t(a) * 2, expected.ptr[tap], BLOCK_BYTES);
            all_ones = all_ones && all_ones_block(expected.ptr[tap], n);
            if (a == DONE_WORD && !m_op_mask[tap].get_flag(PGME_CPLD_FLAG_PROGRAM_PLANNED))
                expected.ptr[tap][1] &= static_cast<unsigned char>(~DONE_MASK);
        }
        if (!all_ones) {
            std::vector<TAPX_OPEN*> list(std::max(1u, m_n_open), nullptr);
            pgme_cpld_active_opens(*this, list.data());
            read.clear(*m_device_chain, m_op_mask);
            ok = set_address(a, list.data(), ALL) && load_instruction(m_read_instruction, IDLE_16, nullptr) &&
                 delay(READ_WAIT_US, list[0]) &&
                 m_jtag_chain->read_dr_loop(read.ptr.data(), READ_BITS, list.data(), BLOCK_WORDS, 2) &&
                 compare(read.ptr.data(), expected.ptr.data(), BLOCK_BYTES, false);
        }
        if (m_programmer)
            m_programmer->set_percent_complete(unsigned(uint64_t(a + BLOCK_WORDS) * 100 / total));
        if (m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    set_active_device(index, PGM_OP_VERIFY);
    ok = ok && disable_isp(handles.data(), index);
    if (!unlock_all(ok))
        return 0;
    return n_active(PGM_OP_VERIFY, false, false, ALL);
}

unsigned PGME_KEDRA_ALGORITHM::blank_check(unsigned index)
{
    std::vector<TAPX_OPEN*> handles;
    unsigned bits = 0;
    if (!begin_step(index, PGM_OP_BLANK_CHECK, ISC_READ, handles, bits))
        return 0;
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_BLANK_CHECK(); },
                       [](int device) { return MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(device); });
    const unsigned total = bits / 16;
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, BLOCK_BYTES);
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, BLOCK_BYTES, 0xFF);
    bool ok = set_address(0, handles.data(), ALL) && load_instruction(m_read_instruction, IDLE_16, nullptr) &&
              delay(READ_WAIT_US, handles[0]);
    for (unsigned k = 1; ok && (k - 1) * BLOCK_WORDS < total; ++k) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        read.clear(*m_device_chain, m_op_mask);
        ok = m_jtag_chain->read_dr_loop(read.ptr.data(), READ_BITS, handles.data(), BLOCK_WORDS, 2) &&
             compare(read.ptr.data(), expected.ptr.data(), BLOCK_BYTES, true);
        if (m_programmer)
            m_programmer->set_percent_complete(unsigned(uint64_t(k) * 204800 / total));
    }
    ok = ok && disable_isp(handles.data(), index);
    if (!unlock_all(ok))
        return 0;
    return n_active(PGM_OP_BLANK_CHECK, false, false, ALL);
}

unsigned PGME_KEDRA_ALGORITHM::exam(unsigned index)
{
    set_active_device(index, PGM_OP_EXAMINE);
    const size_t n_elements = m_device_chain->size();
    std::vector<std::vector<unsigned char>> images(n_elements);
    unsigned total = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= n_elements || !m_op_mask[tap].active())
            continue;
        const unsigned b = pgme_kedra_array_bits(element);
        if (b % 8) {
            MSG_INTERNAL_ERROR::report("(count % 8) == 0", "PGME", __FILE__, __LINE__);
            unlock(true);
            return 0;
        }
        images[tap].assign(b / 8, 0);
        total = std::max(total, b / 16);
    }
    PGME_CPLD_BUFFERS block(*m_device_chain, m_op_mask, BLOCK_BYTES);
    std::vector<TAPX_OPEN*> handles(std::max(1u, m_n_open), nullptr);
    unsigned bits = 0, slot = 0;
    if (!get_count_and_lock(handles.data(), bits, slot)) {
        unlock(true);
        return 0;
    }
    bool ok = enable_isp(handles.data(), ISC_READ, index);
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_EXAMINE(); },
                       [](int device) { return MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(device); });
    ok = ok && set_address(0, handles.data(), ALL) && load_instruction(m_read_instruction, IDLE_16, nullptr) &&
         delay(READ_WAIT_US, handles[0]);
    for (unsigned a = 0; ok && a < total; a += BLOCK_WORDS) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        block.clear(*m_device_chain, m_op_mask);
        ok = m_jtag_chain->read_dr_loop(block.ptr.data(), READ_BITS, handles.data(), BLOCK_WORDS, 2);
        for (size_t tap = 0; ok && tap < n_elements; ++tap) {
            // Only into the image, which only the active elements have: a
            // device smaller than the block ends there.
            const size_t at = size_t(a) * 2;
            if (block.ptr[tap] && at < images[tap].size())
                std::memcpy(images[tap].data() + at, block.ptr[tap],
                            std::min<size_t>(BLOCK_BYTES, images[tap].size() - at));
        }
        if (m_programmer)
            m_programmer->set_percent_complete(unsigned(uint64_t(a + BLOCK_WORDS) * 100 / total));
    }
    ok = ok && disable_isp(handles.data(), index);
    ok = release_lock() && ok;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!ok || tap >= n_elements || !m_op_mask[tap].active())
            continue;
        // The done bit reads back as a file has it; an image too small to
        // hold the done word cannot be examined.
        if (images[tap].size() <= DONE_WORD * 2 + 1) {
            MSG_INTERNAL_ERROR::report("data_ptr != NULL", "PGME", __FILE__, __LINE__);
            ok = false;
            break;
        }
        images[tap][DONE_WORD * 2 + 1] |= DONE_MASK;
        auto* data = new PGMIO_BITFIELD("Programmer", 0);
        data->set_data(images[tap].data(), unsigned(images[tap].size() * 8));
        element->set_bitfield(data);
    }
    if (!ok) {
        unlock(true);
        return 0;
    }
    return n_active(PGM_OP_EXAMINE, false, false, ALL);
}

bool PGME_KEDRA_ALGORITHM::end(unsigned index)
{
    debug_line("end");
    set_active_device(index, ALL);
    std::vector<TAPX_OPEN*> handles(std::max(1u, m_n_open), nullptr);
    unsigned bits = 0, slot = 0;
    // No device left to finish: only the close. A device that cannot be
    // locked fails end.
    if (!get_count_and_lock(handles.data(), bits, slot)) {
        bool any = false;
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
            any = any || (element->get_tap_position() < m_device_chain->size() &&
                          m_op_mask[element->get_tap_position()].active());
        return unlock(true) && !any;
    }
    bool ok = enable_isp(handles.data(), ISC_PROGRAM, index);
    bool leave = ok;
    bool initiate = false;
    if (ok && m_programmed) {
        set_active_device(index, PGM_OP_PROGRAM);
        std::vector<TAPX_OPEN*> list(std::max(1u, m_n_open), nullptr);
        pgme_cpld_active_opens(*this, list.data());
        std::vector<PGM_BIT_ARRAY> words =
            registers(WORD_BITS, false, [&initiate](const PGM_CHAIN_ELEMENT* element, PGM_BIT_ARRAY& r) {
                copy_data(element, DONE_WORD * 2, r.set_data(), 2);
                r.set_data()[1] &= static_cast<unsigned char>(~DONE_MASK);
                initiate = initiate || element->get_initiate_configuration_option();
            });
        ok = list[0] && set_address(DONE_WORD, list.data(), ALL) && load_instruction(INSTR_PROGRAM, NO_IDLE, nullptr) &&
             m_jtag_chain->load_dr(scan_of(words), 0, list.data(), 3) &&
             poll_status(DONE_BUDGET_US, list.data(), false, ALL);
        // A failed done word leaves the devices in ISP.
        leave = ok;
        set_active_device(index, ALL);
    }
    if (leave) {
        ok = disable_isp(handles.data(), index);
        if (ok && initiate)
            ok = load_instruction(INSTR_START_CONFIG, IDLE_16, nullptr) &&
                 !posted_error(tapx_run_test_idle(handles[0], START_CONFIG_CLOCKS));
    }
    ok = release_lock() && ok;
    return unlock(true) && ok;
}
