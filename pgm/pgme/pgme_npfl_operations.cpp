// The NAND loader's passes: status and block erase, block programming, page
// reads, and the erase, program, verify, blank-check and examine passes
// with their bad-block bookkeeping.
#include "pgme_npfl_algorithm.h"

#include "pgme_npfl_internal.h"

#include "pgme_pfl_algorithm.h"
#include "pgmio_bitfield.h"
#include "sup_gen.h"

#include <algorithm>

using namespace npfl_detail;

namespace {

// Limits the polling in check_status_register; a device still busy after this time is reported as
// failed.
constexpr double STATUS_TIMEOUT_SEC = 2.0;
constexpr unsigned ERASE_WAIT_US = 3000;
constexpr unsigned SMALL_PAGE_STATUS_DELAY_US = 15;
constexpr unsigned HEADER_IDLE_CLOCKS = 133;
constexpr unsigned HEADER_UNIT_WORDS = 512;
constexpr unsigned HEADER_CHUNK_WORDS = 32;
// A page whose ECC cannot be corrected is read again, up to this many reads in all, before the
// pass fails.
constexpr unsigned ECC_READS = 3;

// Image bytes of a child, 0xFF past the end of the programming data.
struct IMAGE {
    const unsigned char* data = nullptr;
    uint64_t n = 0;
    // Lets a pass run past the data: with n at 100, address 100 gives 0xFF. A null data pointer
    // together with n at 0 is not followed.
    unsigned char at(uint64_t a) const { return a < n ? data[a] : 0xFF; }
    // The part of the range past n counts as blank, and the count is cut to the bytes left so that
    // BytesNotOnes stays inside the data.
    bool blank(uint64_t from, uint64_t count) const
    {
        if (from >= n)
            return true;
        const uint64_t k = std::min<uint64_t>(count, n - from);
        return PGME_PFL_ALGORITHM::BytesNotOnes(data + from, unsigned(k)) == 0;
    }
};

} // namespace

// The state of one erase or program pass.
struct PGME_NPFL_ALGORITHM::PASS {
    // Parallel arrays, sized to the number of reserved blocks when a pass starts and not resized
    // during it, so program_block can hold a reference to a slot. Entries below new_count are in
    // use.
    std::vector<uint32_t> new_bad, new_replacements;
    unsigned new_count = 0;
    // Next replacement candidate. bad_block_replacement works it out afresh from the entries in
    // use, while retry_from_cursor takes it as it stands.
    uint32_t cursor = 0;
    // Counts what a factory mark caused, while developed counts failures met during the pass.
    // After an erase, either being nonzero makes the table due for writing.
    unsigned marked = 0;
    unsigned developed = 0;
    // Set when a child from the NAND partition onward asks for a blank check. The table must then
    // be in flash before that check looks for it.
    bool blank_check_requested = false;
    bool whole = false;
    uint64_t done = 0;
};

// --- Status, erase, program

bool PGME_NPFL_ALGORITHM::check_status_register(SLD_NODE* node, unsigned& status, bool rewrite_check)
{
    // Sends the status command 0x70 and waits for the ready bit. 0xC0 is success, 0xC1 is ready
    // but failed through bit 0, and 0x40 is write-protected, as bit 7 is clear. A timeout leaves
    // bit 6 clear and so ends as a failure. If a step fails before the first read, status stays 0.
    status = 0;
    const unsigned delay = m_small_page ? SMALL_PAGE_STATUS_DELAY_US : PGME_NPFL_MICRON_READ_DR_DELAY_US;
    if (!shift_flash_command_instruction(node, 0x70) || !sld_delay(node, delay) ||
        !read_back_flash_data(node, 1, status))
        return false;
    // The flag also stops record_new_bad_block, bad_block_replacement and retry_from_cursor from
    // starting, which would otherwise use up reserved blocks on a device that refuses to write.
    if (!(status & 0x80)) {
        // Said once, as the run's error: the blocks after this one would
        // only say it again.
        if (!m_write_protected)
            pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR("Device is write-protected"));
        m_write_protected = true;
        return false;
    }
    GEN_STOPWATCH watch(true, 3);
    // The value is read again without a new 0x70, since a NAND device goes on giving its status
    // until another command arrives.
    while (!(status & 0x40) && watch.lap_sec() < STATUS_TIMEOUT_SEC)
        if (!read_back_flash_data(node, 1, status))
            return false;
    const bool ok = (status & 0x40) && !(status & 0x01);
    if (!PGME_NPFL_DISABLE_ECC && !m_small_page && rewrite_check && (status & 0x08))
        post_status("Device recommends to rewrite");
    return ok;
}

// Sends 0x60, the block address and 0xD0, then waits before the first status read. False covers a
// failed erase, a timeout, write protection and commands that were not sent; erase_block answers
// them alike, by looking for a replacement.
bool PGME_NPFL_ALGORITHM::nand_block_erase(unsigned block)
{
    unsigned status = 0;
    nand_address_cycle_definition(block, 0, 0);
    const bool ok = shift_flash_command_instruction(m_node, 0x60) &&
                    shift_flash_address_value(m_node, m_small_page ? 3 : 2) &&
                    shift_flash_command_instruction(m_node, 0xD0) && sld_delay(m_node, ERASE_WAIT_US) &&
                    check_status_register(m_node, status, false);
    if (!ok)
        debug("The ERASE operation FAILED at block address %d. The Status Register value is 0x%08X.", block, status);
    return ok;
}

