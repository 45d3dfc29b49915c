// Host-driven erase and programming of the flashes behind a parallel flash
// loader: the path choice, the size checks, the block loop with its program
// sequences, the block erase, the status polls, the erase-block geometry and
// the byte helpers. Addresses are flash byte addresses in 64 bits.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "pgm_pcf_container.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "sup_ini.h"

#include <algorithm>

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;

namespace {

// The one value has two uses: as a device it means the whole chain, as an address it means no
// particular address.
constexpr unsigned ALL = DEFAULT_STATE;
// These masks are matched bit by bit against a partition's operation mask. The erase mask contains
// the program bit, so a partition marked for programming also takes part in the erase pass.
constexpr unsigned MASK_PROGRAM = 0x01;
constexpr unsigned MASK_ERASE = 0x81;
// check_status_Tavio spreads its time over these polls. Each poll waits 10 ms for every whole
// second asked for, so 5 s gives 99 polls 50 ms apart, 4.95 s in all.
constexpr unsigned STATUS_POLLS = 99;
constexpr unsigned STATUS_POLL_DELAY_US = 10000;
constexpr unsigned KELDA_POLL_US = 100;
// Wait times for the first and second erase attempt of a block. The KELDA time replaces both, and
// the ST3 time, applied last, replaces them all.
constexpr unsigned ERASE_FIRST_US = 1500000;
constexpr unsigned ERASE_SECOND_US = 5000000;
constexpr unsigned ERASE_KELDA_US = 2000000;
constexpr unsigned ERASE_ST3_US = 60000000;
// Step length the block loop starts with. The first geometry lookup replaces it with the distance
// to the next erase block.
constexpr unsigned FIRST_BLOCK_LENGTH = 8192;
// Upper limit for the region count taken from the flash's own tables, so a wrong count can't lead
// the region walks past eight entries. A dual-die flash with at most four regions uses entries 4
// to 7 for the upper die.
constexpr unsigned MAX_REGIONS = 8;

} // namespace

// --- Byte helpers

unsigned PGME_PFL_ALGORITHM::BytesNotOnes(const uint8_t* data, unsigned n)
{
    // Trailing 0xFF bytes equal the erased state and need no programming, while 0xFF bytes in
    // front of other data still count: FF 12 FF FF gives 2. With n of 0 the data pointer is not
    // read.
    while (n > 0 && data[n - 1] == 0xFF)
        --n;
    return n;
}

// Unlike memcmp, the result is the number of equal leading bytes. A result of n means no
// difference, a smaller one is the index of the first difference, and 0 means the first bytes
// already differ or n is 0.
unsigned PGME_PFL_ALGORITHM::memcmpC(const uint8_t* a, const uint8_t* b, unsigned n)
{
    unsigned i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Same result as the overload above, with one fixed value in place of the second buffer.
unsigned PGME_PFL_ALGORITHM::memcmpC(const uint8_t* a, uint8_t value, unsigned n)
{
    unsigned i = 0;
    while (i < n && a[i] == value)
        ++i;
    return i;
}

// Gathers one bus word, lowest bit first, starting at a bit offset, while size counts bytes. On a
// 16-bit bus the bytes 34 12 give 0x1234. If size were 1, the missing byte would read as 0xFF and
// the result would be 0xFF34, so a word that runs past the data leaves those flash bits erased.
uint32_t PGME_PFL_ALGORITHM::extract_bit_info(uint64_t bit, const uint8_t* data, uint64_t size) const
{
    if (!data)
        return 0;
    const unsigned width = active_data_width();
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        const uint64_t k = bit + i;
        const uint8_t byte = k / 8 < size ? data[k / 8] : 0xFF;
        if ((byte >> (k % 8)) & 1)
            v |= 1u << i;
    }
    return v;
}

void PGME_PFL_ALGORITHM::set_percent_complete_size(uint64_t done, uint64_t total)
{
    // A total of 0 would divide by zero.
    if (total == 0 || !m_programmer)
        return;
    // The last erase block can end past the total, so done is capped to keep the figure at 100 or
    // below. The division rounds down: 3 of 8 shows 37.
    m_programmer->set_percent_complete(unsigned(std::min<uint64_t>(done, total) * 100 / total));
}

// --- Erase-block geometry

bool PGME_PFL_ALGORITHM::get_flash_next_block_address(const CFI_struct* cfi, uint64_t address, uint64_t* next)
{
    // Finds the erase block holding the address by adding up region sizes, then returns the start
    // of the block after it. With 8 blocks of 8 KiB followed by 64 KiB blocks, 0x3000 gives 0x4000
    // and 0x12000 gives 0x20000. The address may lie inside a block. m_active_flash must already
    // be a valid index, and next is left untouched on failure.
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const unsigned n = cfi ? std::min<unsigned>(cfi->region_count, MAX_REGIONS) : 0;
    // The record's size counts 64 KiB units, so the shift gives bytes. The result is used as a
    // single address bit that tells the upper die from the lower.
    const uint64_t die = uint64_t(record.size) << 16;
    unsigned first = 0;
    uint64_t base = 0;
    // The upper die has its own region entries from index 4. The die bit is taken off the address
    // for the walk and put back through base in the result.
    if (record.dual_die && (address & die) && n <= 4) {
        first = 4;
        base = die;
        address &= ~die;
    }
    uint64_t s = 0;
    for (unsigned i = 0; i < n; ++i) {
        const CFI_REGION& r = cfi->regions[first + i];
        const uint64_t end = s + uint64_t(r.blocks) * r.bytes;
        // Earlier regions have been ruled out, so the address is at or past s here and the
        // subtraction below can't wrap.
        if (r.bytes != 0 && address < end) {
            *next = base + s + ((address - s) / r.bytes + 1) * r.bytes;
            return true;
        }
        s = end;
    }
    internal_error("ibri<nbri", __LINE__);
    return false;
}

