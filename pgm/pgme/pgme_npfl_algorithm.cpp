// NAND flash behind the NAND flash-loader bridge, driven command by command.
#include "pgme_npfl_algorithm.h"

#include "pgme_npfl_internal.h"

#include "devdb.h"
#include "pgm_device_index.h"
#include "pgm_pcf_container.h"
#include "pgme_msgs.h"
#include "pgme_pfl_algorithm.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_thr.h"

#include <cstring>

using namespace npfl_detail;

namespace {

// Finds the flash-loader node through the hub API and drives the NAND behind it by single command,
// address and data scans. init runs discover, which opens the hub and node and reads the loader's
// info word, then resets the flash, takes its geometry from the silicon id and, on large-page
// parts, sets the ECC feature. end leaves the loader, unlocks and closes the handles, and must run
// before another init. Node scans report through link, which latches the first failure in
// m_link_failed, and the last node instruction is cached so that repeats are not shifted again.
constexpr unsigned NPFL_MANUFACTURER_ID = 110;
constexpr unsigned NPFL_NODE_ID = 12;
constexpr unsigned NPFL_OLD_NODE_ID = 7;
// Node instructions reach the node with its address (1) above its four
// instruction bits.
constexpr unsigned NPFL_IR_ADDRESS_BIT = 0x10;
// Limits of the polling loop in get_pfl_info.
constexpr uint64_t ACCESS_TIMEOUT_SEC = 60;
constexpr unsigned ACCESS_POLL_MS = 500;
// The generic flash records whose PCF information lists the NAND parts of
// a density: record n holds 0x100000 << (n - 727) bits.
constexpr unsigned FIRST_NAND_RECORD = 730;
constexpr unsigned LAST_NAND_RECORD = 737;
// Record 730 gives 0x100000 << 3 = 0x800000 bits, and record 737 gives 0x100000 << 10 = 0x40000000
// bits.
constexpr unsigned RECORD_DENSITY_BASE = 727;
// User-INI switch that turns the ECC on.
constexpr unsigned UINI_NPFL_ECC = 85;
// Read-to-data delay (us) of large-page NAND with and without the array ECC.
constexpr unsigned READ_DELAY_ECC_US = 70;
constexpr unsigned READ_DELAY_US = 25;
constexpr unsigned SMALL_PAGE_READ_DELAY_US = 15;

} // namespace

// These statics are shared by all objects of the class. discover writes the version and init sets
// the other values again on each run, so the initial values hold only until the first init.
unsigned PGME_NPFL_ALGORITHM::NPFL_IP_VERSION = 0;
bool PGME_NPFL_ALGORITHM::PGME_NPFL_FULL_CHIP_ERASE = false;
bool PGME_NPFL_ALGORITHM::PGME_NPFL_DISABLE_ECC = true;
unsigned PGME_NPFL_ALGORITHM::PGME_NPFL_MICRON_READ_DR_DELAY_US = READ_DELAY_US;
bool PGME_NPFL_ALGORITHM::PGME_NPFL_DISABLE_VERIFY_WITH_HEADER = true;
bool PGME_NPFL_ALGORITHM::PGME_NPFL_EXTENDED_DEBUG = false;

PGME_NPFL_ALGORITHM::PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                         TAPX_CHAIN* tapx_chain, unsigned pid)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "NPFL", "NPFL programming algorithm",
                          "1.0", false),
      m_tapx_pid(pid)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

// Closes the handles only; the leave instruction is shifted in end.
PGME_NPFL_ALGORITHM::~PGME_NPFL_ALGORITHM()
{
    close_node();
}

// --- Node access

SLD_ERROR PGME_NPFL_ALGORITHM::pfl_node_access_ir(SLD_NODE* node, unsigned value, unsigned* capture, unsigned flags)
{
    // The idle clock follows only a successful access, so e keeps the first error. link posts and
    // latches it, which leaves callers with nothing to do but test the result.
    SLD_ERROR e = sld_node_access_ir(node, value, capture, flags);
    if (e == SLD_OK)
        e = sld_node_rti(node, 1);
    link(e);
    return e;
}

SLD_ERROR PGME_NPFL_ALGORITHM::pfl_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write,
                                                  unsigned char* read, unsigned flags)
{
    SLD_ERROR e = sld_node_access_dr(node, bits, write, read, flags);
    if (e == SLD_OK)
        e = sld_node_rti(node, 1);
    link(e);
    return e;
}

