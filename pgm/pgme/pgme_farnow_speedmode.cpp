// PGME_FARNOW_ALGORITHM: speed mode. Each device is configured with its
// speed-mode design, whose programming core (hub node 24) writes the flash
// blocks from inside the running device while the host only streams whole
// units of 2^D words to it and keeps its M memories full.
#include "pgme_farnow_algorithm.h"

#include "pgme_farnow_internal.h"

#include "hub_api.h"
#include "japi.h"
#include "japi_engine.h"
#include "pgme_entry.h"
#include "pgme_flash_names.h"
#include "pgme_pfl_algorithm.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "sup_thr.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace pgme_farnow;

namespace {

void internal_error(const char* text, int line) { MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line); }

constexpr unsigned OP_ANY_CHECK = 0x07;
// Bit 0 of the load's result flags: the SRAM configuration had to clear the
// device's done bits first.
constexpr unsigned LOAD_CLEARED_DONE_BITS = 0x1;

// The programming core's node and its instructions.
constexpr unsigned CORE_NODE_TYPE = 24;
constexpr unsigned IP_ADDRESS = 1, IP_DATA = 2, IP_STATUS = 3, IP_INFO = 4, IP_OPERATION = 5, IP_WAIT = 6;
constexpr unsigned IP_START = 10;
// Idle clocks between the start of an exchange and its operation.
constexpr unsigned IP_START_CLOCKS = 50;
// The operation register: bit 0 erase, 1 blank check, 2 program, 3 verify.
constexpr unsigned IP_OP_BITS = 4;
constexpr unsigned IP_ERASE = 1, IP_BLANK = 2, IP_PROGRAM = 4, IP_VERIFY = 8;
// The depth exponent and the completed count share 20 bits of the status.
constexpr unsigned IP_COUNT_BITS = 20;
// A status read that fails (or makes no sense) is read again this often
// before the slot fails.
constexpr unsigned IP_STATUS_RETRIES = 3;
// Wait requests in a row before the slot fails; each is three rounds of a
// host sleep (ms) and idle clocks.
constexpr unsigned IP_MAX_WAITS = 100;
constexpr unsigned IP_WAIT_ROUNDS = 3;
constexpr unsigned IP_WAIT_MS = 2;
constexpr unsigned IP_WAIT_CLOCKS = 20000;
constexpr unsigned IP_ATTEMPTS = 3;

void put_lsb_first(std::vector<unsigned char>& bits, unsigned length, unsigned value)
{
    bits.assign((length + 7) / 8, 0);
    for (unsigned i = 0; i < length && i < 32; ++i)
        if ((value >> i) & 1)
            bits[i / 8] = static_cast<unsigned char>(bits[i / 8] | (1u << (i % 8)));
}

// The node and hub opened by JAPI::open_sld_node, released in reverse; both
// are closed whatever the server says. False when it refused the unlock or a
// close (the first refusal is posted).
bool close_node(SLD_HUB* hub, SLD_NODE* node)
{
    const SLD_ERROR e = pgme_close_sld_handles(node, true, &hub, 1);
    pgme_decode_sld_error(e);
    return e == SLD_OK;
}

} // namespace

bool PGME_FARNOW_ALGORITHM::check_speedmode()
{
    if (m_is_ekp || m_real_time_isp || m_clamp_in_use || !m_engine || m_data.empty())
        return false;
    if (check_active(PGM_OP_EXAMINE, ALL, 0, LAST_FLASH_BLOCK))
        return false;
    if (!cfg_is_on("PGM_TALVI_POF_SPEEDMODE", true))
        return false;
    // An erase alone goes the page path.
    if (check_active(PGM_OP_ERASE, ALL, 0, LAST_FLASH_BLOCK) && !check_active(OP_ANY_CHECK, ALL, 0, LAST_FLASH_BLOCK))
        return false;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!m_engine->is_possible_active(i))
            continue;
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        std::string path;
        if (!element->get_pof_speedmode_image(element->get_device(), path))
            return false;
    }
    return true;
}

bool PGME_FARNOW_ALGORITHM::open_engine_device(unsigned index)
{
    const PGM_DEVICE* dev = (*m_device_chain)[index]->get_device();
    m_engine->setup_element(index, dev ? dev->get_user_family_type() : FAMILY_TALVI, 0);
    return !pgme_posted_error(m_engine->open_tapx_devices(index));
}