// Programs the pages of one block from page and column on, until the block or the child ends.
// offset counts bytes of the child and moves with each word, so after a failure it points into the
// middle of the block; callers restore it and second_half before trying another block. developed
// goes up when a page's words were sent but the final program or status step failed.
bool PGME_NPFL_ALGORITHM::nand_active_block_program(unsigned block, unsigned page, unsigned column,
                                                    bool& second_half, const unsigned char* image_data,
                                                    uint64_t image_bytes, uint64_t start, uint64_t size,
                                                    uint64_t& offset, unsigned& developed)
{
    const IMAGE image{image_data, image_bytes};
    const unsigned bpw = m_bus_width / 8;
    const bool host_ecc = m_small_page && !PGME_NPFL_DISABLE_ECC;
    const unsigned ones = m_bus_width == 16 ? 0xFFFF : 0xFF;
    std::vector<unsigned char> page_buffer(page_bytes());
    for (; page < m_pages_per_block && offset < size; ++page, column = 0, second_half = false) {
        const unsigned half = m_page_size / 2;
        // Words from the start position to the end of the page. With 512-word pages, column 80
        // leaves 432 in the first half, and column 80 of the second half leaves 256 - 80 = 176.
        const unsigned words = column == 0 && !second_half ? m_page_size
                               : second_half             ? half - column
                                                         : m_page_size - column;
        const bool blank = words == 0 || image.blank(start + offset, std::min<uint64_t>(uint64_t(words) * bpw,
                                                                                          size - offset));
        // An erased page already reads as 0xFF, so with ECC disabled there is nothing to program.
        // Otherwise the page goes through without its main words, and on a small page its spare
        // area still gets the ECC.
        if (blank && PGME_NPFL_DISABLE_ECC) {
            offset += uint64_t(words) * bpw;
            continue;
        }
        // Each page's ECC covers that page only.
        std::fill(page_buffer.begin(), page_buffer.end(), 0xFF);
        nand_address_cycle_definition(block, page, blank ? 0 : column);
        bool ok = true;
        // These commands set the pointer of a small-page device: 0x00 for the first half, 0x01 for
        // the second and 0x50 for the spare area, the one part a blank page needs. The blank case
        // therefore uses column 0 above.
        if (m_small_page)
            ok = shift_flash_command_instruction(m_node, blank ? 0x50 : second_half ? 0x01 : 0x00);
        ok = ok && shift_flash_command_instruction(m_node, 0x80) && shift_flash_address_value(m_node, 4) &&
             shift_ip_instruction(m_node, NPFL_IP_DATA);
        // page_buffer is filled by position in the page and not by order of sending, so bytes
        // before a mid-page start stay 0xFF when the ECC is computed.
        const unsigned first_word = (second_half ? half : 0) + column;
        for (unsigned i = 0; ok && !blank && i < words; ++i) {
            unsigned value = ones;
            // Past the end of the child the rest of the page is sent as all ones, which leaves the
            // erased cells as they are.
            if (offset < size) {
                const uint64_t a = start + offset;
                const unsigned pos = (first_word + i) * bpw;
                value = image.at(a);
                page_buffer[pos] = (unsigned char)value;
                if (bpw == 2) {
                    page_buffer[pos + 1] = image.at(a + 1);
                    value |= unsigned(image.at(a + 1)) << 8;
                }
                offset += bpw;
            }
            ok = scan_word(m_node, value);
        }
        if (ok && host_ecc && !ecc_128_program(page_buffer.data(), page_bytes(), !blank))
            return false;
        unsigned status = 0;
        bool status_ok = ok && shift_flash_command_instruction(m_node, 0x10) &&
                         check_status_register(m_node, status, false);
        if (ok && !status_ok)
            ++developed;
        if (!status_ok) {
            debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.",
                  block, page, status);
            return false;
        }
        if (blank)
            offset += uint64_t(words) * bpw;
    }
    return true;
}

// --- Reads

bool PGME_NPFL_ALGORITHM::read_words(SLD_NODE* node, unsigned count, std::vector<uint16_t>& words)
{
    // Reads count words through the node. A node that is already locked is accepted, and on an
    // 8-bit bus the high byte of each word is 0.
    words.assign(count, 0);
    const SLD_ERROR locked = sld_node_lock_manual(node, 0);
    if (locked != SLD_ERR_ALREADY_LOCKED && !link(locked))
        return false;
    if (!shift_ip_instruction(node, NPFL_IP_READ))
        return false;
    std::vector<unsigned char> raw(size_t(count) * 2, 0);
    bool ok = true;
    for (unsigned i = 0; i < count && ok; ++i)
        ok = pfl_node_access_dr(node, m_bus_width, nullptr, &raw[2 * i], 0) == SLD_OK;
    // The accesses above are queued, so raw must stay alive until this flush and holds nothing
    // usable before it. The flush stands first in the expression so that it runs even after a
    // failed access.
    ok = link(sld_node_flush(node)) && ok;
    for (unsigned i = 0; i < count; ++i)
        words[i] = uint16_t(raw[2 * i] | (m_bus_width == 16 ? raw[2 * i + 1] << 8 : 0));
    return ok;
}

// The words are read once and given to each active device of the chain, low byte first. Devices
// whose position lies outside buffers are passed over.
bool PGME_NPFL_ALGORITHM::read_back_flash_data_buffer(SLD_NODE* node, unsigned count,
                                                      std::vector<std::vector<unsigned char>>& buffers)
{
    std::vector<uint16_t> words;
    if (!read_words(node, count, words))
        return false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!m_op_mask[tap].active() || tap >= buffers.size())
            continue;
        std::vector<unsigned char>& out = buffers[tap];
        out.clear();
        for (uint16_t w : words) {
            out.push_back((unsigned char)w);
            if (m_bus_width == 16)
                out.push_back((unsigned char)(w >> 8));
        }
    }
    return true;
}

