// An SPI NOR flash behind the quad-SPI loader (sim_qpfl_node.h).
//
// A transaction is the bytes clocked while chip select is low; the flash
// answers byte for byte. What it knows:
//   0x9F  five id bytes (`id`)
//   0x06  write enable (sets WEL); every write below needs WEL and clears it
//   0x05  status (bit 0 WIP, bit 1 WEL, the rest as written)
//   0x01  write status: 8 bits, or 16 with the second byte into the 0x35
//         register; refused with `stays_protected`
//   0x35  second status register (read); 0x3F / 0x3E Atmel quad register
//   0x70  flag status: bit 7 ready
//   0xB7  4-byte address mode
//   0xB9  deep power-down: every command but 0xAB is ignored until 0xAB
//   0xB5/0xB1 (16 bits, in the order the bytes come), 0x85/0x81, 0x65/0x61 the
//         non-volatile, volatile and enhanced-volatile configuration
//   0x03/0x13 read, 0x02/0x12 page program (256-byte pages: bits only
//         clear, the address wraps inside its page), 0xD8/0x20/0xDC sector
//         erase (`sector_size`), 0xC7/0x60 bulk erase; 0x12/0x13/0xDC take
//         4 address bytes, the others 3 unless in 4-byte mode, so a flash
//         of 16 MiB or more reaches its upper half only in 4-byte mode
// Program and erase need WEL, are refused in a protected flash (any of
// status bits 2..5 set: no part of the array is left writable here) and
// keep WIP set for their busy time on `clock_us` (`never_ready`: for
// ever); while busy only status reads are heard, and a streamed
// transaction whose opcode comes while busy is not heard at all, even when
// the busy time ends before chip select rises.
// `stuck_mode` 2 or 4: the flash listens in dual or quad I/O only; single
// transactions get all ones. Pin words decode in that width (quad: word
// bits 0..3 are the next four bits; dual: word bits 2..3 the next two, bits
// 0..1 high); a write-enabled enhanced-volatile write that clears both
// width bits (0xC0 set) brings it back to single I/O. Pin words of the
// other width decode as noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class QpflNorFlash {
public:
    uint8_t id[5] = {0x20, 0xBA, 0x18, 0x10, 0x00};
    uint8_t status = 0;
    uint8_t status2 = 0;
    uint8_t quad_3f = 0;
    uint16_t nvcr = 0xFFFF;
    uint8_t vcr = 0xFB;
    uint8_t evcr = 0xDF;
    bool four_byte = false;
    bool powered_down = false;
    bool stays_protected = false;
    unsigned stuck_mode = 0;

    explicit QpflNorFlash(uint64_t size_bytes = 16u << 20, uint32_t sector_bytes = 64 * 1024);

    std::vector<uint8_t> memory;
    uint32_t sector_size;
    std::function<uint64_t()> clock_us;
    uint64_t program_us = 0, sector_erase_us = 0, bulk_erase_us = 0;
    bool never_ready = false;
    unsigned page_programs = 0, sector_erases = 0, bulk_erases = 0;

    // Address bytes `opcode` takes now.
    unsigned address_bytes(uint8_t opcode) const;
    bool busy() const;
    // A streamed transaction: chip select low, one byte each way per call,
    // chip select high.
    void stream_begin();
    uint8_t stream_byte(uint8_t mosi);
    // The same for n bytes in a row (miso[i] answers mosi[i]); false when
    // the flash drove nothing back (every miso byte 0xFF), as in any
    // transaction but a read.
    bool stream_bytes(const uint8_t* mosi, uint8_t* miso, size_t n);
    void stream_end();

    // One transaction: the answer to each byte of `mosi`.
    std::vector<uint8_t> transaction(const std::vector<uint8_t>& mosi);
    // One pin-level clock.
    void pin_word(uint8_t word);

    // What the flash saw.
    unsigned id_reads = 0;
    unsigned status_writes = 0;
    std::vector<uint8_t> opcodes;

private:
    void pin_byte_done();
    void finish(const std::vector<uint8_t>& mosi);
    std::vector<uint8_t> m_stream;
    uint64_t m_busy_until = 0;
    // The streamed transaction's header length (opcode and address),
    // whether the flash was deaf to it from its opcode on, and, once its
    // address is in, where a read has got to.
    size_t m_stream_header = 0;
    bool m_stream_deaf = false;
    uint64_t m_stream_at = 0;
    std::vector<uint8_t> m_pin_bytes;
    unsigned m_pin_bits = 0;
    uint8_t m_pin_current = 0;
    bool m_pin_wel = false;
    bool m_wel = false;
};

} // namespace sim