bool PGME_PFL_ALGORITHM::get_flash_block_size(const CFI_struct* cfi, uint64_t address, uint64_t* size)
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const unsigned n = cfi ? std::min<unsigned>(cfi->region_count, MAX_REGIONS) : 0;
    const uint64_t die = uint64_t(record.size) << 16;
    const bool upper = record.dual_die && (address & die) && n <= 4;
    if (upper)
        address &= ~die;
    // The region's size is added before the comparison, so the first running sum above the address
    // belongs to the region that holds it.
    uint64_t s = 0;
    for (unsigned k = 0; k < n; ++k) {
        const CFI_REGION& r = cfi->regions[upper ? n - 1 - k : k];
        s += uint64_t(r.blocks) * r.bytes;
        if (address < s) {
            *size = r.bytes;
            return true;
        }
    }
    internal_error("ibri<nbri", __LINE__);
    return false;
}

bool PGME_PFL_ALGORITHM::get_flash_block_start_adddres(const CFI_struct* cfi, unsigned block, uint64_t* address)
{
    // Turns a block number, counted from 0 across the regions, into a byte address. With 8 blocks
    // of 8 KiB followed by 64 KiB blocks, block 9 is the second large one: 0x10000 + 1 * 0x10000 =
    // 0x20000.
    const unsigned n = cfi ? std::min<unsigned>(cfi->region_count, MAX_REGIONS) : 0;
    uint64_t s = 0;
    unsigned before = 0;
    for (unsigned i = 0; i < n; ++i) {
        const CFI_REGION& r = cfi->regions[i];
        if (block < before + r.blocks) {
            *address = s + uint64_t(block - before) * r.bytes;
            return true;
        }
        before += r.blocks;
        s += uint64_t(r.blocks) * r.bytes;
    }
    internal_error("ibri<nbri", __LINE__);
    return false;
}

// Distance from address to the nearest selected partition that starts strictly inside the given
// length, or 0 if there is none. The block loop calls it when nothing is selected at the address
// itself. For address 0x10000 and length 0x10000, partitions starting at 0x18000 and 0x14000 give
// 0x4000.
uint64_t PGME_PFL_ALGORITHM::get_active_child_offset(uint64_t address, uint64_t length, unsigned op_mask,
                                                     unsigned device)
{
    uint64_t best = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!element->is_pfl() || (device != ALL && element->get_tap_position() != device))
            continue;
        const PGM_DEVICE* flash = element->get_sec_device(m_active_flash);
        if (!flash || !m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        unsigned first = 0, count = element->get_n_children(PGM_POF_BLOCK_PARTITION);
        // A multi-flash element numbers the partitions of its flashes in one sequence, so the walk
        // is narrowed to those of the active flash.
        if (element->is_multiple_flash()) {
            first = m_active_flash != 0 ? element->get_n_page_before_flash_index(m_active_flash) : 0;
            count = element->get_n_children_in_one_flash(m_active_flash);
        }
        for (unsigned k = first; k < first + count; ++k) {
            const unsigned mask = element->get_child_operation_mask(k);
            if (mask == 0 || !(mask & op_mask))
                continue;
            const uint64_t s = element->get_child_start_address(k);
            const uint64_t size = element->get_child_qword_bitstream_size(k);
            if (s != address && s < address + length && s + size > address && s > address &&
                (best == 0 || s - address < best))
                best = s - address;
        }
    }
    return best;
}

// --- Data of the active flash

const uint8_t* PGME_PFL_ALGORITHM::flash_data(const PGM_CHAIN_ELEMENT* element, uint64_t* size) const
{
    const PGMIO_BITFIELD* bits = element->get_bitfield();
    *size = bits ? bits->get_sec_n_bytes(m_active_flash) : 0;
    return bits ? bits->get_sec_base_address(m_active_flash) : nullptr;
}

// Bit count of the active flash's device from its first file record, or 0 if any link on the way
// to that record is missing. A 0 makes the block loop ignore the element when it looks for the end
// address.
uint64_t PGME_PFL_ALGORITHM::record_bits(const PGM_CHAIN_ELEMENT* element, bool reserved) const
{
    const PGM_DEVICE* device = element->get_sec_device(m_active_flash);
    const PGM_PCF_CONTAINER* pcf = device ? device->get_pcf_info() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* list = pcf ? pcf->get_pcf_file_info(device->get_pcf_name()) : nullptr;
    return list && !list->empty() ? list->front().get_device_bit_count(reserved) : 0;
}

// --- Path choice and size checks