bool PGME_FARNOW_ALGORITHM::enter_mode_n_dsm(unsigned index, PGM_INSTR_NAME instruction, bool dsm_clear,
                                             bool dsm_program, bool)
{
    if (instruction != I_BGP_ENABLE && instruction != I_ENABLE_ISP) {
        internal_error("instr == BGP_ENABLE || instr == ENABLE_ISP", __LINE__);
        return false;
    }
    // The device this is about takes part, whatever an earlier step left.
    set_active(index, true);
    m_engine->reset(ALL);
    set_japi_instruction(instruction, index);
    bool ok = send_instruction_flushed(ERASE_US);
    if (dsm_clear) {
        pgme_debug_line("QX IP: DSM_CLEAR device %d", int(index + 1));
        ok = fullchip_erase(true, false, index);
    }
    if (dsm_program) {
        pgme_debug_line("QX IP: DSM_PROGRAM device %d", int(index + 1));
        ok = ok && program(index, ICB_BLOCK, ICB_BLOCK) && program_done_bit(0) && program_done_bit(1);
    }
    if (ok) {
        m_engine->reset(ALL);
        set_japi_instruction(instruction == I_BGP_ENABLE ? I_BGP_EXIT : I_EXIT_ISP, index);
        ok = send_instruction_flushed();
    }
    const bool closed = !pgme_posted_error(m_engine->close_tapx_devices(index));
    return ok && closed;
}

bool PGME_FARNOW_ALGORITHM::speedmode(unsigned device)
{
    if (m_is_ekp || !m_engine || m_data.size() != m_device_chain->size()) {
        internal_error("!m_is_ekp", __LINE__);
        return false;
    }
    // The load below opens the device afresh: a refused release of the
    // engine's opens fails the pass (posted).
    if (pgme_posted_error(m_engine->close_tapx_devices(ALL)))
        return false;
    for (unsigned i = 0; i < m_device_chain->size(); ++i)
        set_active(i, false);
    // The loads report their progress here; the core's work sets the
    // programmer's own.
    unsigned load_progress = 0;
    bool ok = true;
    for (unsigned i = 0; ok && i < m_device_chain->size(); ++i) {
        if (!selected(i, device) || n_active(ALL, false, false, i) == 0)
            continue;
        set_active(i, true);
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        std::string path;
        if (!element->get_pof_speedmode_image(element->get_device(), path)) {
            internal_error("PGM_CHAIN_ELEMENT::get_pof_speedmode_image(element->get_device(), filepath)", __LINE__);
            return false;
        }
        unsigned flags = 0;
        if (!pgme_program_device_in_chain(m_hardware_id, i, path.c_str(), &load_progress, ALL, &flags, true) ||
            user_stop())
            return false;

        SLD_HUB* hub = nullptr;
        SLD_NODE* node = nullptr;
        const bool found = JAPI::open_sld_node(m_chain, hub, node, i, unsigned(m_device_chain->size()),
                                               CORE_NODE_TYPE, true, true, nullptr, nullptr) == 0;
        pgme_debug_line("QX IP: Device %d: First detection %d ", int(i + 1), int(found));
        const bool closed = close_node(hub, node);
        if (!found || !closed || user_stop() || !open_engine_device(i))
            return false;

        BLOCK_RECORD& r = m_data[i];
        if ((flags & LOAD_CLEARED_DONE_BITS) && !(r.block_op_mask[ICB_BLOCK] & OP_PROGRAM) &&
            check_active(OP_PROGRAM, i, 0, LAST_FLASH_BLOCK)) {
            pgme_post_msg(MSG_PGME::W::ENFORCE_FULLCHIP_OPERATION(int(i + 1)));
            for (unsigned slot = 0; slot <= LAST_FLASH_BLOCK; ++slot)
                r.block_op_mask[slot] |= OP_PROGRAM_OR_ERASE;
        }

        // From the background entry on, every failure goes through the
        // restart below, and fails the pass.
        bool written = false;
        bool released = true;
        if (enter_mode_n_dsm(i, I_BGP_ENABLE, (r.block_op_mask[ICB_BLOCK] & OP_PROGRAM_OR_ERASE) != 0,
                             (r.block_op_mask[ICB_BLOCK] & OP_PROGRAM) != 0, false) &&
            !user_stop()) {
            hub = nullptr;
            node = nullptr;
            const bool again = JAPI::open_sld_node(m_chain, hub, node, i, unsigned(m_device_chain->size()),
                                                   CORE_NODE_TYPE, true, true, nullptr, nullptr) == 0;
            pgme_debug_line("QX IP: Device %d: Second detection %d", int(i + 1), int(again));
            unsigned count = 0, depth = 0;
            if (again && sld_node_access_ir(node, IP_START, nullptr, 0) == 0 && read_ip_info(node, &count, &depth)) {
                pgme_debug_line("QX IP: Device %d: Memory Count %d, Memory Depth %d", int(i + 1), int(count),
                                int(1u << depth));
                written = speedmode_blocks(node, i, count, depth);
            }
            // A refused release fails the pass, but takes nothing written
            // back: the restart below clears only an ICB left half-written.
            released = close_node(hub, node);
        }

        // The restart leaves programming mode; an ICB whose blocks were not
        // all written is cleared so that no half-written image boots.
        const bool restarted =
            open_engine_device(i) &&
            enter_mode_n_dsm(i, I_ENABLE_ISP, (r.block_op_mask[ICB_BLOCK] & OP_PROGRAM) && !written, false, true);
        set_active(i, false);
        ok = written && released && restarted && !user_stop();
    }
    return ok;
}