// Puts the high byte first, the order the bad-block table is stored in. buffer must have room for
// two bytes per word on a 16-bit bus.
bool PGME_NPFL_ALGORITHM::read_back_flash_data_buffer_bbt(SLD_NODE* node, unsigned count, unsigned char* buffer)
{
    std::vector<uint16_t> words;
    if (!read_words(node, count, words))
        return false;
    for (unsigned i = 0; i < count; ++i) {
        if (m_bus_width == 16) {
            *buffer++ = (unsigned char)(words[i] >> 8);
        }
        *buffer++ = (unsigned char)words[i];
    }
    return true;
}

// Saves scanning by first fetching four header bytes that tell which 32-word chunks are all zeros
// or all ones. The result is laid out as read_words gives it, main words and then spare words, so
// read_page can use either. count must be a full page with its spare area; with ECC disabled the
// spare words are left at 0.
bool PGME_NPFL_ALGORITHM::read_back_flash_data_with_header(SLD_NODE* node, unsigned count,
                                                           std::vector<uint16_t>& words, bool second_half)
{
    if (count != m_nand_single_page_size) {
        internal_error("count == m_nand_single_page_size", __LINE__);
        return false;
    }
    words.assign(count, 0);
    const SLD_ERROR locked = sld_node_lock_manual(node, 0);
    if (locked != SLD_ERR_ALREADY_LOCKED && !link(locked))
        return false;
    unsigned char header_bytes[4][2] = {};
    bool ok = shift_ip_instruction(node, NPFL_IP_HEADER);
    if (!ok && PGME_NPFL_DISABLE_ECC)
        return false;
    for (unsigned i = 0; i < 4 && ok; ++i)
        ok = sld_node_rti(node, HEADER_IDLE_CLOCKS) == SLD_OK &&
             pfl_node_access_dr(node, 8, nullptr, header_bytes[i], 0) == SLD_OK;
    ok = link(sld_node_flush(node)) && ok;
    // If the header bytes cannot be read this stays 0, which marks no chunk as constant, so the
    // chunks are then read in full.
    uint32_t header = 0;
    if (ok)
        for (unsigned i = 0; i < 4; ++i)
            header |= uint32_t(header_bytes[i][0]) << (8 * i);
    if (PGME_NPFL_EXTENDED_DEBUG)
        debug("header_value : 0x%08llX", (unsigned long long)header);
    std::vector<uint16_t> spare(m_spare_size, 0);
    if (!PGME_NPFL_DISABLE_ECC && !read_words(node, m_spare_size, spare))
        return false;
    const unsigned ones = m_bus_width == 16 ? 0xFFFF : 0xFF;
    // When the upper four bits of all four header bytes are set, each chunk is constant, and the
    // main words are filled in from the header with no data read.
    if ((header & 0xF0F0F0F0u) != 0xF0F0F0F0u) {
        if (!nand_flash_read(node, second_half, false, false) || !shift_ip_instruction(node, NPFL_IP_READ))
            return false;
    }
    // Constant chunks cost a 1-bit scan per word; the others are read.
    std::vector<unsigned char> raw(size_t(m_page_size) * 2, 0);
    ok = true;
    for (unsigned u = 0; u + HEADER_UNIT_WORDS <= m_page_size; u += HEADER_UNIT_WORDS)
        for (unsigned k = 0; k < 16; ++k) {
            // One header byte covers four chunks, highest bit first: the upper four bits say
            // whether a chunk is constant, the lower four whether it is ones. 0x88 means the first
            // chunk is all ones and the other three must be read; 0xF0 means four chunks of zeros.
            const unsigned byte = header >> (8 * (k / 4));
            const bool constant = (byte >> (7 - k % 4)) & 1;
            const bool all_ones = (byte >> (3 - k % 4)) & 1;
            for (unsigned i = 0; i < HEADER_CHUNK_WORDS && ok; ++i) {
                const unsigned w = u + HEADER_CHUNK_WORDS * k + i;
                if (constant) {
                    words[w] = uint16_t(all_ones ? ones : 0);
                    if ((header & 0xF0F0F0F0u) != 0xF0F0F0F0u)
                        ok = pfl_node_access_dr(node, 1, nullptr, nullptr, 0) == SLD_OK;
                } else {
                    ok = pfl_node_access_dr(node, m_bus_width, nullptr, &raw[2 * w], 0) == SLD_OK;
                    // The constant values 0, 0xFF and 0xFFFF cannot equal this placeholder, so the
                    // loop after the flush leaves the constant chunks alone.
                    words[w] = 0x8000; // filled from raw after the flush
                }
            }
        }
    ok = link(sld_node_flush(node)) && ok;
    for (unsigned w = 0; w < m_page_size; ++w)
        if (words[w] == 0x8000)
            words[w] = uint16_t(raw[2 * w] | (m_bus_width == 16 ? raw[2 * w + 1] << 8 : 0));
    for (unsigned i = 0; i < m_spare_size; ++i)
        words[m_page_size + i] = spare[i];
    return ok;
}

// memcmpC is taken as the number of leading bytes that match, so a result below count is the place
// of the first difference: address 0x2000 with five matching bytes is reported as 0x2005. Without
// verify the bytes are compared with 0xFF. The first device that differs ends the check.
bool PGME_NPFL_ALGORITHM::compare(const std::vector<std::vector<unsigned char>>& read,
                                  const std::vector<std::vector<unsigned char>>& expected, unsigned count,
                                  uint64_t address, bool verify)
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!m_op_mask[tap].active() || tap >= read.size())
            continue;
        const unsigned same = verify ? PGME_PFL_ALGORITHM::memcmpC(read[tap].data(), expected[tap].data(), count)
                                     : PGME_PFL_ALGORITHM::memcmpC(read[tap].data(), uint8_t(0xFF), count);
        if (same < count) {
            const std::string text = VORDAN::fmt_sprintf("%s (address 0x%08X)", verify ? "Verify" : "Blank-Check",
                                                         unsigned(address + same));
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(text, int(tap + 1)));
            return false;
        }
    }
    return true;
}