// Skips the IR shift when the code is the one last shifted, so a run of data scans under one
// instruction costs a single shift. Code that shifts an instruction by another route must update
// m_last_ip_instruction itself, as end does.
bool PGME_NPFL_ALGORITHM::shift_ip_instruction(SLD_NODE* node, unsigned code)
{
    if (code == m_last_ip_instruction)
        return true;
    m_last_ip_instruction = code;
    // The address bit goes above the four instruction bits: code 3 is shifted as 0x13.
    return pfl_node_access_ir(node, code | NPFL_IR_ADDRESS_BIT, nullptr, 0) == SLD_OK;
}

bool PGME_NPFL_ALGORITHM::sld_delay(SLD_NODE* node, unsigned us)
{
    return link(sld_node_delay(node, us));
}

void PGME_NPFL_ALGORITHM::decode_sld_error(SLD_ERROR code) const
{
    // The false makes a server failure read as a device that does not respond, not as an
    // unreadable chain.
    pgme_decode_hub_error(code, false);
}

// Turns a hub-API result into a bool. Only the first failure since init posts a message, so a
// broken link does not repeat its error for each following scan; init clears the latch.
bool PGME_NPFL_ALGORITHM::link(SLD_ERROR code)
{
    if (code == SLD_OK)
        return true;
    if (!m_link_failed)
        decode_sld_error(code);
    m_link_failed = true;
    return false;
}

bool PGME_NPFL_ALGORITHM::scan_word(SLD_NODE* node, unsigned value)
{
    // Low byte first, and m_bus_width bits are shifted: 0x1234 becomes {0x34, 0x12}, of which an
    // 8-bit bus sends only 0x34. The width must not exceed the 16 bits held here.
    const unsigned char bytes[2] = {(unsigned char)value, (unsigned char)(value >> 8)};
    return pfl_node_access_dr(node, m_bus_width, bytes, nullptr, 0) == SLD_OK;
}

// --- NAND primitives

void PGME_NPFL_ALGORITHM::nand_address_cycle_definition(unsigned block, unsigned page, unsigned column)
{
    // Large page: the row is the page in six bits with the block above it, so page must be below
    // 64, and the two row cycles carry block numbers up to 1023. Block 5, page 3, column 0x800
    // gives 0x00, 0x08, 0x43, 0x01.
    if (!m_small_page) {
        m_address_cycles[0] = column & 0xFF;
        m_address_cycles[1] = (column >> 8) & 0xFF;
        m_address_cycles[2] = (page | block << 6) & 0xFF;
        m_address_cycles[3] = (block >> 2) & 0xFF;
    } else {
        // Small page: one column cycle, then a row with the page in five bits, so page must be
        // below 32. Block 9, page 3 gives row cycles 0x23, 0x01, 0x00. Column bits above the low
        // eight are dropped; the command in nand_flash_read selects the half instead.
        m_address_cycles[0] = column & 0xFF;
        m_address_cycles[1] = (page | block << 5) & 0xFF;
        m_address_cycles[2] = (block >> 3) & 0xFF;
        m_address_cycles[3] = (block >> 11) & 0xFF;
    }
}

bool PGME_NPFL_ALGORITHM::shift_flash_command_instruction(SLD_NODE* node, unsigned command)
{
    // The command is scanned at the full bus width, so on a 16-bit bus its upper byte goes out as
    // zero.
    return shift_ip_instruction(node, NPFL_IP_COMMAND) && scan_word(node, command);
}

// Sends cycles stored earlier by nand_address_cycle_definition, which must therefore run first for
// the wanted location.
bool PGME_NPFL_ALGORITHM::shift_flash_address_value(SLD_NODE* node, unsigned cycles)
{
    // Rejected before anything is shifted.
    if (cycles == 0 || cycles > 4) {
        internal_error("address_cycle > 0 && address_cycle <= 4", __LINE__);
        return false;
    }
    if (!shift_ip_instruction(node, NPFL_IP_ADDRESS))
        return false;
    // Fewer than four cycles are the row address only.
    const unsigned first = cycles == 4 ? 0 : m_small_page ? 1 : 2;
    // The row starts at index 1 on small-page parts and index 2 on large-page parts. Three cycles
    // on small page send entries 1 to 3; two cycles on large page send entries 2 and 3. The i < 4
    // test keeps the loop inside the array.
    for (unsigned i = first; i < first + cycles && i < 4; ++i)
        if (!scan_word(node, m_address_cycles[i]))
            return false;
    return true;
}