bool PGME_PFL_ALGORITHM::check_pof_against_ip(unsigned)
{
    // Checks each active chain element for the active flash. The active flags must have been set
    // by set_active_device beforehand, as check_all_flashes does. With no active element the check
    // passes.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        const PGMIO_BITFIELD* bits = element->get_bitfield();
        if (!bits || !bits->get_sec_base_address(m_active_flash)) {
            internal_error("element->get_bitfield()->get_sec_base_address(m_flash_index) != NULL", __LINE__);
            return false;
        }
        if (element->get_n_children() == 0) {
            internal_error("element->get_n_children() > 0", __LINE__);
            return false;
        }
        const PGM_DEVICE* device = element->get_sec_device(m_active_flash);
        if (!device) {
            internal_error("device != NULL", __LINE__);
            return false;
        }
        const PGM_PCF_CONTAINER* pcf = device->get_pcf_info();
        if (!pcf) {
            internal_error("device->get_pcf_info() != NULL", __LINE__);
            return false;
        }
        const std::vector<PGMIO_PCF_FILE_INFO>* list = pcf->get_pcf_file_info(device->get_pcf_name());
        if (!list || list->empty()) {
            internal_error("tree_list != NULL", __LINE__);
            return false;
        }
        // The file record and the loaded data must agree on the size to the bit, since the
        // comparisons below stand for both.
        const uint64_t file_bits = list->front().get_device_bit_count(true);
        if (file_bits != bits->get_qword_sec_bit_size(m_active_flash)) {
            internal_error("size == element->get_bitfield()->get_qword_sec_bit_size(m_flash_index)", __LINE__);
            return false;
        }
        m_file_size = file_bits;
        // Up to 35 address bits: the loader's reach in 64 bits.
        const uint64_t loader_bits = uint64_t(active_data_width()) << get_n_address_bits();
        // A flash with no measured size counts as 0 and is refused further down as smaller than
        // the file. The shifts by 20 turn bits into Mbit for the messages.
        const uint64_t flash_bits = m_active_flash < m_flash_sizes.size() ? m_flash_sizes[m_active_flash] : 0;
        const int file_mbit = int(file_bits >> 20), loader_mbit = int(loader_bits >> 20),
                  flash_mbit = int(flash_bits >> 20);
        // A file smaller than the flash is allowed with a warning, because the rest of the flash
        // is simply not addressed. A file larger than the loader's reach or the flash ends the
        // check.
        if (file_bits < flash_bits)
            pgme_post_msg(
                MSG_PGME::W::WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(file_mbit, flash_mbit, int(tap + 1)));
        if (loader_bits < file_bits) {
            pgme_post_msg(MSG_PGME::E::IP_POF_SIZE_MISMATCH(file_mbit, loader_mbit));
            return false;
        }
        if (flash_bits < file_bits) {
            pgme_post_msg(MSG_PGME::E::CFI_POF_SIZE_MISMATCH(file_mbit, flash_mbit));
            return false;
        }
        // The file is known to fit both by now, so a loader that can't reach the whole flash only
        // earns a warning.
        if (loader_bits < flash_bits) {
            // Doubling 0 would never reach the flash size, so this case must leave before the
            // loop.
            if (loader_bits == 0) {
                pgme_post_msg(MSG_PGME::E::CFI_IP_SIZE_MISMATCH(flash_mbit, 0));
                return false;
            }
            // Counts how often the loader's reach must double to cover the flash: 64 Mbit against
            // 256 Mbit gives 2.
            int doublings = 0;
            for (uint64_t l = loader_bits; l < flash_bits; l <<= 1)
                ++doublings;
            pgme_post_msg(MSG_PGME::W::WARN_CFI_IP_SIZE_MISMATCH(flash_mbit, loader_mbit, doublings));
        }
        // Files made for an older or equal loader version pass; a newer one is refused.
        const unsigned file_version = bits->get_sec_pfl_ip_version(m_active_flash);
        if (file_version > PFL_IP_VERSION) {
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(
                VORDAN::fmt_sprintf("continue - POF created for PFL version %d but PFL IP is version %d -",
                                    int(file_version), int(PFL_IP_VERSION)),
                int(tap + 1)));
            return false;
        }
    }
    return true;
}

// The device number serves as an index into the chain here. An index past the end gives an empty
// list, which makes the callers' loops do nothing.
std::vector<PGM_CHAIN_ELEMENT*> PGME_PFL_ALGORITHM::processed_elements(unsigned device) const
{
    if (device == ALL)
        return *m_device_chain;
    if (device < m_device_chain->size())
        return {(*m_device_chain)[device]};
    return {};
}

// Runs before anything is erased or programmed, so a mismatch in a later flash stops the operation
// while the earlier ones are still untouched. It leaves m_active_flash at the last flash checked,
// and program sets it again for each flash.
bool PGME_PFL_ALGORITHM::check_all_flashes(unsigned device)
{
    for (unsigned index : m_page_indices) {
        m_active_flash = index;
        set_active_device(ALL, ALL, device, false, false);
        if (!check_pof_against_ip(device))
            return false;
    }
    return true;
}

// Erases or programs the selected flashes in order and stops at the first failure. 0 means failure
// or nothing to do; otherwise the result is that of the last flash, not a sum.
unsigned PGME_PFL_ALGORITHM::program(unsigned device, bool program)
{
    if (!check_all_flashes(device))
        return 0;
    pgme_post_msg(program ? MSG_PGME::I::PERFORMING_PROGRAM() : MSG_PGME::I::PERFORMING_ERASE("CFI Flash"));
    if (m_page_indices.empty() || !m_node)
        return 0;
    unsigned result = 0;
    for (unsigned index : m_page_indices) {
        if (index >= m_flash_records->size())
            return 0;
        m_active_flash = index;
        set_active_flash_index(m_node, index);
        PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[index];
        const unsigned v = PFL_IP_VERSION;
        // Erasing goes through the host-driven loop whatever the loader version or flash family.
        if (!program) {
            result = default_program(device, false);
        } else if (!m_kelda) {
            // The enhanced path needs loader version 5, or 7 and up, and a buffer of at most 127
            // bytes. A fast cable also needs version 8 or later: with version 7 it falls back to
            // the host-driven loop.
            const bool state_machine = (v == 5 || v >= 7) && !PFL_DEFAULT_MODE && record.buffer_bytes <= 127 &&
                                       !(m_fast_cable && v <= 7);
            result = state_machine ? enhanced_program(device, true) : default_program(device, true);
        } else if (v == 6 || v <= 4 || PFL_DEFAULT_MODE || (m_fast_cable && v <= 7) ||
                   cfg_is_on("PGME_PFL_KELDA_AREA_PROGRAMMING", true)) {
            result = default_kelda_program(device);
        } else {
            // Large buffers are cut to 64 bytes for the enhanced path, and the times shrink by the
            // same factor: 1024 bytes gives a divisor of 16. The record is changed in place, so
            // the original size is kept in m_saved_buffer_size.
            m_saved_buffer_size = record.buffer_bytes;
            unsigned divisor = 1;
            if (m_saved_buffer_size > 127) {
                record.buffer_bytes = 64;
                divisor = m_saved_buffer_size / 64;
            }
            record.maximum_time /= divisor;
            record.typical_time /= divisor;
            result = enhanced_kelda_program(device);
        }
        // A flush the server refused is posted: nothing after it stands.
        if (result == 0 || m_server_failed)
            return 0;
    }
    return result;
}

