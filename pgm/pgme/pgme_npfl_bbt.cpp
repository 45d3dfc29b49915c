// The NAND loader's bad-block table, replacement search, factory-mark test,
// host ECC and the translation of image addresses to blocks and pages.
#include "pgme_npfl_algorithm.h"

#include "pgme_npfl_internal.h"

#include <algorithm>
#include <set>

using namespace npfl_detail;

namespace {

constexpr unsigned CLEAR_ATTEMPTS = 100;

// Bit 0 ends as the exclusive-or of the eight low bits, because each shift folds the upper half
// onto the lower. 0x07 has three bits set and gives 1.
unsigned parity8(unsigned v)
{
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return v & 1;
}

unsigned popcount8(unsigned v)
{
    unsigned n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

} // namespace

// --- ECC

void PGME_NPFL_ALGORITHM::ecc_generation_128(unsigned char ecc[3], const unsigned char* data)
{
    // For each index bit k, lp_odd[k] gathers the parity of the bytes whose index has bit k set
    // and lp_even[k] that of the rest. Seven index bits tell 128 bytes apart. A chunk of 0xFF
    // gives 00 00 00, since each byte has even parity and the columns cancel.
    unsigned lp_odd[7] = {}, lp_even[7] = {};
    unsigned column = 0; // exclusive-or of all bytes: bit b is the parity of bit b
    for (unsigned i = 0; i < NAND_ECC_128_SPARE::CHUNK; ++i) {
        const unsigned p = parity8(data[i]);
        column ^= data[i];
        for (unsigned k = 0; k < 7; ++k)
            ((i >> k) & 1 ? lp_odd : lp_even)[k] ^= p;
    }
    auto bit = [&](unsigned b) { return (column >> b) & 1; };
    const unsigned cp0 = bit(0) ^ bit(2) ^ bit(4) ^ bit(6), cp1 = bit(1) ^ bit(3) ^ bit(5) ^ bit(7);
    const unsigned cp2 = bit(0) ^ bit(1) ^ bit(4) ^ bit(5), cp3 = bit(2) ^ bit(3) ^ bit(6) ^ bit(7);
    const unsigned cp4 = bit(0) ^ bit(1) ^ bit(2) ^ bit(3), cp5 = bit(4) ^ bit(5) ^ bit(6) ^ bit(7);
    unsigned e0 = 0, e1 = 0;
    // Each pair puts its even half in the lower bit and its odd half just above;
    // ecc_detection_correction_128 picks out the odd halves, so both places must change together.
    // A lone 0x40 at index 5 among zeros gives 66 15 A4.
    for (unsigned k = 0; k < 4; ++k)
        e0 |= lp_even[k] << (2 * k) | lp_odd[k] << (2 * k + 1);
    for (unsigned k = 4; k < 7; ++k)
        e1 |= lp_even[k] << (2 * (k - 4)) | lp_odd[k] << (2 * (k - 4) + 1);
    ecc[0] = (unsigned char)e0;
    ecc[1] = (unsigned char)e1;
    ecc[2] = (unsigned char)(cp0 << 2 | cp1 << 3 | cp2 << 4 | cp3 << 5 | cp4 << 6 | cp5 << 7);
    if (PGME_NPFL_EXTENDED_DEBUG)
        debug("ECC[0]: 0x%02X; ECC[1]: 0x%02X; ECC[2]: 0x%02X", ecc[0], ecc[1], ecc[2]);
}

// The number of bits that differ between the two codes decides the case. A flipped data bit
// changes one half of each of the seven line pairs and three column pairs, so ten differ; a flip
// within the stored code makes one differ, and the data stay as read. Other nonzero counts return
// false.
bool PGME_NPFL_ALGORITHM::ecc_detection_correction_128(const unsigned char computed[3], const unsigned char stored[3],
                                                       unsigned char* data)
{
    const unsigned s0 = stored[0] ^ computed[0], s1 = stored[1] ^ computed[1], s2 = stored[2] ^ computed[2];
    const unsigned w = popcount8(s0) + popcount8(s1) + popcount8(s2);
    if (w == 0) {
        if (PGME_NPFL_EXTENDED_DEBUG)
            debug_line("ECC checking status : No error");
        return true;
    }
    if (w == 1) {
        debug_line("ECC checking status : ECC error");
        return true;
    }
    if (w == 10) {
        auto b = [](unsigned v, unsigned n) { return (v >> n) & 1; };
        // The odd halves spell out the position. For differences 66 15 A4, bits 5 and 7 of s2 give
        // bit 6, while bits 1 and 5 of s0 give offset 5.
        const unsigned bit = b(s2, 3) | b(s2, 5) << 1 | b(s2, 7) << 2;
        const unsigned offset = b(s0, 1) | b(s0, 3) << 1 | b(s0, 5) << 2 | b(s0, 7) << 3 | b(s1, 1) << 4 |
                                b(s1, 3) << 5 | b(s1, 5) << 6;
        debug("ECC checking status : Correctable single bit error (offset: 0x%02X, bit: 0x%02X)", offset, bit);
        if (PGME_NPFL_EXTENDED_DEBUG)
            debug("Before error correction : datbuf[%d] : 0x%02X", offset, data[offset]);
        data[offset] = (unsigned char)(data[offset] ^ (1u << bit));
        if (PGME_NPFL_EXTENDED_DEBUG)
            debug("After error correction : datbuf[%d] : 0x%02X", offset, data[offset]);
        return true;
    }
    debug_line("ECC checking status : Uncorrectable error");
    return false;
}

// Sends the spare words that follow a page's main words, three ECC bytes per chunk. The caller
// must have opened the data load and confirms the programming afterwards. When has_data is false
// the buffer is overwritten with 0xFF, so the codes are those of a blank page.
bool PGME_NPFL_ALGORITHM::ecc_128_program(unsigned char* buffer, unsigned length, bool has_data)
{
    const unsigned n = length / NAND_ECC_128_SPARE::CHUNK;
    if (!has_data)
        std::fill(buffer, buffer + length, 0xFF);
    std::vector<unsigned char> e(3 * n);
    for (unsigned k = 0; k < n; ++k)
        ecc_generation_128(&e[3 * k], buffer + NAND_ECC_128_SPARE::CHUNK * k);
    std::vector<unsigned> words;
    if (m_bus_width == 8) {
        // Spare bytes 0, 1 and 5 stay 0xFF. ecc_check_page leaves out the same three positions
        // when it gathers the codes, so the two layouts have to change together.
        words = {0xFF, 0xFF};
        for (unsigned i = 0; i < 3 * n; ++i) {
            words.push_back(e[i]);
            if (i == 2)
                words.push_back(0xFF);
        }
    } else if (n > 0) {
        words = {0xFFFF, unsigned(e[0] | e[1] << 8), unsigned(e[2] | 0xFF00)};
        for (unsigned i = 3; i < 3 * n; i += 2)
            words.push_back(i + 1 < 3 * n ? unsigned(e[i] | e[i + 1] << 8) : unsigned(e[i] | 0xFF00));
    }
    for (unsigned w : words)
        if (!scan_word(m_node, w))
            return false;
    return true;
}

// Corrects the main words in place; words must hold the main words followed by the spare words.
// Chunks that start before first_byte are not checked, as their bytes may not have been read.
// Returns false at the first uncorrectable chunk, and words then keeps the values as read.
bool PGME_NPFL_ALGORITHM::ecc_check_page(std::vector<uint16_t>& words, unsigned first_byte)
{
    // The main bytes, a 16-bit word low byte first, and the stored ECC
    // stream as ecc_128_program lays it out for the bus width.
    const unsigned main_bytes = page_bytes();
    std::vector<unsigned char> data(main_bytes);
    for (unsigned i = 0; i < m_page_size; ++i) {
        if (m_bus_width == 8) {
            data[i] = (unsigned char)words[i];
        } else {
            data[2 * i] = (unsigned char)words[i];
            data[2 * i + 1] = (unsigned char)(words[i] >> 8);
        }
    }
    std::vector<unsigned char> stream;
    if (m_bus_width == 8) {
        for (unsigned i = 0; i < m_spare_size; ++i)
            if (i >= 2 && i != 5)
                stream.push_back((unsigned char)words[m_page_size + i]);
    } else {
        for (unsigned i = 1; i < m_spare_size; ++i) {
            const uint16_t w = words[m_page_size + i];
            stream.push_back((unsigned char)w);
            if (i != 2)
                stream.push_back((unsigned char)(w >> 8));
        }
    }
    const unsigned n = main_bytes / NAND_ECC_128_SPARE::CHUNK;
    bool corrected = false;
    for (unsigned k = 0; k < n; ++k) {
        // The first code that valid() rejects ends the checking, and this and later chunks pass
        // unchecked. Corrections made to earlier chunks are still copied back.
        if (3 * k + 2 >= stream.size() || !NAND_ECC_128_SPARE::valid(&stream[3 * k]))
            break;
        if (NAND_ECC_128_SPARE::CHUNK * k < first_byte)
            continue;
        unsigned char computed[3];
        ecc_generation_128(computed, &data[NAND_ECC_128_SPARE::CHUNK * k]);
        if (!ecc_detection_correction_128(computed, &stream[3 * k], &data[NAND_ECC_128_SPARE::CHUNK * k]))
            return false;
        corrected = true;
    }
    if (corrected)
        for (unsigned i = 0; i < m_page_size; ++i)
            words[i] = m_bus_width == 8 ? uint16_t(data[i]) : uint16_t(data[2 * i] | data[2 * i + 1] << 8);
    return true;
}

// --- Factory marks and replacements

bool PGME_NPFL_ALGORITHM::nand_fac_bad_block_checking(unsigned block)
{
    // Reads one marker word from pages 0 and 1 and returns true when both are all ones. A failed
    // read counts as a bad mark. Without m_small_page the answer is true and nothing is read.
    if (!m_small_page)
        return true;
    const unsigned ones = m_bus_width == 16 ? 0xFFFF : 0xFF;
    for (unsigned page = 0; page < 2; ++page) {
        nand_address_cycle_definition(block, page, m_marker_column - 1);
        unsigned word = 0;
        const bool ok = nand_flash_read(m_node, false, true, false) && read_back_flash_data(m_node, 1, word);
        debug("Bad block checking at block address %d page %d is 0x%08X.", block, page, word);
        if (!ok || word != ones)
            return false;
    }
    return true;
}

// Goes upward through the reserved area for a block that passes the mark test and can be erased.
// With 1000 and 1002 in use the search starts at 1003. Each candidate is stored in replacement and
// counted before it is tested, so marked ones count too. cursor ends just past the last candidate,
// where retry_from_cursor goes on.
bool PGME_NPFL_ALGORITHM::bad_block_replacement(uint32_t& cursor, uint32_t& replacement, unsigned new_count,
                                                const std::vector<uint32_t>& new_replacements, unsigned& counter,
                                                unsigned bad_block, const char* message)
{
    if (m_write_protected)
        return false;
    // Replacements are taken upward: start past every one in use, of the
    // table and of this pass, so that no block serves two bad blocks.
    uint32_t start = m_rba_first_block;
    for (unsigned i = 0; i < m_nand_bbt_total_bad_block; ++i)
        start = std::max(start, m_replacements[i] + 1);
    for (unsigned i = 0; i < new_count && i < new_replacements.size(); ++i)
        start = std::max(start, new_replacements[i] + 1);
    cursor = start;
    for (;;) {
        const uint32_t candidate = cursor;
        if (candidate > m_rba_last_block || (m_table_block != 0 && candidate == m_table_block))
            return false;
        replacement = candidate;
        ++counter;
        cursor = candidate + 1;
        if (!nand_fac_bad_block_checking(candidate))
            continue;
        post_status(VORDAN::fmt_sprintf(message, candidate, bad_block));
        if (nand_block_erase(candidate))
            return true;
    }
}

// --- The table

int PGME_NPFL_ALGORITHM::table_index(unsigned block) const
{
    // The search is bounded by the count and not by the vector size, because clear_table leaves a
    // dummy 0 entry that must not match block 0.
    for (unsigned i = 0; i < m_nand_bbt_total_bad_block; ++i)
        if (m_bad_blocks[i] == block)
            return int(i);
    return -1;
}

void PGME_NPFL_ALGORITHM::clear_table()
{
    m_nand_bbt_total_bad_block = 0;
    m_table_block = 0;
    m_bad_blocks.assign(1, 0);
    m_replacements.assign(1, 0);
}

// Sorts bad ascending from left to right, both inclusive, and swaps replacement in step so that
// each pair keeps one index. For 9, 3, 5 the pivot is 3; the first pass gives 3, 9, 5 and the
// right-hand call 3, 5, 9.
void PGME_NPFL_ALGORITHM::QuickSort(uint32_t* bad, uint32_t* replacement, int left, int right)
{
    if (left >= right)
        return;
    const uint32_t pivot = bad[left + (right - left) / 2];
    int i = left, j = right;
    while (i <= j) {
        while (bad[i] < pivot)
            ++i;
        while (bad[j] > pivot)
            --j;
        if (i <= j) {
            std::swap(bad[i], bad[j]);
            std::swap(replacement[i], replacement[j]);
            ++i;
            --j;
        }
    }
    QuickSort(bad, replacement, left, j);
    QuickSort(bad, replacement, i, right);
}

// Fetches the first two main bytes of a page as value. With read_failed given, the queued read is
// flushed at once and a read that did not get through is reported there; with null, a false return
// does not tell which step failed.
bool PGME_NPFL_ALGORITHM::read_table_header(unsigned block, unsigned page, unsigned& value, bool* read_failed)
{
    unsigned status = 0;
    nand_address_cycle_definition(block, page, 0);
    // Node accesses are queued: only a flush of the read's own cycles tells
    // whether the read got through.
    const bool sent =
        nand_flash_read(m_node, false, false, false) && (!read_failed || sld_node_flush(m_node) == SLD_OK);
    if (read_failed)
        *read_failed = !sent;
    if (!sent)
        return false;
    check_status_register(m_node, status, !m_small_page);
    return nand_flash_read(m_node, false, false, true) &&
           read_back_flash_data(m_node, m_bus_width == 8 ? 2 : 1, value);
}

// The status poll serves as the wait for the page, and its result is not used. Where host ECC
// applies, an uncorrectable chunk fails the read.
bool PGME_NPFL_ALGORITHM::read_table_page(unsigned block, unsigned page, std::vector<uint16_t>& words)
{
    unsigned status = 0;
    nand_address_cycle_definition(block, page, 0);
    if (!nand_flash_read(m_node, false, false, false))
        return false;
    check_status_register(m_node, status, !m_small_page);
    if (!nand_flash_read(m_node, false, false, true) || !read_words(m_node, m_nand_single_page_size, words))
        return false;
    return m_small_page && !PGME_NPFL_DISABLE_ECC ? ecc_check_page(words) : true;
}

// Loads the table from flash into m_bad_blocks and m_replacements. Returns false both when no
// header is found and when the table behind the header is rejected; in the second case
// m_table_block stays at the block found, so the next write of the table starts there.
bool PGME_NPFL_ALGORITHM::nand_check_bad_block_table()
{
    m_whole_device = false;
    unsigned found = 0, found_page = 0, header = 0;
    bool any = false;
    // Testing before the decrement keeps the unsigned counter from wrapping inside the loop: for
    // blocks 1000 to 1023 the body sees 1023 first and 1000 last. found is kept apart because the
    // condition lowers b once more after a hit.
    for (unsigned b = m_rba_last_block + 1; b-- > m_rba_first_block && !any;)
        for (unsigned page : {NAND_BBT_PAGE::FIRST_PAGE, NAND_BBT_PAGE::COPY_PAGE}) {
            if (read_table_header(b, page, header) &&
                (header == NAND_BBT_PAGE::HEADER || header == NAND_BBT_PAGE::HEADER_WHOLE_DEVICE)) {
                any = true;
                found = b;
                found_page = page;
                break;
            }
        }
    if (!any) {
        debug_line("There is no bad block table in this NAND flash");
        clear_table();
        return false;
    }
    m_whole_device = header == NAND_BBT_PAGE::HEADER_WHOLE_DEVICE;
    m_table_block = found;

    // The table bytes in page order (16-bit words high byte first), over as
    // many pages as its count needs.
    std::vector<unsigned char> bytes;
    auto append = [&](const std::vector<uint16_t>& words) {
        for (unsigned i = 0; i < m_page_size; ++i) {
            if (m_bus_width == 16)
                bytes.push_back((unsigned char)(words[i] >> 8));
            bytes.push_back((unsigned char)words[i]);
        }
    };
    std::vector<uint16_t> words;
    bool ok = read_table_page(found, found_page, words);
    if (ok)
        append(words);
    unsigned n = ok ? unsigned(bytes[2] << 8 | bytes[3]) : 0;
    m_nand_bbt_total_bad_block = 0;
    debug("m_nand_bbt_total_bad_block: 0x%08X or %d", n, n);
    const unsigned rba_room = m_rba_last_block - m_rba_first_block;
    ok = ok && n <= rba_room;
    // Two bytes of header, two of count and four per entry: a count of 200 needs 804 bytes, which
    // is two pages of 512 bytes.
    const uint64_t needed = 4 + uint64_t(4) * n;
    for (unsigned page = found_page + 1; ok && bytes.size() < needed; ++page) {
        ok = page < m_pages_per_block && read_table_page(found, page, words);
        if (ok)
            append(words);
    }
    // Every entry must name a data block below the block count, replaced by
    // an RBA block other than the table's, each bad block and replacement
    // once: a table that says otherwise would send erase and program to
    // blocks it does not own.
    std::vector<uint32_t> bad(n), repl(n);
    std::set<uint32_t> seen_bad, seen_repl;
    for (unsigned i = 0; ok && i < n; ++i) {
        bad[i] = uint32_t(bytes[4 + 4 * i] << 8 | bytes[5 + 4 * i]);
        repl[i] = uint32_t(bytes[6 + 4 * i] << 8 | bytes[7 + 4 * i]);
        ok = bad[i] < m_block_count && in_rba(repl[i]) && repl[i] != found && seen_bad.insert(bad[i]).second &&
             seen_repl.insert(repl[i]).second;
    }
    if (!ok) {
        debug_line("There is no bad block table in this NAND flash");
        m_bad_blocks.assign(1, 0);
        m_replacements.assign(1, 0);
        return false;
    }
    if (n != 0) {
        m_bad_blocks = bad;
        m_replacements = repl;
    }
    m_nand_bbt_total_bad_block = n;
    debug("Successfully found the bad block table at block address %d", found);
    return true;
}

// bytes must hold a full page, with the high byte of a 16-bit word first. page_buffer takes the
// same data low byte first, the order ecc_check_page uses, so that the code computed here matches
// the one computed on reading.
bool PGME_NPFL_ALGORITHM::program_table_page(unsigned block, unsigned page, const std::vector<unsigned char>& bytes)
{
    nand_address_cycle_definition(block, page, 0);
    if (m_small_page && !shift_flash_command_instruction(m_node, 0x00))
        return false;
    if (!shift_flash_command_instruction(m_node, 0x80) || !shift_flash_address_value(m_node, 4) ||
        !shift_ip_instruction(m_node, NPFL_IP_DATA))
        return false;
    const unsigned pb = page_bytes();
    std::vector<unsigned char> page_buffer(pb, 0xFF); // low byte first, for the ECC
    for (unsigned k = 0; k < m_page_size; ++k) {
        unsigned word = 0;
        if (m_bus_width == 8) {
            word = bytes[k];
            page_buffer[k] = (unsigned char)word;
        } else {
            word = unsigned(bytes[2 * k] << 8 | bytes[2 * k + 1]);
            page_buffer[2 * k] = bytes[2 * k + 1];
            page_buffer[2 * k + 1] = bytes[2 * k];
        }
        if (!scan_word(m_node, word))
            return false;
    }
    // The ECC words go out in the same data load, right behind the main words, and must come
    // before the 0x10 that starts the programming.
    if (m_small_page && !PGME_NPFL_DISABLE_ECC && !ecc_128_program(page_buffer.data(), pb, true))
        return false;
    unsigned status = 0;
    if (!shift_flash_command_instruction(m_node, 0x10))
        return false;
    if (!check_status_register(m_node, status, false)) {
        debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.", block,
              page, status);
        return false;
    }
    return true;
}

