// Writer of the packet containers of JIC and POF files, for the engine's
// loader fixtures and the file-reader fixtures. All numbers little-endian.
//
// Container: the magic ("JIC" or "POF") and a zero byte, four zero bytes,
// the u32 packet count, then the packets: u16 tag, the body length (u64
// for tag 66, "CFG Generic Flash Data"; u32 otherwise), the body.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Packet tags.
enum PGM_PACKET_TAG : unsigned {
    PGM_TAG_CREATOR_ID = 1,
    PGM_TAG_DEVICE_NAME = 2,
    PGM_TAG_TERMINATOR = 8,
    PGM_TAG_LOGICAL_ADDRESS_DATA_32 = 17,
    PGM_TAG_FLASH_DEVICE_NAME = 27,
    PGM_TAG_FLASH_DATA = 28,
    PGM_TAG_ASC_MODE = 35,
    PGM_TAG_GENERIC_FLASH_DATA = 66,
};

struct PGM_PACKET_FILE {
    explicit PGM_PACKET_FILE(const std::string& magic);

    // Appends a packet whose length field is the body's size.
    void packet(unsigned tag, const std::vector<uint8_t>& body);
    // Appends a packet whose length field says `length` whatever follows
    // (a damaged file).
    void packet(unsigned tag, uint64_t length, const std::vector<uint8_t>& body);
    // The file: the count is that of the packets appended, or `count`.
    std::vector<uint8_t> file() const { return file(m_packets); }
    std::vector<uint8_t> file(uint32_t count) const;

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_packets = 0;
};

// Appends `value` as `bytes` little-endian bytes.
void pgm_put_number(std::vector<uint8_t>& out, uint64_t value, unsigned bytes);

// Bodies.
// A text and its zero byte (none when `terminated` is false).
std::vector<uint8_t> pgm_text_body(const std::string& text, bool terminated = true);
// One number of `bytes` bytes: the "Terminator" check value (2), the "ASC
// Mode" scheme code (4).
std::vector<uint8_t> pgm_number_body(uint64_t value, unsigned bytes);
// "CFG FLASH Data" and "Logical Address and Data 32": u16 `head` (a version
// or region), u32 `word` (a chip-select mask or address), u32 data length
// in bits, u16 0, the data.
std::vector<uint8_t> pgm_flash_data_body(const std::vector<uint8_t>& data, uint16_t head = 0, uint32_t word = 0);
// "CFG Generic Flash Data": u16 version, u32 chip-select mask, u32 minimum
// erase size in bytes, the data.
std::vector<uint8_t> pgm_generic_flash_body(uint16_t version, uint32_t mask, uint32_t minimum_erase,
                                            const std::vector<uint8_t>& data);

// POF payload data.
// `data` in packed units of at most `unit` data bytes each: a u32 whose
// upper 16 bits count the bytes that follow and whose lower 16 bits are
// `low`, then the bytes.
std::vector<uint8_t> pgm_packed_units(const std::vector<uint8_t>& data, unsigned unit, uint16_t low = 0);
// An option-bit list of (start, end) u32 pairs, ended by a start of
// 0xFFFFFFFF when `terminated`.
std::vector<uint8_t> pgm_option_bit_list(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                         bool terminated = true);
// Payload data of option-bit pages: the list, then page i from the next
// 8 KB boundary after the list or the page before, zero-padded to whole
// words (at least one), and the list's pair naming exactly those bytes.
std::vector<uint8_t> pgm_option_bit_data(const std::vector<std::vector<uint8_t>>& pages);
