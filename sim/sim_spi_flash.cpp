/*
 * Models a SPI flash as a byte-level command interpreter with a clock-driven busy time. select()
 * resets the receive state, clocked bytes gather in m_rx while answers are computed from what has
 * already arrived, and deselect() runs the finished command through execute(). Bits, single bytes,
 * blocks and whole transfers are separate ways in that must leave the same m_rx and give the same
 * answers. pin_clock() is a parallel path with its own buffer, sharing the write-enable latch, the
 * configuration registers and the busy time.
 */
#include "sim_spi_flash.h"

#include "sim_cable.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kStatusWriteUs = 1000;
// What a configuration write by pin control waits after its first clock.
constexpr uint64_t kPinCommandPauseUs = 1300;
// An auto-address-increment word programs within the 10 µs a loader waits
// between words.
constexpr uint32_t kWordProgramUs = 10;

// These two opcodes are the exception to the busy rule: they are answered during a busy time,
// while every other command is neither answered nor run.
bool is_status_read(uint8_t op) { return op == 0x05 || op == 0x70; }

// The commands that drive MISO after their opcode (output_byte() answers
// them); every other command drives nothing, which lets block clocking
// answer its bytes as ones at once.
constexpr uint8_t kAnsweringOps[] = {0x05, 0x70, 0x35, 0x16, 0x9F, 0xAB, 0x03, 0x0B, 0xB5, 0x85, 0x65};

// output_byte() asks this before its switch, so a new case there stays silent until its opcode is
// in the table too.
bool answers(uint8_t op)
{
    for (uint8_t a : kAnsweringOps)
        if (a == op)
            return true;
    return false;
}

} // namespace

// The array starts erased, all ones. Its size is read from m_part, not from the moved-from
// parameter, so m_part has to be declared before m_memory.
SpiFlash::SpiFlash(SpiFlashPart part) : m_part(std::move(part)), m_memory(m_part.size_bytes, 0xFF) {}

bool SpiFlash::busy() const { return m_busy_forever || now() < m_busy_until; }

uint8_t SpiFlash::status() const
{
    return uint8_t(m_status | (m_wel ? 0x02 : 0) | (busy() ? 0x01 : 0));
}

bool SpiFlash::sector_protected(uint64_t sector) const
{
    // The level is four bits wide: status bits 2 to 4 give its low three, and status bit 6 moves
    // down to become its bit 3.
    unsigned level = ((m_status >> 2) & 7) | ((m_status >> 3) & 8);
    if (level == 0 || m_part.sector_bytes == 0)
        return false;
    uint64_t sectors = m_part.size_bytes / m_part.sector_bytes;
    const unsigned division = m_part.protection_division;
    uint64_t count;
    // With a division, each level below it halves the protected part: 64 sectors, division 7 and
    // level 5 protect 64 >> 2 = 16. Without one, the count doubles from one sector at level 1, so
    // level 3 protects 4, capped at the whole part.
    if (division)
        count = level >= division ? sectors : sectors >> (division - level);
    else
        count = level - 1 >= 63 ? sectors : std::min<uint64_t>(sectors, uint64_t(1) << (level - 1));
    // Status bit 5 chooses the end the protected range grows from: set, it starts at sector 0;
    // clear, it ends at the last sector.
    bool bottom = m_status & 0x20;
    return bottom ? sector < count : sector >= sectors - count;
}

void SpiFlash::select()
{
    // A transaction sees the busy state of its start.
    m_busy_in_transaction = busy();
    m_selected = true;
    m_rx.clear();
    m_bit_count = 0;
    m_shift = 0;
}

uint64_t SpiFlash::address_at(size_t first) const
{
    uint64_t a = 0;
    // Most significant byte first; address bytes that have not arrived count as zero. The result
    // wraps at the part's size, so callers can index the memory with it.
    for (unsigned i = 0; i < address_bytes(); ++i)
        a = (a << 8) | (first + i < m_rx.size() ? m_rx[first + i] : 0);
    if (!m_four_byte)
        a &= 0xFFFFFF;
    return m_part.size_bytes ? a % m_part.size_bytes : 0;
}