// --- Children

int PGME_NPFL_ALGORITHM::nand_child(const PGM_CHAIN_ELEMENT* element) const
{
    // position counts the partitions whose name contains NAND, and the one whose number equals
    // m_current_flash is returned; with m_current_flash at 1 that is the second. -1 means the
    // element has none for this flash.
    unsigned position = 0;
    for (unsigned k = 0; k < element->get_n_children(); ++k) {
        if (element->get_child_kind(k) != PGM_POF_BLOCK_PARTITION ||
            element->get_child_user_display_name(k).find("NAND") == std::string::npos)
            continue;
        if (position++ == m_current_flash)
            return int(k);
    }
    return -1;
}

// If the NAND partition itself is selected it is returned alone, and the passes compare a child
// with it to see that the whole partition is being handled. Otherwise the selected children after
// it are listed, up to where those of the next flash begin. An element without a NAND partition
// gives an empty list.
std::vector<unsigned> PGME_NPFL_ALGORITHM::children_to_handle(const PGM_CHAIN_ELEMENT* element, unsigned op,
                                                              bool all_bits) const
{
    std::vector<unsigned> out;
    const int nand = nand_child(element);
    if (nand < 0)
        return out;
    auto selected = [&](unsigned k) {
        const unsigned mask = element->get_child_operation_mask(k);
        return element->get_child_kind(k) == PGM_POF_BLOCK_PARTITION && (all_bits ? (mask & op) == op : (mask & op));
    };
    if (selected(unsigned(nand)))
        return {unsigned(nand)};
    const unsigned end = element->is_multiple_flash() && m_current_flash + 1 < element->get_n_sec_devices()
                             ? element->get_n_page_before_flash_index(m_current_flash + 1)
                             : element->get_n_children();
    for (unsigned k = unsigned(nand) + 1; k < end; ++k)
        if (selected(k))
            out.push_back(k);
    return out;
}

// Without a bitfield the result is null with 0 bytes, which IMAGE answers with 0xFF at each
// address.
const unsigned char* PGME_NPFL_ALGORITHM::image_of(const PGM_CHAIN_ELEMENT* element, uint64_t& bytes) const
{
    const PGMIO_BITFIELD* bits = element->get_bitfield();
    bytes = bits ? bits->get_sec_n_bytes(m_current_flash) : 0;
    return bits ? bits->get_sec_base_address(m_current_flash) : nullptr;
}

void PGME_NPFL_ALGORITHM::set_child_operation_mask(PGM_CHAIN_ELEMENT* element)
{
    const int k = nand_child(element);
    if (k >= 0)
        element->set_child_operation_mask(PGM_OP_EXAMINE, unsigned(k));
}

// --- Bad blocks of a pass

bool PGME_NPFL_ALGORITHM::record_new_bad_block(PASS& pass, unsigned block)
{
    // Enters the block in the next free slot without raising new_count. The caller fills the
    // matching replacement slot and raises the count afterwards, so the two arrays stay in step.
    if (m_write_protected)
        return false;
    // The table holds at most RBA last block - RBA first block entries.
    const unsigned room = m_rba_last_block - m_rba_first_block;
    // With reserved blocks 1000 to 1023 the room is 23. When the table has 20 entries and the pass
    // 3, this would be the 24th and is refused.
    const unsigned entries = m_nand_bbt_total_bad_block + pass.new_count + 1;
    if (entries > room || pass.new_count >= pass.new_bad.size()) {
        post_status(VORDAN::fmt_sprintf(
            "Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)", entries, room));
        return false;
    }
    pass.new_bad[pass.new_count] = block;
    return true;
}

// Erases b or the block that stands in for it. If a listed block's replacement is marked or fails,
// a new one is written straight into m_replacements. An unlisted block that is marked or fails
// becomes a new entry of the pass. False means that no replacement could be had, and the caller
// then ends the pass.
bool PGME_NPFL_ALGORITHM::erase_block(PASS& pass, unsigned b, bool table_found)
{
    const int i = table_found ? table_index(b) : -1;
    if (i >= 0) {
        const uint32_t r = m_replacements[i];
        if (nand_fac_bad_block_checking(r)) {
            post_status(VORDAN::fmt_sprintf(
                "Erasing the replaced block address %d to replace the bad block address %d", r, b));
            if (nand_block_erase(r))
                return true;
        }
        return bad_block_replacement(pass.cursor, m_replacements[i], pass.new_count, pass.new_replacements,
                                     pass.developed, b);
    }
    // With a whole-device table the factory mark is not read: a block missing from that table is
    // treated as bad only if its erase fails.
    const bool marked = !(table_found && m_whole_device) && !nand_fac_bad_block_checking(b);
    if (!marked) {
        debug("Erasing NAND flash block address %d", b);
        if (nand_block_erase(b))
            return true;
    }
    if (!record_new_bad_block(pass, b))
        return false;
    bool ok;
    if (table_found) {
        ok = bad_block_replacement(pass.cursor, pass.new_replacements[pass.new_count], pass.new_count,
                                   pass.new_replacements, marked ? pass.marked : pass.developed, b);
    } else {
        // Without a table a bad block counts once, and the candidates tried go into examined,
        // which is dropped. With a table each candidate counts, so a failed first and a good
        // second add 2.
        ++(marked ? pass.marked : pass.developed);
        unsigned examined = 0;
        ok = bad_block_replacement(pass.cursor, pass.new_replacements[pass.new_count], pass.new_count,
                                   pass.new_replacements, examined, b,
                                   "Erasing the replaced block address %d to replace the bad block address %d");
    }
    ++pass.new_count;
    return ok;
}

