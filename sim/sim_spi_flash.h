// A serial (SPI NOR) configuration flash, driven clock by clock by whatever
// holds its pins: the serial-flash-loader node of an FPGA, or the cable's
// active-serial port.
//
// Bus: select() lowers chip select, clock(mosi) is one SPI clock (the bit
// sent and, as result, the bit the flash drives in that clock), deselect()
// raises chip select, which is when writes take effect. Opcodes, addresses
// and register values travel most significant bit first; memory bytes too
// (bit 7 of a byte first). Where the flash drives nothing MISO reads 1 (the
// line's pull-up).
//
// Commands (single I/O; an address is 3 bytes, or 4 in 4-byte mode):
//   0x06 write enable, 0x04 write disable (also ends an auto-address-
//        increment sequence)
//   0x05 status: bit 0 WIP (busy), bit 1 WEL, bits 2-4 BP0-BP2, bit 5 the
//        bottom flag (protection counts from address 0), bit 6 BP3
//   0x70 flag status (only `flag_status` parts): bit 7 ready, bit 0 4-byte
//   0x01 status write (1 byte; 2 bytes, status then configuration, on
//        `spansion_flow` parts); 0x35 configuration register read
//   0x9F JEDEC id: manufacturer, memory type, capacity
//   0xAB three dummy bytes, then the 8-bit silicon id (parts without one
//        drive nothing)
//   0x03 read, 0x0B fast read (one dummy byte): address, then data
//   0x02 page program: address, data; bits are ANDed into the page, an
//        address that runs past the page end wraps to its start
//   0xD8 sector erase (address), 0xC7 bulk erase
//   0xB7 / 0xE9 enter / leave 4-byte mode; 0x17 bank register write (1 byte,
//        bit 7 = 4-byte mode), 0x16 its read
//   0xB5 / 0xB1 non-volatile configuration read / write (16 bits, register
//        bits 7..0 first), 0x85 / 0x81 volatile, 0x65 / 0x61 enhanced
//        volatile configuration read / write (8 bits)
//   0xAD auto-address-increment word program (`aai` parts): the first word
//        carries an address, the following ones only their two bytes; the
//        sequence ends with write disable
// Refused (ignored, as real parts do): every write without a prior write
// enable (write enable is cleared by each write), program and erase in
// protected sectors (bulk erase with any protection), any command but the
// status reads while busy, and, on a part set to answer only in multi-I/O
// (`set_multi_io_only`), every single-I/O command until its non-volatile
// configuration is written through pin control.
//
// Block protection: level L = the BP bits (BP0 lowest) protects no sector
// for L = 0, else min(sectors, 2^(L-1)) sectors at the top of the flash (at
// the bottom when the bottom flag is set). A part with a protection
// division D protects sectors >> (D - L) instead, and every sector from
// level D on.
//
// Times: program, sector-erase and bulk-erase times of the part, and a
// status-register write of 1000 µs, run on the virtual clock given by
// set_clock.
//
// Pin control: pin_clock(deselected, lines) is one clock of the multi-I/O
// pins (line 0 in bit 0 .. line 3 in bit 3), as a loader's pin-control
// instruction drives them; bytes go out four bits per clock (quad) or two
// (dual, lines 1 and 0), high bits first; a part set to answer only in dual
// I/O takes its pin clocks in dual, every other part in quad. A deselecting clock ends a
// command: write enable, or a configuration write (0xB1 two bytes, register
// bits 7..0 first; 0x81, 0x61 one byte) after a write enable. A
// configuration write is refused unless its clocks paused at least 1300 µs
// after the opcode's first clock (the loader's pin protocol).
//
// On the cable's active-serial port (ActiveSerialFlash) each command is one
// chip-select cycle: the command's bits out, then the answer's bits in
// (MOSI held high meanwhile), each byte most significant bit first as on
// the bus. Whole-byte commands take a byte-wide path with the same result;
// a read of memory there is one copy.
#pragma once

#include "sim_serial.h"

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct SpiFlashPart {
    std::string name;
    uint8_t manufacturer = 0;
    uint8_t memory_type = 0;
    uint8_t capacity = 0;
    uint8_t silicon_id = 0; // 0: the part does not answer 0xAB
    uint64_t size_bytes = 0;
    uint32_t sector_bytes = 65536;
    uint32_t page_bytes = 256;
    bool flag_status = false;
    bool spansion_flow = false; // 2-byte status write, bank register
    bool aai = false;
    unsigned protection_division = 0; // 0: the halving levels above
    uint32_t page_program_us = 700;
    uint32_t sector_erase_us = 300000;
    uint32_t bulk_erase_us = 2000000;
};

class SpiFlash {
public:
    explicit SpiFlash(SpiFlashPart part);

    const SpiFlashPart& part() const { return m_part; }
    // The virtual clock in microseconds (none: time stands still).
    void set_clock(std::function<uint64_t()> now_us) { m_now = std::move(now_us); }