// Sends one address cycle given by the caller and leaves m_address_cycles alone; used for the id
// read and the feature setting.
bool PGME_NPFL_ALGORITHM::shift_flash_address_byte_value(SLD_NODE* node, unsigned value)
{
    return shift_ip_instruction(node, NPFL_IP_ADDRESS) && scan_word(node, value);
}

bool PGME_NPFL_ALGORITHM::read_back_flash_byte_data(SLD_NODE* node, unsigned& word)
{
    unsigned char bytes[4] = {};
    bool ok = shift_ip_instruction(node, NPFL_IP_READ) &&
              pfl_node_access_dr(node, m_bus_width, nullptr, bytes, 0) == SLD_OK;
    // The flush stands first in the expression so that it runs even after a failed scan, and the
    // bytes are decoded only after it. word is meaningful only when the result is true.
    ok = link(sld_node_flush(node)) && ok;
    word = extract_bit_info(0, bytes);
    return ok;
}

// Joins count bus words with the first one read in the highest position: 0x1234 then 0x5678 on a
// 16-bit bus give 0x12345678. The result has 32 bits, which is four words of 8 bits or two of 16.
bool PGME_NPFL_ALGORITHM::read_back_flash_data(SLD_NODE* node, unsigned count, unsigned& value)
{
    if (count == 0 || count > 4) {
        internal_error("count > 0 && count <= 4", __LINE__);
        return false;
    }
    value = 0;
    for (unsigned i = 1; i <= count; ++i) {
        unsigned word = 0;
        if (!read_back_flash_byte_data(node, word))
            return false;
        value |= word << ((count - i) * m_bus_width);
    }
    return true;
}

// Keeps only the low byte of each word whatever the bus width, first byte highest: 0x12 then 0x34
// give 0x1234. read_silicon_id depends on this order to split the id.
bool PGME_NPFL_ALGORITHM::read_back_flash_byte_data_only(SLD_NODE* node, unsigned count, unsigned& value)
{
    value = 0;
    for (unsigned i = 1; i <= count; ++i) {
        unsigned word = 0;
        if (!read_back_flash_byte_data(node, word))
            return false;
        value |= (word & 0xFF) << ((count - i) * 8);
    }
    return true;
}

// The waits on both sides of the command are in microseconds; a failed step skips the rest.
bool PGME_NPFL_ALGORITHM::reset_nflash()
{
    return sld_delay(m_node, 100) && shift_flash_command_instruction(m_node, 0xFF) && sld_delay(m_node, 1000);
}

bool PGME_NPFL_ALGORITHM::nand_flash_read(SLD_NODE* node, bool second_half, bool spare, bool no_address)
{
    // Large-page parts use one read command and ignore both flags, since their two column cycles
    // reach the whole page. On small-page parts second_half wins over spare.
    const unsigned command = !m_small_page ? 0x00 : second_half ? 0x01 : spare ? 0x50 : 0x00;
    if (!shift_flash_command_instruction(node, command))
        return false;
    // Only the command is sent here, with no address and no wait for the array.
    if (no_address)
        return true;
    if (!shift_flash_address_value(node, 4))
        return false;
    if (m_small_page)
        return sld_delay(node, SMALL_PAGE_READ_DELAY_US);
    // Large-page parts need this second command after the address to start the array read. The
    // delay must cover that read, which takes longer when the array ECC is on; init picks the
    // value.
    return shift_flash_command_instruction(node, 0x30) && sld_delay(node, PGME_NPFL_MICRON_READ_DR_DELAY_US);
}

// Takes m_bus_width bits starting at bit offset, lowest bit first. From {0x34, 0x12}, offset 8 on
// an 8-bit bus gives 0x12 and offset 0 on a 16-bit bus gives 0x1234. A null buffer gives 0.
unsigned PGME_NPFL_ALGORITHM::extract_bit_info(unsigned offset, const unsigned char* bytes) const
{
    if (!bytes)
        return 0;
    unsigned v = 0;
    for (unsigned i = 0; i < m_bus_width; ++i)
        v |= unsigned((bytes[(offset + i) / 8] >> ((offset + i) % 8)) & 1) << i;
    return v;
}