// Takes candidates from pass.cursor upward until one can be both erased and programmed. The data
// are written again from block_offset, as a new block holds nothing of what the failed one took.
// slot is set before the attempt, so on success it names the block that holds the data. message
// chooses between a posted status and a debug line.
bool PGME_NPFL_ALGORITHM::retry_from_cursor(PASS& pass, unsigned b, uint32_t& slot, const IMAGE_REF& image,
                                            uint64_t& offset, uint64_t block_offset, unsigned page, unsigned column,
                                            bool second_half, bool message)
{
    for (;;) {
        if (m_write_protected)
            return false;
        const uint32_t candidate = pass.cursor;
        if (candidate > m_rba_last_block || (m_table_block != 0 && candidate == m_table_block))
            return false;
        slot = candidate;
        const std::string text = VORDAN::fmt_sprintf(
            message ? "Erasing NAND flash replaced block address %d to replace bad block address %d"
                    : "Erasing replaced block address %d to replace bad block address %d",
            candidate, b);
        if (message)
            post_status(text);
        else
            debug_line(text);
        bool ok = false;
        if (nand_block_erase(candidate)) {
            offset = block_offset;
            bool sh = second_half;
            ok = nand_active_block_program(candidate, page, column, sh, image.data, image.bytes, image.start,
                                           image.size, offset, pass.developed);
        }
        // The candidate that works is counted too, so developed is nonzero after a retry and
        // bookkeeping sees that the table has changed.
        ++pass.developed;
        pass.cursor = candidate + 1;
        if (ok)
            return true;
    }
}

// Programs b, or its replacement when the table lists it. After a failure it tries one block from
// bad_block_replacement and then those of retry_from_cursor, each time from the start of this
// block's data. The caller passes no block of the reserved area.
bool PGME_NPFL_ALGORITHM::program_block(PASS& pass, unsigned b, const IMAGE_REF& image, uint64_t& offset,
                                        unsigned page, unsigned column, bool second_half)
{
    const uint64_t block_offset = offset;
    bool sh = second_half;
    const int i = table_index(b);
    if (i >= 0) {
        post_status(VORDAN::fmt_sprintf("Programming NAND flash replaced block address %d to replace bad block address %d",
                                        m_replacements[i], b));
        if (nand_active_block_program(m_replacements[i], page, column, sh, image.data, image.bytes, image.start,
                                      image.size, offset, pass.developed))
            return true;
        const uint32_t old = m_replacements[i];
        // The new block is written over entry i, which is why old is taken first for the message.
        // The call also leaves pass.cursor just past the new block, where retry_from_cursor goes
        // on.
        if (!bad_block_replacement(pass.cursor, m_replacements[i], pass.new_count, pass.new_replacements,
                                   pass.developed, b))
            return false;
        offset = block_offset;
        sh = second_half;
        post_status(VORDAN::fmt_sprintf("Programming NAND flash replaced block address %d to replace bad block address %d",
                                        m_replacements[i], old));
        if (nand_active_block_program(m_replacements[i], page, column, sh, image.data, image.bytes, image.start,
                                      image.size, offset, pass.developed))
            return true;
        return retry_from_cursor(pass, b, m_replacements[i], image, offset, block_offset, page, column, second_half,
                                 true);
    }
    if (nand_active_block_program(b, page, column, sh, image.data, image.bytes, image.start, image.size, offset,
                                  pass.developed))
        return true;
    if (!record_new_bad_block(pass, b))
        return false;
    uint32_t& slot = pass.new_replacements[pass.new_count];
    bool ok = bad_block_replacement(pass.cursor, slot, pass.new_count, pass.new_replacements, pass.developed, b);
    if (ok) {
        offset = block_offset;
        sh = second_half;
        ok = nand_active_block_program(slot, page, column, sh, image.data, image.bytes, image.start, image.size,
                                       offset, pass.developed) ||
             retry_from_cursor(pass, b, slot, image, offset, block_offset, page, column, second_half, false);
    }
    ++pass.new_count;
    return ok;
}

// Merges the new entries of the pass into the table in memory and decides whether flash must be
// updated now. The order of the merged entries does not matter, as the table is sorted before it
// is written.
bool PGME_NPFL_ALGORITHM::bookkeeping(PASS& pass, bool erase_pass, bool program_also, bool full)
{
    const unsigned temp_size = m_rba_last_block - m_rba_first_block + 1;
    const unsigned total = m_nand_bbt_total_bad_block + pass.new_count;
    if (total > temp_size) {
        internal_error("(m_nand_bbt_total_bad_block + vir_bbt_total_bad_block) <= temp_size", __LINE__);
        return false;
    }
    if (pass.new_count > 0) {
        std::vector<uint32_t> bad(pass.new_bad.begin(), pass.new_bad.begin() + pass.new_count);
        std::vector<uint32_t> repl(pass.new_replacements.begin(), pass.new_replacements.begin() + pass.new_count);
        bad.insert(bad.end(), m_bad_blocks.begin(), m_bad_blocks.begin() + m_nand_bbt_total_bad_block);
        repl.insert(repl.end(), m_replacements.begin(), m_replacements.begin() + m_nand_bbt_total_bad_block);
        m_bad_blocks = bad;
        m_replacements = repl;
        m_nand_bbt_total_bad_block = total;
    }
    if (erase_pass)
        debug("Number of bad block marked by manufacturer = %d", pass.marked);
    debug("Bad block developed during operation = %d", pass.developed);
    debug("Total bad block = %d", total);
    // Allows one entry fewer than the test at the top, as the table needs a reserved block of its
    // own. With blocks 1000 to 1023, 24 entries pass the first test and are refused here.
    if (total > m_rba_last_block - m_rba_first_block) {
        post_status(VORDAN::fmt_sprintf("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)",
                                        total, m_rba_last_block - m_rba_first_block));
        return false;
    }
    auto write = [&](bool whole) {
        m_table_update_pending = false;
        return nand_create_update_bad_block_table(whole);
    };
    // A program pass writes the table when the erase before it left an update pending or when
    // blocks failed while programming. Otherwise it succeeds without a write.
    if (!erase_pass)
        return !(m_table_update_pending || pass.developed != 0) || write(m_whole_device || pass.whole);
    // An erase that is followed by programming leaves the table to that pass. This does not hold
    // when a blank check was asked for, since that check loads the table from flash.
    const bool leave_to_program = (program_also && !pass.blank_check_requested) || full;
    if (m_whole_device || !pass.whole) {
        if (!m_table_update_pending && m_table_block != 0 && pass.marked == 0 && pass.developed == 0)
            return true;
        if (leave_to_program) {
            m_table_update_pending = true;
            return true;
        }
        return write(m_whole_device || pass.whole);
    }
    // The whole partition was handled but no whole-device table is known, so one is due even when
    // no bad block was met.
    m_table_update_pending = true;
    return leave_to_program || write(true);
}

