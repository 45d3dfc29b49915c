// pgm_make_rsu_image: writes a quad-SPI flash image (raw bytes from flash
// address 0, erased bytes 0xFF) with the remote-system-update layout, for
// fixtures:
//   - the pointer area at 0x1F00: the addresses (u64) of configuration
//     pointer block copies 0 and 1 at +0x30 and +0x38, of sub-partition
//     table copies 0 and 1 at +0x50 and +0x58;
//   - each sub-partition table copy and configuration pointer block copy as
//     PGM_FLASH_IMAGE lays them out (pgm_flash_image.h); a table's bytes after
//     its entries are erased and its checksum is the CRC-32 (IEEE 802.3) of
//     the 4096 bytes with the checksum field 0.
// All numbers little-endian. The file ends with the last byte written; every
// block written must end within the first 1 GiB.
//
//   pgm_make_rsu_image OUTPUT [option ...]
//     --spt ADDR0,ADDR1      table copies (default 0x2000,0x3000)
//     --cpb ADDR0,ADDR1      block copies (default 0x4000,0x5000); an
//                            address of 0 or 0xFFFFFFFF writes no copy there
//     --erased-pointers      leave the pointer area erased
//     --partition NAME,START,LENGTH[,FLAGS]   a table entry (repeatable)
//     --entries N            the number of entries the header claims
//     --spt-magic X, --cpb-magic X            another magic word
//     --version N            the table's version (default 1)
//     --slot VALUE           an image-pointer slot (repeatable, in order)
//     --slots N              the number of slots the header claims
//     --pointer-offset N     the image-pointer offset (default 0x18)
//     --image ADDR           4096 bytes of an image at ADDR (repeatable)
#include "pgm_flash_image.h"
#include "sim_sdm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t POINTER_AREA = 0x1F00;
constexpr uint32_t BLOCK_BYTES = 4096;
constexpr uint32_t SPT_HEADER_BYTES = 32;
constexpr uint32_t SPT_ENTRY_BYTES = 32;
constexpr uint64_t MAX_IMAGE_BYTES = uint64_t(1) << 30;

using Partition = PGM_FLASH_IMAGE::PARTITION;

struct Layout {
    uint64_t spt[2] = {0x2000, 0x3000};
    uint64_t cpb[2] = {0x4000, 0x5000};
    bool erased_pointers = false;
    std::vector<Partition> partitions;
    PGM_FLASH_IMAGE::PARTITION_TABLE table;
    std::vector<uint64_t> slots;
    PGM_FLASH_IMAGE::POINTER_BLOCK block;
    std::vector<uint64_t> images;
};

bool number(const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    return end && *end == '\0';
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
        parts.push_back(text.substr(from, comma - from));
    parts.push_back(text.substr(from));
    return parts;
}

bool writes_copy(uint64_t address)
{
    return address != 0 && address != 0xFFFFFFFFull && address != 0xFFFFFFFFFFFFFFFFull;
}

std::vector<uint8_t> table_block(const Layout& layout)
{
    PGM_FLASH_IMAGE block;
    PGM_FLASH_IMAGE::PARTITION_TABLE header = layout.table;
    header.checksum = 0;
    header.erased = 0xFF;
    block.sub_partition_table(0, layout.partitions, header);
    block.dword(12, sim::sdm_crc32(block.bytes.data(), block.bytes.size()));
    return block.bytes;
}

std::vector<uint8_t> pointer_block(const Layout& layout)
{
    PGM_FLASH_IMAGE block;
    block.pointer_block(0, layout.slots, layout.block);
    return block.bytes;
}