// Reads the loader's info word, and with wait set repeats the read until the loader reports that
// flash access is granted. The return value reflects the last read only, so an earlier failed poll
// does not by itself fail the call.
bool PGME_NPFL_ALGORITHM::get_pfl_info(SLD_NODE* node, uint32_t& info, bool wait)
{
    const uint64_t start = now_sec();
    for (;;) {
        unsigned char bytes[4] = {};
        bool ok = shift_ip_instruction(node, NPFL_IP_INFO) &&
                  pfl_node_access_dr(node, NPFL_INFO_REGISTER::BITS, nullptr, bytes, 0) == SLD_OK;
        ok = link(sld_node_flush(node)) && ok;
        // Seventeen bits are kept, low byte first; bit 16 comes from bit 0 of the third byte.
        info = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2] & 1) << 16;
        // Without wait the first read counts as complete, whatever the granted bit says.
        const bool complete = !(wait && !(info & NPFL_INFO_REGISTER::GRANTED));
        if (!complete)
            pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
        // The limit is tested after each read, including one that has just completed.
        if (now_sec() - start > ACCESS_TIMEOUT_SEC) {
            pgme_post_msg(MSG_PGME::E::FLASH_ACCESS_TIME_OUT());
            return false;
        }
        // The sleep also follows a completed read, so each successful call takes at least this
        // long.
        thr_msleep(ACCESS_POLL_MS);
        if (complete)
            return ok;
    }
}

// Identifies the NAND and derives the geometry and reserved block area from its record. It needs
// the page type, bus width and RBA start that discover took from the info word; the first two are
// then replaced by the part's own values.
bool PGME_NPFL_ALGORITHM::read_silicon_id()
{
    unsigned id = 0;
    const unsigned delay = m_small_page ? SMALL_PAGE_READ_DELAY_US : PGME_NPFL_MICRON_READ_DR_DELAY_US;
    if (!shift_flash_command_instruction(m_node, 0x90) || !shift_flash_address_byte_value(m_node, 0x00) ||
        !sld_delay(m_node, delay) || !read_back_flash_byte_data_only(m_node, 2, id))
        return false;
    debug("The NAND flash silicon id is 0x%08X or %d", id, id);
    const PGM_NAND_PART* part = nullptr;
    unsigned code = FIRST_NAND_RECORD;
    // The loop increments code once more after the record that matched, before it sees that part
    // is set. The decrement below undoes this: a match in record 737 leaves 738 here.
    for (; code <= LAST_NAND_RECORD && !part; ++code) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(code));
        if (!device) {
            internal_error("device != NULL", __LINE__);
            return false;
        }
        const PGM_PCF_CONTAINER* pcf = device->get_pcf_info();
        const PGM_PCF_FILE_INFO* record = pcf ? pcf->get_pcf_file_info(lower(device->get_name()), 0) : nullptr;
        // A record without PCF information is passed over, whereas a device missing from the index
        // ends the search with an internal error.
        if (!record)
            continue;
        // The first byte read is the manufacturer and the second the device code, so id 0x1234
        // matches manufacturer 0x12 with code 0x34.
        for (const PGM_NAND_PART& p : record->nand_parts)
            if (p.manufacturer == id >> 8 && p.device_code == (id & 0xFF)) {
                part = &p;
                break;
            }
    }
    if (!part)
        return false;
    --code;
    // The density is in bits and follows from the record number, not from the part entry.
    m_nand_density = 0x100000u << (code - RECORD_DENSITY_BASE);
    m_block_count = part->blocks;
    m_pages_per_block = part->pages_per_block;
    m_bus_width = part->bus_width;
    m_marker_column = part->marker_column;
    m_spare_size = part->spare;
    m_small_page = part->small_page;
    // Counted in bus words without the spare area. 0x40000000 bits on an 8-bit bus with 1024
    // blocks give 0x20000 words per block, and 64 pages make that 0x800 words per page. The page
    // size below needs this value first.
    m_block_size = m_nand_density / m_bus_width / m_block_count;
    m_spare_per_block = m_spare_size * m_pages_per_block;
    m_page_size = m_block_size / m_pages_per_block;
    m_nand_single_page_size = m_spare_size + m_page_size;

    // Two percent of the capacity in bytes, rounded up to a multiple of 0x20000. For 0x40000000
    // bits this is first 2684354, which is no multiple; 0x10000000 / 0xC80000 is 20, so the size
    // becomes 21 << 17 = 0x2A0000.
    uint32_t rba_size = (m_nand_density / 4) / 100;
    if (rba_size % 0x20000 != 0)
        rba_size = ((m_nand_density / 4) / 0xC80000 + 1) << 17;
    // The end address is inclusive. With a start of 0x100000 and the size 0x2A0000 it is 0x39FFFF,
    // and blocks of 0x20000 bytes make the area run from block 8 to block 28.
    m_rba_end = m_rba_start + rba_size - 1;
    // In bytes, unlike m_block_size, because the RBA addresses are byte addresses.
    const uint32_t block_bytes = (m_nand_density / 8) / m_block_count;
    m_rba_first_block = m_rba_start / block_bytes;
    m_rba_last_block = m_rba_end / block_bytes;
    debug("RBA size is 0x%08X or %d", rba_size, rba_size);
    debug("RBA start byte address is 0x%08X or %d", m_rba_start, m_rba_start);
    debug("RBA end byte address is 0x%08X or %d", m_rba_end, m_rba_end);
    debug("The RBA first block address is located at 0x%08X or %d", m_rba_first_block, m_rba_first_block);
    debug("The RBA last block address is located at 0x%08X or %d", m_rba_last_block, m_rba_last_block);
    return true;
}