// Removes a half-written table, whose header a later search would otherwise find. The erase result
// is ignored; what counts is that neither page reads back as a header. After the last attempt it
// still returns true and the caller moves on to a lower block. False means a read did not get
// through.
bool PGME_NPFL_ALGORITHM::clear_table_header(unsigned block)
{
    bool cleared[2] = {false, false};
    for (unsigned attempt = 0; attempt < CLEAR_ATTEMPTS && !(cleared[0] && cleared[1]); ++attempt) {
        nand_block_erase(block);
        const unsigned pages[2] = {NAND_BBT_PAGE::FIRST_PAGE, NAND_BBT_PAGE::COPY_PAGE};
        for (unsigned i = 0; i < 2; ++i) {
            unsigned value = 0;
            bool read_failed = false;
            const bool read = read_table_header(block, pages[i], value, &read_failed);
            if (read_failed) {
                internal_error("Invalid Data Bus Width", __LINE__);
                return false;
            }
            if (read)
                cleared[i] = value != NAND_BBT_PAGE::HEADER && value != NAND_BBT_PAGE::HEADER_WHOLE_DEVICE;
        }
    }
    if (!(cleared[0] && cleared[1]))
        debug("Failed to clear the header of the bad block table stored in the bad block address %d after %d attempts.",
              block, CLEAR_ATTEMPTS);
    return true;
}