int SpiFlash::output_byte(size_t index) const
{
    // The index is the byte's place in the transaction, with the opcode at 0, so the first
    // possible answer is at index 1. A result of -1 means the line is not driven, which callers
    // turn into ones.
    if (m_rx.empty() || index == 0)
        return -1;
    uint8_t op = m_rx[0];
    if (m_busy_in_transaction && !is_status_read(op))
        return -1;
    if (m_multi_io_only || !answers(op))
        return -1;
    switch (op) {
    case 0x05:
        // Uses the busy state latched by select(), so polling within one long transaction repeats
        // the same busy bit; a new transaction is needed to see it clear.
        return uint8_t(m_status | (m_wel ? 0x02 : 0) | (m_busy_in_transaction ? 0x01 : 0));
    case 0x70:
        if (!m_part.flag_status)
            return -1;
        return (m_busy_in_transaction ? 0 : 0x80) | (m_four_byte ? 1 : 0);
    case 0x35:
        return m_config;
    case 0x16:
        return m_four_byte ? 0x80 : 0;
    case 0x9F:
        return index == 1 ? m_part.manufacturer : index == 2 ? m_part.memory_type : index == 3 ? m_part.capacity : -1;
    case 0xAB:
        // The identifier follows three filler bytes after the opcode, and a part whose identifier
        // is 0 leaves the line undriven.
        return index >= 4 && m_part.silicon_id ? m_part.silicon_id : -1;
    case 0x03:
    case 0x0B: {
        const size_t first = data_start(op);
        if (index < first || m_memory.empty())
            return -1;
        return m_memory[(address_at(1) + (index - first)) % m_memory.size()];
    }
    case 0xB5:
        return index == 1 ? (m_nv_config & 0xFF) : index == 2 ? (m_nv_config >> 8) : -1;
    case 0x85:
        return m_volatile_config;
    case 0x65:
        return m_enhanced_volatile_config;
    default:
        return -1;
    }
}

bool SpiFlash::output_bit()
{
    unsigned byte_index = m_bit_count / 8;
    // The opcode's byte is known only after its eighth bit.
    int b = byte_index >= 1 ? output_byte(byte_index) : -1;
    if (b < 0)
        return true;
    return (b >> (7 - m_bit_count % 8)) & 1;
}

bool SpiFlash::clock(bool mosi)
{
    if (!m_selected)
        return true;
    // The answer bit is taken before the incoming bit is shifted in, because it may depend only on
    // bytes completed before this clock.
    bool miso = output_bit();
    m_shift = uint8_t((m_shift << 1) | (mosi ? 1 : 0));
    if (++m_bit_count % 8 == 0) {
        m_rx.push_back(m_shift);
        m_shift = 0;
    }
    return miso;
}

uint8_t SpiFlash::clock_byte(uint8_t mosi)
{
    if (!m_selected)
        return 0xFF;
    // Off a byte boundary the eight bits straddle two received bytes, so they must go through
    // clock() one at a time.
    if (m_bit_count % 8 != 0) {
        unsigned miso = 0;
        for (unsigned i = 0; i < 8; ++i)
            miso = (miso << 1) | (clock((mosi >> (7 - i)) & 1) ? 1 : 0);
        return uint8_t(miso);
    }
    // The byte driven depends only on the bytes received before it, so a
    // whole byte goes out as its eight bits would.
    const unsigned byte_index = m_bit_count / 8;
    const int b = byte_index >= 1 ? output_byte(byte_index) : -1;
    m_bit_count += 8;
    m_rx.push_back(mosi);
    m_shift = 0;
    return b < 0 ? 0xFF : uint8_t(b);
}

bool SpiFlash::drives_nothing() const
{
    // False here means "not known yet" as well as "drives": before the opcode is complete, or off
    // a byte boundary, clock_bytes() must keep going byte by byte.
    if (!m_selected || m_bit_count % 8 != 0 || m_rx.empty())
        return false;
    const uint8_t op = m_rx[0];
    if (m_multi_io_only || (m_busy_in_transaction && !is_status_read(op)))
        return true;
    return !answers(op);
}