// --- The passes

bool PGME_NPFL_ALGORITHM::erase(unsigned device, bool program_also)
{
    // Erases the blocks of the selected children. With program_also the children are chosen by
    // their program bit, and the table stays in memory for the program call that follows;
    // otherwise it is cleared at the end.
    pgme_post_msg(MSG_PGME::I::PERFORMING_ERASE(""));
    m_programmer->set_percent_complete(0);
    const unsigned op = program_also ? PGM_OP_PROGRAM : PGM_OP_ERASE;
    set_active_device(DEFAULT_STATE, PGM_OP_ERASE | (program_also ? unsigned(PGM_OP_PROGRAM) : 0u), DEFAULT_STATE, false, false);
    PASS pass;
    pass.new_bad.assign(m_rba_last_block - m_rba_first_block + 1, 0);
    pass.new_replacements = pass.new_bad;
    pass.cursor = m_rba_first_block;
    uint64_t bytes = 0, blocks = 0;
    nand_total_page_size(bytes, blocks, op, false);
    bool ok = true, full = false;
    uint64_t done = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!ok || (device != DEFAULT_STATE && device != tap) || !m_op_mask[tap].active())
            continue;
        if (m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        if (element->get_n_children() < 1) {
            internal_error("element->get_n_children() >= 1", __LINE__);
            ok = false;
            break;
        }
        const int nand = nand_child(element);
        for (unsigned k = nand < 0 ? 0 : unsigned(nand); nand >= 0 && k < element->get_n_children(); ++k)
            pass.blank_check_requested =
                pass.blank_check_requested || (element->get_child_operation_mask(k) & PGM_OP_BLANK_CHECK);
        bool first_child = true;
        for (unsigned k : children_to_handle(element, op, false)) {
            if (first_child)
                post_status(VORDAN::fmt_sprintf("Erasing NAND flash device at device chain position %d", tap + 1));
            first_child = false;
            const uint64_t start = element->get_child_start_address(k), size = element->get_child_qword_bitstream_size(k);
            debug("The start address (byte addressing) of the child %d is 0x%08X or %d", k, unsigned(start),
                  unsigned(start));
            debug("The size (in byte) of the child %d is 0x%08X or %d", k, unsigned(size), unsigned(size));
            unsigned first = 0, last = 0;
            erase_block_address_translation(start, size, first, last);
            // A full-chip erase runs to the last block of the device and takes in the reserved
            // area, table included, which the loop below otherwise passes over.
            full = !program_also && PGME_NPFL_FULL_CHIP_ERASE && int(k) == nand;
            if (full)
                last = m_block_count - 1;
            // Must come before the first erase of the child, as erase_block needs the table to
            // tell which blocks have been replaced.
            const bool table_found = nand_check_bad_block_table();
            if (blocks == 0) {
                internal_error("Expected value for total_block not null.", __LINE__);
                ok = false;
                break;
            }
            for (unsigned b = first; b <= last && ok; ++b) {
                if (m_programmer->get_user_stop()) {
                    ok = false;
                    break;
                }
                if (in_rba(b) && !full) {
                    if (table_found)
                        m_programmer->set_percent_complete(unsigned(++done * 100 / blocks));
                    continue;
                }
                ok = erase_block(pass, b, table_found);
                // Capped because a full-chip erase can go through more blocks than
                // nand_total_page_size counted.
                m_programmer->set_percent_complete(unsigned(std::min<uint64_t>(++done * 100 / blocks, 100)));
            }
            if (int(k) == nand) {
                pass.whole = true;
                break;
            }
            if (!ok)
                break;
        }
    }
    ok = ok && !m_link_failed && bookkeeping(pass, true, program_also, full);
    if (ok)
        m_programmer->set_percent_complete(100);
    if (!program_also)
        clear_table();
    return ok;
}