// --- Host-driven block loop

bool PGME_PFL_ALGORITHM::program_block(uint64_t address, uint64_t* block_length, uint64_t data_length, uint64_t tail,
                                       uint64_t next, unsigned pulse, unsigned device,
                                       const std::vector<PGM_CHAIN_ELEMENT*>& processed, unsigned* status)
{
    // Programs one step of the block loop. In word mode that is the block's whole data. In
    // buffered mode it is one write buffer, and block_length is cut to match so that the caller
    // advances by that much and comes back for the rest.
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const bool word = record.mode == MOD_WORD;
    // Buffered mode comes here once per buffer, so the message is limited to 64 KiB boundaries. In
    // word mode it appears on each call.
    if (word || address % 65536 == 0)
        pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(
            VORDAN::fmt_sprintf("programming flash memory at byte address 0x%08X", unsigned(address))));
    bool ok = true;
    const bool set1 = record.command_set == CMD_TAVIO, set2 = record.command_set == CMD_AMD;
    // Unknown combinations are refused before any command reaches the flash.
    if ((!set1 && !set2) || (record.mode != MOD_WORD && record.mode != MOD_BUFF)) {
        internal_error("unknown programming mode", __LINE__);
        return false;
    }
    // tail keeps describing the whole block while data_length shrinks to one buffer; the test for
    // the last buffer relies on that.
    if (!word) {
        const uint64_t chunk = std::min<uint64_t>(*block_length, record.buffer_bytes);
        *block_length = chunk;
        data_length = std::min(data_length, chunk);
    }
    // In word mode the AMD set gets an extra 0x20 here, matched by 0x90 and 0x00 at the end of the
    // method. Between them each word needs only 0xA0 and its data.
    if (set1 && word && m_instant_block_lock)
        ok = set_address(m_node, ALL, PFL_IP_ADDRESS) && shift_flash_instruction(m_node, 0x60) &&
             shift_flash_instruction(m_node, 0xD0);
    else if (set2)
        ok = set_address_instruction(m_node, 0x555, 0xAA) && set_address_instruction(m_node, 0x2AA, 0x55) &&
             (!word || set_address_instruction(m_node, 0x555, 0x20));
    if (!ok)
        return false;

    // The chip's error bits hold every failure since the last poll, so in
    // buffered mode the poll after a block's last buffer also answers for
    // the block's earlier buffers, and a repeat writes them all again.
    const bool polls = record.check_status && set1 && !(m_st_cmd_set3 && !m_instant_block_lock);
    // next equals address plus tail plus the block's remaining data, so this holds once that data
    // fits one buffer. With 64-byte buffers and 150 bytes left, the steps see 150, 86 and 22
    // bytes, and only the third polls.
    const bool last = word || address + tail + data_length >= next;
    // The word addresses are stored with the buffer because the block loop overwrites
    // m_flash_address on its next step, and a repeat needs the old ones.
    const PROGRAM_BUFFER current{address, data_length, m_flash_address};
    if (!write_and_poll(&current, polls && last, pulse, device, processed, status))
        return false;
    // A buffer joins the list only after it was sent, and a good poll empties the list. Word mode
    // polls on each call and so adds nothing.
    if (polls && !last)
        m_unpolled.push_back(current);
    else if (polls)
        m_unpolled.clear();
    if (set2 && word)
        return shift_flash_instruction(m_node, 0x90) && shift_flash_instruction(m_node, 0x00);
    return true;
}