bool PGME_FARNOW_ALGORITHM::speedmode_blocks(SLD_NODE* node, unsigned index, unsigned count, unsigned depth)
{
    const BLOCK_RECORD& r = m_data[index];
    uint64_t device_bytes = 0;
    for (unsigned slot = 0; slot <= LAST_FLASH_BLOCK; ++slot)
        device_bytes += r.block_byte_size[slot];
    // A device without bytes has no share of the progress to divide.
    const auto percent_base = [&](unsigned slot) {
        return device_bytes ? unsigned(uint64_t(r.block_start_addr[slot]) * 100 / device_bytes) : 0u;
    };
    const bool whole = (r.block_op_mask[ICB_BLOCK] & OP_PROGRAM_OR_ERASE) != 0;
    for (unsigned slot = FIRST_FLASH_BLOCK; slot <= LAST_FLASH_BLOCK; ++slot) {
        if (r.block_byte_size[slot] == 0)
            continue;
        const unsigned mask = r.block_op_mask[slot];
        // A device whose DSM was cleared was erased as a whole.
        unsigned operation = ((mask & OP_PROGRAM_OR_ERASE) && !whole ? IP_ERASE : 0) |
                             (mask & OP_BLANK_CHECK ? IP_BLANK : 0) | (mask & OP_PROGRAM ? IP_PROGRAM : 0) |
                             (mask & OP_PROGRAM_OR_VERIFY ? IP_VERIFY : 0);
        if (operation == 0)
            continue;
        bool done = false;
        for (unsigned attempt = 0; !done && attempt < IP_ATTEMPTS; ++attempt) {
            pgme_debug_line("QX IP: Device %d: Block %d operation e%d b%d p%d v%d - retry %d", int(index + 1),
                            int(slot), int((operation & IP_ERASE) != 0), int((operation & IP_BLANK) != 0),
                            int((operation & IP_PROGRAM) != 0), int((operation & IP_VERIFY) != 0), int(attempt));
            done = ip_access_flash(node, index, slot, count, depth, unsigned(device_bytes / 4), percent_base(slot),
                                   operation);
            // Words half-programmed by a failed attempt come back only
            // through an erase.
            if (!done && attempt == 0 && (operation & IP_PROGRAM))
                operation |= IP_ERASE;
        }
        if (!done || user_stop())
            return false;
    }
    return true;
}