// Works from the table that an erase with program_also set has left in memory; nothing here loads
// it from flash. The table is cleared at the end, on failure too, so another call needs such an
// erase first. Returns 1 on success and 0 otherwise.
unsigned PGME_NPFL_ALGORITHM::program(unsigned device)
{
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM());
    m_programmer->set_percent_complete(0);
    set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM, DEFAULT_STATE, false, false);
    PASS pass;
    pass.new_bad.assign(m_rba_last_block - m_rba_first_block + 1, 0);
    pass.new_replacements = pass.new_bad;
    pass.cursor = m_rba_first_block;
    uint64_t total = 0, blocks = 0, done = 0;
    nand_total_page_size(total, blocks, PGM_OP_PROGRAM, true);
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!ok || (device != DEFAULT_STATE && device != tap) || !m_op_mask[tap].active())
            continue;
        IMAGE_REF image;
        image.data = image_of(element, image.bytes);
        const int nand = nand_child(element);
        bool first_child = true;
        for (unsigned k : children_to_handle(element, PGM_OP_PROGRAM, false)) {
            if (first_child)
                post_status(VORDAN::fmt_sprintf("Programming NAND flash device at device chain position %d", tap + 1));
            first_child = false;
            image.start = element->get_child_start_address(k);
            image.size = element->get_child_qword_bitstream_size(k);
            debug("The start address (byte addressing) of the child %d is 0x%08X or %d", k, unsigned(image.start),
                  unsigned(image.start));
            debug("The size (in byte) of the child %d is 0x%08X or %d", k, unsigned(image.size),
                  unsigned(image.size));
            bool second_half = false;
            unsigned block = 0, page = 0, column = 0, last = 0;
            nand_pof_address_translation(image.start, image.size, second_half, block, page, column, last);
            uint64_t offset = 0;
            for (unsigned b = block; b <= last && offset < image.size && ok; ++b) {
                if (m_programmer->get_user_stop()) {
                    ok = false;
                    break;
                }
                const uint64_t before = offset;
                // Data addressed to the reserved area are not programmed, and offset moves to the
                // next block boundary. With blocks of 0x4000 bytes, a position 0x100 into the
                // block moves on by 0x3F00.
                if (in_rba(b))
                    offset += block_bytes() - (image.start + offset) % block_bytes();
                else
                    ok = program_block(pass, b, image, offset, page, column, second_half);
                done += offset - before;
                m_programmer->set_percent_complete(unsigned(done * 100 / (total + 1)));
                page = 0;
                column = 0;
                second_half = false;
            }
            if (int(k) == nand) {
                pass.whole = true;
                break;
            }
        }
    }
    ok = ok && !m_link_failed && bookkeeping(pass, false, false, false);
    if (ok)
        m_programmer->set_percent_complete(100);
    clear_table();
    return ok ? 1 : 0;
}

// Fills page with ones and lays the words read against its end. With 512 main and 16 spare words,
// a read from column 80 brings 432 + 16 = 448 words, which land at 528 - 448 = 80, so the main
// words sit at their own positions and the spare words start at 512.
bool PGME_NPFL_ALGORITHM::read_page(SLD_NODE* node, unsigned n_words, bool whole_page, bool use_header,
                                    bool second_half, std::vector<uint16_t>& page)
{
    page.assign(m_nand_single_page_size, m_bus_width == 16 ? 0xFFFF : 0xFF);
    std::vector<uint16_t> words;
    const unsigned count = whole_page ? m_nand_single_page_size : n_words + m_spare_size;
    bool ok = use_header && count == m_nand_single_page_size
                  ? read_back_flash_data_with_header(node, count, words, second_half)
                  : read_words(node, count, words);
    if (!ok)
        return false;
    std::copy(words.begin(), words.end(), page.begin() + (m_nand_single_page_size - count));
    return true;
}