// Writes the current buffer, polls if asked, and repeats with longer pulses until the status is 0
// or PGM_N_RETRY rounds are used up. A null current is the block loop's closing poll: the first
// round then only polls, and later rounds rewrite the waiting buffers.
bool PGME_PFL_ALGORITHM::write_and_poll(const PROGRAM_BUFFER* current, bool poll, unsigned pulse, unsigned device,
                                        const std::vector<PGM_CHAIN_ELEMENT*>& processed, unsigned* status)
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const bool word = record.mode == MOD_WORD;
    for (unsigned attempt = 0;;) {
        if (attempt > 0 && !m_unpolled.empty()) {
            // Each buffer goes to the devices and word addresses it was
            // first sent to.
            for (const PROGRAM_BUFFER& buffer : m_unpolled) {
                if (!set_active_device(unsigned(buffer.address), MASK_PROGRAM, device, false, false))
                    return false;
                m_flash_address = buffer.flash_address;
                if (!write_program_buffer(buffer, pulse, processed) || !read_after_buffer())
                    return false;
            }
            // The replay above left the selection and word addresses at an older buffer, so both
            // go back to the current one before it is written.
            if (current) {
                if (!set_active_device(unsigned(current->address), MASK_PROGRAM, device, false, false))
                    return false;
                m_flash_address = current->flash_address;
            }
        }
        if (current && !write_program_buffer(*current, pulse, processed))
            return false;
        // The poll reports an error to the user only in the last allowed round, as earlier
        // failures may still be cured by a repeat.
        if (record.check_status) {
            if (poll)
                *status = check_status_Tavio(m_node, pulse, true, attempt + 1 == unsigned(PGM_N_RETRY));
            else if (!word && !read_after_buffer())
                return false;
        }
        // Without a poll, status keeps the value the caller passed in. The block loop starts it at
        // 0 and stops at the first failure, so an unpolled buffer counts as good here.
        if (*status == 0)
            return true;
        // A round the server dropped is no program error to repeat: the
        // failure is posted and ends the block.
        if (m_server_failed)
            return false;
        ++attempt;
        // With a typical time of 100 us and a maximum of 500, the pulses run 100, 500, 1000. If
        // the maximum is 0, the typical time steps in and they run 100, 200, 300.
        const unsigned maximum = record.maximum_time;
        if (attempt == 1 && PGM_N_RETRY > 1)
            pulse = maximum ? maximum : 2 * record.typical_time;
        else if (attempt > 1 && attempt < unsigned(PGM_N_RETRY))
            pulse += maximum ? maximum : record.typical_time;
        else
            return false;
        debug("programming block again with %dus pulse", int(pulse));
    }
}

// Sends one buffer without asking for its status. Word mode sends command, data and a pulse delay
// for each word. Buffered mode sends the command, the word count, all the words and a closing
// command, followed by a single delay. The selection and m_flash_address must already fit the
// buffer.
bool PGME_PFL_ALGORITHM::write_program_buffer(const PROGRAM_BUFFER& buffer, unsigned pulse,
                                               const std::vector<PGM_CHAIN_ELEMENT*>& processed)
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const bool word = record.mode == MOD_WORD;
    const bool set1 = record.command_set == CMD_TAVIO;
    const unsigned bytes_per_word = record.data_width / 8;
    const unsigned program_command = set1 ? (m_st_cmd_set3 && !m_instant_block_lock ? 0xA0 : 0x40) : 0xA0;
    bool ok = set_address(m_node, ALL, PFL_IP_ADDRESS);
    if (ok && !word) {
        // set_address_instruction moves the address to 0xAA for the command, so the block's own
        // address is set again before the count and data follow.
        if (set1 && m_st_cmd_set3)
            ok = set_address_instruction(m_node, 0xAA, 0xE8) && set_address(m_node, ALL, PFL_IP_ADDRESS);
        else
            ok = shift_flash_instruction(m_node, set1 ? 0xE8 : 0x25);
        // The count goes out as words minus one: 64 bytes on a 16-bit bus is 31. A length of 0
        // would wrap around, which is why the block loop skips steps without data.
        ok = ok && shift_flash_instruction(m_node, unsigned(buffer.data_length / bytes_per_word - 1));
    }
    for (uint64_t offset = 0; ok && offset < buffer.data_length; offset += bytes_per_word) {
        if (word)
            ok = shift_flash_instruction(m_node, program_command);
        ok = ok && shift_data_word(buffer.address + offset, offset + bytes_per_word >= buffer.data_length, processed);
        if (ok && word) {
            const SLD_ERROR e = sld_node_delay(m_node, pulse);
            if (e != SLD_OK) {
                decode_sld_error(e);
                ok = false;
            }
        }
    }
    if (!ok)
        return false;
    if (!word) {
        ok = shift_flash_instruction(m_node, set1 ? 0xD0 : 0x29);
        const SLD_ERROR e = ok ? sld_node_delay(m_node, pulse) : SLD_OK;
        if (e != SLD_OK)
            decode_sld_error(e);
        if (!ok || e != SLD_OK)
            return false;
    }
    return true;
}

// Shifts one word through the read instruction and discards the result. It follows a buffer that
// gets no status poll, both on the first write and when the buffer is replayed.
bool PGME_PFL_ALGORITHM::read_after_buffer()
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    unsigned char one[8] = {1};
    return shift_ip_instruction(m_node, PFL_IP_READ, false) &&
           pfl_node_access_dr(m_node, record.data_width + 1, one, nullptr, 0) == SLD_OK;
}

unsigned PGME_PFL_ALGORITHM::default_program(unsigned device, bool program)
{
    return block_loop(device, program, false);
}

unsigned PGME_PFL_ALGORITHM::default_kelda_program(unsigned device)
{
    if (m_active_flash >= m_flash_records->size())
        return 0;
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    // program_kelda_block knows one command sequence, for this command set in buffered mode, so
    // other records are turned away before the loop starts.
    if (record.command_set != CMD_TAVIO) {
        internal_error("m_flash->at(m_flash_index).command_set== PGME_PFL_ALGORITHM::CMD_TAVIO", __LINE__);
        return 0;
    }
    if (record.mode != MOD_BUFF) {
        internal_error("m_flash->at(m_flash_index).mode == PGME_PFL_ALGORITHM::MOD_BUFF", __LINE__);
        return 0;
    }
    return block_loop(device, true, true);
}

