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

    // Remote-update tables, one 4096-byte block each; pgm_make_rsu_image
    // writes its images with these too.
    //   - configuration pointer block: magic 0x57789609, header size 24,
    //     block size 4096, 0, image-pointer offset, number of slots, then the
    //     slots (u64 each) from the word the image-pointer offset falls in, as
    //     far as they fit the block; the other bytes erased (0xFF);
    //   - sub-partition table: magic 0x57713427, version, number of entries,
    //     checksum, 16 bytes 0, then one 32-byte entry per partition: name (16
    //     bytes, NUL-padded; a 16-character name has no NUL), start offset
    //     (u64), length (u32), flags (u32); the bytes after the entries are
    //     `erased`.
    struct POINTER_BLOCK {
        uint32_t magic = 0x57789609;
        uint32_t pointer_offset = 0x18;
        int64_t slots = -1; // the number the header claims; -1: the slots given
    };
    void pointer_block(uint64_t offset, const std::vector<uint64_t>& slots, const POINTER_BLOCK& header);
    void pointer_block(uint64_t offset, const std::vector<uint64_t>& slots, uint32_t pointer_offset = 0x18)
    {
        POINTER_BLOCK header;
        header.pointer_offset = pointer_offset;
        pointer_block(offset, slots, header);
    }
    struct PARTITION {
        std::string name;
        uint64_t start;
        uint32_t length;
        uint32_t flags;
    };
    struct PARTITION_TABLE {
        uint32_t magic = 0x57713427;
        uint32_t version = 1;
        int64_t entries = -1; // the number the header claims; -1: the entries given
        uint32_t checksum = 0x5A5A5A5A;
        uint8_t erased = 0;
    };
    void sub_partition_table(uint64_t offset, const std::vector<PARTITION>& entries, const PARTITION_TABLE& header);
    void sub_partition_table(uint64_t offset, const std::vector<PARTITION>& entries, uint32_t version = 1)
    {
        PARTITION_TABLE header;
        header.version = version;
        sub_partition_table(offset, entries, header);
    }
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