bool PGME_FARNOW_ALGORITHM::ip_access_flash(SLD_NODE* node, unsigned index, unsigned slot, unsigned count,
                                            unsigned depth, unsigned device_words, unsigned percent_base,
                                            unsigned operation)
{
    if (index >= m_device_chain->size() || index >= m_data.size()) {
        internal_error("element != NULL", __LINE__);
        return false;
    }
    if (operation & 0xF0) {
        internal_error("(operation & 0xF0) == 0", __LINE__);
        return false;
    }
    if ((operation & 0x0F) == 0) {
        internal_error("(operation & 0x0F) != 0", __LINE__);
        return false;
    }
    if (slot < FIRST_FLASH_BLOCK || slot > LAST_FLASH_BLOCK) {
        internal_error("block_index > 0 && block_index <= DWORD(PGM_FLASH_BLOCK_CFM0)", __LINE__);
        return false;
    }
    const unsigned bytes = m_data[index].block_byte_size[slot];
    if (bytes == 0 || bytes % 4 != 0) {
        internal_error("BLOCK_BYTE_SIZE > 0 && ((BLOCK_BYTE_SIZE % 4) == 0)", __LINE__);
        return false;
    }
    const unsigned unit_words = 1u << depth;
    if ((bytes / 4) % unit_words != 0) {
        internal_error("(BLOCK_UINT_SIZE % MEMORY_UINT_SIZE) == 0", __LINE__);
        return false;
    }
    const unsigned units = bytes / 4 / unit_words;
    const unsigned device_units = device_words / unit_words;
    const bool with_data = (operation & (IP_PROGRAM | IP_VERIFY)) != 0;
    const bool zeros = with_data && enable_zeros_programming();
    const unsigned data_bits = with_data ? 32 * unit_words : 1;

    std::vector<unsigned char> reg;
    put_lsb_first(reg, IP_OP_BITS, operation);
    if (sld_node_access_ir(node, IP_START, nullptr, 0) || sld_node_rti(node, IP_START_CLOCKS) ||
        sld_node_access_ir(node, IP_OPERATION, nullptr, 0) || sld_node_access_dr(node, IP_OP_BITS, reg.data(), nullptr, 0))
        return false;

    std::vector<unsigned char> data(with_data ? 4 * unit_words : 1, 0);
    unsigned address = m_data[index].block_start_addr[slot] / 4;
    unsigned sent = 0, retries = 0, waits = 0;
    for (;;) {
        unsigned completed = 0;
        if (!read_ip_status(node, &completed, count, IP_COUNT_BITS - depth) || completed > sent ||
            sent - completed > count) {
            pgme_debug_line("QX IP: Device %d status fail iteration %d", int(index + 1), int(retries));
            if (retries == IP_STATUS_RETRIES)
                return false;
            ++retries;
            continue;
        }
        if (completed == units && sent == units)
            return true;
        if (sent < units && sent - completed < count) {
            const unsigned n = std::min(completed + count - sent, units - sent);
            bool scanned = true;
            for (unsigned k = 0; scanned && k < n; ++k) {
                if (with_data && !zeros) {
                    unsigned char spare[4];
                    for (unsigned w = 0; w < unit_words; ++w)
                        std::memcpy(&data[4 * w], image_at(index, 4 * (address + w), spare), 4);
                }
                put_lsb_first(reg, ADDRESS_BITS, address);
                scanned = sld_node_access_ir(node, IP_ADDRESS, nullptr, 0) == 0 &&
                          sld_node_access_dr(node, ADDRESS_BITS, reg.data(), nullptr, 0) == 0 &&
                          sld_node_access_ir(node, IP_DATA, nullptr, 0) == 0 &&
                          sld_node_access_dr(node, data_bits, data.data(), nullptr, 0) == 0 &&
                          sld_node_rti(node, 32 * unit_words) == 0;
                address += unit_words;
                ++sent;
            }
            if (device_units)
                set_progress(unsigned(uint64_t(sent) * 100 / device_units) + percent_base);
            waits = retries = 0;
            if (!scanned)
                return false;
            continue;
        }
        if (++waits > IP_MAX_WAITS)
            return false;
        if (sld_node_access_ir(node, IP_WAIT, nullptr, 0) || sld_node_flush(node))
            return false;
        for (unsigned round = 0; round < IP_WAIT_ROUNDS; ++round) {
            thr_msleep(IP_WAIT_MS);
            if (sld_node_rti(node, IP_WAIT_CLOCKS) || sld_node_flush(node))
                return false;
        }
    }
}

bool PGME_FARNOW_ALGORITHM::read_ip_info(SLD_NODE* node, unsigned* count, unsigned* depth)
{
    unsigned char info[4] = {};
    if (sld_node_access_ir(node, IP_INFO, nullptr, 0) || sld_node_access_dr(node, 32, nullptr, info, 0) ||
        sld_node_flush(node))
        return false;
    *count = info[0];
    *depth = info[1];
    // A core without memories would never complete a unit; a depth above 20
    // leaves no bits for the completed count.
    return *count != 0 && *depth <= IP_COUNT_BITS;
}

bool PGME_FARNOW_ALGORITHM::read_ip_status(SLD_NODE* node, unsigned* completed, unsigned count, unsigned width)
{
    const unsigned bits = 3 * count + width;
    std::vector<unsigned char> status((bits + 7) / 8 + 1);
    if (sld_node_access_ir(node, IP_STATUS, nullptr, 0) ||
        sld_node_access_dr(node, bits, nullptr, status.data(), 0) || sld_node_flush(node))
        return false;
    const auto bit = [&](unsigned i) { return (status[i / 8] >> (i % 8)) & 1u; };
    bool ok = true;
    for (unsigned m = 0; m < count; ++m) {
        const unsigned memory_status = bit(3 * m) | bit(3 * m + 1) << 1 | bit(3 * m + 2) << 2;
        if (memory_status & 4) {
            pgme_debug_line("QX IP status at memory index %d fail: %d", int(m), int(memory_status));
            ok = false;
        }
    }
    if (!ok)
        return false;
    unsigned value = 0;
    for (unsigned i = 0; i < width && i < 32; ++i)
        value |= bit(3 * count + i) << i;
    *completed = value;
    return true;
}