// Programs one write buffer and polls it straight away, so nothing is added to m_unpolled and
// there is no repeat: a bad status ends the pass. As in program_block, block_length is cut to the
// buffer so the caller advances by one buffer.
bool PGME_PFL_ALGORITHM::program_kelda_block(uint64_t address, uint64_t* block_length, uint64_t data_length,
                                             const std::vector<PGM_CHAIN_ELEMENT*>& processed)
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const unsigned bytes_per_word = record.data_width / 8;
    if (address % 65536 == 0)
        pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(
            VORDAN::fmt_sprintf("programming flash memory at byte address 0x%08X", unsigned(address))));
    const uint64_t chunk = std::min<uint64_t>(*block_length, record.buffer_bytes);
    *block_length = chunk;
    data_length = std::min(data_length, chunk);
    bool ok = set_address(m_node, ALL, PFL_IP_ADDRESS) && shift_flash_instruction(m_node, 0x60) &&
              shift_flash_instruction(m_node, 0xD0) && shift_flash_instruction(m_node, 0xE9) &&
              shift_flash_instruction(m_node, unsigned(data_length / bytes_per_word - 1));
    for (uint64_t offset = 0; ok && offset < data_length; offset += bytes_per_word)
        ok = shift_data_word(address + offset, offset + bytes_per_word >= data_length, processed);
    ok = ok && shift_flash_instruction(m_node, 0xD0);
    return ok && check_status_Tavio_kelda(m_node, record.maximum_time, true, true) == 0;
}

// Sends the word at a byte address once for each active element, taken from that element's own
// data. The shift is one bit wider than the bus: bit 0 marks the buffer's last word and the data
// sits above it. The word 0x1234 goes out as 0x2468, or as 0x2469 when it is the last.
bool PGME_PFL_ALGORITHM::shift_data_word(uint64_t address, bool last, const std::vector<PGM_CHAIN_ELEMENT*>& processed,
                                         unsigned code)
{
    const unsigned width = active_data_width();
    for (const PGM_CHAIN_ELEMENT* element : processed) {
        if (!m_op_mask[element->get_tap_position()].active())
            continue;
        uint64_t size = 0;
        const uint8_t* data = flash_data(element, &size);
        const uint64_t value = (uint64_t(extract_bit_info(address * 8, data, size)) << 1) | (last ? 1 : 0);
        unsigned char write[8];
        for (unsigned b = 0; b < 8; ++b)
            write[b] = (unsigned char)(value >> (8 * b));
        if (!shift_ip_instruction(m_node, code, false) ||
            pfl_node_access_dr(m_node, width + 1, write, nullptr, 0) != SLD_OK)
            return false;
    }
    return true;
}

// Walks the active flash from address 0 to the end of the largest active device. Each step finds
// the erase block, measures its data, selects the devices whose partitions cover the address, then
// erases or programs and advances by block_length. Returns the number of active devices, or 0 on
// failure or user stop.
unsigned PGME_PFL_ALGORITHM::block_loop(unsigned device, bool program, bool kelda)
{
    const unsigned mask = program ? MASK_PROGRAM : MASK_ERASE;
    const std::vector<PGM_CHAIN_ELEMENT*> processed = processed_elements(device);
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    set_active_device(ALL, mask, device, false, false);
    if (m_active_flash >= m_flash_records->size() || !m_cfi[m_active_flash])
        return 0;
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const CFI_struct* cfi = m_cfi[m_active_flash];

    uint64_t end = 0;
    for (const PGM_CHAIN_ELEMENT* element : processed) {
        if (!m_op_mask[element->get_tap_position()].active())
            continue;
        const uint64_t bits = record_bits(element);
        if (bits % 8 != 0) {
            internal_error("(SizeBiggestDevice_bit % 8) == 0", __LINE__);
            return 0;
        }
        end = std::max(end, bits / 8);
    }
    const bool skip_empty = cfg_is_on("PGME_PFL_FLASH_SKIP_EMPTY_DATA", false);
    uint64_t address = 0, block_length = FIRST_BLOCK_LENGTH;
    unsigned status = 0;
    // A pass that failed earlier can leave buffers here, and a repeat in this pass would write
    // them to the wrong flash.
    m_unpolled.clear();
    while (address < end && !(m_programmer && m_programmer->get_user_stop())) {
        // The loader gets 16-bit word addresses, address / 2, so an odd address could not be
        // expressed.
        if (address % 2 != 0) {
            internal_error("(wl % 2) == 0", __LINE__);
            return 0;
        }
        const unsigned pulse = record.typical_time;
        // The previous step narrowed the selection to one address. It is widened again so the
        // active flags show all the devices taking part.
        set_active_device(ALL, mask, device, false, false);
        bool found = false;
        uint64_t data_length = 0, tail = 0, next = 0;
        for (const PGM_CHAIN_ELEMENT* element : processed) {
            const unsigned tap = element->get_tap_position();
            const bool active = m_op_mask[tap].active();
            if (address == 0 && active)
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    program ? "programming flash device %d (%s) at device chain position %d"
                            : "erasing flash device %d (%s) at device chain position %d",
                    int(m_active_flash + 1), record.name, int(tap + 1))));
            if (kelda && active)
                m_kelda_msg_device = tap;
            // While erasing, found stays false, so each active device gets the word address. While
            // programming, the devices after the first one with data get 0xFFFFFFFF instead.
            if (!found && active) {
                if (!get_flash_next_block_address(cfi, address, &next))
                    return 0;
                // Measured from the address, not from the block's start. After a 64-byte buffer at
                // 0x20000 with the next block at 0x30000, the remaining length is 0xFFC0.
                block_length = next - address;
                data_length = block_length;
                tail = 0;
                if (program) {
                    // KELDA parts skip trailing 0xFF bytes whatever the
                    // setting, but keep whole blocks on a 32-bit bus.
                    if (record.data_width != 32 || (!kelda && skip_empty)) {
                        // Only the element's own data counts; past it the
                        // flash stays erased.
                        uint64_t size = 0;
                        const uint8_t* data = flash_data(element, &size);
                        // Past the end of the element's data this is 0, so the block counts as
                        // empty and nothing is sent.
                        const uint64_t inside = address < size ? std::min(block_length, size - address) : 0;
                        data_length = data ? BytesNotOnes(data + address, unsigned(inside)) : 0;
                        // Rounds an odd length up to whole 16-bit words, 5 bytes to 6. If the
                        // added byte lies past the data, extract_bit_info supplies it as 0xFF.
                        data_length += data_length % 2;
                    }
                    tail = block_length - data_length;
                    found = data_length != 0;
                }
                m_flash_address[tap] = unsigned(address / 2);
            } else {
                m_flash_address[tap] = 0xFFFFFFFF;
            }
        }
        // A false result means no partition is selected at this address. The loop then moves to a
        // selected partition starting inside the block, if there is one, or else to the next
        // block. For a block at 0x10000 with a partition at 0x14000, work resumes at 0x14000 with
        // 0xC000 bytes left.
        if (!set_active_device(unsigned(address), mask, device, false, false)) {
            const uint64_t offset = get_active_child_offset(address, block_length, mask, device);
            if (offset == 0) {
                address += block_length;
            } else {
                address += offset;
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    "block at address 0x%08X is not aligned on flash block boundary", unsigned(address))));
            }
            set_percent_complete_size(address, end);
            continue;
        }
        bool ok = true;
        // A program step without data matches none of these branches. block_length still spans the
        // rest of the block, so the loop moves straight on to the next one.
        if (!program) {
            pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(
                VORDAN::fmt_sprintf("erasing flash memory at byte address 0x%08X", unsigned(address))));
            status = single_block_erase(m_node);
            ok = status == 0;
        } else if (found && kelda) {
            ok = program_kelda_block(address, &block_length, data_length, processed);
        } else if (found) {
            ok = program_block(address, &block_length, data_length, tail, next, pulse, device, processed, &status);
        }
        // program_block and program_kelda_block may have cut block_length to one buffer, so this
        // must come after them.
        address += block_length;
        set_percent_complete_size(address, end);
        if (!ok)
            return 0;
    }
    if (m_programmer && m_programmer->get_user_stop())
        return 0;
    // The last block's data may go on into a partition that is not
    // selected: its last buffer was never written, so no poll has answered
    // for the buffers written since the previous one.
    if (!m_unpolled.empty()) {
        // Selects the devices of the last waiting buffer again, as the loop has since moved on to
        // other addresses. If the poll fails, the waiting buffers are written again.
        if (!set_active_device(unsigned(m_unpolled.back().address), mask, device, false, false) ||
            !write_and_poll(nullptr, true, record.typical_time, device, processed, &status))
            return 0;
        m_unpolled.clear();
    }
    return n_active(mask, false, false, device);
}