bool SpiFlash::streams_memory() const
{
    if (!m_selected || m_bit_count % 8 != 0 || m_rx.empty() || m_busy_in_transaction || m_multi_io_only ||
        m_memory.empty())
        return false;
    const uint8_t op = m_rx[0];
    // True from the moment the last byte before the data has arrived, so the next byte out is the
    // first memory byte.
    return (op == 0x03 || op == 0x0B) && m_rx.size() >= data_start(op);
}

// Needs a read whose address is complete and a memory that is not empty, which both callers check
// first. Bytes already clocked past the data start move the starting point on. In a 1000-byte
// memory, 30 bytes from 990 are copied as 10 from 990 and then 20 from 0.
void SpiFlash::read_data_out(uint8_t* out, size_t count) const
{
    // The byte of index i is memory[(address + i - first) % size], as
    // output_byte() gives it.
    uint64_t at = (address_at(1) + (m_rx.size() - data_start(m_rx[0]))) % m_memory.size();
    for (size_t done = 0; done < count;) {
        const size_t take = size_t(std::min<uint64_t>(count - done, m_memory.size() - at));
        std::memcpy(out + done, m_memory.data() + at, take);
        done += take;
        at = 0;
    }
}

void SpiFlash::clock_bytes(const uint8_t* mosi, uint8_t* miso, size_t count)
{
    // The opcode (and a read's address) go byte by byte; what follows them
    // either is memory data or, for a command that answers nothing, ones.
    size_t k = 0;
    bool streams = false;
    for (; k < count; ++k) {
        if (drives_nothing())
            break;
        if ((streams = streams_memory()))
            break;
        const uint8_t m = clock_byte(mosi[k]);
        if (miso)
            miso[k] = m;
    }
    if (k == count)
        return;
    const size_t n = count - k;
    if (miso && !streams)
        std::memset(miso + k, 0xFF, n);
    // Must come before the bytes are added to m_rx, since read_data_out() takes its position from
    // the size of m_rx.
    if (miso && streams)
        read_data_out(miso + k, n);
    // The incoming bytes are kept even when the answer is known in advance: for a page program
    // they are the data execute() writes.
    m_rx.insert(m_rx.end(), mosi + k, mosi + count);
    m_bit_count += unsigned(8 * n);
    m_shift = 0;
}

void SpiFlash::transfer(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits)
{
    select();
    // Odd lengths go through clock() bit by bit. The input is zeroed first because only the one
    // bits are ORed in.
    if (out_bits % 8 != 0 || in_bits % 8 != 0) {
        for (size_t i = 0; i < out_bits; ++i)
            clock((out[i / 8] >> (7 - i % 8)) & 1);
        if (in)
            std::memset(in, 0, (in_bits + 7) / 8);
        for (size_t i = 0; i < in_bits; ++i)
            if (clock(true))
                in[i / 8] |= uint8_t(0x80 >> (i % 8));
        deselect();
        return;
    }
    m_rx.assign(out, out + out_bits / 8);
    m_bit_count = unsigned(out_bits);
    const size_t n = in_bits / 8, first = m_rx.size();
    const uint8_t op = m_rx.empty() ? 0 : m_rx[0];
    if (n && (op == 0x03 || op == 0x0B) && first >= data_start(op) && !m_busy_in_transaction && !m_multi_io_only &&
        !m_memory.empty()) {
        read_data_out(in, n);
    } else {
        // The answers can be computed before m_rx grows, as output_byte() needs only the opcode,
        // the address and the index it is given.
        for (size_t k = 0; k < n; ++k) {
            int b = output_byte(first + k);
            in[k] = b < 0 ? 0xFF : uint8_t(b);
        }
    }
    // The read phase counts as received ones, matching the bitwise path, which clocks the input
    // with MOSI high.
    m_rx.resize(first + n, 0xFF);
    m_bit_count += unsigned(in_bits);
    deselect();
}

void SpiFlash::deselect()
{
    // A repeated deselect does nothing, so a command runs at most once. Bits short of a full byte
    // never reached m_rx and are lost here.
    if (!m_selected)
        return;
    m_selected = false;
    // Tests the busy state now, not the one latched at the start, so a command begun in a busy
    // time can still run if that time has ended.
    if (!m_rx.empty() && !m_multi_io_only && (!busy() || is_status_read(m_rx[0])))
        execute();
    m_rx.clear();
}