// Writes the table to the current table block, or to the last reserved block if there is none, and
// moves down when a block fails. Sorting comes first, as it leaves the largest bad block at index
// n - 1 for the comparison in the loop.
bool PGME_NPFL_ALGORITHM::nand_create_update_bad_block_table(bool whole_device)
{
    const unsigned n = m_nand_bbt_total_bad_block;
    if (n > 1)
        QuickSort(m_bad_blocks.data(), m_replacements.data(), 0, int(n - 1));
    std::vector<unsigned> table = {NAND_BBT_PAGE::HEADER + (whole_device ? 1u : 0u), n};
    for (unsigned i = 0; i < n; ++i) {
        table.push_back(m_bad_blocks[i]);
        table.push_back(m_replacements[i]);
    }
    const unsigned pb = page_bytes();
    const unsigned pages = unsigned((2 * table.size() + pb - 1) / pb);
    std::vector<unsigned char> bytes(size_t(pages) * pb, 0xFF);
    for (size_t k = 0; k < table.size(); ++k) {
        bytes[2 * k] = (unsigned char)(table[k] >> 8);
        bytes[2 * k + 1] = (unsigned char)table[k];
    }
    if (pages > m_pages_per_block)
        return false;
    const unsigned start = m_table_block != 0 ? m_table_block : m_rba_last_block;
    if (start < m_rba_first_block)
        return false;
    for (unsigned b = start + 1; b-- > m_rba_first_block;) {
        if (n > 0 && b == m_bad_blocks[n - 1])
            return false;
        if (b != m_table_block && !nand_fac_bad_block_checking(b))
            continue;
        bool ok = nand_block_erase(b);
        for (unsigned p = 0; ok && p < pages; ++p)
            ok = program_table_page(b, p, {bytes.begin() + size_t(p) * pb, bytes.begin() + size_t(p + 1) * pb});
        // A one-page table is written a second time, so that nand_check_bad_block_table can still
        // find it when the first header cannot be read. A longer table gets no copy.
        if (ok && pages == 1)
            ok = program_table_page(b, NAND_BBT_PAGE::COPY_PAGE, bytes);
        if (ok) {
            debug("The bad block table was programmed successfully at block address %d.", b);
            m_table_block = b;
            return true;
        }
        if (!clear_table_header(b))
            return false;
    }
    return false;
}

