/*
 * Simulates a NAND chip as a state machine fed by bus cycles. Command cycles choose the state,
 * address cycles gather into a row and column, and data cycles go through a page register that
 * sits between the bus and the cell array. The array is sparse: a page without an entry in the map
 * is erased and reads as ones. Loads, programs and erases take effect within the cycle that starts
 * them, and the busy time afterwards only limits which cycles are heard. Status reads combine that
 * busy time with flags left by earlier operations.
 */
#include "sim_nand_flash.h"

#include <algorithm>

namespace sim {

NandFlash::NandFlash(const NandParams& params) : m_p(params) {}

bool NandFlash::busy() const
{
    // Without a clock the chip is never busy, so a host can run its cycles back to back.
    return clock_us && clock_us() < m_busy_until;
}

void NandFlash::start_busy(uint64_t us)
{
    m_busy_until = clock_us ? clock_us() + us : 0;
}

uint16_t NandFlash::word(unsigned block, unsigned page, unsigned column) const
{
    auto it = m_pages.find(row(block, page));
    if (it == m_pages.end() || column >= it->second.size())
        return ones();
    return it->second[column];
}

void NandFlash::set_word(unsigned block, unsigned page, unsigned column, uint16_t value)
{
    auto& words = m_pages[row(block, page)];
    // A page seen for the first time must be filled with ones before one word is changed, or its
    // other words would read as programmed. The value replaces the cell, so unlike a program it
    // can also turn zeros back into ones.
    if (words.empty())
        words.assign(page_total_words(), ones());
    if (column < words.size())
        words[column] = uint16_t(value & ones());
}

// Goes through word(), so it shows the array itself: neither the page register nor the flipped
// bits play a part.
static std::vector<uint8_t> as_bytes(const NandFlash& f, unsigned block, unsigned page, unsigned from, unsigned n)
{
    std::vector<uint8_t> out;
    for (unsigned c = from; c < from + n; ++c) {
        const uint16_t w = f.word(block, page, c);
        out.push_back(uint8_t(w));
        if (f.params().bus_width == 16)
            out.push_back(uint8_t(w >> 8));
    }
    return out;
}

std::vector<uint8_t> NandFlash::main_bytes(unsigned block, unsigned page) const
{
    return as_bytes(*this, block, page, 0, m_p.page_words);
}

std::vector<uint8_t> NandFlash::spare_bytes(unsigned block, unsigned page) const
{
    return as_bytes(*this, block, page, m_p.page_words, m_p.spare_words);
}

void NandFlash::erase_block_for_test(unsigned block)
{
    for (unsigned page = 0; page < m_p.pages_per_block; ++page)
        m_pages.erase(row(block, page));
}

void NandFlash::mark_factory_bad(unsigned block)
{
    m_bad.insert(block);
    for (unsigned page = 0; page < 2; ++page)
        set_word(block, page, m_p.page_words + m_p.marker_column - 1, 0);
}

unsigned NandFlash::erase_count(unsigned block) const
{
    auto it = m_erases.find(block);
    return it == m_erases.end() ? 0 : it->second;
}

// Uses up one operation of the block's wear allowance. With wear_out at 2, two calls succeed and
// count it down to 0; the third puts the block into m_bad, where it stays.
bool NandFlash::block_works(unsigned block)
{
    if (m_bad.count(block))
        return false;
    auto it = wear_out.find(block);
    if (it != wear_out.end()) {
        if (it->second == 0) {
            m_bad.insert(block);
            return false;
        }
        --it->second;
    }
    return true;
}

void NandFlash::fail_read(unsigned block, unsigned page, unsigned nth)
{
    m_fail_read_row = row(block, page);
    m_fail_read_left = nth;
    m_read_failed = false;
}

// Reading the flag clears it, so one failing read costs the loader node one packet.
bool NandFlash::take_failed_read()
{
    const bool failed = m_read_failed;
    m_read_failed = false;
    return failed;
}

void NandFlash::load_page_register()
{
    const unsigned block = m_row / m_p.pages_per_block, page = m_row % m_p.pages_per_block;
    // The row is compared before the count goes down, so loads of other pages don't use it up.
    // With nth = 2 the first load of the row leaves 1 and the second reaches 0 and fails; a count
    // of 0 is disarmed.
    if (m_fail_read_left && m_row == m_fail_read_row && --m_fail_read_left == 0)
        m_read_failed = true;
    m_fail = false;
    m_register.assign(page_total_words(), ones());
    auto it = m_pages.find(m_row);
    if (it != m_pages.end())
        m_register = it->second;
    // Flipped bits, counted per 512-byte sector of the main area for the
    // array ECC.
    const unsigned sector_words = m_p.bus_width == 16 ? 256 : 512;
    // Groups flips by ECC sector: on an 8-bit bus column 600 falls in sector 600 / 512 = 1. Spare
    // columns share the key ~0u, which the ECC doesn't correct. The lists point into flips, so
    // nothing may be removed from it until they have been used.
    std::map<unsigned, std::vector<const Flip*>> by_sector;
    for (const Flip& f : flips)
        if (f.block == block && f.page == page && f.column < m_register.size())
            by_sector[f.column < m_p.page_words ? f.column / sector_words : ~0u].push_back(&f);
    m_rewrite = false;
    for (auto& [sector, list] : by_sector) {
        // A single flip in a main sector is left out of the register, as if corrected, and only
        // raises the status flag. Two flips in one sector both reach the host.
        if (m_array_ecc && !m_p.small_page && sector != ~0u && list.size() == 1) {
            m_rewrite = true;
            continue;
        }
        for (const Flip* f : list)
            m_register[f->column] = uint16_t(m_register[f->column] ^ (1u << f->bit));
    }
    flips.erase(std::remove_if(flips.begin(), flips.end(),
                               [&](const Flip& f) { return !f.always && f.block == block && f.page == page; }),
                flips.end());
}

void NandFlash::command(uint16_t value)
{
    const unsigned c = value & 0xFF;
    if (busy() && c != 0x70 && c != 0xFF)
        return;
    switch (c) {
    case 0xFF:
        m_state = State::IDLE;
        m_pointer = 0;
        // Reset ends the wait but undoes nothing, as cells have already changed by then. The array
        // ECC setting also survives it.
        m_busy_until = 0;
        return;
    case 0x90:
        m_state = State::ID_ADDR;
        return;
    case 0x70:
        // A repeated 0x70 must not overwrite the remembered state with STATUS, or a later 0x00
        // could not resume the data output.
        if (m_state != State::STATUS)
            m_before_status = m_state;
        m_state = State::STATUS;
        return;
    case 0x00:
    case 0x01:
    case 0x50:
        // With 512 main words the three commands give offsets 0, 256 and 512. The offset outlives
        // a following 0x80, so a program can start in the spare area.
        if (m_p.small_page)
            m_pointer = c == 0x00 ? 0 : c == 0x01 ? m_p.page_words / 2 : m_p.page_words;
        else if (c != 0x00)
            return;
        m_state = m_state == State::STATUS && m_before_status == State::READ ? State::READ : State::IDLE;
        m_addr_count = 0;
        return;
    case 0x30:
        if (m_p.small_page || m_state != State::READ_CONFIRM)
            return;
        load_page_register();
        m_register_pos = m_column;
        m_state = State::READ;
        start_busy(m_p.t_read_us);
        return;
    case 0x80:
        m_state = State::PROG_ADDR;
        m_addr_count = 0;
        return;
    case 0x10: {
        if (m_state != State::PROG_DATA)
            return;
        m_state = State::IDLE;
        const unsigned block = m_row / m_p.pages_per_block;
        start_busy(m_p.t_prog_us);
        m_pointer = 0;
        if (write_protect)
            return;
        ++m_programs;
        // The range test comes first, so a row beyond the chip doesn't touch the wear records.
        m_fail = block >= m_p.blocks || !block_works(block);
        if (m_fail)
            return;
        auto& words = m_pages[m_row];
        if (words.empty())
            words.assign(page_total_words(), ones());
        // Words the host didn't load are still ones in the register and leave their cells as they
        // were. A cell of 0xF0 programmed with 0x3C becomes 0x30.
        for (unsigned i = 0; i < words.size(); ++i)
            words[i] = uint16_t(words[i] & m_register[i]);
        return;
    }
    case 0x60:
        m_state = State::ERASE_ADDR;
        m_addr_count = 0;
        return;
    case 0xD0: {
        if (m_state != State::ERASE_CONFIRM)
            return;
        m_state = State::IDLE;
        start_busy(m_p.t_erase_us);
        if (write_protect)
            return;
        // The page part of the row drops out: with 64 pages per block, row 130 erases block 2.
        const unsigned block = m_row / m_p.pages_per_block;
        ++m_erases[block];
        m_fail = block >= m_p.blocks || !block_works(block);
        if (m_fail)
            return;
        for (unsigned page = 0; page < m_p.pages_per_block; ++page)
            m_pages.erase(row(block, page));
        return;
    }
    case 0xEF:
        m_state = State::FEATURE_ADDR;
        return;
    default:
        m_state = State::IDLE;
    }
}

// Bytes arrive low first, column before row. On a large page 0x00, 0x08, 0x41, 0x00 give column
// 2048, the first spare word, and row 65, which is page 1 of block 1 at 64 pages per block.
void NandFlash::address_done()
{
    const unsigned cc = column_cycles();
    m_column = 0;
    for (unsigned i = 0; i < cc; ++i)
        m_column |= m_addr_bytes[i] << (8 * i);
    m_row = 0;
    for (unsigned i = 0; i < row_cycles(); ++i)
        m_row |= m_addr_bytes[cc + i] << (8 * i);
    m_column += m_pointer;
}

void NandFlash::address(uint16_t value)
{
    const uint32_t a = value & 0xFF;
    if (busy())
        return;
    switch (m_state) {
    case State::ID_ADDR:
        m_id_pos = 0;
        m_state = a == 0 ? State::ID : State::IDLE;
        return;
    case State::FEATURE_ADDR:
        m_feature_pos = 0;
        m_state = a == 0x90 ? State::FEATURE_DATA : State::IDLE;
        return;
    case State::IDLE:
    // A 0x00 after a status read returns to READ, so an address arriving there has to begin a new
    // read.
    case State::READ:
        m_state = State::READ_ADDR;
        m_addr_count = 0;
        [[fallthrough]];
    case State::READ_ADDR:
    case State::PROG_ADDR:
        m_addr_bytes[m_addr_count++] = a;
        if (m_addr_count < column_cycles() + row_cycles())
            return;
        address_done();
        if (m_state == State::PROG_ADDR) {
            m_register.assign(page_total_words(), ones());
            m_register_pos = m_column;
            m_state = State::PROG_DATA;
        } else if (m_p.small_page) {
            load_page_register();
            m_register_pos = m_column;
            m_state = State::READ;
            // The pointer is cleared only after address_done has added it to the column, so it
            // serves one read.
            m_pointer = 0;
            start_busy(m_p.t_read_us);
        } else {
            m_state = State::READ_CONFIRM;
        }
        return;
    case State::ERASE_ADDR:
        // Row bytes go behind the unused column slots, where address_done expects them. The column
        // it then works out comes from old bytes, and the erase doesn't use it.
        m_addr_bytes[column_cycles() + m_addr_count++] = a;
        if (m_addr_count < row_cycles())
            return;
        m_pointer = 0;
        address_done();
        m_state = State::ERASE_CONFIRM;
        return;
    default:
        m_state = State::IDLE;
    }
}

void NandFlash::write(uint16_t value)
{
    if (busy())
        return;
    if (m_state == State::PROG_DATA) {
        if (m_register_pos < m_register.size())
            m_register[m_register_pos] = uint16_t(value & ones());
        ++m_register_pos;
    } else if (m_state == State::FEATURE_DATA) {
        // Only the first of the four bytes matters: 0x08 turns the ECC on and 0x00 turns it off.
        if (m_feature_pos == 0)
            m_array_ecc = !m_p.small_page && (value & 0x08);
        if (++m_feature_pos == 4)
            m_state = State::IDLE;
    }
}

uint16_t NandFlash::read()
{
    if (busy() && m_state != State::STATUS)
        return 0;
    switch (m_state) {
    case State::STATUS: {
        uint16_t s = busy() ? 0 : 0x40;
        if (!write_protect)
            s |= 0x80;
        if (m_fail)
            s |= 0x01;
        if (m_rewrite)
            s |= 0x08;
        return s;
    }
    case State::ID: {
        const uint8_t id[] = {m_p.manufacturer, m_p.device};
        return m_id_pos < 2 ? id[m_id_pos++] : 0;
    }
    case State::READ:
        return m_register_pos < m_register.size() ? m_register[m_register_pos++] : ones();
    default:
        return ones();
    }
}

} // namespace sim