// --- Discovery, selection, init and end

bool PGME_NPFL_ALGORITHM::discover(unsigned device)
{
    // The hub list gets one empty slot per chain device. Handles still in it would be dropped
    // without being closed, so close_node must have run since the last discovery.
    m_loader_found = false;
    m_hubs.assign(m_device_chain->size(), nullptr);
    if (sld_get_hardware_name(m_tapx_pid, &m_hardware_name) != SLD_OK)
        return false;
    unsigned count = 0;
    const unsigned* ids = nullptr;
    // A chain that cannot be read is said by the JTAG path that follows.
    if (sld_refresh_device(m_hardware_name) != SLD_OK || sld_get_device(m_hardware_name, &count, &ids) != SLD_OK ||
        count != m_device_chain->size())
        return false;
    // Only one of the two node IDs is looked for in a run.
    const unsigned node_id = cfg_is_on("pgm_enable_old_pfl_node_id", false) ? NPFL_OLD_NODE_ID : NPFL_NODE_ID;
    // Searches the active devices, or just the one asked for, and stops at the first loader found.
    for (unsigned k = 0; k < count && !m_loader_found; ++k) {
        if (!m_op_mask[k].active() || (device != DEFAULT_STATE && device != k))
            continue;
        // A hub the JTAG server keeps from us (the device in use) is said as
        // the server's error, not as a loader not found.
        SLD_ERROR error = sld_hub_open(m_hardware_name, ids[k], &m_hubs[k]);
        if (error != SLD_OK) {
            // Cleared so that close_node is not handed the result of a failed open.
            m_hubs[k] = nullptr;
            // A device without a hub ends the search quietly; other errors are posted.
            if (error != SLD_ERR_NO_HUB)
                decode_sld_error(error);
            return false;
        }
        unsigned char n_nodes = 0;
        error = sld_hub_get_number_of_nodes(m_hubs[k], &n_nodes);
        if (error != SLD_OK) {
            if (error != SLD_ERR_NO_HUB)
                decode_sld_error(error);
            return false;
        }
        for (unsigned n = 0; n < n_nodes && !m_loader_found; ++n) {
            SLD_NODE_INFO info;
            if (sld_hub_get_node_info(m_hubs[k], (unsigned char)n, &info) != SLD_OK ||
                info.manufacturer_id != NPFL_MANUFACTURER_ID || info.node_id != node_id)
                continue;
            // Set before the node is opened and checked, so it can be true although discover
            // returns false. Callers must go by the return value.
            m_loader_found = true;
            m_loader_hub = m_hubs[k];
            PGM_CHAIN_ELEMENT* element = (*m_device_chain)[k];
            // This flag makes the element eligible in set_active_device, which init therefore
            // calls again after discovery.
            element->set_npfl_flag(true);
            NPFL_IP_VERSION = info.version;
            debug("Device %d NPFL IP is version %d", int(k + 1), int(info.version));
            if (sld_node_open(m_hubs[k], n, &m_node) != SLD_OK) {
                m_node = nullptr;
                return false;
            }
            if (!link(sld_node_lock_manual(m_node, 0)))
                return false;
            uint32_t word = 0;
            // Waits for the grant, because the flash must not be driven before the loader hands
            // over access.
            if (!get_pfl_info(m_node, word, true)) {
                debug_line("Failed to read PFL info");
                return false;
            }
            debug("PFL info is 0x%08X", word);
            // read_silicon_id works from these three values: the scans need the width, the id
            // delay the page type, and the reserved area its start.
            m_rba_start = (word & NPFL_INFO_REGISTER::RBA_MASK) << NPFL_INFO_REGISTER::RBA_SHIFT;
            m_small_page = !(word & NPFL_INFO_REGISTER::LARGE_PAGE);
            m_bus_width = (word & NPFL_INFO_REGISTER::BUS_16) ? 16 : 8;
            post_status(VORDAN::fmt_sprintf(
                "Reserved block start address (in byte addressing) specified in the PFL IP is 0x%08X", m_rba_start));
            unsigned file_rba = 0, other = 0;
            if (element->get_nrb_info(&file_rba, &other, 0)) {
                post_status(VORDAN::fmt_sprintf(
                    "Reserved block start address (in byte addressing) specified in the POF file is 0x%08X",
                    file_rba));
                // A POF file that states its own reserved block address must agree with the
                // loader. Failing here stops init before any command reaches the flash.
                if (file_rba != m_rba_start) {
                    post_status("Reserved block start address mismatch - operation aborted");
                    return false;
                }
            }
        }
    }
    return m_loader_found;
}

