#include "pgm_pcf_container.h"

namespace {

struct DEVICE_PCF {
    const char* device; // lower case
    std::vector<PGM_PCF_FILE_INFO> records;
};

// The table, one entry per flash-based FPGA of the device table. Record 0:
// the clamp pins, cells 12 and 13. Record 1: the DSM (kind 6) in the first
// 2,048 bytes with the 128-bit-wide done-bit words at byte address 0x400,
// then the blocks UFM1, UFM0, CFM2, CFM1, CFM0 (kinds 1 to 5, sizes in bits,
// addresses in bytes), the flash id and the option list that places the ICB
// fields the examine rebuilds from the backup record.
DEVICE_PCF talvi_entry(const char* device, std::vector<unsigned> widths, std::vector<unsigned> addresses,
                       unsigned flash_id)
{
    return DEVICE_PCF{
        device,
        {
            PGM_PCF_FILE_INFO{{1}, {32}, {0x0}, 0, {0, 0, 3 * 12, 3 * 13}, {}},
            PGM_PCF_FILE_INFO{{6, 1, 2, 3, 4, 5, 8},
                              std::move(widths),
                              std::move(addresses),
                              flash_id,
                              {},
                              {
                                  // CFM_ADD, CFM_X2, FALLBACK_ADDR, JTAG_SECURITY,
                                  // PROGRAM_DONE, RESERVED1 (kept erased).
                                  {36, 0, 2, 2, 0, 0},
                                  {37, 2, 1, 1, 2, 0},
                                  {22, 32, 8, 8, 8, 0},
                                  {25, 64, 32, 1, 3, 0},
                                  {27, 96, 32, 0, 0, 0},
                                  {1, 128, 32, 0, 0, 1},
                              }},
        },
    };
}

// TALVI10: 4-KiB UFM blocks, 8-KiB CFM2 and CFM1, a 16-KiB CFM0.
const DEVICE_PCF& talvi10()
{
    static const DEVICE_PCF entry = talvi_entry("talvi10", {16384, 32768, 32768, 65536, 65536, 131072, 128},
                                                {0x0, 0x800, 0x1800, 0x2800, 0x4800, 0x6800, 0x400}, 0x0A5C3E01);
    return entry;
}

// TALVI40: its flash holds two configuration images of 6,553,600 bits (800
// KiB, the SRAM bitstream of the device table): CFM0 exactly one, CFM2 and
// CFM1 400 KiB each for the second; two 32-KiB UFM blocks. Every block
// starts on a 2-KiB page and the flash ends at byte 0x1A0800, below the flash
// id's word address 0x80009 (byte 0x200024).
const DEVICE_PCF& talvi40()
{
    static const DEVICE_PCF entry =
        talvi_entry("talvi40", {16384, 262144, 262144, 3276800, 3276800, 6553600, 128},
                    {0x0, 0x800, 0x8800, 0x10800, 0x74800, 0xD8800, 0x400}, 0x0A5C3E04);
    return entry;
}

// --- NAND flash loader
// The NAND parts by density. Small-page parts: 512 + 16 bytes per page on
// an 8-bit bus (mark in spare byte 6), 256 + 8 words on a 16-bit bus (mark
// in spare word 1), 32 pages per block; large-page parts: 2048 + 64 bytes
// or 1024 + 32 words, 64 pages per block, mark in spare word 1.
const std::vector<DEVICE_PCF>& nand_records()
{
    auto rec = [](const char* name, std::vector<PGM_NAND_PART> parts) {
        return DEVICE_PCF{name, {PGM_PCF_FILE_INFO{{}, {}, {}, 0, {}, {}, std::move(parts)}}};
    };
    static const std::vector<DEVICE_PCF> table = {
        rec("cfi_8mb", {}),
        rec("cfi_16mb", {}),
        rec("cfi_32mb", {}),
        rec("cfi_64mb", {{0xEC, 0xE6, 512, 32, 8, 6, 16, true}, {0xEC, 0x56, 512, 32, 16, 1, 8, true}}),
        rec("cfi_128mb", {{0xEC, 0x73, 1024, 32, 8, 6, 16, true}, {0xEC, 0x53, 1024, 32, 16, 1, 8, true}}),
        rec("cfi_256mb", {{0xEC, 0x75, 2048, 32, 8, 6, 16, true}}),
        rec("cfi_512mb", {{0xEC, 0x76, 4096, 32, 8, 6, 16, true}, {0x2C, 0xF0, 512, 64, 8, 1, 64, false}}),
        rec("cfi_1gb", {{0x2C, 0xF1, 1024, 64, 8, 1, 64, false}, {0x2C, 0xC1, 1024, 64, 16, 1, 32, false}}),
    };
    return table;
}
// --- End of NAND flash loader

} // namespace

const PGM_PCF_CONTAINER* PGM_PCF_CONTAINER::instance()
{
    static const PGM_PCF_CONTAINER container;
    return &container;
}

const PGM_PCF_FILE_INFO* PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& device_name, unsigned index) const
{
    const DEVICE_PCF* table[] = {&talvi10(), &talvi40()};
    for (const DEVICE_PCF* entry : table)
        if (device_name == entry->device)
            return index < entry->records.size() ? &entry->records[index] : nullptr;
    for (const DEVICE_PCF& entry : nand_records())
        if (device_name == entry.device)
            return index < entry.records.size() ? &entry.records[index] : nullptr;
    return nullptr;
}

// --- Unified run

const std::vector<PGMIO_PCF_FILE_INFO>* PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& pcf_name) const
{
    return pgmio_find_pcf_entry(pcf_name);
}

// --- End of unified run