void SpiFlash::program(uint64_t address, const uint8_t* data, size_t count)
{
    uint64_t page = m_part.page_bytes ? m_part.page_bytes : 256;
    // With 256-byte pages, 32 bytes at 0x1F0 give base 0x100 and offset 0xF0: 16 bytes land at
    // 0x1F0, the other 16 at 0x100.
    uint64_t base = address - address % page;
    // Past the page's end the data wrap to its start: a run to the end of
    // the page, then whole pages from its start.
    uint64_t offset = address - base;
    for (size_t i = 0; i < count; offset = 0) {
        const size_t run = size_t(std::min<uint64_t>(count - i, page - offset));
        const uint64_t at = base + offset;
        if (at < m_memory.size()) {
            const size_t inside = size_t(std::min<uint64_t>(run, m_memory.size() - at));
            uint8_t* cells = m_memory.data() + at;
            // Programming can only clear bits; setting them again takes an erase. Data beyond the
            // end of the memory are dropped.
            for (size_t j = 0; j < inside; ++j)
                cells[j] &= data[i + j];
        }
        i += run;
    }
}

void SpiFlash::execute()
{
    uint8_t op = m_rx[0];
    size_t a = address_bytes();
    // Uses up the write-enable latch, so each write needs its own enable. In the switch below,
    // break counts the command in m_writes and return leaves it uncounted.
    auto write_allowed = [&] {
        if (!m_wel)
            return false;
        m_wel = false;
        return true;
    };
    switch (op) {
    case 0x06:
        m_wel = true;
        break;
    case 0x04:
        // Write disable also ends an auto-address-increment run, and the whole run is counted here
        // once, however many words it had.
        m_wel = false;
        if (m_aai_active)
            ++m_writes[0xAD];
        m_aai_active = false;
        break;
    case 0x01:
        if (m_rx.size() < 2 || !write_allowed())
            return;
        // The two low bits are masked off because status() builds them from the latch and the busy
        // time.
        m_status = m_rx[1] & 0xFC;
        if (m_part.spansion_flow && m_rx.size() >= 3)
            m_config = m_rx[2];
        start_busy(kStatusWriteUs);
        break;
    case 0x02: {
        if (m_rx.size() < 1 + a || !m_wel)
            return;
        uint64_t address = address_at(1);
        // A protected sector refuses the program but still costs the latch; a command too short
        // for its address leaves the latch set.
        if (sector_protected(address / m_part.sector_bytes)) {
            m_wel = false;
            return;
        }
        write_allowed();
        program(address, m_rx.data() + 1 + a, m_rx.size() - 1 - a);
        start_busy(m_part.page_program_us);
        break;
    }
    case 0xD8: {
        if (m_rx.size() < 1 + a || !m_wel)
            return;
        uint64_t sector = address_at(1) / m_part.sector_bytes;
        write_allowed();
        if (sector_protected(sector))
            return;
        std::fill_n(m_memory.begin() + sector * m_part.sector_bytes, m_part.sector_bytes, 0xFF);
        start_busy(m_part.sector_erase_us);
        break;
    }
    case 0xC7: {
        if (!write_allowed())
            return;
        // Any protection level, even one covering a single sector, refuses the whole erase, and
        // the latch is already spent by then.
        if (((m_status >> 2) & 7) || (m_status & 0x40))
            return;
        std::fill(m_memory.begin(), m_memory.end(), 0xFF);
        start_busy(m_part.bulk_erase_us);
        break;
    }
    case 0xB7:
        m_four_byte = true;
        break;
    case 0xE9:
        m_four_byte = false;
        break;
    case 0x17:
        if (m_rx.size() < 2)
            return;
        m_four_byte = m_rx[1] & 0x80;
        m_wel = false;
        break;
    case 0xB1:
        if (m_rx.size() < 3 || !write_allowed())
            return;
        // Low byte first: 0x34 then 0x12 stores 0x1234, the order in which 0xB5 reads it back.
        m_nv_config = uint16_t(m_rx[1] | (m_rx[2] << 8));
        start_busy(kStatusWriteUs);
        break;
    case 0x81:
        if (m_rx.size() < 2 || !write_allowed())
            return;
        m_volatile_config = m_rx[1];
        break;
    case 0x61:
        if (m_rx.size() < 2 || !write_allowed())
            return;
        m_enhanced_volatile_config = m_rx[1];
        break;
    case 0xAD: {
        if (!m_part.aai)
            return;
        // Only the first word of a run carries an address; later ones have their two data bytes
        // straight after the opcode and continue at m_aai_address.
        size_t first = m_aai_active ? 1 : 1 + 3;
        if (m_rx.size() < first + 2)
            return;
        if (!m_aai_active) {
            if (!write_allowed())
                return;
            m_aai_address = address_at(1) & ~uint64_t(1);
            m_aai_active = true;
        }
        if (!sector_protected(m_aai_address / m_part.sector_bytes))
            program(m_aai_address, m_rx.data() + first, 2);
        // The address moves on even when the sector was protected, so later words keep their
        // places. Words return without counting, as write disable counts the run.
        m_aai_address += 2;
        start_busy(kWordProgramUs);
        return;
    }
    default:
        return;
    }
    ++m_writes[op];
}