bool PGME_NPFL_ALGORITHM::close_node()
{
    // Closes the node and every hub slot in one call. Clearing them afterwards lets end and then
    // the destructor both call this without closing a handle twice.
    const SLD_ERROR closed = pgme_close_sld_handles(m_node, false, m_hubs.data(), m_hubs.size());
    m_node = nullptr;
    m_hubs.assign(m_hubs.size(), nullptr);
    // Only an alias of an entry in m_hubs, so it is cleared and not closed on its own.
    m_loader_hub = nullptr;
    return link(closed);
}

bool PGME_NPFL_ALGORITHM::lock_active_instructions()
{
    const PGM_CHAIN_ELEMENT* first = nullptr;
    // Keeps the first active element in chain order; first stays null when none is active.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (!first && m_op_mask[element->get_tap_position()].active())
            first = element;
    return pgme_lock_defined_instructions(*this, first);
}

// Recomputes which chain elements are active and returns whether any is. An element qualifies when
// its current flash has a partition that matches op_mask, address and device, where DEFAULT_STATE
// for address or device matches anything. m_current_flash survives between calls, so advance
// continues from the flash reached last and restart goes back to flash 0.
bool PGME_NPFL_ALGORITHM::set_active_device(unsigned address, unsigned op_mask, unsigned device, bool advance,
                                            bool restart)
{
    bool any = false;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        // Cleared before the tests, so each element skipped below ends up inactive.
        m_op_mask[tap].set_active(false);
        if (!element->get_npfl_flag() && !element->get_npfl_request_flag())
            continue;
        if (element->get_n_children(PGM_POF_BLOCK_PARTITION) < 1) {
            internal_error("element->get_n_children() >= 1", __LINE__);
            return false;
        }
        if (restart)
            m_current_flash = 0;
        const PGM_DEVICE* flash = element->get_sec_device(m_current_flash);
        if (!flash) {
            internal_error("device != NULL", __LINE__);
            return false;
        }
        if (!m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        // Looks through a range of children for a matching partition. The range may run past the
        // last child, which the loop condition cuts off.
        auto walk = [&](unsigned first, unsigned count) {
            for (unsigned k = first; k < first + count && k < element->get_n_children(); ++k) {
                const unsigned mask = element->get_child_operation_mask(k);
                if (element->get_child_kind(k) != PGM_POF_BLOCK_PARTITION || mask == 0 || !(mask & op_mask))
                    continue;
                const uint64_t start = element->get_child_start_address(k);
                const uint64_t size = element->get_child_qword_bitstream_size(k);
                // The end is exclusive: a partition at 0x1000 of size 0x200 holds address 0x11FF
                // but not 0x1200.
                if (address != DEFAULT_STATE && !(start <= address && address < start + size))
                    continue;
                if (device == DEFAULT_STATE || device == tap)
                    return true;
            }
            return false;
        };
        bool active = false;
        if (!element->is_multiple_flash()) {
            active = walk(0, element->get_n_children());
        } else {
            // Tests only the children of the current flash. With advance it moves on until a flash
            // matches or the last one is reached, and m_current_flash stays on that flash for
            // later calls.
            for (;;) {
                const unsigned first = m_current_flash ? element->get_n_page_before_flash_index(m_current_flash) : 0;
                active = walk(first, element->get_n_children_in_one_flash(m_current_flash));
                if (active || !advance || m_current_flash + 1 >= element->get_n_sec_devices())
                    break;
                ++m_current_flash;
            }
        }
        m_op_mask[tap].set_active(active);
        any = any || active;
    }
    // Applied once all active bits are settled, since the whole mask is handed over.
    m_jtag_chain->set_padding(device);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = device;
    return any;
}

