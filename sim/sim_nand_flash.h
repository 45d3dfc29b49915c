// A NAND flash chip as a NAND flash loader drives it (sim_npfl_node.h):
// command, address and data cycles on an 8- or 16-bit bus.
//
// Geometry. Pages of `page_words` main words and `spare_words` spare words;
// a word is a byte on an 8-bit bus and 16 bits on a 16-bit bus (only the low
// 8 bits of a command or address cycle count).
//   - Small page (512-byte class, 32 pages per block): one column cycle and
//     three row cycles; the pointer commands 0x00 (first half of the main
//     area), 0x01 (second half: the column counts from half the main area)
//     and 0x50 (spare area: the column counts from the spare's start) select
//     where the next read or program starts. A read starts after its fourth
//     address cycle.
//   - Large page (2048-byte class, 64 pages per block): two column cycles and
//     two row cycles; a read is 0x00, the address, then 0x30.
//   Row address = block * pages per block + page.
//
// Commands:
//   0xFF reset; 0x90 then address 0x00: the id (manufacturer, device, then
//   0x00); 0x70: the status word until another command (bit 7 not write
//   protected, 6 ready, 0 the last program or erase failed, 3 the last read
//   needed the array ECC to correct a bit); a pointer command without
//   address while reading (as after a status read) resumes the data output
//   where it was.
//   0x80, the full address, data cycles, 0x10: page program (only clears
//   bits; data past the page is dropped). 0x60, the row cycles, 0xD0: block
//   erase. 0xEF, address 0x90, four data cycles: set feature; bit 3 of the
//   first byte turns on the array ECC of a large-page chip, which corrects
//   one flipped bit per 512 main bytes on read and sets status bit 3.
//   While busy (tR, tPROG, tBERS on `clock_us`) only 0x70 and 0xFF are
//   heard; a data read while busy gives 0x00. A command out of sequence
//   (0x10 without 0x80, 0xD0 without 0x60, 0x30 on a small-page chip, data
//   outside a program or feature sequence) does nothing.
//
// Refused and failing: with `write_protect` program and erase change nothing
// and status bit 7 reads 0. A factory-bad block carries 0x00 (0x0000) at the
// spare word `marker_column` - 1 of pages 0 and 1 and fails every program
// and erase (status bit 0) without changing. A block listed in `wear_out`
// goes bad after that many more program or erase operations.
// `flips` are bits read wrong (the array keeps the right value): once (the
// next read of that word only) or always.
// A page read that never gets through (`fail_read`): the chip loads the page
// as usual, but the loader loses the host's packet that carried the read's
// last cycle (sim_npfl_node.h), so the host's flush of it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace sim {

struct NandParams {
    uint8_t manufacturer = 0x2C;
    uint8_t device = 0xF1;
    bool small_page = false;
    unsigned bus_width = 8;
    unsigned blocks = 1024;
    unsigned pages_per_block = 64;
    unsigned page_words = 2048;
    unsigned spare_words = 64;
    unsigned marker_column = 1; // 1-based spare word of the factory mark
    uint64_t t_read_us = 20;
    uint64_t t_prog_us = 20;
    uint64_t t_erase_us = 2000;
};

class NandFlash {
public:
    explicit NandFlash(const NandParams& params);

    const NandParams& params() const { return m_p; }
    unsigned page_total_words() const { return m_p.page_words + m_p.spare_words; }

    // Bus cycles (values of the bus width).
    void command(uint16_t value);
    void address(uint16_t value);
    void write(uint16_t value);
    uint16_t read();

    // The array: word `column` (main then spare) of a page.
    uint16_t word(unsigned block, unsigned page, unsigned column) const;
    void set_word(unsigned block, unsigned page, unsigned column, uint16_t value);
    // The main area of a page as bytes (16-bit words low byte first).
    std::vector<uint8_t> main_bytes(unsigned block, unsigned page) const;
    std::vector<uint8_t> spare_bytes(unsigned block, unsigned page) const;
    bool page_erased(unsigned block, unsigned page) const { return m_pages.count(row(block, page)) == 0; }

    // Erases a block as the chip's erase would (for a test's set-up).
    void erase_block_for_test(unsigned block);
    // Marks a block factory-bad (its marker written).
    void mark_factory_bad(unsigned block);
    struct Flip {
        unsigned block, page, column, bit;
        bool always;
    };
    std::vector<Flip> flips;
    // The `nth` page read of (block, page) from now on (1: the next one)
    // does not get through; one knob at a time, a new call replaces it.
    void fail_read(unsigned block, unsigned page, unsigned nth = 1);
    // True once right after the cycle that started the failing read.
    bool take_failed_read();
    std::map<unsigned, unsigned> wear_out;
    bool write_protect = false;
    std::function<uint64_t()> clock_us;

    unsigned erase_count(unsigned block) const;
    unsigned program_count() const { return m_programs; }
    bool array_ecc() const { return m_array_ecc; }

private:
    enum class State { IDLE, ID_ADDR, ID, STATUS, READ_ADDR, READ_CONFIRM, READ, PROG_ADDR, PROG_DATA, ERASE_ADDR,
                       ERASE_CONFIRM, FEATURE_ADDR, FEATURE_DATA };
    uint32_t row(unsigned block, unsigned page) const { return block * m_p.pages_per_block + page; }
    bool busy() const;
    void start_busy(uint64_t us);
    // One program or erase on a block: false when it fails.
    bool block_works(unsigned block);
    void load_page_register();
    void address_done();
    unsigned column_cycles() const { return m_p.small_page ? 1 : 2; }
    unsigned row_cycles() const { return m_p.small_page ? 3 : 2; }
    uint16_t ones() const { return m_p.bus_width == 16 ? 0xFFFF : 0xFF; }

    NandParams m_p;
    std::unordered_map<uint32_t, std::vector<uint16_t>> m_pages;
    std::set<unsigned> m_bad;
    std::map<unsigned, unsigned> m_erases;
    unsigned m_programs = 0;
    State m_state = State::IDLE;
    State m_before_status = State::IDLE;
    unsigned m_pointer = 0; // small page: word offset of the next access (0, half, spare)
    uint32_t m_addr_bytes[5] = {};
    unsigned m_addr_count = 0;
    uint32_t m_row = 0;
    unsigned m_column = 0;
    std::vector<uint16_t> m_register;
    unsigned m_register_pos = 0;
    unsigned m_id_pos = 0;
    unsigned m_feature_pos = 0;
    bool m_array_ecc = false;
    bool m_fail = false;
    uint32_t m_fail_read_row = 0;
    unsigned m_fail_read_left = 0; // reads of that row to go, 0: none
    bool m_read_failed = false;
    bool m_rewrite = false;
    uint64_t m_busy_until = 0;
};

} // namespace sim
