/*
 * Models a flash chip with a CFI query table, driven by single bus reads and writes at device-word
 * addresses. A write goes to one of two command state machines, chosen by set2(), which keep their
 * mode, cycle and errors in the addressed die. Commands change the stored bytes at once;
 * start_busy then sets a deadline on clock_us, and until it passes the die drops writes and read()
 * answers with status. Contents sit in a sparse map of pages, where an absent page is erased.
 * Public knobs such as program_failures, erase_error, stuck_bits and locked_blocks make operations
 * fail or leave bits unchanged.
 */
#include "sim_cfi_flash.h"

#include <algorithm>

namespace sim {

namespace {

// Unit of the sparse store. Blocks may be smaller or larger than a page, so code that walks pages
// clips to both limits.
constexpr uint64_t kPageBytes = 4096;
constexpr unsigned kMaxRegions = 8;

// Shifting a 32-bit value by 32 is undefined, so full width is a case of its own; bits_mask(16)
// gives 0xFFFF.
uint32_t bits_mask(unsigned bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

} // namespace

CfiFlash::CfiFlash(CfiParams params) : m_params(std::move(params))
{
    build_query();
}

// X8 and X8_ONLY both move one byte per access; they differ in read(), where X8 spreads the query
// and identifier tables over even addresses.
unsigned CfiFlash::data_bits() const
{
    switch (m_params.organisation) {
    case CfiParams::X8:
    case CfiParams::X8_ONLY:
        return 8;
    case CfiParams::X16:
        return 16;
    case CfiParams::X32:
        return 32;
    }
    return 16;
}

// Builds the table once, one byte per query offset. read() answers 0 for offsets past its end.
void CfiFlash::build_query()
{
    const CfiParams& p = m_params;
    const size_t regions = std::min<size_t>(p.regions.size(), kMaxRegions);
    // Long enough for the fixed header and the regions, and for the primary table, whose last byte
    // written below is P + 15. With two regions and a primary table at 0x40 this is max(0x35,
    // 0x53) = 0x53.
    size_t length = std::max<size_t>(0x2D + 4 * regions, size_t(p.primary_table) + 19);
    m_query.assign(length, 0);
    m_query[0x00] = uint8_t(p.manufacturer);
    m_query[0x01] = uint8_t(p.device);
    m_query[0x10] = 'Q';
    m_query[0x11] = 'R';
    m_query[0x12] = 'Y';
    m_query[0x13] = uint8_t(p.command_set);
    m_query[0x14] = uint8_t(p.command_set >> 8);
    m_query[0x15] = uint8_t(p.primary_table);
    m_query[0x16] = uint8_t(p.primary_table >> 8);
    m_query[0x1B] = 0x27; // Vcc 2.7 V to 3.6 V
    m_query[0x1C] = 0x36;
    // These are exponents of two (2^8 = 256 us, 2^10 = 1024 ms) that only inform the host. The
    // simulated durations come from program_time() and erase_us, so changing one does not change
    // the other.
    m_query[0x1F] = 8; // typical times: 256 us word, 1 s block erase
    m_query[0x20] = 9;
    m_query[0x21] = 10;
    m_query[0x27] = p.size_exponent;
    m_query[0x28] = p.interface_code;
    m_query[0x2A] = p.buffer_exponent;
    // A negative override means the real region count. An override changes this byte alone: the
    // descriptors below still follow the regions.
    m_query[0x2C] = uint8_t(p.region_count_override >= 0 ? p.region_count_override : int(p.regions.size()));
    for (size_t i = 0; i < regions; ++i) {
        // A descriptor holds the block count less one and the block size in units of 256 bytes,
        // low byte first: 64 blocks of 65536 bytes become 3F 00 00 01. A 128-byte block is stored
        // as 0 units.
        const uint32_t blocks = p.regions[i].blocks ? p.regions[i].blocks - 1 : 0;
        const uint32_t units = p.regions[i].block_bytes / 256;
        m_query[0x2D + 4 * i] = uint8_t(blocks);
        m_query[0x2E + 4 * i] = uint8_t(blocks >> 8);
        m_query[0x2F + 4 * i] = uint8_t(units);
        m_query[0x30 + 4 * i] = uint8_t(units >> 8);
    }
    const size_t P = p.primary_table;
    m_query[P] = 'P';
    m_query[P + 1] = 'R';
    m_query[P + 2] = 'I';
    m_query[P + 3] = uint8_t(p.version_major);
    m_query[P + 4] = uint8_t(p.version_minor);
    // From here the layout depends on the command set: sets 2 and 4 carry the boot byte at P + 15,
    // the others feature bits at P + 5 and P + 8.
    if (p.command_set != 2 && p.command_set != 4) {
        m_query[P + 5] = p.instant_lock ? 0x20 : 0;
        m_query[P + 8] = p.dual_die ? 0x40 : 0;
    } else {
        m_query[P + 15] = p.boot_byte;
    }
}

// Turns a device-word address into a byte address; on a 16-bit part 0x555 becomes 0xAAA. The mask
// wraps addresses past the end and works only while size_bytes() is a power of two.
uint64_t CfiFlash::byte_address(uint64_t address) const
{
    return (address * (data_bits() / 8)) & (size_bytes() - 1);
}

// Walks the regions, adding up their sizes until one contains the address. With 8 blocks of 8 KB
// followed by 64 KB blocks, byte 0x25000 lies 0x15000 into the second region, so its block starts
// at 0x20000. When no region covers the address it returns false and leaves the outputs unset,
// which is why callers start them at 0.
bool CfiFlash::block_of(uint64_t byte_address, uint64_t* start, uint64_t* size) const
{
    // The upper die holds the regions in the opposite order, from its base.
    const bool upper = byte_address >= die_bytes();
    const uint64_t base = upper ? die_bytes() : 0;
    const size_t n = m_params.regions.size();
    uint64_t at = base;
    for (size_t i = 0; i < n; ++i) {
        const CfiRegion& r = m_params.regions[upper ? n - 1 - i : i];
        // Size 0 stands for 128 bytes, as in the query table, and keeps the division below from
        // dividing by zero.
        const uint64_t bytes = r.block_bytes ? r.block_bytes : 128;
        const uint64_t end = at + uint64_t(r.blocks) * bytes;
        if (byte_address < end) {
            *start = at + (byte_address - at) / bytes * bytes;
            *size = bytes;
            return true;
        }
        at = end;
    }
    return false;
}

uint8_t CfiFlash::byte_at(uint64_t byte_address) const
{
    auto it = m_pages.find(byte_address / kPageBytes);
    return it == m_pages.end() ? 0xFF : it->second[byte_address % kPageBytes];
}

// Stores the bytes as given, so it can turn 0 bits back to 1; program_word applies the flash rule
// before calling it. Addresses wrap at the end of the device.
void CfiFlash::set_bytes(uint64_t byte_address, const std::vector<uint8_t>& bytes)
{
    // A page at a time: one look-up per page.
    for (size_t i = 0; i < bytes.size();) {
        const uint64_t a = (byte_address + i) & (size_bytes() - 1);
        auto& page = m_pages[a / kPageBytes];
        // A page just created by the map is empty and must be filled with 0xFF first, or its other
        // bytes would not read as erased.
        if (page.empty())
            page.assign(kPageBytes, 0xFF);
        // Stops at the page end: 10 bytes at 0xFFA go in as 6 and then 4.
        const size_t n = size_t(std::min<uint64_t>(kPageBytes - a % kPageBytes, bytes.size() - i));
        std::copy_n(bytes.begin() + long(i), n, page.begin() + long(a % kPageBytes));
        i += n;
    }
}

// Bulk form of read() for plain array data, low byte of each word first. It returns false, with
// out untouched, whenever word-by-word reads could give something other than one straight run of
// the array.
bool CfiFlash::read_array_run(uint64_t address, size_t words, uint8_t* out)
{
    if (words == 0)
        return true;
    const uint64_t word_bytes = data_bits() / 8;
    const uint64_t first = byte_address(address);
    const uint64_t count = words * word_bytes;
    // Refuses a run that would wrap: on an 8 MB 16-bit part, two words from 0x3FFFFF end past the
    // last byte.
    if (first + count > size_bytes() || byte_address(address + words - 1) != first + count - word_bytes)
        return false;
    Die& d = die_of(address);
    // The run is contiguous, so checking its first and last word shows that it stays in one die.
    // Busy matters only for set 2, whose die stays in Array mode while it programs; set 1 switches
    // to Status mode before it goes busy.
    if (&die_of(address + words - 1) != &d || d.mode != Mode::Array || (set2() && (busy(d) || d.error)))
        return false;
    for (uint64_t done = 0; done < count;) {
        const uint64_t a = first + done;
        const uint64_t n = std::min<uint64_t>(kPageBytes - a % kPageBytes, count - done);
        auto it = m_pages.find(a / kPageBytes);
        if (it == m_pages.end())
            std::fill_n(out + done, n, uint8_t(0xFF));
        else
            std::copy_n(it->second.begin() + long(a % kPageBytes), n, out + done);
        done += n;
    }
    return true;
}

uint32_t CfiFlash::read_array(uint64_t address) const
{
    const uint64_t b = byte_address(address);
    uint32_t v = 0;
    for (unsigned k = 0; k < data_bits() / 8; ++k)
        v |= uint32_t(byte_at(b + k)) << (8 * k);
    return v;
}

// Programming can only clear bits, and bits set in stuck_bits keep their old value. Old 0xF0
// programmed with 0x3C gives 0x30, or 0xB0 when bit 7 is stuck. The cycle counter counts words,
// not bytes.
void CfiFlash::program_word(uint64_t address, uint32_t data)
{
    const uint64_t b = byte_address(address);
    for (unsigned k = 0; k < data_bits() / 8; ++k) {
        const uint8_t old = byte_at(b + k);
        const auto stuck = stuck_bits.find(b + k);
        const uint8_t keep = stuck == stuck_bits.end() ? 0 : stuck->second;
        set_bytes(b + k, {uint8_t(old & ((data >> (8 * k)) | keep))});
    }
    ++m_program_cycles;
}

// slow_blocks is keyed by the byte address where a block starts, so block_of has to fill `start`
// before the look-up. An address outside the regions gets the normal time.
uint64_t CfiFlash::program_time(uint64_t address, bool buffer) const
{
    uint64_t start = 0, size = 0;
    const bool slow = block_of(byte_address(address), &start, &size) && slow_blocks.count(start);
    if (buffer)
        return slow ? buffer_program_max_us : buffer_program_us;
    return slow ? word_program_max_us : word_program_us;
}

// Has a side effect: each call that returns true without program_error uses up one of
// program_failures, so call it once per program operation.
bool CfiFlash::program_fails()
{
    if (program_error)
        return true;
    if (program_failures == 0)
        return false;
    --program_failures;
    return true;
}

// Logs the block start, then sets its bytes to 0xFF. Absent pages already read as erased and are
// skipped; the inner bounds spare neighbouring blocks that share a page.
void CfiFlash::erase_block(uint64_t byte_address)
{
    uint64_t start = 0, size = 0;
    if (!block_of(byte_address, &start, &size))
        return;
    m_erased.push_back(start);
    for (uint64_t page = start / kPageBytes; page < (start + size + kPageBytes - 1) / kPageBytes; ++page) {
        auto it = m_pages.find(page);
        if (it == m_pages.end())
            continue;
        for (uint64_t a = std::max(start, page * kPageBytes); a < std::min(start + size, (page + 1) * kPageBytes);
             ++a)
            it->second[a % kPageBytes] = 0xFF;
    }
}

// Called after the contents have changed, so the busy time is only a deadline. Without clock_us,
// busy() is false and every operation ends at once. Bit 7 of dq7_data is what set 2 reads show
// inverted meanwhile.
void CfiFlash::start_busy(Die& d, uint64_t us, uint32_t dq7_data)
{
    d.busy_dq7 = dq7_data;
    d.busy_until = clock_us ? clock_us() + us : 0;
}

bool CfiFlash::busy(const Die& d) const
{
    return clock_us && clock_us() < d.busy_until;
}

CfiFlash::Die& CfiFlash::die_of(uint64_t address)
{
    return m_dies[byte_address(address) >= die_bytes() ? 1 : 0];
}

// Address counted from the base of its own die, so that query and identifier offsets work the same
// in the upper die.
uint64_t CfiFlash::die_address(uint64_t address) const
{
    return byte_address(address) >= die_bytes() ? address - die_base(1) : address;
}

bool CfiFlash::ready() const
{
    for (unsigned k = 0; k < die_count(); ++k)
        if (busy(m_dies[k]))
            return false;
    return true;
}

// Bits 0x10 and 0x20 of the set 1 status are the program and erase errors. The set 2 flag shows
// here even while the die is still busy, earlier than read() reports it.
bool CfiFlash::failed() const
{
    for (unsigned k = 0; k < die_count(); ++k)
        if (set2() ? m_dies[k].error : (m_dies[k].status & 0x30) != 0)
            return true;
    return false;
}

// The cycle must be 0 as well, because a half-entered command can leave the mode at Array.
bool CfiFlash::in_read_array() const
{
    for (unsigned k = 0; k < die_count(); ++k)
        if (m_dies[k].mode != Mode::Array || m_dies[k].cycle != 0)
            return false;
    return true;
}

bool CfiFlash::in_query() const
{
    for (unsigned k = 0; k < die_count(); ++k)
        if (m_dies[k].mode == Mode::Query)
            return true;
    return false;
}

uint32_t CfiFlash::read(uint64_t address)
{
    Die& d = die_of(address);
    const bool byte_mode = m_params.organisation == CfiParams::X8;
    // Query and identifier offsets count from the die's own base.
    const uint64_t local = die_address(address);
    // In X8 mode each table entry sits at twice its offset: 'Q' at 0x10 is read at 0x20, and odd
    // addresses give 0.
    const uint64_t offset = byte_mode ? local / 2 : local;
    const bool odd_byte = byte_mode && (address & 1);
    switch (d.mode) {
    case Mode::Query: {
        if (odd_byte || offset >= m_query.size())
            return 0;
        // The table keeps one byte per offset, so wide parts take their full identifiers from the
        // parameters.
        if (offset <= 1 && data_bits() >= 16)
            return offset == 0 ? m_params.manufacturer : m_params.device;
        return m_query[offset];
    }
    case Mode::Id: {
        if (odd_byte)
            return 0;
        // Only the low 8 bits select the entry, so offset 2 within a block reports that block's
        // own lock: on a 16-bit part 0x8002 asks about the block holding byte 0x10004.
        switch (offset & 0xFF) {
        case 0x00:
            return m_params.manufacturer & bits_mask(data_bits());
        case 0x01:
            return m_params.device & bits_mask(data_bits());
        case 0x02: {
            uint64_t start = 0, size = 0;
            return block_of(byte_address(address), &start, &size) && locked_blocks.count(start) ? 1 : 0;
        }
        case 0x0E:
            return set2() ? m_params.extended_id1 & bits_mask(data_bits()) : 0;
        case 0x0F:
            return set2() ? m_params.extended_id2 & bits_mask(data_bits()) : 0;
        default:
            return 0;
        }
    }
    case Mode::Status:
        // Bit 7 is ready and follows the clock; the error bits stay until command 0x50.
        return busy(d) ? d.status & 0x7F : d.status | 0x80;
    case Mode::Array:
        break;
    }
    // Set 2 status: bit 6 flips on each read, so two equal reads mean the operation is over, bit 7
    // is the inverse of the data's, and bit 5 appears once the time is up with an error.
    // Programming 0x80 reads 0x00 and 0x40 in turn, then 0x20 and 0x60 if it failed. After an
    // error this lasts until 0xF0.
    if (set2() && (busy(d) || d.error)) {
        d.toggle = !d.toggle;
        uint32_t v = (~d.busy_dq7 & 0x80) | (d.toggle ? 0x40 : 0) | (d.error && !busy(d) ? 0x20 : 0);
        return v;
    }
    return read_array(address);
}

void CfiFlash::write(uint64_t address, uint32_t data)
{
    data &= bits_mask(data_bits());
    // A busy die drops every write, resets included, while the other die still takes commands.
    if (busy(die_of(address)))
        return;
    if (set2())
        command_set2(address, data);
    else
        command_set1(address, data);
}

// Cycle 0 takes a command, cycle 1 the second write of the command in `pending`, cycle 2 the words
// of a buffer and their confirmation. Block and word come from the address of the second write,
// except that a buffer is tied to the block of its first.
void CfiFlash::command_set1(uint64_t address, uint32_t data)
{
    Die& d = die_of(address);
    const uint8_t cmd = uint8_t(data);
    const uint64_t byte = byte_address(address);
    uint64_t start = 0, size = 0;
    const bool in_block = block_of(byte, &start, &size);
    const bool locked = in_block && locked_blocks.count(start);
    if (d.cycle == 1) {
        // Set before the switch so that every outcome, errors included, ends the command with the
        // die reading status; only an accepted buffer count moves on to cycle 2.
        d.cycle = 0;
        d.mode = Mode::Status;
        switch (d.pending) {
        case 0x40:
        case 0x10:
            // The lock is tested first, so a locked block does not use up an injected failure.
            // 0x12 is the program error plus the lock bit 0x02; 0x22 below is its erase
            // counterpart.
            if (locked) {
                d.status |= 0x12;
            } else if (program_fails()) {
                d.status |= 0x10;
            } else {
                program_word(address, data);
                start_busy(d, program_time(address, false), data);
            }
            return;
        case 0x20:
            if (cmd != 0xD0) {
                d.status |= 0x30;
            } else if (locked) {
                d.status |= 0x22;
            } else if (erase_error || erase_failures > 0) {
                if (erase_failures > 0)
                    --erase_failures;
                d.status |= 0x20;
            } else {
                erase_block(byte);
                start_busy(d, erase_us, 0xFF);
            }
            return;
        case 0x60:
            if (cmd == 0x01 || cmd == 0x2F) {
                if (in_block)
                    locked_blocks.insert(start);
            } else if (cmd == 0xD0) {
                // Unlocking empties the whole lock set, whatever block is addressed.
                locked_blocks.clear();
            } else {
                d.status |= 0x30;
            }
            return;
        case 0xE8:
        case 0xE9: {
            // The host sends the word count less one: 0x1F means 32 words, 64 bytes on a 16-bit
            // part, which just fits buffer exponent 6. 0x20 needs 66 bytes and is refused as a
            // sequence error.
            const unsigned words = (data & 0xFFFF) + 1;
            const unsigned buffer = m_params.buffer_exponent < 31 ? 1u << m_params.buffer_exponent : 0;
            if (words * (data_bits() / 8) > buffer) {
                d.status |= 0x30;
                return;
            }
            d.buffer_left = words;
            d.cycle = 2;
            d.buffer_data.clear();
            return;
        }
        default:
            return;
        }
    }
    if (d.cycle == 2) {
        uint64_t bstart = 0, bsize = 0;
        block_of(byte_address(d.buffer_start), &bstart, &bsize);
        // Tested before the confirmation so that a data word equal to 0xD0 is taken as data.
        // Nothing is programmed until the confirmation, so a word outside the block drops the
        // whole buffer.
        if (d.buffer_left > 0) {
            if (!in_block || start != bstart) {
                d.cycle = 0;
                d.status |= 0x10;
                return;
            }
            d.buffer_data.emplace_back(address, data);
            --d.buffer_left;
            return;
        }
        d.cycle = 0;
        if (cmd != 0xD0) {
            d.status |= 0x30;
            return;
        }
        if (locked_blocks.count(bstart)) {
            d.status |= 0x12;
        } else if (program_fails()) {
            d.status |= 0x10;
        } else {
            for (auto& w : d.buffer_data)
                program_word(w.first, w.second);
            // The whole buffer costs one busy period, not one for each word.
            start_busy(d, program_time(d.buffer_start, true), 0);
        }
        return;
    }
    // Counts first writes only; data and confirmations returned above.
    ++m_commands[cmd];
    switch (cmd) {
    case 0xFF:
        d.mode = Mode::Array;
        break;
    case 0x98:
        if (query_any_address || die_address(address) == (m_params.organisation == CfiParams::X8 ||
                                                     m_params.organisation == CfiParams::X8_ONLY
                                                 ? 0xAAu
                                                 : 0x55u))
            d.mode = Mode::Query;
        break;
    case 0x70:
        d.mode = Mode::Status;
        break;
    case 0x50:
        d.status = 0x80;
        break;
    case 0x90:
        d.mode = Mode::Id;
        break;
    case 0x40:
    case 0x10:
    case 0x20:
    case 0x60:
        d.pending = cmd;
        d.cycle = 1;
        break;
    case 0xE8:
    case 0xE9:
        d.pending = cmd;
        d.cycle = 1;
        // Status mode starts at once here, so the host can poll for a ready buffer before it sends
        // the count.
        d.buffer_start = address;
        d.mode = Mode::Status;
        break;
    default:
        break;
    }
}

// Cycles 1 and 2 follow the unlock writes, 3 awaits program data, 4 to 6 the second unlock and the
// erase command, 7 the buffer count, 8 buffer data and its confirmation, 9 the end of bypass. A
// 16-bit program is 0x555 = AA, 0x2AA = 55, 0x555 = A0, then the word at its address.
void CfiFlash::command_set2(uint64_t address, uint32_t data)
{
    Die& d = die_of(address);
    const uint8_t cmd = uint8_t(data);
    const bool byte_mode = m_params.organisation == CfiParams::X8 || m_params.organisation == CfiParams::X8_ONLY;
    const uint64_t u1 = byte_mode ? 0xAAA : 0x555;
    const uint64_t u2 = byte_mode ? 0x555 : 0x2AA;
    const uint64_t masked = address & 0xFFF;
    // Resets from any cycle but 3 and 8, where 0xF0 may be data. Bypass stays on.
    if (cmd == 0xF0 && d.cycle != 3 && d.cycle != 8) {
        d.mode = Mode::Array;
        d.cycle = 0;
        d.error = false;
        return;
    }
    const unsigned cycle = d.cycle;
    // Back to idle by default: a write that does not fit the sequence abandons it, and each valid
    // step sets the next cycle itself.
    d.cycle = 0;
    switch (cycle) {
    case 0:
        if (cmd == 0xAA && masked == u1 && !d.bypass) {
            d.cycle = 1;
        } else if (cmd == 0x98 && (query_any_address || address == (byte_mode ? 0xAAu : 0x55u))) {
            d.mode = Mode::Query;
        } else if (d.bypass && cmd == 0xA0) {
            d.cycle = 3;
        } else if (d.bypass && cmd == 0x90) {
            d.cycle = 9;
        }
        return;
    case 1:
        if (cmd == 0x55 && masked == u2)
            d.cycle = 2;
        return;
    case 2:
        // Comes before the unlock address test because this command is written to the target
        // address.
        if (cmd == 0x25) {
            d.buffer_start = address;
            d.cycle = 7;
            return;
        }
        if (masked != u1)
            return;
        if (cmd == 0x90)
            d.mode = Mode::Id;
        else if (cmd == 0xA0)
            d.cycle = 3;
        else if (cmd == 0x80)
            d.cycle = 4;
        else if (cmd == 0x20)
            d.bypass = true;
        return;
    case 3: {
        uint64_t start = 0, size = 0;
        const bool in_block = block_of(byte_address(address), &start, &size);
        const bool locked = in_block && locked_blocks.count(start);
        // On a locked block program_fails() is not called, which spares the injected failures. The
        // word is left alone, the die still looks busy, and without program_error no error
        // follows.
        const bool fails = locked ? program_error : program_fails();
        if (locked || fails) {
            d.error = fails;
            start_busy(d, program_time(address, false), data);
            return;
        }
        program_word(address, data);
        start_busy(d, program_time(address, false), data);
        return;
    }
    case 4:
        if (cmd == 0xAA && masked == u1)
            d.cycle = 5;
        return;
    case 5:
        if (cmd == 0x55 && masked == u2)
            d.cycle = 6;
        return;
    case 6:
        if (cmd == 0x30) {
            uint64_t start = 0, size = 0;
            const bool in_block = block_of(byte_address(address), &start, &size);
            if ((in_block && locked_blocks.count(start)) || erase_error || erase_failures > 0) {
                d.error = erase_error || erase_failures > 0;
                if (erase_failures > 0)
                    --erase_failures;
            } else
                erase_block(byte_address(address));
            start_busy(d, erase_us, 0xFF);
        } else if (cmd == 0x10 && masked == u1) {
            if (erase_error) {
                d.error = true;
            } else {
                // Steps from block to block through both dies, leaving locked blocks alone and
                // stopping at the first address no region covers.
                for (uint64_t a = 0; a < size_bytes();) {
                    uint64_t start = 0, size = 0;
                    if (!block_of(a, &start, &size))
                        break;
                    if (!locked_blocks.count(start))
                        erase_block(a);
                    a = start + size;
                }
            }
            start_busy(d, erase_us, 0xFF);
        }
        return;
    case 7: {
        const unsigned words = (data & 0xFFFF) + 1;
        const unsigned buffer = m_params.buffer_exponent < 31 ? 1u << m_params.buffer_exponent : 0;
        if (words * (data_bits() / 8) > buffer) {
            d.error = true;
            return;
        }
        d.buffer_left = words;
        d.buffer_data.clear();
        d.cycle = 8;
        return;
    }
    case 8:
        if (d.buffer_left > 0) {
            d.buffer_data.emplace_back(address, data);
            --d.buffer_left;
            d.cycle = 8;
            return;
        }
        if (cmd == 0x29) {
            if (program_fails()) {
                d.error = true;
            } else {
                for (auto& w : d.buffer_data)
                    program_word(w.first, w.second);
            }
            // The time follows the block of the first word, while bit 7 polling follows the last
            // word loaded.
            start_busy(d, program_time(d.buffer_data.empty() ? address : d.buffer_data.front().first, true),
                       d.buffer_data.empty() ? 0 : d.buffer_data.back().second);
        } else {
            d.error = true;
        }
        return;
    // Only 0x00 ends bypass; other writes keep waiting here, except 0xF0, which returns to idle
    // with bypass still on.
    case 9:
        if (cmd == 0x00)
            d.bypass = false;
        else
            d.cycle = 9;
        return;
    default:
        return;
    }
}

} // namespace sim