    void select();
    bool clock(bool mosi);
    // Eight clocks at once, most significant bit first, on a byte boundary
    // of the transaction (as eight clock() calls; otherwise it falls back
    // to them).
    uint8_t clock_byte(uint8_t mosi);
    // `count` bytes as as many clock_byte() calls; miso (may be null) takes
    // the answers. A read's data past its address are copied out of the
    // memory at once.
    void clock_bytes(const uint8_t* mosi, uint8_t* miso, size_t count);
    void deselect();
    bool selected() const { return m_selected; }
    // One chip-select cycle: out_bits bits of `out`, then in_bits bits into
    // `in` (bytes as the flash sends them; 1 where it drives nothing).
    void transfer(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits);
    void pin_clock(bool deselected, unsigned lines);

    // Contents and registers, for benches and tests.
    std::vector<uint8_t>& memory() { return m_memory; }
    const std::vector<uint8_t>& memory() const { return m_memory; }
    uint8_t status() const;
    void set_status_bits(uint8_t bits) { m_status = bits & 0xFC; }
    bool four_byte_mode() const { return m_four_byte; }
    uint16_t nv_config() const { return m_nv_config; }
    void set_nv_config(uint16_t value) { m_nv_config = value; }
    uint8_t volatile_config() const { return m_volatile_config; }
    uint8_t enhanced_volatile_config() const { return m_enhanced_volatile_config; }
    uint8_t config_register() const { return m_config; }
    void set_config_register(uint8_t value) { m_config = value; }
    // Whether a sector (by index) is protected by the BP bits now.
    bool sector_protected(uint64_t sector) const;
    // Counts of the writes that took effect, by opcode.
    unsigned writes(uint8_t opcode) const { return m_writes[opcode]; }

    // Knobs.
    void set_busy_forever(bool on) { m_busy_forever = on; }
    // 0 = normal; 4 or 2 = the part answers only in quad (or dual) I/O until
    // its non-volatile configuration is written by pin control at that width.
    // Pin control then decodes at that width, also after the recovery.
    void set_multi_io_only(unsigned width)
    {
        m_multi_io_only = width;
        if (width)
            m_pin_width = width;
    }

private:
    uint64_t now() const { return m_now ? m_now() : 0; }
    bool busy() const;
    unsigned address_bytes() const { return m_four_byte ? 4 : 3; }
    uint64_t address_at(size_t first) const;
    // Where a read's data start in the transaction, in bytes: opcode,
    // address, and the fast read's dummy byte.
    size_t data_start(uint8_t op) const { return 1 + address_bytes() + (op == 0x0B ? 1 : 0); }
    // The memory bytes a read (0x03, 0x0B) sends next, after the bytes
    // received so far, running on from address 0 past the end.
    void read_data_out(uint8_t* out, size_t count) const;
    bool output_bit();
    int output_byte(size_t index) const; // -1: drive nothing
    // Whether the next bytes of the transaction are memory data that
    // output_byte() would give.
    bool streams_memory() const;
    // Whether the transaction's command drives no more bytes.
    bool drives_nothing() const;
    void execute();
    void start_busy(uint64_t us) { m_busy_until = now() + us; }
    void program(uint64_t address, const uint8_t* data, size_t count);
    void run_pin_command();

    SpiFlashPart m_part;
    std::vector<uint8_t> m_memory;
    std::function<uint64_t()> m_now;
    bool m_selected = false;
    bool m_busy_in_transaction = false;
    std::vector<uint8_t> m_rx;
    unsigned m_bit_count = 0;
    uint8_t m_shift = 0;
    uint8_t m_status = 0; // bits 2..7 (WIP and WEL are kept apart)
    bool m_wel = false;
    uint64_t m_busy_until = 0;
    bool m_busy_forever = false;
    bool m_four_byte = false;
    uint8_t m_config = 0;
    uint16_t m_nv_config = 0xFFFF;
    uint8_t m_volatile_config = 0xFB;
    uint8_t m_enhanced_volatile_config = 0xDF;
    bool m_aai_active = false;
    uint64_t m_aai_address = 0;
    unsigned m_multi_io_only = 0;
    unsigned m_pin_width = 4;
    std::vector<uint8_t> m_pin_bytes;
    unsigned m_pin_bits = 0;
    uint64_t m_pin_first_clock_us = 0;
    bool m_pin_paused = false;
    uint8_t m_pin_shift = 0;
    unsigned m_writes[256] = {};
};

class Cable;

// The flash wired to a cable's active-serial port, with a log of the
// commands it was sent.
class ActiveSerialFlash : public ActiveSerialDevice {
public:
    struct COMMAND {
        uint8_t opcode; // 0 for a command of no whole byte
        size_t out_bits, in_bits;
    };

    explicit ActiveSerialFlash(std::shared_ptr<SpiFlash> flash) : m_flash(std::move(flash)) {}
    // Puts a flash on the cable's port, on the cable's clock.
    static std::shared_ptr<ActiveSerialFlash> plug(Cable& cable, std::shared_ptr<SpiFlash> flash);

    void command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits) override;
    SpiFlash& flash() { return *m_flash; }
    const std::vector<COMMAND>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    // Commands not to log (a benchmark's million polls).
    void set_logging(bool on) { m_logging = on; }

private:
    std::shared_ptr<SpiFlash> m_flash;
    std::vector<COMMAND> m_log;
    bool m_logging = true;
};

} // namespace sim
