// Writer of flash images (raw programming data) for the file-reader
// fixtures: active-serial configuration images with their four firmware
// copies, pointer areas and checksums, the remote-update, PUF and BOS
// tables, upgraded firmware chains, and bit-reversed output. Sections
// themselves come from pgm_rbf_writer.h. All numbers little-endian; bytes
// not written are erased (0xFF).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PGM_FLASH_IMAGE {
    std::vector<uint8_t> bytes;
    unsigned multiplier = 1; // copies at k * multiplier * 0x40000

    // Grows the image to `size` bytes (erased) when it is smaller.
    void reserve(uint64_t size);
    void put(uint64_t offset, const std::vector<uint8_t>& data);
    void fill(uint64_t offset, uint64_t count, uint8_t value);
    void dword(uint64_t offset, uint32_t value);
    void qword(uint64_t offset, uint64_t value);
    uint32_t get_dword(uint64_t offset) const;

    uint64_t copy_offset(unsigned k) const { return uint64_t(k) * multiplier * 0x40000; }
    // A field of copy k's pointer area (offset from the copy's start, e.g.
    // 0x1F08); reseal the copy afterwards.
    void copy_dword(unsigned k, unsigned offset, uint32_t value) { dword(copy_offset(k) + offset, value); }
    void copy_qword(unsigned k, unsigned offset, uint64_t value) { qword(copy_offset(k) + offset, value); }
    // Writes the checksum of copy k's pointer area (the complement of the
    // CRC-32 of bytes 0x1000 to 0x1FFB, most significant bit first).
    void seal_copy(unsigned k);
    // Breaks copy k's checksum.
    void spoil_copy(unsigned k) { dword(copy_offset(k) + 0x1FFC, ~get_dword(copy_offset(k) + 0x1FFC)); }

    // Remote-update tables (layouts in the header of pgm_make_rsu_image.cpp).
    void pointer_block(uint64_t offset, const std::vector<uint64_t>& slots, uint32_t pointer_offset = 0x18);
    struct PARTITION {
        std::string name;
        uint64_t start;
        uint32_t length;
        uint32_t flags;
    };
    void sub_partition_table(uint64_t offset, const std::vector<PARTITION>& entries, uint32_t version = 1);
    // A BOS block: header and one 16-byte object per entry of `objects`
    // (type, start block, size, checksum; a type of 0 leaves the slot empty).
    void bos_block(uint64_t offset, uint32_t size, const std::vector<std::vector<uint32_t>>& objects);
};

// An active-serial image of `multiplier` 1 or 2: `firmware` (a firmware
// section) in each of the four copies, sealed, whose dword at 4 is
// `classifier` (16 gives multiplier 1), and `mains` one after another from
// multiplier * 0x100000, counted in each copy's pointer area.
PGM_FLASH_IMAGE pgm_as_image(unsigned multiplier, uint32_t classifier, const std::vector<uint8_t>& firmware,
                             const std::vector<std::vector<uint8_t>>& mains);
// Every byte with its bit order reversed.
void pgm_reverse_bits(std::vector<uint8_t>& bytes);
