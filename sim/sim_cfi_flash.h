// A parallel NOR flash chip with a common-flash-interface (CFI) query table,
// as a parallel flash loader drives it over its bus (sim_pfl_node.h).
//
// Bus. Addresses and data are in units of the chip's organisation: bytes for
// X8 (an x8/x16 chip strapped to byte mode) and X8_ONLY, 16-bit words for
// X16, 32-bit words for X32. Only the low 8 bits of a command cycle are the
// command.
//
// Array: sparse, erased 0xFF; programming only clears bits; erase works on
// the blocks of the regions of the query table (region 0 from address 0).
// The array holds size_bytes(); addresses wrap at its end.
//
// Dual die (`dual_die`, command set 1 only): two dies of 2^size_exponent
// bytes each in one package, the second from byte address 2^size_exponent
// on; the query table (the same for both) describes one die. The upper
// die's erase blocks are the regions in the opposite order (its last region
// first). Each die has its own command state machine: a command reaches
// only the die its address lies in, so a read-array command at address 0
// leaves the upper die reading its status or identifiers; each die is busy
// on its own; query and identifier offsets count from the die's base.
//
// Query. 0x98 written at the query address enters query mode (both command
// sets); any other address does nothing unless `query_any_address` is set.
// The query address is 0x55 for X16 and X32 and 0xAA for X8 and X8_ONLY.
// In query mode offset a of the table reads at address a (X16, X32,
// X8_ONLY: so an x8-only chip answers 'Q' at byte address 0x10) or at byte
// address 2a (X8); addresses beyond the table read 0. The table is built
// from `params` (below) or set raw.
//
// Command set 1 (status-register chips; query command set 1, 3 and 0x0200):
//   0xFF read array; 0x70 read status; 0x50 clear status; 0x90 read
//   identifier (offset 0 manufacturer, 1 device, 2 the block's lock bit);
//   0x40 or 0x10 then data: word program; 0xE8 or 0xE9 at a block, then the
//   word count - 1, that many data words and 0xD0: buffer program (more than
//   the buffer holds, or an address outside the block, is a program error);
//   0x20 then 0xD0: block erase; 0x60 then 0x01 / 0xD0 / 0x2F: set, clear
//   (all blocks) or lock down the block's lock bit. Status: bit 7 ready,
//   5 erase error, 4 program error, 1 the block is locked. After a program
//   or erase the chip reads status until another command.
// Command set 2 (query command set 2 and 4): cycles 0xAA at U1 and 0x55 at
//   U2 (U1 = 0x555 and U2 = 0x2AA for X16 and X32, 0xAAA and 0x555 for X8)
//   unlock the next command at U1: 0x90 autoselect (offset 0 manufacturer,
//   1 device, 0x0E and 0x0F the extended ids, read at 2a in X8), 0xA0 then
//   one data cycle at its address: program, 0x80 then the two unlock cycles
//   and 0x30 at a sector: sector erase (or 0x10 at U1: chip erase), 0x20:
//   unlock bypass (then 0xA0 + data programs without unlock cycles; 0x90
//   then 0x00 leaves it). 0x25 at a sector after the unlock cycles, then the
//   word count - 1 at that sector, the data words and 0x29 at the sector:
//   write-buffer program. 0xF0 anywhere: read array. While busy a read gives
//   the complement of the written data's bit 7 on DQ7 (0 for an erase) and
//   toggles DQ6; after an error DQ5 is set until 0xF0.
// Anything else out of sequence does nothing and ends the sequence.
//
// Busy times are virtual: they run on `clock_us` (null = no time passes,
// so every operation is done at once). A program in one of `slow_blocks`
// takes the maximum time of its kind instead of the typical one.
// Faults: `program_error` / `erase_error` fail every operation of the kind,
// `program_failures` / `erase_failures` the next ones only; a program or
// erase in a locked block fails with the lock status; a bit of
// `stuck_bits` never programs (it reads 1 after a program that should clear
// it, and the program still reports success, as a worn cell does).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct CfiRegion {
    uint32_t blocks = 0;
    uint32_t block_bytes = 0;
};

struct CfiParams {
    enum Organisation { X8, X8_ONLY, X16, X32 };
    Organisation organisation = X16;
    uint16_t manufacturer = 0x89;
    uint16_t device = 0x8918;
    // Query offsets 0x13 (low) and 0x14 (high): 1, 2, 3, 4 or 0x0200.
    uint16_t command_set = 1;
    // P, the primary extended table's offset.
    uint16_t primary_table = 0x40;
    char version_major = '1';
    char version_minor = '3';
    // Query offset 0x27: the chip holds 2^n bytes.
    uint8_t size_exponent = 23;
    // Query offset 0x28: 0 x8, 1 x16, 2 x8/x16, 3 x32.
    uint8_t interface_code = 1;
    // Query offset 0x2A: the write buffer holds 2^n bytes.
    uint8_t buffer_exponent = 6;
    std::vector<CfiRegion> regions = {{64, 128 * 1024}};
    // Region count written to offset 0x2C when not the size of `regions`.
    int region_count_override = -1;
    // Command set 1: bit 6 of P + 8 (two dies addressed as one).
    bool dual_die = false;
    // Command set 1: bit 5 of P + 5 (instant individual block locking).
    bool instant_lock = false;
    // P + 15: 2 bottom boot, 3 top boot (command set 2 from version 1.1).
    uint8_t boot_byte = 2;
    // Autoselect offsets 0x0E and 0x0F.
    uint16_t extended_id1 = 0;
    uint16_t extended_id2 = 0;
};