// --- Block erase and status polls

unsigned PGME_PFL_ALGORITHM::single_block_erase(SLD_NODE* node)
{
    // Erases the block at the current word addresses, trying twice, with only the second failure
    // reported to the user. Returns 0 on success. The starting value 7 comes back if the first
    // command sequence could not be sent or the command set is unknown.
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    unsigned status = 7;
    for (unsigned attempt = 0; attempt < 2; ++attempt) {
        unsigned time = attempt == 0 ? ERASE_FIRST_US : ERASE_SECOND_US;
        if (m_kelda)
            time = ERASE_KELDA_US;
        if (m_st_cmd_set3)
            time = ERASE_ST3_US;
        if (record.command_set == CMD_TAVIO) {
            bool ok = set_address(node, ALL, PFL_IP_ADDRESS);
            if (ok && m_instant_block_lock)
                ok = shift_flash_instruction(node, 0x60) && shift_flash_instruction(node, 0xD0);
            if (!ok)
                return status;
            if (m_st_cmd_set3) {
                if (set_address_instruction(node, 0x55, 0x20) && set_address(node, ALL, PFL_IP_ADDRESS))
                    shift_flash_instruction(node, 0xD0);
            } else if (!shift_flash_instruction(node, 0x20) || !shift_flash_instruction(node, 0xD0)) {
                return status;
            }
            status = check_status_Tavio(node, time, false, attempt == 1);
        } else if (record.command_set == CMD_AMD) {
            // The fixed addresses 0x555 and 0x2AA replace the block address during this sequence,
            // so set_address restores it before the final 0x30, which must reach the block to be
            // erased.
            if (!set_address_instruction(node, 0x555, 0xAA) || !set_address_instruction(node, 0x2AA, 0x55) ||
                !set_address_instruction(node, 0x555, 0x80) || !set_address_instruction(node, 0x555, 0xAA) ||
                !set_address_instruction(node, 0x2AA, 0x55) || !set_address(node, ALL, PFL_IP_ADDRESS) ||
                !shift_flash_instruction(node, 0x30))
                return status;
            status = check_status_Spansion(node, time, false, attempt == 1);
        } else {
            return status;
        }
        if (status == 0 || m_server_failed)
            return status;
        if (attempt == 0)
            debug_line("erased twice");
    }
    return status;
}

