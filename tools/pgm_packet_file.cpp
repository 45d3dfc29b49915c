/*
 * Builds a packet container in memory. The constructor lays down a 12-byte header, the packet()
 * calls append to the same byte vector, and file() returns a copy with the packet count filled in.
 * The free functions make the bodies that a caller hands to packet(), and the payload data that
 * goes inside such bodies.
 */
#include "pgm_packet_file.h"

#include <algorithm>

PGM_PACKET_FILE::PGM_PACKET_FILE(const std::string& magic)
{
    m_bytes.assign(magic.begin(), magic.end());
    // Zeroes everything after the magic up to byte 12; bytes 8 to 11 are the slot that file()
    // fills with the count.
    m_bytes.resize(12, 0);
}

void PGM_PACKET_FILE::packet(unsigned tag, const std::vector<uint8_t>& body)
{
    packet(tag, body.size(), body);
}

void PGM_PACKET_FILE::packet(unsigned tag, uint64_t length, const std::vector<uint8_t>& body)
{
    pgm_put_number(m_bytes, tag, 2);
    // `length` is written as given and never compared with the body, which is what lets the
    // three-argument form make a damaged file.
    pgm_put_number(m_bytes, length, tag == PGM_TAG_GENERIC_FLASH_DATA ? 8 : 4);
    m_bytes.insert(m_bytes.end(), body.begin(), body.end());
    ++m_packets;
}

std::vector<uint8_t> PGM_PACKET_FILE::file(uint32_t count) const
{
    std::vector<uint8_t> out = m_bytes;
    // Only the copy is patched, so packets can still be appended and file() called again.
    for (unsigned i = 0; i < 4; ++i)
        out[8 + i] = uint8_t(count >> (8 * i));
    return out;
}

void pgm_put_number(std::vector<uint8_t>& out, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

std::vector<uint8_t> pgm_text_body(const std::string& text, bool terminated)
{
    std::vector<uint8_t> body(text.begin(), text.end());
    if (terminated)
        body.push_back(0);
    return body;
}

std::vector<uint8_t> pgm_number_body(uint64_t value, unsigned bytes)
{
    std::vector<uint8_t> body;
    pgm_put_number(body, value, bytes);
    return body;
}

std::vector<uint8_t> pgm_flash_data_body(const std::vector<uint8_t>& data, uint16_t head, uint32_t word)
{
    std::vector<uint8_t> body;
    body.reserve(12 + data.size());
    pgm_put_number(body, head, 2);
    pgm_put_number(body, word, 4);
    // The length is in bits, so 3 data bytes are stored as 24.
    pgm_put_number(body, uint64_t(data.size()) * 8, 4);
    pgm_put_number(body, 0, 2);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::vector<uint8_t> pgm_generic_flash_body(uint16_t version, uint32_t mask, uint32_t minimum_erase,
                                            const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> body;
    body.reserve(10 + data.size());
    pgm_put_number(body, version, 2);
    pgm_put_number(body, mask, 4);
    pgm_put_number(body, minimum_erase, 4);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::vector<uint8_t> pgm_packed_units(const std::vector<uint8_t>& data, unsigned unit, uint16_t low)
{
    // The count has 16 bits, which caps a unit at 65535 bytes; a unit of 0 would divide by zero
    // below and never advance the loop.
    if (unit == 0 || unit > 0xFFFF)
        unit = 0xFFFF;
    std::vector<uint8_t> out;
    out.reserve(data.size() + (data.size() / unit + 1) * 4);
    for (size_t at = 0; at < data.size(); at += unit) {
        const size_t n = data.size() - at < unit ? data.size() - at : unit;
        // With 5 data bytes, a unit of 2 and `low` 0, the headers are 0x00020000, 0x00020000 and
        // 0x00010000.
        pgm_put_number(out, (uint64_t(n) << 16) | low, 4);
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    return out;
}

std::vector<uint8_t> pgm_option_bit_list(const std::vector<std::pair<uint32_t, uint32_t>>& pairs, bool terminated)
{
    std::vector<uint8_t> out;
    for (const auto& [start, end] : pairs) {
        pgm_put_number(out, start, 4);
        pgm_put_number(out, end, 4);
    }
    if (terminated)
        pgm_put_number(out, 0xFFFFFFFF, 4);
    return out;
}

std::vector<uint8_t> pgm_option_bit_data(const std::vector<std::vector<uint8_t>>& pages)
{
    const uint64_t page_align = 0x2000;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::vector<uint64_t> starts;
    // Size of the list that comes first: 8 bytes a pair plus the 4-byte end mark.
    uint64_t at = pages.size() * 8 + 4;
    for (const std::vector<uint8_t>& page : pages) {
        const uint64_t start = (at + page_align - 1) / page_align * page_align;
        const uint64_t size = page.empty() ? 4 : (page.size() + 3) / 4 * 4;
        starts.push_back(start);
        // Pairs count in 32-bit words and the end is inclusive: a first page of 5 bytes is padded
        // to 8, starts at 0x2000 and gives (0x800, 0x801).
        pairs.emplace_back(uint32_t(start / 4), uint32_t((start + size) / 4 - 1));
        at = start + size;
    }
    std::vector<uint8_t> out = pgm_option_bit_list(pairs);
    // `at` is now the end of the last page. Growing to it zeroes the gaps and the padding, and
    // must come before the copies, which write into existing bytes.
    out.resize(at, 0);
    for (size_t i = 0; i < pages.size(); ++i)
        std::copy(pages[i].begin(), pages[i].end(), out.begin() + long(starts[i]));
    return out;
}