class CfiFlash {
public:
    explicit CfiFlash(CfiParams params);

    const CfiParams& params() const { return m_params; }
    // Replaces the query table (offset 0 first, as many offsets as given).
    void set_raw_query(std::vector<uint8_t> table) { m_query = std::move(table); }
    const std::vector<uint8_t>& query_table() const { return m_query; }

    // 2^size_exponent bytes a die (a query table may claim more than the
    // model holds, which is at most 2^40 bytes a die), times the dies.
    uint64_t die_bytes() const { return uint64_t(1) << (m_params.size_exponent < 40 ? m_params.size_exponent : 40); }
    unsigned die_count() const { return m_params.dual_die && !set2() ? 2 : 1; }
    uint64_t size_bytes() const { return die_bytes() * die_count(); }
    // The bus address of a die's first word.
    uint64_t die_base(unsigned die) const { return die * die_bytes() / (data_bits() / 8); }
    // One bus cycle.
    void write(uint64_t address, uint32_t data);
    uint32_t read(uint64_t address);
    // The bytes of `words` reads from `address` on (each word's bytes low
    // first), read at once, when every one of them would read the array: the
    // run stays in one die, which is in array mode and neither busy nor
    // failed, and does not wrap past the top. False, with nothing read,
    // otherwise (the caller reads word by word).
    bool read_array_run(uint64_t address, size_t words, uint8_t* out);
    unsigned data_bits() const;

    // The array, by byte address (0xFF where never programmed).
    uint8_t byte_at(uint64_t byte_address) const;
    void set_bytes(uint64_t byte_address, const std::vector<uint8_t>& bytes);
    // Blocks whose erase or program runs were asked for, in order.
    const std::vector<uint64_t>& erased_blocks() const { return m_erased; }
    unsigned program_cycles() const { return m_program_cycles; }
    // How often a command-set-1 command byte started a command.
    unsigned command_count(uint8_t command) const
    {
        auto it = m_commands.find(command);
        return it == m_commands.end() ? 0 : it->second;
    }
    // True while the chip (every die) reads array data, no command mode
    // pending; in_query while a die answers the query.
    bool in_read_array() const;
    bool in_query() const;
    // What a loader's state machine watches on the flash's status lines:
    // no program or erase running, and the error of the last one (cleared
    // by 0x50 for command set 1, 0xF0 for command set 2), on any die.
    bool ready() const;
    bool failed() const;

    // Knobs.
    std::function<uint64_t()> clock_us;
    bool query_any_address = false;
    uint64_t word_program_us = 0;
    uint64_t buffer_program_us = 0;
    uint64_t erase_us = 0;
    uint64_t word_program_max_us = 0;
    uint64_t buffer_program_max_us = 0;
    // Blocks (by start byte address) whose programs need the maximum time.
    std::set<uint64_t> slow_blocks;
    // Byte address -> the bits of that byte that stay 1.
    std::map<uint64_t, uint8_t> stuck_bits;
    bool program_error = false;
    // Programs that fail (as with program_error) before the next one works.
    unsigned program_failures = 0;
    bool erase_error = false;
    // Erases that fail (as with erase_error) before the next one works.
    unsigned erase_failures = 0;
    // Blocks (by start byte address) whose lock bit is set.
    std::set<uint64_t> locked_blocks;

private:
    enum class Mode { Array, Query, Id, Status };
    // One command state machine: the mode it reads in, the multi-cycle
    // command pending (its cycle count), the status and the busy time.
    struct Die {
        Mode mode = Mode::Array;
        unsigned cycle = 0;
        uint32_t pending = 0;
        uint64_t buffer_start = 0;
        unsigned buffer_left = 0;
        std::vector<std::pair<uint64_t, uint32_t>> buffer_data;
        bool bypass = false;
        uint8_t status = 0x80;
        bool error = false;
        uint64_t busy_until = 0;
        uint32_t busy_dq7 = 0;
        bool toggle = false;
    };
    // The die a bus address lies in, and the address from that die's base.
    Die& die_of(uint64_t address);
    uint64_t die_address(uint64_t address) const;
    // Start byte address and size of the block that holds `byte_address`.
    bool block_of(uint64_t byte_address, uint64_t* start, uint64_t* size) const;
    uint64_t byte_address(uint64_t address) const;
    void build_query();
    void program_word(uint64_t address, uint32_t data);
    void erase_block(uint64_t byte_address);
    // The busy time of a program at `address`.
    uint64_t program_time(uint64_t address, bool buffer) const;
    // program_error, or one of the failures still to come (used up).
    bool program_fails();
    void start_busy(Die& d, uint64_t us, uint32_t dq7_data);
    bool busy(const Die& d) const;
    uint32_t read_array(uint64_t address) const;
    void command_set1(uint64_t address, uint32_t data);
    void command_set2(uint64_t address, uint32_t data);
    bool set2() const { return m_params.command_set == 2 || m_params.command_set == 4; }

    CfiParams m_params;
    std::vector<uint8_t> m_query;
    std::map<uint64_t, std::vector<uint8_t>> m_pages; // 4-KiB pages by page number
    std::vector<uint64_t> m_erased;
    Die m_dies[2];
    unsigned m_program_cycles = 0;
    std::map<uint8_t, unsigned> m_commands;
};

} // namespace sim