// Serves blank check, verify and examine; exam is tested first and overrides verify. Each page is
// read, corrected where host ECC applies, and then either compared or copied into an image of the
// flash. Returns 0 at the first failure or on a user stop.
unsigned PGME_NPFL_ALGORITHM::verify_sld_with_header(unsigned device, bool verify, bool exam)
{
    unsigned op = PGM_OP_BLANK_CHECK;
    const char* what = "Blank-checking";
    if (exam) {
        pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE());
        op = PGM_OP_EXAMINE;
        what = "Examining";
    } else if (verify) {
        pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY("standard "));
        op = PGM_OP_VERIFY;
        what = "Verifying";
    } else {
        pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK());
    }
    m_programmer->set_percent_complete(0);
    set_active_device(DEFAULT_STATE, op, device, true, true);
    uint64_t total = 0, blocks = 0, done = 0;
    nand_total_page_size(total, blocks, op, false);
    const unsigned bpw = m_bus_width / 8;
    const bool host_ecc = m_small_page && !PGME_NPFL_DISABLE_ECC;
    std::vector<std::vector<unsigned char>> read(m_device_chain->size()), expected(m_device_chain->size());
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if ((device != DEFAULT_STATE && device != tap) || !m_op_mask[tap].active())
            continue;
        if (m_programmer->get_user_stop())
            return 0;
        if (element->get_n_children() < 1) {
            internal_error("element->get_n_children() >= 1", __LINE__);
            return 0;
        }
        const bool table_found = nand_check_bad_block_table();
        uint64_t image_bytes = 0;
        const IMAGE image{image_of(element, image_bytes), image_bytes};
        // The examined image is the whole flash, 0xFF outside the children
        // read.
        std::vector<unsigned char> examined;
        if (exam)
            examined.assign(m_nand_density / 8, 0xFF);
        const int nand = nand_child(element);
        bool first_child = true;
        for (unsigned k : children_to_handle(element, op, false)) {
            if (first_child)
                post_status(VORDAN::fmt_sprintf("%s NAND flash device at device chain position %d", what, tap + 1));
            first_child = false;
            const uint64_t start = element->get_child_start_address(k), size = element->get_child_qword_bitstream_size(k);
            debug("The start address (byte addressing) of the child %d is 0x%08X or %d", k, unsigned(start),
                  unsigned(start));
            debug("The size (in byte) of the child %d is 0x%08X or %d", k, unsigned(size), unsigned(size));
            bool second_half = false;
            unsigned block = 0, page = 0, column = 0, last = 0;
            nand_pof_address_translation(start, size, second_half, block, page, column, last);
            // Header reads need an 8-bit bus. Blank check and examine may use them for whichever
            // child is read, a verify just for the NAND partition itself.
            const bool header_allowed = !PGME_NPFL_DISABLE_VERIFY_WITH_HEADER && m_bus_width == 8 &&
                                        (exam || !verify || int(k) == nand);
            uint64_t offset = 0;
            for (unsigned b = block; b <= last && offset < size; ++b) {
                const uint64_t before = offset;
                if (in_rba(b)) {
                    // Program skipped the block's bytes in every child.
                    offset += block_bytes() - (start + offset) % block_bytes();
                } else {
                    unsigned read_block = b;
                    const int i = table_found ? table_index(b) : -1;
                    if (i >= 0) {
                        read_block = m_replacements[i];
                        debug("Block address %d is a bad block", b);
                        debug("Reading the data stored in the replaced block address %d to replace the bad block "
                              "address %d",
                              read_block, b);
                    } else if (!m_whole_device && !nand_fac_bad_block_checking(b)) {
                        // A marked block without a table entry is merely reported; it is still
                        // read at its own address.
                        debug("Block address %d is a bad block", b);
                    }
                    for (; page < m_pages_per_block && offset < size; ++page, column = 0, second_half = false) {
                        if (m_programmer->get_user_stop())
                            return 0;
                        const unsigned half = m_page_size / 2;
                        unsigned n_words = column != 0 || second_half ? (second_half ? half : m_page_size) - column
                                                                      : m_page_size;
                        const uint64_t left_words = (size - offset + bpw - 1) / bpw;
                        // A last piece that starts at column 0 but does not fill the page has the
                        // whole page read, since the ECC covers full chunks and the spare words
                        // come last. With 100 words left of a 512-word page, all 512 and the spare
                        // words are read.
                        const bool whole_page = column == 0 && !second_half && left_words < m_page_size;
                        n_words = unsigned(std::min<uint64_t>(n_words, left_words));
                        const unsigned n = unsigned(std::min<uint64_t>(uint64_t(n_words) * bpw, size - offset));
                        std::vector<uint16_t> words;
                        bool ok = false;
                        for (unsigned attempt = 0; attempt < ECC_READS && !ok; ++attempt) {
                            unsigned status = 0;
                            nand_address_cycle_definition(read_block, page, column);
                            if (!nand_flash_read(m_node, second_half, false, false))
                                return 0;
                            check_status_register(m_node, status, !m_small_page);
                            if (!nand_flash_read(m_node, false, false, true) ||
                                !read_page(m_node, n_words, whole_page,
                                           header_allowed && (whole_page || n_words == m_page_size), second_half,
                                           words))
                                return 0;
                            // Leaves out the chunks that begin before the words read: on an 8-bit
                            // bus, 432 words of a 512-word page give 80. Without host ECC the
                            // first read is accepted.
                            const unsigned first_byte = whole_page ? 0 : (m_page_size - n_words) * bpw;
                            ok = !host_ecc || ecc_check_page(words, first_byte);
                        }
                        if (!ok)
                            return 0;
                        // The n bytes of the child from their page position.
                        const unsigned first_word = (second_half ? half : 0) + column;
                        std::vector<unsigned char>& got = read[tap];
                        got.clear();
                        for (unsigned w = first_word; got.size() < n; ++w) {
                            got.push_back((unsigned char)words[w]);
                            if (bpw == 2 && got.size() < n)
                                got.push_back((unsigned char)(words[w] >> 8));
                        }
                        if (verify) {
                            expected[tap].resize(n);
                            for (unsigned j = 0; j < n; ++j)
                                expected[tap][j] = image.at(start + offset + j);
                        }
                        if (exam) {
                            // The bytes are placed by their address in the child and not by
                            // read_block, so data held in a replacement block appear where the bad
                            // block would have had them.
                            const uint64_t at = start + offset;
                            for (unsigned j = 0; j < n && at + j < examined.size(); ++j)
                                examined[at + j] = got[j];
                        } else if (!compare(read, expected, n, start + offset, verify)) {
                            return 0;
                        }
                        offset += n;
                    }
                }
                done += offset - before;
                m_programmer->set_percent_complete(unsigned(done * 100 / (total + 1)));
                page = 0;
                column = 0;
                second_half = false;
            }
            if (int(k) == nand)
                break;
        }
        if (exam) {
            element->set_sfl(false);
            element->set_flag_byte(2, (unsigned char)((element->get_flag_byte(2) & ~0x08) | 0x10 | 0x04));
            element->set_nrb_info(m_rba_start, m_rba_end, m_nand_density / 8 - 1);
            element->init_sec_bitfield(examined.data(), unsigned(examined.size() * 8), m_current_flash);
            set_child_operation_mask(element);
        }
    }
    if (m_link_failed)
        return 0;
    m_programmer->set_percent_complete(100);
    return 1;
}

unsigned PGME_NPFL_ALGORITHM::blank_check(unsigned device)
{
    return verify_sld_with_header(device, false, false);
}

unsigned PGME_NPFL_ALGORITHM::verify(unsigned device)
{
    return verify_sld_with_header(device, true, false);
}

unsigned PGME_NPFL_ALGORITHM::exam(unsigned device)
{
    return verify_sld_with_header(device, false, true);
}

// Repeats erase and program until one fails, the user stops or the attempts run out. The erase is
// told that programming follows, so that program finds the table in memory. The result counts the
// failed attempt too: if the third of five fails, it is 3.
unsigned PGME_NPFL_ALGORITHM::manual_corrupt_block(unsigned attempts)
{
    unsigned run = 0;
    while (run < attempts && !m_programmer->get_user_stop()) {
        ++run;
        const bool erased = erase(DEFAULT_STATE, true);
        debug(erased ? "<%d> attempt is PASSED with ERASE operation." : "<%d> attempt is FAILED with ERASE operation.",
              run);
        const bool programmed = erased && program(DEFAULT_STATE) != 0;
        debug(programmed ? "<%d> attempt is PASSED with PROGRAM operation."
                         : "<%d> attempt is FAILED with PROGRAM operation.",
              run);
        if (!programmed)
            break;
    }
    return run;
}
