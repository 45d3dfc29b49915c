/*
 * Assembles a flash image in a growing byte vector. The put, fill and dword writers first call
 * reserve(), so blocks can be written in any order and gaps stay erased, and the table writers are
 * built on them. A later write replaces what an earlier one left, which is why a checksum has to
 * be sealed after the fields it covers. pgm_as_image() puts these steps together for a whole
 * configuration image.
 */
#include "pgm_flash_image.h"

#include "pgm_common.h"

#include <algorithm>

void PGM_FLASH_IMAGE::reserve(uint64_t size)
{
    if (bytes.size() < size)
        bytes.resize(size, 0xFF);
}

void PGM_FLASH_IMAGE::put(uint64_t offset, const std::vector<uint8_t>& data)
{
    reserve(offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
}

void PGM_FLASH_IMAGE::fill(uint64_t offset, uint64_t count, uint8_t value)
{
    reserve(offset + count);
    std::fill_n(bytes.begin() + offset, count, value);
}

void PGM_FLASH_IMAGE::dword(uint64_t offset, uint32_t value)
{
    reserve(offset + 4);
    for (int n = 0; n < 4; ++n)
        bytes[offset + n] = uint8_t(value >> (8 * n));
}

void PGM_FLASH_IMAGE::qword(uint64_t offset, uint64_t value)
{
    dword(offset, uint32_t(value));
    dword(offset + 4, uint32_t(value >> 32));
}

uint32_t PGM_FLASH_IMAGE::get_dword(uint64_t offset) const
{
    return PGM_COMMON::get_dword(bytes.data() + offset);
}

void PGM_FLASH_IMAGE::seal_copy(unsigned k)
{
    const uint64_t area = copy_offset(k) + 0x1000;
    // The CRC reads through a raw pointer, so the whole area must exist first.
    reserve(area + 0x1000);
    // The length is in bits: 0x7FE0 / 8 = 0xFFC bytes, stopping just before the checksum itself.
    dword(area + 0xFFC, ~PGM_COMMON::msb_calculate_crc32(bytes.data() + area, 0, 0x7FE0, 0xFFFFFFFF, 0x04C11DB7, true));
}

void PGM_FLASH_IMAGE::pointer_block(uint64_t offset, const std::vector<uint64_t>& slots, const POINTER_BLOCK& header)
{
    constexpr uint32_t BLOCK_BYTES = 4096;
    fill(offset, BLOCK_BYTES, 0xFF);
    dword(offset, header.magic);
    dword(offset + 4, 24);
    dword(offset + 8, BLOCK_BYTES);
    dword(offset + 12, 0);
    dword(offset + 16, header.pointer_offset);
    // A claimed count is written as given, even when it differs from the slots stored below.
    dword(offset + 20, uint32_t(header.slots >= 0 ? uint64_t(header.slots) : slots.size()));
    // Rounds down to a multiple of 4, so 0x1A stores slots from 0x18 while the header keeps 0x1A.
    // From 0x18, 509 slots fit; further ones are dropped.
    const uint64_t first = header.pointer_offset & ~3u;
    for (size_t j = 0; j < slots.size() && first + 8 * j + 8 <= BLOCK_BYTES; ++j)
        qword(offset + first + 8 * j, slots[j]);
}

void PGM_FLASH_IMAGE::sub_partition_table(uint64_t offset, const std::vector<PARTITION>& entries,
                                          const PARTITION_TABLE& header)
{
    constexpr uint32_t BLOCK_BYTES = 4096, HEADER_BYTES = 32, ENTRY_BYTES = 32;
    fill(offset, BLOCK_BYTES, header.erased);
    dword(offset, header.magic);
    dword(offset + 4, header.version);
    dword(offset + 8, uint32_t(header.entries >= 0 ? uint64_t(header.entries) : entries.size()));
    dword(offset + 12, header.checksum);
    fill(offset + 16, 16, 0);
    // At most 127 entries fit: (4096 - 32) / 32.
    for (size_t k = 0; k < entries.size() && HEADER_BYTES + ENTRY_BYTES * (k + 1) <= BLOCK_BYTES; ++k) {
        const uint64_t entry = offset + HEADER_BYTES + ENTRY_BYTES * k;
        fill(entry, 16, 0);
        for (size_t c = 0; c < 16 && c < entries[k].name.size(); ++c)
            bytes[entry + c] = uint8_t(entries[k].name[c]);
        qword(entry + 16, entries[k].start);
        dword(entry + 24, entries[k].length);
        dword(entry + 28, entries[k].flags);
    }
}

void PGM_FLASH_IMAGE::bos_block(uint64_t offset, uint32_t size, const std::vector<std::vector<uint32_t>>& objects)
{
    fill(offset, 512, 0);
    dword(offset, 0x534F42);
    // The block records its own position, so its bytes cannot simply be copied to another offset.
    dword(offset + 4, uint32_t(offset));
    dword(offset + 8, size);
    dword(offset + 12, 0xB0500000);
    // 31 objects fill the block exactly: 16 + 16 * 31 = 512. Words an object lacks stay 0.
    for (size_t s = 0; s < objects.size() && s < 31; ++s)
        for (size_t w = 0; w < 4 && w < objects[s].size(); ++w)
            dword(offset + 16 + 16 * s + 4 * w, objects[s][w]);
}

PGM_FLASH_IMAGE pgm_as_image(unsigned multiplier, uint32_t classifier, const std::vector<uint8_t>& firmware,
                             const std::vector<std::vector<uint8_t>>& mains)
{
    PGM_FLASH_IMAGE image;
    image.multiplier = multiplier;
    // This is where a fifth copy would start, so firmware longer than multiplier * 0x40000 would
    // overwrite the next copy or the first main.
    uint64_t position = uint64_t(multiplier) * 0x100000;
    for (const auto& main : mains) {
        image.put(position, main);
        position += main.size();
    }
    for (unsigned k = 0; k < 4; ++k) {
        image.put(image.copy_offset(k), firmware);
        // Clears 0x1F00 to 0x1FFB, ending right before the checksum.
        image.fill(image.copy_offset(k) + 0x1F00, 0xFC, 0); // the pointer area's fields: none listed
        image.copy_dword(k, 0x1F00, uint32_t(mains.size()));
        // Offset 4 counts from the image start, so only copy 0 gets the classifier.
        if (k == 0)
            image.dword(4, classifier);
        // Must follow the writes at 0x1F00, which the checksum covers.
        image.seal_copy(k);
    }
    image.reserve(uint64_t(multiplier) * 0x100000);
    return image;
}

void pgm_reverse_bits(std::vector<uint8_t>& bytes)
{
    // Run this last: the dword and checksum methods work on unreversed bytes.
    for (uint8_t& byte : bytes)
        byte = PGM_COMMON::reverse_byte(byte);
}