unsigned PGME_NPFL_ALGORITHM::n_active_npfl(unsigned op_mask, bool, bool npfl_pass)
{
    // Emptied before the early return, so a call for another pass also leaves no old indices
    // behind. The list holds the tap positions of the elements counted.
    m_active_indices.clear();
    if (std::strcmp(m_name, "NPFL") != 0 || !npfl_pass)
        return 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if ((element->get_npfl_flag() || element->get_npfl_request_flag()) &&
            pgme_loader_flash_requested(element, op_mask))
            m_active_indices.push_back(element->get_tap_position());
    return unsigned(m_active_indices.size());
}

bool PGME_NPFL_ALGORITHM::init(unsigned device)
{
    m_loader_found = false;
    m_link_failed = false;
    m_write_protected = false;
    // discover looks only at active elements, so they must be chosen first. The result is not
    // tested here; the call after discovery decides.
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, device, true, false);
    cfg_read_ini_file();
    PGME_NPFL_FULL_CHIP_ERASE = cfg_is_on("PGME_NPFL_FULL_CHIP_ERASE", false);
    if (PGME_NPFL_FULL_CHIP_ERASE)
        debug_line("Enabled the option for the full-chip erase including RBA");
    // The switch and the read delay change together, because a read with the array ECC on needs
    // the longer wait: 70 us against 25.
    if (cfg_user_ini_is_on(UINI_NPFL_ECC, false)) {
        PGME_NPFL_DISABLE_ECC = false;
        PGME_NPFL_MICRON_READ_DR_DELAY_US = READ_DELAY_ECC_US;
    } else {
        PGME_NPFL_DISABLE_ECC = true;
        PGME_NPFL_MICRON_READ_DR_DELAY_US = READ_DELAY_US;
        debug_line("Disabled ECC generation, detection, and correction");
    }
    PGME_NPFL_DISABLE_VERIFY_WITH_HEADER = cfg_is_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", true);
    if (PGME_NPFL_DISABLE_VERIFY_WITH_HEADER)
        debug_line("Disabled verify with header");
    PGME_NPFL_EXTENDED_DEBUG = cfg_is_on("PGME_NPFL_EXTENDED_DEBUG", false);
    if (PGME_NPFL_EXTENDED_DEBUG)
        debug_line("Extended debug message ON");

    if (!discover(device))
        return false;
    // Repeated because discover may just have flagged the element as a loader. advance is false
    // now, which keeps the flash picked by the first call.
    if (!set_active_device(DEFAULT_STATE, DEFAULT_STATE, device, false, false))
        return false;
    // A reset lost on the link fails init, whatever the id read finds.
    reset_nflash();
    if (!read_silicon_id() || m_link_failed)
        return false;
    // The feature setting below applies to large-page parts only.
    if (m_small_page)
        return true;
    // The large-page NAND's array operation feature: its own ECC on or off.
    bool ok = shift_flash_command_instruction(m_node, 0xEF) && shift_flash_address_byte_value(m_node, 0x90) &&
              shift_ip_instruction(m_node, NPFL_IP_DATA);
    // Four parameter bytes follow one instruction shift, each as 8 bits whatever the bus width.
    // Only the first carries a setting: 0x08 with ECC on, 0x00 with it off.
    const unsigned char features[4] = {(unsigned char)(PGME_NPFL_DISABLE_ECC ? 0x00 : 0x08), 0, 0, 0};
    for (unsigned i = 0; i < 4 && ok; ++i)
        ok = pfl_node_access_dr(m_node, 8, &features[i], nullptr, 0) == SLD_OK;
    return ok && sld_delay(m_node, 1);
}