bool parse(int argc, char** argv, Layout& layout, std::string& why)
{
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--erased-pointers") {
            layout.erased_pointers = true;
            continue;
        }
        if (i + 1 >= argc) {
            why = option + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        const std::vector<std::string> parts = split(value);
        uint64_t n = 0;
        if (option == "--spt" || option == "--cpb") {
            uint64_t* pair = option == "--spt" ? layout.spt : layout.cpb;
            if (parts.size() != 2 || !number(parts[0], pair[0]) || !number(parts[1], pair[1])) {
                why = option + " takes ADDR0,ADDR1";
                return false;
            }
        } else if (option == "--partition") {
            Partition p{parts[0], 0, 0, 0};
            uint64_t length = 0, flags = 0;
            if (parts.size() < 3 || parts.size() > 4 || p.name.size() > 16 || !number(parts[1], p.start) ||
                !number(parts[2], length) || (parts.size() == 4 && !number(parts[3], flags))) {
                why = "--partition takes NAME,START,LENGTH[,FLAGS] with a name of at most 16 characters";
                return false;
            }
            p.length = uint32_t(length);
            p.flags = uint32_t(flags);
            layout.partitions.push_back(p);
        } else if (!number(value, n)) {
            why = option + " takes a number";
            return false;
        } else if (option == "--entries") {
            layout.table.entries = int64_t(n);
        } else if (option == "--spt-magic") {
            layout.table.magic = uint32_t(n);
        } else if (option == "--cpb-magic") {
            layout.block.magic = uint32_t(n);
        } else if (option == "--version") {
            layout.table.version = uint32_t(n);
        } else if (option == "--slot") {
            layout.slots.push_back(n);
        } else if (option == "--slots") {
            layout.block.slots = int64_t(n);
        } else if (option == "--pointer-offset") {
            layout.block.pointer_offset = uint32_t(n);
        } else if (option == "--image") {
            layout.images.push_back(n);
        } else {
            why = "unknown option " + option;
            return false;
        }
    }
    if (layout.partitions.size() > (BLOCK_BYTES - SPT_HEADER_BYTES) / SPT_ENTRY_BYTES) {
        why = "at most 127 partitions fit a table";
        return false;
    }
    // The file holds every byte up to the last one written: keep it to a
    // size a fixture can hold.
    std::vector<uint64_t> written(layout.images);
    for (unsigned copy = 0; copy < 2; ++copy)
        for (uint64_t address : {layout.spt[copy], layout.cpb[copy]})
            if (writes_copy(address))
                written.push_back(address);
    for (uint64_t address : written)
        if (address > MAX_IMAGE_BYTES - BLOCK_BYTES) {
            why = "a block at " + std::to_string(address) + " ends past the largest image (1 GiB)";
            return false;
        }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pgm_make_rsu_image OUTPUT [option ...]\n");
        return 2;
    }
    Layout layout;
    std::string why;
    if (!parse(argc, argv, layout, why)) {
        std::fprintf(stderr, "pgm_make_rsu_image: %s\n", why.c_str());
        return 2;
    }
    PGM_FLASH_IMAGE image;
    if (!layout.erased_pointers) {
        image.qword(POINTER_AREA + 0x30, layout.cpb[0]);
        image.qword(POINTER_AREA + 0x38, layout.cpb[1]);
        image.qword(POINTER_AREA + 0x50, layout.spt[0]);
        image.qword(POINTER_AREA + 0x58, layout.spt[1]);
    } else {
        image.fill(POINTER_AREA, 256, 0xFF);
    }
    const std::vector<uint8_t> table = table_block(layout);
    const std::vector<uint8_t> block = pointer_block(layout);
    for (unsigned copy = 0; copy < 2; ++copy) {
        if (writes_copy(layout.spt[copy]))
            image.put(layout.spt[copy], table);
        if (writes_copy(layout.cpb[copy]))
            image.put(layout.cpb[copy], block);
    }
    // An image: a recognisable header word, then a counting pattern.
    for (uint64_t at : layout.images) {
        std::vector<uint8_t> bytes(BLOCK_BYTES);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + 3);
        image.put(at, bytes);
        image.dword(at, 0x62294895);
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) == image.bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "pgm_make_rsu_image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