// --- Address translation

void PGME_NPFL_ALGORITHM::erase_block_address_translation(uint64_t start, uint64_t size, unsigned& first,
                                                          unsigned& last) const
{
    // Both results are inclusive. With blocks of 0x4000 bytes, start 0x8000 and size 0x4001 give 2
    // and 3, as the last byte is at 0xC000.
    const uint64_t bb = block_bytes();
    first = unsigned(start / bb);
    last = start + size == 0 ? 0 : unsigned((start + size - 1) / bb);
}

// The column is counted in bus words and, on a small page, from the start of its half. With
// 512-byte pages, 0x4000-byte blocks and an 8-bit bus, 0x4350 is block 1, page 1, position 336, so
// second_half is true and column is 80.
void PGME_NPFL_ALGORITHM::nand_pof_address_translation(uint64_t address, uint64_t size, bool& second_half,
                                                       unsigned& block, unsigned& page, unsigned& column,
                                                       unsigned& last_block) const
{
    const uint64_t bb = block_bytes(), pb = page_bytes();
    block = unsigned(address / bb);
    page = unsigned((address % bb) / pb);
    const unsigned position = unsigned((address % pb) / (m_bus_width / 8));
    if (m_small_page) {
        second_half = position >= m_page_size / 2;
        column = second_half ? position - m_page_size / 2 : position;
    } else {
        second_half = false;
        column = position;
    }
    last_block = address + size == 0 ? 0 : unsigned((address + size - 1) / bb);
}

// Adds to bytes and blocks without resetting them, so callers pass in zeros. The sizes come from
// the first active element of the chain alone, so m_op_mask must be set for the operation
// beforehand. With no active element both stay unchanged.
void PGME_NPFL_ALGORITHM::nand_total_page_size(uint64_t& bytes, uint64_t& blocks, unsigned op_mask, bool)
{
    const PGM_CHAIN_ELEMENT* element = nullptr;
    for (const PGM_CHAIN_ELEMENT* e : *m_device_chain)
        if (!element && m_op_mask[e->get_tap_position()].active())
            element = e;
    if (!element)
        return;
    if (element->get_n_children() < 1) {
        internal_error("element->get_n_children() >= 1", __LINE__);
        return;
    }
    for (unsigned k : children_to_handle(element, op_mask, true)) {
        const uint64_t size = element->get_child_qword_bitstream_size(k);
        unsigned first = 0, last = 0;
        erase_block_address_translation(element->get_child_start_address(k), size, first, last);
        bytes += size;
        blocks += last - first + 1;
    }
}