// A deselected clock ends the command gathered so far and runs it; the other clocks each add
// m_pin_width bits, highest first.
void SpiFlash::pin_clock(bool deselected, unsigned lines)
{
    if (deselected) {
        run_pin_command();
        m_pin_bytes.clear();
        m_pin_bits = 0;
        m_pin_shift = 0;
        return;
    }
    // The register command's first clock starts a pause the write needs.
    const size_t clock = m_pin_bytes.size() * (8 / m_pin_width) + m_pin_bits / m_pin_width;
    if (clock == 0)
        m_pin_first_clock_us = now();
    else if (clock == 1)
        m_pin_paused = now() - m_pin_first_clock_us >= kPinCommandPauseUs;
    unsigned width = m_pin_width;
    unsigned bits = width == 2 ? (lines & 3) : (lines & 0xF);
    m_pin_shift = uint8_t((m_pin_shift << width) | bits);
    m_pin_bits += width;
    if (m_pin_bits == 8) {
        m_pin_bytes.push_back(m_pin_shift);
        m_pin_bits = 0;
        m_pin_shift = 0;
    }
}

void SpiFlash::run_pin_command()
{
    if (m_pin_bytes.empty() || m_pin_bits != 0 || busy())
        return;
    uint8_t op = m_pin_bytes[0];
    if (op == 0x06) {
        // The enable must be a lone byte; with more bytes after it the latch is cleared instead.
        m_wel = m_pin_bytes.size() == 1;
        return;
    }
    // A register write without the latch or the pause is ignored and leaves the latch as it was.
    if (!m_wel || !m_pin_paused)
        return;
    if (op == 0xB1 && m_pin_bytes.size() == 3) {
        m_nv_config = uint16_t(m_pin_bytes[1] | (m_pin_bytes[2] << 8));
        // Leaving multi-I/O-only mode lets output_byte() and deselect() serve ordinary SPI
        // commands again.
        m_multi_io_only = 0;
        start_busy(kStatusWriteUs);
    } else if (op == 0x81 && m_pin_bytes.size() == 2) {
        m_volatile_config = m_pin_bytes[1];
    } else if (op == 0x61 && m_pin_bytes.size() == 2) {
        m_enhanced_volatile_config = m_pin_bytes[1];
    } else {
        return;
    }
    m_wel = false;
    ++m_writes[op];
}

std::shared_ptr<ActiveSerialFlash> ActiveSerialFlash::plug(Cable& cable, std::shared_ptr<SpiFlash> flash)
{
    // The clock keeps a plain pointer to the cable, so the cable must outlive any use of the
    // flash's time.
    Cable* c = &cable;
    flash->set_clock([c] { return c->now_us(); });
    auto port = std::make_shared<ActiveSerialFlash>(std::move(flash));
    cable.set_active_serial_device(port);
    return port;
}

void ActiveSerialFlash::command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits)
{
    // Logged before the transfer, so commands the flash ignores while busy appear too; one shorter
    // than 8 bits is logged with opcode 0.
    if (m_logging)
        m_log.push_back(COMMAND{out_bits >= 8 ? out[0] : uint8_t(0), out_bits, in_bits});
    m_flash->transfer(out, out_bits, in, in_bits);
}

} // namespace sim