bool PGME_NPFL_ALGORITHM::end(unsigned)
{
    // Leaving the loader, releasing and closing its node and hubs and taking
    // the device's instructions back each fail end when refused (each posts
    // its error); the steps after a refusal still run.
    bool ok = true;
    // Without an open node there is nothing to leave or unlock, but the closing steps below still
    // run.
    if (m_node) {
        // Shifted directly rather than through shift_ip_instruction, so it goes out even if the
        // cache already holds this code. The cache is then brought into line.
        ok = pfl_node_access_ir(m_node, NPFL_IP_LEAVE | NPFL_IR_ADDRESS_BIT, nullptr, 0) == SLD_OK;
        m_last_ip_instruction = NPFL_IP_LEAVE;
        if (ok) {
            const SLD_ERROR e = sld_node_unlock(m_node);
            // A node that was not locked is no failure, as may happen when init stopped early.
            if (e != SLD_ERR_NOT_LOCKED)
                ok = link(e);
        }
    }
    // The call stands left of && so that it runs after an earlier failure too; the same holds for
    // the steps below.
    ok = close_node() && ok;
    // Must come before lock_active_instructions, which picks its element by the active bits.
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, DEFAULT_STATE, false, false);
    ok = lock_active_instructions() && ok;
    return unlock(true) && ok;
}

// Finds the name of the NAND behind a device by running a full init and end on it. The result is
// empty when the index is outside the chain or no NAND is identified.
std::string PGME_NPFL_ALGORITHM::get_nand_string(unsigned device)
{
    if (device >= m_device_chain->size())
        return "";
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
    // A provisional child device: set_active_device needs a partition on the element before init
    // can succeed. The real density is read from the flash afterwards.
    std::string result = "NAND_1Gb";
    element->setup_cfi_child_device(&result, 1, false);
    // At least 0x100000 bits are required so that the megabit count is not zero. 0x8000000 bits
    // give NAND_128Mb, and 0x40000000 bits give NAND_1Gb.
    if (init(device) && m_nand_density > 0xFFFFF) {
        result = m_nand_density < 0x40000000 ? VORDAN::fmt_sprintf("NAND_%dMb", int(m_nand_density >> 20))
                                             : VORDAN::fmt_sprintf("NAND_%dGb", int(m_nand_density >> 30));
    } else {
        result = "";
        element->set_npfl_request_flag(false);
    }
    // Needed after a failed init as well, since discovery may have left a node or hubs open.
    end(device);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, device);
    return result;
}

// --- Members the passes do not call

bool PGME_NPFL_ALGORITHM::load_jtag_instruction(PGM_INSTR_NAME name)
{
    // The same kind of cache as in shift_ip_instruction, kept separately for JTAG instructions.
    if (name == m_last_jtag_instruction)
        return true;
    m_last_jtag_instruction = name;
    return load_instruction(name, 1, nullptr);
}

bool PGME_NPFL_ALGORITHM::write_data_byte_value(SLD_NODE* node, unsigned value)
{
    // Sends 8 bits even on a 16-bit bus, unlike scan_word.
    const unsigned char byte = (unsigned char)value;
    return shift_ip_instruction(node, NPFL_IP_DATA) && pfl_node_access_dr(node, 8, &byte, nullptr, 0) == SLD_OK;
}

bool PGME_NPFL_ALGORITHM::shift_flash_instruction(SLD_NODE* node, unsigned value)
{
    // A data scan only; the caller must already have shifted the instruction it belongs to.
    return scan_word(node, value);
}

bool PGME_NPFL_ALGORITHM::pfl_delay(SLD_NODE* node, unsigned us)
{
    bool ok = true;
    // Steps of 26 us: a 1-us wait and 200 idle clocks each.
    for (unsigned done = 0; done < us; done += 26) {
        SLD_ERROR e = sld_node_delay(node, 1);
        if (e == SLD_OK)
            e = sld_node_rti(node, 200);
        ok = link(e) && ok;
    }
    return ok;
}