// Waits until the flash reports ready, then reads its error bits. Returns 0 for success, 2 for a
// failed transfer, a timeout or a program error, and 3 for an erase error. Only the error bits
// lead to a message here; a timeout is told by the return value alone.
unsigned PGME_PFL_ALGORITHM::poll_status_word(SLD_NODE* node, unsigned polls, unsigned delays, unsigned delay_us,
                                              bool kelda, bool is_program, bool report, unsigned device_number)
{
    const unsigned width = active_data_width();
    bool ready = false;
    uint64_t word = 0;
    for (unsigned poll = 0; poll < polls && !ready; ++poll) {
        // The delay comes before each poll, the first included. With delays of 0 the polls follow
        // one another directly.
        for (unsigned d = 0; d < delays; ++d)
            sld_node_delay(node, delay_us);
        unsigned char read[8] = {};
        // For KELDA the read instruction is selected anew for each poll; check_status_Tavio has
        // selected it once before calling. The captured bits are used only after the flush has
        // succeeded.
        const bool ok = (!kelda || shift_ip_instruction(node, PFL_IP_READ, false)) &&
                        pfl_node_access_dr(node, width + 1, nullptr, read, 0) == SLD_OK &&
                        pfl_node_flush(node) == SLD_OK;
        if (!ok) {
            shift_flash_instruction(node, 0x50);
            return 2;
        }
        word = 0;
        for (unsigned b = 0; b < 8; ++b)
            word |= uint64_t(read[b]) << (8 * b);
        // Bit 8 is the ready bit. Two 16-bit flashes side by side each have their own, the second
        // 16 bits higher at 24, and both must be set.
        ready = ((word >> 8) & 1) && (!m_dual_16bit || ((word >> 24) & 1));
    }
    if (!ready) {
        shift_flash_instruction(node, 0x50);
        return 2;
    }
    if (width == 32 && !m_dual_16bit) {
        pfl_node_access_dr(node, 33, nullptr, nullptr, 0);
        if (pfl_node_flush(node) != SLD_OK)
            return 2;
    }
    unsigned status = 0;
    // The error bits are 5 for programming and 6 for erasing, or 21 and 22 for the second 16-bit
    // flash. Only the bit for the running operation is looked at.
    if (is_program && (((word >> 5) & 1) || (m_dual_16bit && ((word >> 21) & 1)))) {
        status = 2;
        if (report)
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE("Program", int(device_number)));
    } else if (!is_program && (((word >> 6) & 1) || (m_dual_16bit && ((word >> 22) & 1)))) {
        status = 3;
        if (report)
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE("Erase", int(device_number)));
    }
    if (status != 0)
        shift_flash_instruction(node, 0x50);
    return status;
}

unsigned PGME_PFL_ALGORITHM::check_status_Tavio(SLD_NODE* node, unsigned time, bool is_program, bool report)
{
    // Whole seconds, rounded down with 9 us of slack, become the number of 10 ms delays per poll:
    // 1500000 gives 1 and 60000000 gives 60. Program pulses below a second give 0, so the polls
    // then run without delay.
    const unsigned n = unsigned((uint64_t(time) + 9) / 1000000);
    // The flush sends the program or erase sequence: when it fails, the
    // flash never got it, and its status register would answer for a
    // command that was not sent.
    if (pfl_node_flush(node) != SLD_OK)
        return 2;
    const bool selected = m_st_cmd_set3 ? shift_flash_instruction(node, 0x70)
                                        : shift_ip_instruction(node, PFL_IP_READ, false);
    if (!selected) {
        shift_flash_instruction(node, 0x50);
        return 2;
    }
    // Messages count chain positions from 1. If no element is selected, the first position is
    // named.
    const PGM_CHAIN_ELEMENT* element = first_selected();
    const unsigned device_number = element ? element->get_tap_position() + 1 : 1;
    return poll_status_word(node, STATUS_POLLS, n, STATUS_POLL_DELAY_US, false, is_program, report, device_number);
}

unsigned PGME_PFL_ALGORITHM::check_status_Tavio_kelda(SLD_NODE* node, unsigned time, bool is_program, bool report)
{
    // One poll per 100 us of the given time, and at least one: 2000 us gives 20 polls. Unlike
    // check_status_Tavio, this keeps the resolution needed for short program times.
    const unsigned polls = time > 99 ? time / 100 : 1;
    // As in check_status_Tavio: a sequence the server dropped has no status.
    if (pfl_node_flush(node) != SLD_OK)
        return 2;
    return poll_status_word(node, polls, 1, KELDA_POLL_US, true, is_program, report, m_kelda_msg_device + 1);
}

// Splits the given time into about ten waits and polls after each. Returns 0 as soon as the ready
// bit is seen and 1 on timeout or a failed transfer. No separate error bits are read, so a failed
// operation shows up as a timeout.
unsigned PGME_PFL_ALGORITHM::check_status_Spansion(SLD_NODE* node, unsigned time, bool is_program, bool report)
{
    // Short times are waited in one go; longer ones use a tenth rounded up to 100 us. 1500000
    // gives ten steps of 150000, and 250 gives 100, 100 and 50. A time of 0 polls once without
    // waiting.
    unsigned step = time <= 99 ? time : ((time / 100 + 9) / 10) * 100;
    unsigned remaining = time;
    const unsigned width = active_data_width();
    if (shift_ip_instruction(node, PFL_IP_READ, false)) {
        do {
            if (step != 0) {
                step = std::min(step, remaining);
                remaining -= step;
                sld_node_delay(node, step);
            }
            unsigned char read[8] = {};
            if (pfl_node_access_dr(node, width + 1, nullptr, read, 0) == SLD_OK && pfl_node_flush(node) == SLD_OK &&
                (read[1] & 1))
                return 0;
            // A poll the server dropped is posted; the flash is not asked
            // again.
        } while (remaining != 0 && !m_server_failed);
    }
    if (report) {
        // The device worked on, not always the first.
        const PGM_CHAIN_ELEMENT* element = first_selected();
        pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(is_program ? "Program" : "Erase",
                                                               element ? int(element->get_tap_position() + 1) : 1));
    }
    return 1;
}
